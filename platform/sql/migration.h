#pragma once

// A versioned schema change of a database behind the SQL bridge. Lists are handed to the
// bridge at start-up, keyed by database name, and applied at the first load in a run.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvo::sql {

enum class MigrationKind {
    up, // forward only: there is no reverse step
};

struct Migration {
    std::int64_t version = 0;
    std::string description;
    std::string sql; // several statements separated by semicolons
    MigrationKind kind = MigrationKind::up;
};

using MigrationList = std::vector<Migration>;

// Database name ("sqlite:tavrinos.db") -> its migrations. Only registered names can be loaded.
using MigrationRegistry = std::map<std::string, MigrationList>;

} // namespace halvo::sql
