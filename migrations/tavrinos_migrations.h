#pragma once

// The local database's migration list, compiled in from migrations/*.sql. The shell registers
// it with the SQL bridge at start-up; the bridge applies it at the first load in a run.
// A shipped migration is never removed and its text never changes: every schema change is a
// new .sql file appended to migrations.json with the next version number, and added columns
// are nullable or carry a default so that existing rows stay valid.

#include <string_view>

#include "platform/sql/migration.h"

namespace halvo::migrations {

inline constexpr std::string_view tavrinos_db_name = "sqlite:tavrinos.db";

// The migrations, ascending by version.
sql::MigrationList tavrinos_migrations();

// The registry the shell hands to the SQL bridge.
inline sql::MigrationRegistry migration_registry() { return {{std::string(tavrinos_db_name), tavrinos_migrations()}}; }

} // namespace halvo::migrations
