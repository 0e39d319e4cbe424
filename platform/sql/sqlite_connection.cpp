#include "sqlite_connection.h"

#include "statement_policy.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace halvo::sql {

StatementCache::StatementCache(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 1)) {}

StatementCache::~StatementCache() { clear(); }

const PreparedStatement* StatementCache::find(const std::string& sql) {
    auto found = m_index.find(sql);
    if (found == m_index.end()) return nullptr;
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return &found->second->second;
}

const PreparedStatement& StatementCache::insert(const std::string& sql, PreparedStatement prepared) {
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

void StatementCache::clear() {
    m_index.clear();
    for (auto& entry : m_entries) sqlite3_finalize(entry.second.statement);
    m_entries.clear();
}

namespace {

// Leaves a statement ready for its next use whatever way the call ends: reset ends its read
// transaction (an unreset SELECT would pin the WAL), and cleared bindings drop the pointers
// into the caller's JSON.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) : m_statement(statement) {}
    ~StatementUse() {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* m_statement;
};

std::expected<void, std::string> run_pragma(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return std::unexpected(text);
    }
    return {};
}

// The file itself is damaged. A virtual table's own inconsistency (SQLITE_CORRUPT_VTAB, as the
// search index's integrity-check reports a stale index) is not: a rebuild repairs it.
bool is_damage(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    const int primary = code & 0xff;
    return (primary == SQLITE_CORRUPT && code != SQLITE_CORRUPT_VTAB) || primary == SQLITE_NOTADB;
}

// What is wrong with the file's header and schema, when SQLite finds them damaged, read without
// writing. Only the schema is checked here: a check of every page would take seconds on a large
// catalogue at every start; damage anywhere else shows when a statement meets it, and from then on
// the connection refuses every call (SqliteConnection::note_damage). A file that is locked or
// cannot be read is not damaged; its error comes with the statements that follow.
std::optional<std::string> find_damage(sqlite3* db) {
    sqlite3_stmt* check = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(sqlite_schema)", -1, &check, nullptr);
    std::optional<std::string> damage;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(check);
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            std::string verdict = text != nullptr ? text : "";
            std::ranges::replace(verdict, '\n', ' ');
            if (verdict != "ok") damage = verdict;
            rc = SQLITE_DONE;
        }
    }
    if (!damage && rc != SQLITE_DONE && is_damage(db)) damage = sqlite3_errmsg(db);
    sqlite3_finalize(check);
    return damage;
}

} // namespace

std::string damaged_database_error(const std::filesystem::path& file, const std::string& detail) {
    return "the database file " + file.string() + " is damaged (" + detail +
           "); the counter has left it as it is. Keep a copy of it, then restore the shop's data before starting again";
}

std::expected<std::unique_ptr<SqliteConnection>, std::string> SqliteConnection::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // NOMUTEX: the bridge serialises every call on a connection itself.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(text);
    }
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db, file));
    sqlite3_busy_timeout(db, busy_timeout_ms);
    // A damaged file is refused before anything could write to it: no journal mode is set, no
    // migration runs, and closing does not checkpoint a WAL into it. The shop's only copy of
    // unsent bills may be in it; what is done with it is the owner's call, not the counter's.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (auto damage = find_damage(db); damage) return std::unexpected(damaged_database_error(file, *damage));
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    // "text" is an identifier, never a string: a misspelt column must not quietly become a
    // string literal (SQLite's recommended setting, and that of the UI tests' double).
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // WAL: readers never block the writer and a commit appends to one file; synchronous=FULL
    // fsyncs the WAL at every commit, so a saved bill survives a power loss, not only a crash
    // (NORMAL could lose the last commits on power loss).
    // A 16 MiB page cache (the default is 2 MiB): the pages a day of sales reads stay in memory,
    // and the cache stops growing early in the day. A product search on 100,000 products took the
    // same time with 2, 16 or 64 MiB (the file's pages are in the OS's cache); 64 MiB only grew
    // the counter by some 40 MiB over a day of 2,000 bills, and a first sync ran 2 % faster.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA cache_size = -16384"}) {
        if (auto ok = run_pragma(db, pragma); !ok) return std::unexpected(ok.error());
    }
    // Statements come from a web page (statement_policy.h refuses the ones that reach other
    // files or load code); below that check, the engine itself is told the same: no extension
    // may load and no second database may be attached (VACUUM attaches its target too).
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    return connection;
}

SqliteConnection::SqliteConnection(sqlite3* db, std::filesystem::path file)
    : m_db(db), m_file(std::move(file)), m_cache(statement_cache_capacity) {}

SqliteConnection::~SqliteConnection() {
    m_cache.clear();
    sqlite3_close_v2(m_db);
}

