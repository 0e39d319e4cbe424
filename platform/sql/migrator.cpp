/*
 * Compares the SQL migrations a program carries with the ledger table in its database and runs
 * those the ledger lacks. apply_migrations is the way in: it indexes the list by version, creates
 * the ledger if needed, reads it back and checks the recorded rows before it runs any migration.
 * Only then does apply_one run each remaining one, with record writing the ledger row inside the
 * same transaction. Errors travel up as text, and the first one ends the call. The connection must
 * have no transaction open on entry, because BEGIN IMMEDIATE fails inside one.
 */
#include "migrator.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>

#include "sha256.h"

namespace halvo::sql {
namespace {

struct LedgerEntry {
    std::int64_t version = 0;
    bool success = false;
    std::string checksum;
};

// Copies the text before freeing SQLite's buffer. Without a message it falls back to the
// connection's last error, so it must run before another call on db replaces that error.
std::string exec_error(sqlite3* db, char* message) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return text;
}

std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) return std::unexpected(exec_error(db, message));
    return {};
}

// Owns a prepared statement for the few ledger statements that are run once.
class Statement {
public:
    // A failed prepare leaves m_statement null, which sqlite3_finalize accepts, so the destructor
    // needs no check; callers test ok() before they use get().
    Statement(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr); }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return m_rc == SQLITE_OK && m_statement != nullptr; }
    sqlite3_stmt* get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
    int m_rc = SQLITE_OK;
};

std::string utc_now_iso() {
    const auto now = std::chrono::system_clock::now();
    // Keeps only the part below one second: 1738324800007 ms since the epoch leaves 7, which is
    // printed with three digits as 2025-01-31T12:00:00.007Z.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t const seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char with_millis[40];
    std::snprintf(with_millis, sizeof with_millis, "%s.%03dZ", text, int(millis));
    return with_millis;
}

std::expected<std::vector<LedgerEntry>, std::string> read_ledger(sqlite3* db) {
    Statement query(db, "SELECT version, success, checksum FROM _halvo_migrations ORDER BY version");
    if (!query.ok()) return std::unexpected(std::string(sqlite3_errmsg(db)));
    std::vector<LedgerEntry> entries;
    int rc;
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
        // SQLite owns this text and may drop it at the next step, so it is copied into the entry
        // at once.
        const auto* checksum = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 2));
        entries.push_back(
            {sqlite3_column_int64(query.get(), 0), sqlite3_column_int64(query.get(), 1) != 0, checksum != nullptr ? checksum : ""});
    }
    // The loop also ends on an error. Without this check a half-read ledger would pass as
    // complete, and migrations already applied would run again.
    if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
    return entries;
}

std::expected<void, std::string> record(sqlite3* db, const Migration& migration, const std::string& checksum,
                                        std::int64_t execution_time_us) {
    // The success column is the constant 1: a row is written only after the migration's SQL has
    // run, and a failed migration leaves no row.
    Statement insert(db, "INSERT INTO _halvo_migrations (version, description, installed_on, success, checksum, execution_time_us) "
                         "VALUES (?1, ?2, ?3, 1, ?4, ?5)");
    if (!insert.ok()) return std::unexpected(std::string(sqlite3_errmsg(db)));
    std::string const installed_on = utc_now_iso();
    sqlite3_bind_int64(insert.get(), 1, migration.version);
    sqlite3_bind_text(insert.get(), 2, migration.description.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 3, installed_on.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 4, checksum.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.get(), 5, execution_time_us);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
    return {};
}

std::string migration_name(const Migration& migration) {
    return "migration " + std::to_string(migration.version) + " (\"" + migration.description + "\")";
}

// One migration and its ledger row in one transaction; on any failure the transaction is
// rolled back and the database stays at the previous version.
std::expected<void, std::string> apply_one(sqlite3* db, const Migration& migration) {
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun)
        return std::unexpected(migration_name(migration) + " could not start: " + begun.error());
    const auto started = std::chrono::steady_clock::now();

    auto fail = [&](const std::string& message) -> std::expected<void, std::string> {
        // SQLite rolls back by itself on some errors; a second ROLLBACK would then fail, so it is
        // sent only while a transaction is still open.
        if (sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
        return std::unexpected(migration_name(migration) + " failed: " + message);
    };

    if (auto ran = exec(db, migration.sql.c_str()); !ran) return fail(ran.error());
    // Autocommit is off between BEGIN and COMMIT, so a nonzero answer here means the SQL closed
    // the transaction and the ledger row could no longer share it.
    if (sqlite3_get_autocommit(db) != 0) return fail("its SQL ended the migration's transaction");
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    if (auto recorded = record(db, migration, sha256_hex(migration.sql), elapsed.count()); !recorded) return fail(recorded.error());
    if (auto committed = exec(db, "COMMIT"); !committed) return fail(committed.error());
    return {};
}

} // namespace

std::expected<MigrationOutcome, std::string> apply_migrations(sqlite3* db, const MigrationList& migrations) {
    // Sorting by version gives the ascending order used below, and a failed emplace reveals a
    // repeated version before the database is touched. The pointers refer into migrations, which
    // must outlive this call.
    std::map<std::int64_t, const Migration*> by_version;
    for (const auto& migration : migrations) {
        if (!by_version.emplace(migration.version, &migration).second)
            return std::unexpected("the migration list holds version " + std::to_string(migration.version) + " twice");
    }

    if (auto created = exec(db, "CREATE TABLE IF NOT EXISTS _halvo_migrations ("
                                "version INTEGER PRIMARY KEY, description TEXT NOT NULL, installed_on TEXT NOT NULL, "
                                "success INTEGER NOT NULL, checksum TEXT NOT NULL, execution_time_us INTEGER NOT NULL)");
        !created)
        return std::unexpected(created.error());

    auto ledger = read_ledger(db);
    if (!ledger) return std::unexpected(ledger.error());

    std::map<std::int64_t, bool> recorded;
    // The whole ledger is checked before the first migration runs, so a disagreement in the last
    // row still stops the call with nothing new applied.
    for (const auto& entry : *ledger) {
        std::string const version = std::to_string(entry.version);
        if (!entry.success)
            return std::unexpected("migration " + version +
                                   " is recorded as failed; the database must be repaired or removed before it can be opened");
        const auto listed = by_version.find(entry.version);
        if (listed == by_version.end())
            return std::unexpected("migration " + version +
                                   " was applied to the database but is missing from this program's migration list");
        if (sha256_hex(listed->second->sql) != entry.checksum)
            return std::unexpected("migration " + version +
                                   " was changed after it was applied: its checksum differs from the one recorded");
        recorded[entry.version] = true;
    }

    MigrationOutcome outcome;
    for (const auto& [version, migration] : by_version) {
        // Looks at each version, not just those above the newest recorded one: with 1 and 3 in the
        // ledger and 1, 2 and 3 in the list, 2 is applied now.
        if (recorded.contains(version)) continue;
        if (auto applied = apply_one(db, *migration); !applied) return std::unexpected(applied.error());
        outcome.applied.push_back(version);
    }
    return outcome;
}

} // namespace halvo::sql
