/*
 * Maps registered connection names to SQLite files and runs calls on them one at a time per
 * database. database finds or creates the entry for a name, load fills it with a migrated
 * connection, and the query methods go through with_connection, which takes the entry's lock and
 * hands the connection to a small callable. close empties the entry but keeps it in the map, so a
 * later load can fill it again. Two locks are used in turn: a short one for the map and a fair one
 * per database for the SQL itself.
 */
#include "sql_bridge.h"

#include "fifo_mutex.h"
#include "migrator.h"
#include "platform/files/private_files.h"
#include "sqlite_connection.h"

namespace halvo::sql {

namespace {

constexpr std::string_view connection_prefix = "sqlite:";

// A plain file name: no directories, no "..", nothing hidden.
bool is_plain_file_name(std::string_view name) {
    // Refusing a leading dot rules out "..", while the character list below rules out slashes, so
    // a name cannot leave the configuration directory.
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string not_loaded(const std::string& db_name) { return "database " + db_name + " is not loaded"; }

} // namespace

struct SqlBridge::Database {
    FifoMutex lock; // serialises every call on this database in arrival order
    // Null until load succeeds and again after close; read and changed only while lock is held.
    std::unique_ptr<SqliteConnection> connection;
};

template <typename Answer, typename Work>
std::expected<Answer, std::string> SqlBridge::with_connection(const std::string& db_name, Work&& work) {
    auto db = database(db_name);
    if (!db) return std::unexpected(db.error());
    // The connection is tested after the lock is taken, since a close that arrived earlier may
    // have emptied it while this call waited. work gets the owning pointer by reference, which
    // lets close reset it.
    std::lock_guard guard((*db)->lock);
    if (!(*db)->connection) return std::unexpected(not_loaded(db_name));
    return work((*db)->connection);
}

SqlBridge::SqlBridge(std::filesystem::path config_dir, MigrationRegistry registry)
    : m_config_dir(std::move(config_dir)), m_registry(std::move(registry)) {}

SqlBridge::~SqlBridge() = default;

std::expected<std::filesystem::path, std::string> SqlBridge::database_path(const std::string& db_name) const {
    // Both tests are needed: a registered name can still be malformed, as in
    // "sqlite:../escape.db".
    if (!m_registry.contains(db_name)) return std::unexpected("unknown database " + db_name);
    std::string_view name(db_name);
    if (!name.starts_with(connection_prefix) || !is_plain_file_name(name.substr(connection_prefix.size())))
        return std::unexpected("invalid database name " + db_name);
    return m_config_dir / std::string(name.substr(connection_prefix.size()));
}

std::expected<std::shared_ptr<SqlBridge::Database>, std::string> SqlBridge::database(const std::string& db_name) {
    std::lock_guard guard(m_databases_lock);
    auto found = m_databases.find(db_name);
    if (found != m_databases.end()) return found->second;
    // The name is checked before an entry is made, so unknown names do not grow the map.
    if (auto path = database_path(db_name); !path) return std::unexpected(path.error());
    auto created = std::make_shared<Database>();
    m_databases.emplace(db_name, created);
    return created;
}

JsonResult SqlBridge::load(const std::string& db_name) {
    auto db = database(db_name);
    if (!db) return std::unexpected(db.error());
    std::lock_guard guard((*db)->lock);
    if ((*db)->connection) return Json(db_name);

    // Dereferenced below without a check: database() stored this entry only after database_path
    // had accepted the same name, and the registry does not change afterwards.
    const auto path = database_path(db_name);
    // The database holds the shop's bills and customers: its directory and files are the user's
    // alone whatever the umask. SQLite gives the -wal and -shm files the database file's mode;
    // ones left by an older run that others could read are narrowed too.
    if (auto dir = platform::ensure_private_directory(m_config_dir); !dir) return std::unexpected(dir.error().text);
    if (auto file = platform::make_private_file(*path); !file) return std::unexpected(file.error());
    for (const char* suffix : {"-wal", "-shm"}) platform::narrow_private_file(path->string() + suffix);
    auto connection = SqliteConnection::open(*path);
    if (!connection) return std::unexpected(connection.error());
    // The connection is still a local here. If a migration fails it is closed on return, the entry
    // stays unloaded, and a later load starts over.
    if (auto migrated = apply_migrations((*connection)->handle(), m_registry.at(db_name)); !migrated)
        return std::unexpected(migrated.error());
    (*db)->connection = std::move(*connection);
    return Json(db_name);
}

JsonResult SqlBridge::execute(const std::string& db_name, const std::string& query, const Json& values) {
    return with_connection<Json>(db_name, [&](auto& connection) { return connection->execute(query, values); });
}

JsonResult SqlBridge::select(const std::string& db_name, const std::string& query, const Json& values, RowForm form) {
    return with_connection<Json>(db_name, [&](auto& connection) { return connection->select(query, values, form); });
}

std::expected<std::string, std::string> SqlBridge::select_text(const std::string& db_name, const std::string& query, const Json& values,
                                                               RowForm form) {
    return with_connection<std::string>(db_name, [&](auto& connection) { return connection->select_text(query, values, form); });
}

JsonResult SqlBridge::execute_batch(const std::string& db_name, const Json& statements) {
    // The lock is held for the whole batch: no other call can run inside its transaction.
    return with_connection<Json>(db_name, [&](auto& connection) { return connection->execute_batch(statements); });
}

JsonResult SqlBridge::close(const std::string& db_name) {
    return with_connection<Json>(db_name, [](auto& connection) -> JsonResult {
        connection.reset();
        return Json(nullptr);
    });
}

} // namespace halvo::sql