// The authorizer stays on for the whole of a page's call, not only while its statement is
// prepared: some statements prepare others as they run (a table-valued pragma function runs its
// PRAGMA then), and those are checked too.
class SqliteConnection::PageCall {
public:
    PageCall(sqlite3* db, StatementCheck& check) : m_db(db) {
        check = StatementCheck{};
        sqlite3_set_authorizer(db, check_page_statement, &check);
    }
    ~PageCall() { sqlite3_set_authorizer(m_db, nullptr, nullptr); }
    PageCall(const PageCall&) = delete;
    PageCall& operator=(const PageCall&) = delete;

private:
    sqlite3* m_db;
};

std::string SqliteConnection::last_error() {
    if (m_check.refusal) return *m_check.refusal;
    std::string text = sqlite3_errmsg(m_db);
    note_damage(text);
    return m_damage.value_or(text);
}

void SqliteConnection::note_damage(const std::string& detail) {
    if (m_damage || !is_damage(m_db)) return;
    // From here nothing may reach the file: every call is refused, and closing leaves the WAL
    // as it is instead of copying it into the damaged file.
    m_damage = damaged_database_error(m_file, detail);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

std::expected<void, std::string> SqliteConnection::refuse_open_transaction() {
    // Each call commits on its own; a BEGIN or SAVEPOINT left open would make later calls
    // part of a transaction nobody ends. Undo it and say so.
    if (sqlite3_get_autocommit(m_db) != 0) return {};
    (void)run_pragma(m_db, "ROLLBACK");
    return std::unexpected(std::string(open_transaction_error));
}

std::expected<const PreparedStatement*, std::string> SqliteConnection::prepare(const std::string& query) {
    if (m_damage) return std::unexpected(*m_damage);
    if (const PreparedStatement* cached = m_cache.find(query)) return cached;

    if (auto refused = refusal_by_keyword(query)) return std::unexpected(std::move(*refused));
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    m_check.controls_transaction = false;
    int rc = sqlite3_prepare_v3(m_db, query.data(), int(query.size()), SQLITE_PREPARE_PERSISTENT, &statement, &tail);
    const bool controls_transaction = m_check.controls_transaction;
    if (m_check.refusal) {
        sqlite3_finalize(statement);
        return std::unexpected(*m_check.refusal);
    }
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    if (statement == nullptr) return std::unexpected(std::string("query holds no statement"));

    // Only whitespace and comments may follow: each call is one self-committing statement,
    // so running a second one (or silently dropping it) would break that promise.
    const char* const end = query.data() + query.size();
    while (tail != nullptr && tail < end) {
        sqlite3_stmt* next = nullptr;
        const char* next_tail = nullptr;
        rc = sqlite3_prepare_v2(m_db, tail, int(end - tail), &next, &next_tail);
        if (rc != SQLITE_OK || next != nullptr) {
            sqlite3_finalize(next);
            sqlite3_finalize(statement);
            return std::unexpected(std::string("query holds more than one statement"));
        }
        if (next_tail == tail) break;
        tail = next_tail;
    }
    // Once per cached statement (still O(N^2) in SQLite's name lookups, like preparing the
    // statement itself), so that every later call binds in O(N).
    auto placeholders = map_placeholders(statement);
    return &m_cache.insert(query, PreparedStatement{statement, std::move(placeholders), controls_transaction});
}

std::expected<sqlite3_stmt*, std::string> SqliteConnection::bind(const std::string& query, const Json& values) {
    auto prepared = prepare(query);
    if (!prepared) return std::unexpected(prepared.error());
    sqlite3_stmt* statement = (*prepared)->statement;
    const auto& placeholders = (*prepared)->placeholders;
    if (!placeholders) return std::unexpected(placeholders.error());
    if (auto bound = bind_values(statement, *placeholders, values); !bound) {
        StatementUse discard(statement); // drops the values bound before the failure
        return std::unexpected(bound.error());
    }
    return statement;
}

std::expected<Json, std::string> SqliteConnection::run_to_end(sqlite3_stmt* statement) {
    // sqlite3_changes() keeps the count of the last INSERT/UPDATE/DELETE, so a statement that
    // changed nothing (CREATE, SELECT) would report a stale count; compare the totals instead.
    std::int64_t const total_before = sqlite3_total_changes64(m_db);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) return std::unexpected(last_error());
    std::int64_t const rows_affected = sqlite3_total_changes64(m_db) != total_before ? sqlite3_changes64(m_db) : 0;
    Json result = Json::object();
    result["rowsAffected"] = rows_affected;
    result["lastInsertId"] = std::int64_t(sqlite3_last_insert_rowid(m_db));
    return result;
}

