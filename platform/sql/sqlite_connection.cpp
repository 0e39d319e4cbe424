#include "sqlite_connection.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace halvo::sql {

StatementCache::StatementCache(std::size_t capacity)
    : m_capacity(std::max<std::size_t>(capacity, 1))
{
}

StatementCache::~StatementCache() { clear(); }

PreparedStatement const* StatementCache::find(std::string const& sql)
{
    auto found = m_index.find(sql);
    if (found == m_index.end())
        return nullptr;
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return &found->second->second;
}

PreparedStatement const& StatementCache::insert(std::string const& sql, PreparedStatement prepared)
{
    if (m_entries.size() >= m_capacity) {
        auto& oldest = m_entries.back();
        m_index.erase(oldest.first);
        sqlite3_finalize(oldest.second.statement);
        m_entries.pop_back();
    }
    m_entries.emplace_front(sql, std::move(prepared));
    m_index.emplace(m_entries.front().first, m_entries.begin());
    return m_entries.front().second;
}

void StatementCache::clear()
{
    m_index.clear();
    for (auto& entry : m_entries)
        sqlite3_finalize(entry.second.statement);
    m_entries.clear();
}

namespace {

// Leaves a statement ready for its next use whatever way the call ends: reset ends its read
// transaction (an unreset SELECT would pin the WAL), and cleared bindings drop the pointers
// into the caller's JSON.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    ~StatementUse()
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    StatementUse(StatementUse const&) = delete;
    StatementUse& operator=(StatementUse const&) = delete;

private:
    sqlite3_stmt* m_statement;
};

std::expected<void, std::string> run_pragma(sqlite3* db, char const* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return std::unexpected(text);
    }
    return {};
}

} // namespace

std::expected<std::unique_ptr<SqliteConnection>, std::string> SqliteConnection::open(std::filesystem::path const& file)
{
    sqlite3* db = nullptr;
    // NOMUTEX: the bridge serialises every call on a connection itself.
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int const rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(text);
    }
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db));
    sqlite3_busy_timeout(db, busy_timeout_ms);
    // "text" is an identifier, never a string: a misspelt column must not quietly become a
    // string literal (SQLite's recommended setting, and that of the UI tests' double).
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // WAL: readers never block the writer and a commit appends to one file; synchronous=FULL
    // fsyncs the WAL at every commit, so a saved bill survives a power loss, not only a crash
    // (NORMAL could lose the last commits on power loss).
    // A 64 MiB page cache (the default is 2 MiB) keeps a large catalogue's products table and
    // name index in memory, so a product search does not re-read them from the OS each time.
    for (char const* pragma : { "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA cache_size = -65536" }) {
        if (auto ok = run_pragma(db, pragma); !ok)
            return std::unexpected(ok.error());
    }
    return connection;
}

SqliteConnection::SqliteConnection(sqlite3* db)
    : m_db(db)
    , m_cache(statement_cache_capacity)
{
}

SqliteConnection::~SqliteConnection()
{
    m_cache.clear();
    sqlite3_close_v2(m_db);
}

std::string SqliteConnection::last_error() const { return sqlite3_errmsg(m_db); }

std::expected<void, std::string> SqliteConnection::refuse_open_transaction()
{
    // Each call commits on its own; a BEGIN or SAVEPOINT left open would make later calls
    // part of a transaction nobody ends. Undo it and say so.
    if (sqlite3_get_autocommit(m_db) != 0)
        return {};
    (void)run_pragma(m_db, "ROLLBACK");
    return std::unexpected(std::string(open_transaction_error));
}

namespace {

// Notes, while a statement is prepared, whether it begins, ends or marks a transaction.
int note_transaction_control(void* flag, int action, char const*, char const*, char const*, char const*)
{
    if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT)
        *static_cast<bool*>(flag) = true;
    return SQLITE_OK;
}

} // namespace

