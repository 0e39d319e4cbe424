#pragma once

// Brings a database to the newest version of its migration list, keeping a ledger of what was
// applied in a table of the bridge's own (`_halvo_migrations`):
//   version INTEGER PRIMARY KEY, description TEXT, installed_on TEXT (UTC ISO time),
//   success INTEGER (1/0), checksum TEXT (SHA-256 hex of the SQL text),
//   execution_time_us INTEGER (how long the migration took).
//
// The open is refused when the ledger records a version as failed, records a version that the
// list no longer has, or holds a checksum that differs from the list's text for that version.
// Otherwise every version not in the ledger is applied in ascending order, each inside one
// transaction together with its ledger row: all of it or none of it.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "migration.h"

namespace halvo::sql {

inline constexpr const char* migration_ledger_table = "_halvo_migrations";

struct MigrationOutcome {
    std::vector<std::int64_t> applied; // versions applied by this call, ascending
};

std::expected<MigrationOutcome, std::string> apply_migrations(sqlite3* db, const MigrationList& migrations);

} // namespace halvo::sql