std::expected<Json, std::string> SqliteConnection::execute(const std::string& query, const Json& values) {
    PageCall call(m_db, m_check);
    const auto bound = bind(query, values);
    if (!bound) return std::unexpected(bound.error());
    StatementUse use(*bound);
    auto result = run_to_end(*bound);
    if (!result) return result;
    if (auto closed = refuse_open_transaction(); !closed) return std::unexpected(closed.error());
    return result;
}

std::expected<Json, std::string> SqliteConnection::execute_batch(const Json& statements) {
    PageCall call(m_db, m_check);
    Json results = Json::array();
    if (m_damage) return std::unexpected(*m_damage);
    if (statements.empty()) return results;
    // Each call commits on its own, so no transaction can be open here; one left by anything
    // else would make this batch part of it.
    if (auto closed = refuse_open_transaction(); !closed) return std::unexpected(closed.error());
    // IMMEDIATE: the write lock is taken now, so no statement of the batch can fail half-way
    // for want of it.
    if (auto begun = run_pragma(m_db, "BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    auto rollback = [this](std::string error) {
        note_damage(error);
        if (m_damage) error = *m_damage;
        if (sqlite3_get_autocommit(m_db) == 0) (void)run_pragma(m_db, "ROLLBACK");
        return std::unexpected(std::move(error));
    };
    const std::string* previous_query = nullptr;
    for (const auto& element : statements) {
        // A statement without its own text repeats the one before it (a page's 50-row upserts
        // share one text).
        const auto own_query = element.find("query");
        if (own_query == element.end() && previous_query == nullptr) return rollback("statement 1 of the batch needs \"query\" as text");
        const std::string& query = own_query != element.end() ? own_query->get_ref<const std::string&>() : *previous_query;
        previous_query = &query;
        static const Json no_values = Json::array();
        const auto found = element.find("values");
        const Json& values = found == element.end() || found->is_null() ? no_values : *found;
        const auto prepared = prepare(query);
        if (!prepared) return rollback(prepared.error());
        if ((*prepared)->controls_transaction) return rollback(transaction_in_batch_error);
        const auto bound = bind(query, values);
        if (!bound) return rollback(bound.error());
        StatementUse use(*bound);
        auto result = run_to_end(*bound);
        if (!result) return rollback(result.error());
        results.push_back(std::move(*result));
    }
    if (auto committed = run_pragma(m_db, "COMMIT"); !committed) return rollback(committed.error());
    return results;
}

std::expected<Json, std::string> SqliteConnection::select(const std::string& query, const Json& values, RowForm form) {
    PageCall call(m_db, m_check);
    const auto bound = bind(query, values);
    if (!bound) return std::unexpected(bound.error());
    sqlite3_stmt* statement = *bound;
    StatementUse use(statement);

    Json rows = Json::array();
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (names.empty()) names = column_names(statement);
        rows.push_back(read_row(statement, names));
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error());
    if (auto closed = refuse_open_transaction(); !closed) return std::unexpected(closed.error());
    if (form == RowForm::objects) return rows;
    // The compact form is the objects taken apart: their member names (distinct, in the order
    // they first appear, known also when no row came) and each row's values in that order.
    Json columns = Json::array();
    for (const auto& name : column_names(statement)) {
        if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(name);
    }
    Json arrays = Json::array();
    for (auto& row : rows) {
        Json cells = Json::array();
        for (const auto& name : columns) cells.push_back(std::move(row[name.get_ref<const std::string&>()]));
        arrays.push_back(std::move(cells));
    }
    Json answer = Json::object();
    answer["columns"] = std::move(columns);
    answer["rows"] = std::move(arrays);
    return answer;
}

std::expected<std::string, std::string> SqliteConnection::select_text(const std::string& query, const Json& values, RowForm form) {
    PageCall call(m_db, m_check);
    const auto bound = bind(query, values);
    if (!bound) return std::unexpected(bound.error());
    sqlite3_stmt* statement = *bound;
    StatementUse use(statement);

    std::string text;
    std::optional<RowLayout> layout;
    if (form == RowForm::columns) {
        // The names come before the rows, also when there are none.
        layout.emplace(statement);
        text = "{\"columns\":";
        layout->append_names(text);
        text += ",\"rows\":[";
    } else {
        text = "[";
    }
    bool first = true;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!layout) layout.emplace(statement);
        if (!first) text.push_back(',');
        first = false;
        if (form == RowForm::columns)
            layout->append_cells(text, statement);
        else
            layout->append_row(text, statement);
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error());
    if (auto closed = refuse_open_transaction(); !closed) return std::unexpected(closed.error());
    text += form == RowForm::columns ? "]}" : "]";
    return text;
}

} // namespace halvo::sql