std::expected<PreparedStatement const*, std::string> SqliteConnection::prepare(std::string const& query)
{
    if (PreparedStatement const* cached = m_cache.find(query))
        return cached;

    sqlite3_stmt* statement = nullptr;
    char const* tail = nullptr;
    bool controls_transaction = false;
    sqlite3_set_authorizer(m_db, note_transaction_control, &controls_transaction);
    int rc = sqlite3_prepare_v3(m_db, query.data(), int(query.size()), SQLITE_PREPARE_PERSISTENT, &statement, &tail);
    sqlite3_set_authorizer(m_db, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(last_error());
    if (statement == nullptr)
        return std::unexpected(std::string("query holds no statement"));

    // Only whitespace and comments may follow: each call is one self-committing statement,
    // so running a second one (or silently dropping it) would break that promise.
    char const* const end = query.data() + query.size();
    while (tail != nullptr && tail < end) {
        sqlite3_stmt* next = nullptr;
        char const* next_tail = nullptr;
        rc = sqlite3_prepare_v2(m_db, tail, int(end - tail), &next, &next_tail);
        if (rc != SQLITE_OK || next != nullptr) {
            sqlite3_finalize(next);
            sqlite3_finalize(statement);
            return std::unexpected(std::string("query holds more than one statement"));
        }
        if (next_tail == tail)
            break;
        tail = next_tail;
    }
    // Once per cached statement (still O(N^2) in SQLite's name lookups, like preparing the
    // statement itself), so that every later call binds in O(N).
    auto placeholders = map_placeholders(statement);
    return &m_cache.insert(query, PreparedStatement { statement, std::move(placeholders), controls_transaction });
}

std::expected<sqlite3_stmt*, std::string> SqliteConnection::bind(std::string const& query, Json const& values)
{
    auto prepared = prepare(query);
    if (!prepared)
        return std::unexpected(prepared.error());
    sqlite3_stmt* statement = (*prepared)->statement;
    auto const& placeholders = (*prepared)->placeholders;
    if (!placeholders)
        return std::unexpected(placeholders.error());
    if (auto bound = bind_values(statement, *placeholders, values); !bound) {
        StatementUse discard(statement); // drops the values bound before the failure
        return std::unexpected(bound.error());
    }
    return statement;
}

std::expected<Json, std::string> SqliteConnection::run_to_end(sqlite3_stmt* statement)
{
    // sqlite3_changes() keeps the count of the last INSERT/UPDATE/DELETE, so a statement that
    // changed nothing (CREATE, SELECT) would report a stale count; compare the totals instead.
    std::int64_t const total_before = sqlite3_total_changes64(m_db);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        return std::unexpected(last_error());
    std::int64_t const rows_affected = sqlite3_total_changes64(m_db) != total_before ? sqlite3_changes64(m_db) : 0;
    Json result = Json::object();
    result["rowsAffected"] = rows_affected;
    result["lastInsertId"] = std::int64_t(sqlite3_last_insert_rowid(m_db));
    return result;
}

std::expected<Json, std::string> SqliteConnection::execute(std::string const& query, Json const& values)
{
    auto const bound = bind(query, values);
    if (!bound)
        return std::unexpected(bound.error());
    StatementUse use(*bound);
    auto result = run_to_end(*bound);
    if (!result)
        return result;
    if (auto closed = refuse_open_transaction(); !closed)
        return std::unexpected(closed.error());
    return result;
}

std::expected<Json, std::string> SqliteConnection::execute_batch(Json const& statements)
{
    Json results = Json::array();
    if (statements.empty())
        return results;
    // Each call commits on its own, so no transaction can be open here; one left by anything
    // else would make this batch part of it.
    if (auto closed = refuse_open_transaction(); !closed)
        return std::unexpected(closed.error());
    // IMMEDIATE: the write lock is taken now, so no statement of the batch can fail half-way
    // for want of it.
    if (auto begun = run_pragma(m_db, "BEGIN IMMEDIATE"); !begun)
        return std::unexpected(begun.error());
    auto rollback = [this](std::string error) {
        if (sqlite3_get_autocommit(m_db) == 0)
            (void)run_pragma(m_db, "ROLLBACK");
        return std::unexpected(std::move(error));
    };
    std::string const* previous_query = nullptr;
    for (auto const& element : statements) {
        // A statement without its own text repeats the one before it (a page's 50-row upserts
        // share one text).
        auto const own_query = element.find("query");
        if (own_query == element.end() && previous_query == nullptr)
            return rollback("statement 1 of the batch needs \"query\" as text");
        std::string const& query = own_query != element.end() ? own_query->get_ref<std::string const&>() : *previous_query;
        previous_query = &query;
        static Json const no_values = Json::array();
        auto const found = element.find("values");
        Json const& values = found == element.end() || found->is_null() ? no_values : *found;
        auto const prepared = prepare(query);
        if (!prepared)
            return rollback(prepared.error());
        if ((*prepared)->controls_transaction)
            return rollback(transaction_in_batch_error);
        auto const bound = bind(query, values);
        if (!bound)
            return rollback(bound.error());
        StatementUse use(*bound);
        auto result = run_to_end(*bound);
        if (!result)
            return rollback(result.error());
        results.push_back(std::move(*result));
    }
    if (auto committed = run_pragma(m_db, "COMMIT"); !committed)
        return rollback(committed.error());
    return results;
}

std::expected<Json, std::string> SqliteConnection::select(std::string const& query, Json const& values)
{
    auto const bound = bind(query, values);
    if (!bound)
        return std::unexpected(bound.error());
    sqlite3_stmt* statement = *bound;
    StatementUse use(statement);

    Json rows = Json::array();
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (names.empty())
            names = column_names(statement);
        rows.push_back(read_row(statement, names));
    }
    if (rc != SQLITE_DONE)
        return std::unexpected(last_error());
    if (auto closed = refuse_open_transaction(); !closed)
        return std::unexpected(closed.error());
    return rows;
}

std::expected<std::string, std::string> SqliteConnection::select_text(std::string const& query, Json const& values)
{
    auto const bound = bind(query, values);
    if (!bound)
        return std::unexpected(bound.error());
    sqlite3_stmt* statement = *bound;
    StatementUse use(statement);

    std::string text = "[";
    std::optional<RowLayout> layout;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!layout)
            layout.emplace(statement);
        else
            text.push_back(',');
        layout->append_row(text, statement);
    }
    if (rc != SQLITE_DONE)
        return std::unexpected(last_error());
    if (auto closed = refuse_open_transaction(); !closed)
        return std::unexpected(closed.error());
    text.push_back(']');
    return text;
}

} // namespace halvo::sql
