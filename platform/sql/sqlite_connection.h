#pragma once

// One open SQLite database file: its settings, a small cache of prepared statements and the
// two ways of running a statement (execute, select). Not thread-safe by itself: the bridge
// serialises every call on a connection.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "json_text.h"
#include "json_values.h"
#include "statement_policy.h"

namespace halvo::sql {

// A prepared statement and its placeholder map, worked out once when it was prepared (see
// PlaceholderMap): the statement is reused many times, and the map does not change with values.
struct PreparedStatement {
    sqlite3_stmt* statement = nullptr;
    // The map, or the error the statement's placeholders give at every use.
    std::expected<PlaceholderMap, std::string> placeholders;
    // BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE (and their other spellings): refused inside a
    // batch, whose transaction is the bridge's own.
    bool controls_transaction = false;
};

// Least-recently-used prepared statements keyed by their SQL text. The counter repeats a
// handful of statements (meta reads, upsert chunks, searches), so preparing each once pays.
class StatementCache {
public:
    // At least one: the statement inserted last is the one its caller is about to run.
    explicit StatementCache(std::size_t capacity);
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    const PreparedStatement* find(const std::string& sql);
    // Takes ownership of the statement; may finalize the least recently used one.
    const PreparedStatement& insert(const std::string& sql, PreparedStatement prepared);
    void clear();
    std::size_t size() const { return m_entries.size(); }

private:
    using Entry = std::pair<std::string, PreparedStatement>;
    std::size_t m_capacity;
    std::list<Entry> m_entries; // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> m_index;
};

// The refusal to open a damaged database file: names the file and what SQLite found.
std::string damaged_database_error(const std::filesystem::path& file, const std::string& detail);

class SqliteConnection {
public:
    static constexpr std::size_t statement_cache_capacity = 64;
    static constexpr int busy_timeout_ms = 5000;
    static constexpr const char* open_transaction_error = "a statement may not leave a transaction open: each call commits on its own";
    static constexpr const char* transaction_in_batch_error =
        "a batch may not hold BEGIN, COMMIT, ROLLBACK, SAVEPOINT or RELEASE: the batch is one transaction";

    // Opens (creating when missing) and sets the connection up. A file SQLite finds damaged is
    // refused with damaged_database_error() before anything is written to it.
    static std::expected<std::unique_ptr<SqliteConnection>, std::string> open(const std::filesystem::path& file);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* handle() const { return m_db; }

    // Runs one statement to its end: {"rowsAffected", "lastInsertId"}.
    std::expected<Json, std::string> execute(const std::string& query, const Json& values);
    // Runs one statement and gives its rows: as an array of objects, or in the compact form
    // {"columns": [name, ...], "rows": [[value, ...], ...]} (see RowForm).
    std::expected<Json, std::string> select(const std::string& query, const Json& values, RowForm form = RowForm::objects);
    // The same, written straight to JSON text: byte for byte `select(...)->dump()` (no
    // indentation, non-ASCII as it is; see json_text.h), without the value tree.
    std::expected<std::string, std::string> select_text(const std::string& query, const Json& values, RowForm form = RowForm::objects);

    // Runs the statements, each given as {query, values}, in one transaction: all of them commit
    // together or none does. A statement after the first may leave out "query" to repeat the text
    // of the one before it. Gives one {"rowsAffected", "lastInsertId"} per statement. The shape of
    // each element must have been checked by the caller (sql_operations.cpp does).
    std::expected<Json, std::string> execute_batch(const Json& statements);

    std::size_t cached_statements() const { return m_cache.size(); }

private:
    SqliteConnection(sqlite3* db, std::filesystem::path file);
    // The cached statement for `query`, prepared and mapped on its first use.
    std::expected<const PreparedStatement*, std::string> prepare(const std::string& query);
    // The cached statement for `query` with `values` bound, ready to step; the caller resets it
    // after use (StatementUse).
    std::expected<sqlite3_stmt*, std::string> bind(const std::string& query, const Json& values);
    // SQLite's message for the call that just failed; the damaged-file refusal once damage was met.
    std::string last_error();
    // After a failure: when SQLite found the file damaged, every later call is refused with
    // damaged_database_error() and the connection closes without checkpointing into the file.
    void note_damage(const std::string& detail);
    std::expected<void, std::string> refuse_open_transaction();
    // Runs a bound statement to its end: {"rowsAffected", "lastInsertId"}, or SQLite's error.
    std::expected<Json, std::string> run_to_end(sqlite3_stmt* statement);

    class PageCall;

    sqlite3* m_db;
    std::filesystem::path m_file;
    // What the authorizer (statement_policy.h) saw during the current call.
    StatementCheck m_check;
    std::optional<std::string> m_damage;
    StatementCache m_cache;
};

} // namespace halvo::sql
