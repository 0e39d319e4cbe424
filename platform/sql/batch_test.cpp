// execute_batch: several statements in one transaction, all committed together or none; and what
// a process killed between and inside batches leaves on disk.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/ipc_message.h"
#include "sql_bridge.h"
#include "sql_operations.h"
#include "sqlite_connection.h"
#include "test_support.h"

namespace halvo::sql {
namespace {

// The one database name the fixture registers, with an empty migration list; any other name is
// unknown to the bridge.
constexpr const char* k_batch_db = "sqlite:test.db";

Json insert(int id, const std::string& name) {
    return Json{{"query", "INSERT INTO t (id, name) VALUES ($1, $2)"}, {"values", Json::array({id, name})}};
}
// A statement with no "values" key at all, unlike insert, which binds its two values to $1 and $2.
Json statement(const std::string& query) { return Json{{"query", query}}; }

// Gives each test a fresh database holding the single row (1, 'kept'). A test that expects nothing
// to have changed compares names() with ["kept"].
class BatchTest : public ::testing::Test {
protected:
    BatchTest() : m_bridge(m_dir.path() / "config", MigrationRegistry{{k_batch_db, {}}}) {}

    void SetUp() override {
        ASSERT_TRUE(m_bridge.load(k_batch_db).has_value());
        ASSERT_TRUE(m_bridge.execute(k_batch_db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)", Json::array()));
        ASSERT_TRUE(m_bridge.execute(k_batch_db, "INSERT INTO t (id, name) VALUES (1, 'kept')", Json::array()));
    }

    // Ordered by id so the list compares exactly. A failed select is recorded as a test failure
    // and yields an empty list, so the helper never reads a missing result.
    Json names() {
        auto rows = m_bridge.select(k_batch_db, "SELECT name FROM t ORDER BY id", Json::array());
        EXPECT_TRUE(rows.has_value());
        Json out = Json::array();
        for (const auto& row : rows.value_or(Json::array())) out.push_back(row["name"]);
        return out;
    }

    // Must stay declared before m_bridge: the bridge's constructor takes its path from here, and
    // members are destroyed in reverse order, so the bridge goes before its directory.
    testing::TempDir m_dir;
    SqlBridge m_bridge;
};

TEST_F(BatchTest, CommitsEveryStatementTogetherAndAnswersEach) {
    auto result = m_bridge.execute_batch(
        k_batch_db, Json::array({insert(2, "a"), insert(3, "b"), statement("UPDATE t SET name = name || '!' WHERE id > 1"),
                              statement("SELECT count(*) FROM t")}));
    ASSERT_TRUE(result.has_value()) << result.error();
    // One answer per statement, in order. The UPDATE touches rows 2 and 3, hence 2 rows affected,
    // and inserts nothing, so the last insert id stays 3. The SELECT is accepted but returns only
    // counts, with 0 rows affected.
    EXPECT_EQ(*result, Json::parse(R"([{"rowsAffected":1,"lastInsertId":2},{"rowsAffected":1,"lastInsertId":3},)"
                                   R"({"rowsAffected":2,"lastInsertId":3},{"rowsAffected":0,"lastInsertId":3}])"));
    EXPECT_EQ(names(), Json::parse(R"(["kept","a!","b!"])"));
    // The transaction is over: a plain statement commits on its own again.
    EXPECT_TRUE(m_bridge.execute(k_batch_db, "INSERT INTO t (id, name) VALUES (9, 'after')", Json::array()));
    EXPECT_EQ(names(), Json::parse(R"(["kept","a!","b!","after"])"));
    // An empty batch is a success with an empty list of answers, not an error.
    EXPECT_EQ(m_bridge.execute_batch(k_batch_db, Json::array()).value(), Json::array());
}

// Most cases put a valid insert of row 2 ahead of the statement that fails, so a partial commit
// would show up as "a" in names(). The transaction statements are refused inside a batch because a
// COMMIT there, for example, would make the first insert permanent before the rest had run.
TEST_F(BatchTest, AFailingStatementLeavesNothingOfTheBatch) {
    struct Case {
        const char* name;
        Json statements;
        std::string error;
    };
    // The cases run one after another on the same table and reuse id 2, so each also depends on
    // the one before having left nothing behind. Lower case, leading spaces and a leading comment
    // check that transaction statements are recognized by more than their first characters.
    const Case cases[] = {
        {"constraint", Json::array({insert(2, "a"), insert(2, "again")}), "UNIQUE constraint failed: t.id"},
        {"not null", Json::array({insert(2, "a"), Json{{"query", "INSERT INTO t (id, name) VALUES ($1, NULL)"}, {"values", {3}}}}),
         "NOT NULL constraint failed: t.name"},
        {"unknown table", Json::array({insert(2, "a"), statement("DELETE FROM nope")}), "no such table: nope"},
        {"two statements in one text", Json::array({insert(2, "a"), statement("DELETE FROM t; DELETE FROM t")}),
         "query holds more than one statement"},
        {"missing value", Json::array({insert(2, "a"), Json{{"query", "INSERT INTO t (id, name) VALUES ($1, $2)"}, {"values", {4}}}}),
         "placeholder $2 has no value: 1 value given"},
        {"BEGIN", Json::array({insert(2, "a"), statement("BEGIN")}), SqliteConnection::transaction_in_batch_error},
        {"COMMIT", Json::array({insert(2, "a"), statement("COMMIT"), insert(3, "b")}), SqliteConnection::transaction_in_batch_error},
        {"END", Json::array({insert(2, "a"), statement("  end transaction")}), SqliteConnection::transaction_in_batch_error},
        {"ROLLBACK", Json::array({insert(2, "a"), statement("ROLLBACK")}), SqliteConnection::transaction_in_batch_error},
        {"SAVEPOINT", Json::array({statement("SAVEPOINT s"), insert(2, "a")}), SqliteConnection::transaction_in_batch_error},
        {"RELEASE", Json::array({insert(2, "a"), statement("/* c */ RELEASE s")}), SqliteConnection::transaction_in_batch_error},
    };
    for (const auto& c : cases) {
        auto result = m_bridge.execute_batch(k_batch_db, c.statements);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // Row 1 has to survive as well: the case with two DELETEs in one text would empty the
        // table if any of it ran.
        EXPECT_EQ(names(), Json::parse(R"(["kept"])")) << c.name;
        // Nothing stays open: the next call commits on its own.
        EXPECT_TRUE(m_bridge.execute(k_batch_db, "UPDATE t SET name = 'kept' WHERE id = 1", Json::array())) << c.name;
    }
    // The same transaction statements on their own keep their old answers.
    EXPECT_EQ(m_bridge.execute(k_batch_db, "BEGIN", Json::array()).error(), SqliteConnection::open_transaction_error);
}

// Checks the shape of the arguments as a service caller sends them. Several cases start with a
// valid DELETE FROM t, so running statements while still reading the list would remove "kept"
// before the bad element was found.
TEST_F(BatchTest, ServiceChecksEveryElementBeforeAnythingRuns) {
    struct Case {
        const char* args;
        const char* error;
    };
    // Messages count statements from 1: in the list with a DELETE followed by 5, the 5 is
    // statement 2.
    const Case cases[] = {
        {R"({"db":"sqlite:test.db"})", R"(sql call needs "statements" as a list)"},
        {R"({"db":"sqlite:test.db","statements":{}})", R"(sql call needs "statements" as a list)"},
        {R"({"db":"sqlite:test.db","statements":[{"query":"DELETE FROM t"}, 5]})",
         "statement 2 of the batch needs to be an object {query, values}"},
        {R"({"db":"sqlite:test.db","statements":[{"values":[]}]})", R"(statement 1 of the batch: sql call needs "query" as text)"},
        {R"({"db":"sqlite:test.db","statements":[{"query":"DELETE FROM t"}, {"query":7}]})",
         R"(statement 2 of the batch: sql call needs "query" as text)"},
        {R"({"db":"sqlite:test.db","statements":[{"query":"DELETE FROM t","values":"x"}]})",
         R"(statement 1 of the batch: sql call needs "values" as a list)"},
        {R"({"statements":[]})", R"(sql call needs "db" as text)"},
        {R"({"db":"sqlite:other.db","statements":[]})", "unknown database sqlite:other.db"},
    };
    // The same answers whether the arguments are read by the general JSON reader or by the shell's
    // call reader, which packs the values.
    for (const auto& c : cases) {
        for (const auto& args : {Json::parse(c.args), platform::read_message(c.args)}) {
            auto result = call_sql_operation(m_bridge, "execute_batch", args);
            ASSERT_FALSE(result.has_value()) << c.args;
            EXPECT_EQ(result.error(), c.error) << c.args;
            EXPECT_EQ(names(), Json::parse(R"(["kept"])")) << c.args;
        }
    }
    // A null for "values" is accepted like a missing list. Row 5 is added and row 1 deleted, which
    // leaves "e" alone.
    auto ok = call_sql_operation(
        m_bridge, "execute_batch",
        Json::parse(R"json({"db":"sqlite:test.db","statements":[{"query":"INSERT INTO t (id, name) VALUES ($1, $2)","values":[5,"e"]},)json"
                    R"json({"query":"DELETE FROM t WHERE id = 1","values":null}]})json"));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(names(), Json::parse(R"(["e"])"));
    // Statements without their own text repeat the text before them.
    auto repeated = call_sql_operation(
        m_bridge, "execute_batch",
        Json::parse(
            R"json({"db":"sqlite:test.db","statements":[{"query":"INSERT INTO t (id, name) VALUES ($1, $2)","values":[6,"f"]},)json"
            R"json({"values":[7,"g"]},{"query":"UPDATE t SET name = upper(name) WHERE id = $1","values":[6]},{"values":[7]}]})json"));
    ASSERT_TRUE(repeated.has_value()) << repeated.error();
    // The list [7,"g"] reused the INSERT text and the final [7] reused the UPDATE text, so both
    // new rows end in upper case, while "e" from the call before is untouched.
    EXPECT_EQ(names(), Json::parse(R"(["e","F","G"])"));
}

// Runs one batch twice, once from plain JSON and once from the call reader, and compares the
// stored rows, so that binding packed values can't drift from binding a list.
TEST_F(BatchTest, ABatchReadFromTheCallsTextStoresWhatTheSameBatchAsJsonStores) {
    // Every kind of plain value, a repeated placeholder and statements that repeat the text
    // before them; read by the shell's call reader the values arrive packed.
    ASSERT_TRUE(m_bridge.execute(k_batch_db, "CREATE TABLE v (k INTEGER, a, b, c, d)", Json::array()));
    // $2 appears twice, so d receives the same value as a in every row. The numbers reach the
    // edges: 18446744073709551615 is the largest unsigned 64-bit value, beyond SQLite's signed
    // integers, and -9223372036854775808 is the smallest signed one. The second and third
    // statements reuse the INSERT text.
    std::string const text =
        R"json({"db":"sqlite:test.db","statements":[)json"
        R"json({"query":"INSERT INTO v (k, a, b, c, d) VALUES ($1, $2, $3, $4, $2)","values":[1,"tekst µg",null,true,-5]},)json"
        R"json({"values":[2,"",18446744073709551615,false,9223372036854775807]},)json"
        R"json({"values":[3,"x",-9223372036854775808,0,"4"]}]})json";
    const auto read = platform::read_message(text);
    // Without packed values here both rounds below would take the same route, and their agreement
    // would prove nothing.
    ASSERT_TRUE(platform::packed::is_packed(read["statements"][0]["values"]));
    Json stored[2];
    int k = 0;
    for (const auto& args : {Json::parse(text), read}) {
        auto result = call_sql_operation(m_bridge, "execute_batch", args);
        ASSERT_TRUE(result.has_value()) << result.error();
        // typeof(b) is read along with b so that a difference in storage class shows even where
        // two values would print alike. The DELETE after it gives the second round an empty table.
        stored[k++] = m_bridge.select(k_batch_db, "SELECT k, a, typeof(b) AS tb, b, c, d FROM v ORDER BY k", Json::array()).value();
        ASSERT_TRUE(m_bridge.execute(k_batch_db, "DELETE FROM v", Json::array()));
    }
    // Guards the comparison that follows: two empty results would be equal as well.
    EXPECT_EQ(stored[0].size(), 3u);
    EXPECT_EQ(stored[1], stored[0]) << stored[1].dump() << " " << stored[0].dump();
    // A placeholder beyond the packed list: the same refusal as for a list.
    const auto short_list = platform::read_message(
        R"json({"db":"sqlite:test.db","statements":[{"query":"INSERT INTO v (k, a) VALUES ($1, $2)","values":[1]}]})json");
    EXPECT_EQ(call_sql_operation(m_bridge, "execute_batch", short_list).error(), "placeholder $2 has no value: 1 value given");
}

// ---- a process killed between and inside batches ---------------------------------------------

// Rows per statement and statements per batch, like a 1,000-row catalogue page of 50-row upserts.
constexpr int rows_per_statement = 50;
// 20 statements of 50 rows make the 1,000 rows per page that the crash test counts.
constexpr int statements_per_batch = 20;

// Builds the statements that write one page. Ids are page * 100000 + s * 50 + r, so page 2,
// statement 3, row 4 gets 200154; with 1,000 rows a page, the ranges of different pages never
// meet. The same page always yields the same ids.
Json page_batch(int page) {
    Json statements = Json::array();
    for (int s = 0; s < statements_per_batch; ++s) {
        // OR REPLACE lets a page be written again over its own rows without a constraint error or
        // duplicates.
        std::string query = "INSERT OR REPLACE INTO t (id, page, filler) VALUES ";
        Json values = Json::array();
        for (int r = 0; r < rows_per_statement; ++r) {
            // The values already collected give the next placeholder numbers: the first row has n
            // = 0 and uses $1 to $3, the second has n = 3 and uses $4 to $6. Numbering starts over
            // with each statement, since values does too.
            const int n = values.size();
            query += (r ? ", " : "") + ("($" + std::to_string(n + 1) + ", $" + std::to_string(n + 2) + ", $" + std::to_string(n + 3) + ")");
            values.push_back(page * 100000 + s * rows_per_statement + r);
            values.push_back(page);
            // 200 bytes a row make about 200,000 bytes of filler a page, enough bulk to push
            // changed pages out of a small cache.
            values.push_back(std::string(200, char('a' + page % 26)));
        }
        statements.push_back(Json{{"query", query}, {"values", values}});
    }
    return statements;
}

// A child process writes `committed` whole pages, then dies by SIGKILL: with `inside` set, in the
// middle of the next page's batch (after half of its statements ran, with a page cache so small
// that they have already spilled into the write-ahead log), otherwise between two batches.
void write_then_die(const std::filesystem::path& file, int committed, bool inside) {
    // Opened in the child itself, because an SQLite connection must not be carried across fork.
    // _exit skips the exit handlers and buffers copied from the parent, and a plain exit code, 3
    // or 4, makes the parent's check for SIGKILL fail and show it.
    auto connection = SqliteConnection::open(file);
    if (!connection) _exit(3);
    sqlite3* db = (*connection)->handle();
    sqlite3_exec(db, "PRAGMA cache_size = 8", nullptr, nullptr, nullptr);
    // An SQL function that kills the process while its statement is running, so neither a rollback
    // nor a close gets to run. SIGKILL can't be caught or delayed by a handler.
    sqlite3_create_function(
        db, "die_now", 0, SQLITE_UTF8, nullptr, [](sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); }, nullptr, nullptr);
    for (int page = 0; page < committed; ++page) {
        if (!(*connection)->execute_batch(page_batch(page))) _exit(4);
    }
    if (inside) {
        Json batch = page_batch(committed);
        Json cut = Json::array();
        // Takes the first 10 of 20 statements, 500 rows, and then the killing SELECT, so the
        // transaction is still open when the process dies.
        for (int s = 0; s < statements_per_batch / 2; ++s) cut.push_back(batch[s]);
        cut.push_back(Json{{"query", "SELECT die_now()"}});
        (void)(*connection)->execute_batch(cut);
    }
    ::raise(SIGKILL);
}

// Each case prepares a database, lets a child write to it and die, then reopens the file and
// checks that the committed pages are complete and no other rows exist.
TEST(BatchCrash, AKilledProcessLeavesWholePagesOnly) {
    struct Case {
        int committed;
        bool inside;
    };
    // {0, true} dies before any page was committed, so the table must come back empty; {3, true}
    // must come back with pages 0, 1 and 2.
    const Case cases[] = {{0, true}, {1, false}, {1, true}, {3, true}, {3, false}};
    for (const auto& c : cases) {
        testing::TempDir dir;
        const auto file = dir.path() / "crash.db";
        {
            // The inner scope closes this connection before the fork, so parent and child share no
            // open SQLite handle.
            auto connection = SqliteConnection::open(file);
            ASSERT_TRUE(connection.has_value());
            ASSERT_TRUE(
                (*connection)->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, page INTEGER NOT NULL, filler TEXT)", Json::array()));
        }
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        // Never returns in the child: each path ends in _exit or SIGKILL. Otherwise the child
        // would carry on with the rest of this test as a second copy of it.
        if (child == 0) write_then_die(file, c.committed, c.inside);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Tells the planned kill apart from a setup failure, which would leave the later checks
        // with nothing to say about crashes.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;
        // Measured before the reopening below, since recovery and a clean close may empty or
        // remove the log.
        if (c.inside) {
            EXPECT_GT(std::filesystem::file_size(file.string() + "-wal"), 0u) << "the cut page never reached the log";
        }

        // The next open recovers: every committed page whole, nothing of the cut one.
        auto reopened = SqliteConnection::open(file);
        ASSERT_TRUE(reopened.has_value());
        auto pages = (*reopened)->select("SELECT page, count(*) AS n FROM t GROUP BY page ORDER BY page", Json::array());
        ASSERT_TRUE(pages.has_value());
        Json expected = Json::array();
        // With 3 pages committed this lists pages 0 to 2 with 1,000 rows each. A leftover of the
        // cut batch would show as an extra group for page 3, and a damaged page as a smaller
        // count.
        for (int page = 0; page < c.committed; ++page)
            expected.push_back(Json{{"page", page}, {"n", rows_per_statement * statements_per_batch}});
        EXPECT_EQ(*pages, expected) << c.committed << (c.inside ? " pages, killed inside the next" : " pages, killed between");
        // Row counts alone could miss damage to the file's structure; SQLite answers with the
        // single row "ok" when it finds none.
        EXPECT_EQ((*reopened)->select("PRAGMA integrity_check", Json::array()).value(), Json::parse(R"([{"integrity_check":"ok"}])"));
        // The repair is the same write again: the cut page lands whole.
        ASSERT_TRUE((*reopened)->execute_batch(page_batch(c.committed)).has_value());
        // The exact total shows that the rewrite added one whole page and no more: after 1
        // committed page it is (1 + 1) * 50 * 20 = 2,000.
        EXPECT_EQ((*reopened)->select("SELECT count(*) AS n FROM t", Json::array()).value()[0]["n"],
                  (c.committed + 1) * rows_per_statement * statements_per_batch);
    }
}

} // namespace
} // namespace halvo::sql
