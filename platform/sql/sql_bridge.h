#pragma once

// The SQL bridge: the counter UI's only way to its SQLite databases.
//
// A database is known by a connection name "sqlite:<file>" registered with its migration list
// at start-up; the file lives in the per-user configuration directory (both created when
// missing; the directory 0700, the database and its -wal and -shm files 0600, whatever the umask). Operations:
//   load(db)                    opens the file and applies pending migrations (first load in a
//                               run; a repeated load of an open database does nothing) -> db
//   execute(db, query, values)  -> {"rowsAffected", "lastInsertId"}
//   select(db, query, values)   -> [ {column: value, ...}, ... ]
//   select(db, query, values, RowForm::columns)
//                               -> {"columns": [column, ...], "rows": [[value, ...], ...]}
//   close(db)                   -> null
//   execute_batch(db, [{query, values}, ...])
//                               the statements in order in one transaction: all commit together
//                               or none does -> [{"rowsAffected", "lastInsertId"}, ...]; an
//                               element after the first may leave out "query" to repeat the
//                               text of the one before it
// Every query is exactly one statement (trailing statements are refused, not ignored); outside a
// batch each commits on its own, and no statement may begin or end a transaction. Placeholders and the value mapping are described in
// json_values.h. Errors are texts: SQLite's own message for a failing statement, a plain sentence for the bridge's own refusals.
//
// Thread-safety: any thread may call; calls on one database run one at a time in the order
// they arrived; calls on different databases do not wait for each other.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "json_values.h"
#include "migration.h"

namespace halvo::sql {

using JsonResult = std::expected<Json, std::string>;

class SqlBridge {
public:
    SqlBridge(std::filesystem::path config_dir, MigrationRegistry registry);
    ~SqlBridge();
    SqlBridge(const SqlBridge&) = delete;
    SqlBridge& operator=(const SqlBridge&) = delete;

    JsonResult load(const std::string& db_name);
    JsonResult execute(const std::string& db_name, const std::string& query, const Json& values);
    JsonResult select(const std::string& db_name, const std::string& query, const Json& values, RowForm form = RowForm::objects);
    // select's answer as JSON text, written without the value tree (the text `select` dumps to).
    std::expected<std::string, std::string> select_text(const std::string& db_name, const std::string& query, const Json& values,
                                                        RowForm form = RowForm::objects);
    JsonResult close(const std::string& db_name);
    // `statements`: an array of objects with "query" text and "values" (a list, null or absent),
    // checked by the caller (call_sql_operation).
    JsonResult execute_batch(const std::string& db_name, const Json& statements);

    // The file a registered connection name maps to.
    std::expected<std::filesystem::path, std::string> database_path(const std::string& db_name) const;

private:
    struct Database;
    std::expected<std::shared_ptr<Database>, std::string> database(const std::string& db_name);
    // Runs `work` on the loaded connection of `db_name` with the database's lock held for the
    // whole of it; an unknown or unloaded database answers its error instead.
    template <typename Answer, typename Work>
    std::expected<Answer, std::string> with_connection(const std::string& db_name, Work&& work);

    std::filesystem::path m_config_dir;
    MigrationRegistry m_registry;
    std::mutex m_databases_lock; // guards the map only, never held during SQL
    std::map<std::string, std::shared_ptr<Database>> m_databases;
};

} // namespace halvo::sql
