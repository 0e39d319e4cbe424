#pragma once
// The SQL bridge registered as the shell's "sql" service, with the local database's migrations
// under "sqlite:tavrinos.db". The database file lives in the per-user configuration directory.
#include <filesystem>
#include <memory>

#include "platform/app.h"

namespace halvo::shell {

// `config_dir` is where the databases live; an error text instead makes every call answer it
// (the directory could not be found or created: the database cannot be opened).
std::unique_ptr<platform::Service> make_sql_service(platform::Result<std::filesystem::path> config_dir);

} // namespace halvo::shell
