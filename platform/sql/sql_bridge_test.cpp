/*
 * Tests SqlBridge and the parts beneath it: value binding, cached statements, refused SQL, damaged
 * files, file modes, argument checks and call order. Most tests use a fixture whose bridge is
 * already loaded on an empty migration list, and reach it through run and rows, which report an
 * unexpected error and return null JSON. Tests about files or names build their own bridge, so
 * that they can prepare the directory before load. Where the bridge's own view is not enough, a
 * test looks at the file, its mode or its bytes directly.
 */
#include "sql_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "fifo_mutex.h"
#include "sql_operations.h"
#include "sqlite_connection.h"
#include "statement_policy.h"
#include "test_support.h"

namespace halvo::sql {
namespace {

// Maps to the file test.db in the bridge's configuration directory. The tests that open or damage
// that file build its path by hand.
constexpr const char* db_name = "sqlite:test.db";

class SqlBridgeTest : public ::testing::Test {
protected:
    // The "config" directory does not exist yet, so load has to create it before it can create the
    // file.
    SqlBridgeTest() : m_bridge(m_dir.path() / "config", MigrationRegistry{{db_name, {}}}) {}

    // A failed load ends SetUp with a fatal failure, and gtest then skips the test body.
    void SetUp() override { ASSERT_TRUE(m_bridge.load(db_name).has_value()); }

    Json run(const std::string& query, Json values = Json::array()) {
        auto result = m_bridge.execute(db_name, query, values);
        EXPECT_TRUE(result.has_value()) << query << ": " << (result ? "" : result.error());
        // The EXPECT above does not stop the test, so a failed call must still yield something:
        // null JSON, which later comparisons can use without throwing.
        return result.value_or(Json());
    }

    Json rows(const std::string& query, Json values = Json::array()) {
        auto result = m_bridge.select(db_name, query, values);
        EXPECT_TRUE(result.has_value()) << query << ": " << (result ? "" : result.error());
        return result.value_or(Json());
    }

    // Declared before the bridge, so it is built first and destroyed last: the connection is
    // closed before the temporary directory goes away.
    testing::TempDir m_dir;
    SqlBridge m_bridge;
};

TEST_F(SqlBridgeTest, CreatesTheDirectoryAndFileAndSetsDurableJournal) {
    EXPECT_TRUE(std::filesystem::exists(m_dir.path() / "config" / "test.db"));
    EXPECT_EQ(rows("PRAGMA journal_mode"), Json::parse(R"([{"journal_mode":"wal"}])"));
    EXPECT_EQ(rows("PRAGMA synchronous"), Json::parse(R"([{"synchronous":2}])")); // FULL
    // In milliseconds: a statement that meets another connection's lock retries for up to five
    // seconds before it gives up.
    EXPECT_EQ(rows("PRAGMA busy_timeout"), Json::parse(R"([{"timeout":5000}])"));
}

TEST_F(SqlBridgeTest, IntegersStayExactBeyondTwoToThe53BothWays) {
    run("CREATE TABLE t (v INTEGER)");
    // The first value is 2^53 + 1. A double cannot hold it and would give 9007199254740992, so any
    // detour through floating point shows. The other two are the ends of the signed range.
    std::int64_t const values[] = {9007199254740993, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    for (std::int64_t v : values) {
        run("DELETE FROM t");
        run("INSERT INTO t (v) VALUES ($1)", Json::array({v}));
        // Comparing v with $1 inside SQLite tests the binding by itself, apart from how the result
        // is read back.
        const Json got = rows("SELECT v, typeof(v) AS t, v = $1 AS same FROM t", Json::array({v}));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["v"].get<std::int64_t>(), v);
        EXPECT_EQ(got[0]["t"], "integer");
        EXPECT_EQ(got[0]["same"], 1);
        // The JSON text carries every digit (a JavaScript reader rounds it to a double).
        EXPECT_EQ(got[0]["v"].dump(), std::to_string(v));
    }
}

TEST_F(SqlBridgeTest, UnsignedBeyondSigned64BitsBindsAsReal) {
    // This is 2^64 - 1, above the largest SQLite integer, 9223372036854775807. Binding it as real
    // gives up exact digits but keeps the size; wrapping it into an integer would give -1.
    Json values = Json::array({std::uint64_t(18446744073709551615ull)});
    const Json got = rows("SELECT typeof($1) AS t", values);
    EXPECT_EQ(got, Json::parse(R"([{"t":"real"}])"));
}

TEST_F(SqlBridgeTest, ResultKeepsColumnOrderInTheJsonText) {
    // The names are chosen so that sorted keys would come out as alpha, mid, zeta. Comparing the
    // text makes the order part of the check.
    EXPECT_EQ(rows("SELECT 3 AS zeta, 1 AS alpha, 2 AS mid").dump(), R"([{"zeta":3,"alpha":1,"mid":2}])");
}

TEST_F(SqlBridgeTest, RefusedCallsLeaveNothingWrittenAndStatementsReusable) {
    run("CREATE TABLE t (v INTEGER)");
    auto missing = m_bridge.execute(db_name, "INSERT INTO t (v) VALUES ($1)", Json::array());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "placeholder $1 has no value: 0 values given");
    // The cached statement must not keep an earlier call's binding either.
    run("INSERT INTO t (v) VALUES ($1)", Json::array({5}));
    // The same SQL text has just run with 5. If that binding were still in place, this call would
    // insert a second 5 instead of being refused.
    EXPECT_FALSE(m_bridge.execute(db_name, "INSERT INTO t (v) VALUES ($1)", Json::array()).has_value());
    EXPECT_EQ(rows("SELECT v FROM t"), Json::parse(R"([{"v":5}])"));
    // Values that are not a list are refused, whatever their size, with and without placeholders.
    for (const auto& values : {Json(7), Json("x"), Json::object({{"a", 1}}), Json(nullptr), Json(true)}) {
        for (const auto* query : {"INSERT INTO t (v) VALUES ($1)", "SELECT 1"}) {
            // "SELECT 1" takes no values, so its refusal cannot come from a missing one: the type
            // of the argument is checked by itself.
            auto refused = m_bridge.execute(db_name, query, values);
            ASSERT_FALSE(refused.has_value()) << query << " " << values.dump();
            EXPECT_EQ(refused.error(), "the values must be a list") << query << " " << values.dump();
        }
    }
    EXPECT_EQ(rows("SELECT v FROM t"), Json::parse(R"([{"v":5}])"));
}

TEST_F(SqlBridgeTest, LargeCachedStatementBindsEveryPlaceholderToItsNumberOnEachUse) {
    // The placeholder map is worked out once per cached statement; each later use must still
    // give $N the N-th value, however the numbers are ordered and repeated in the text.
    constexpr int count = 600;
    std::string query = "SELECT ";
    for (int i = 0; i < count; ++i) {
        // 7 and 600 share no factor, so the numbers 1 to 600 each come up once. Column c0 gets $1,
        // c1 gets $8, and c86 gets $3, because 602 % 600 + 1 is 3.
        const int number = (i * 7) % count + 1; // every number once, out of order
        query += (i > 0 ? ", $" : "$") + std::to_string(number) + " AS c" + std::to_string(i);
    }
    query += ", $1 AS again"; // a number appearing twice
    for (int use = 0; use < 2; ++use) {
        Json values = Json::array();
        // The values differ between the two uses: the third is "v30" at first and "v31" the second
        // time, so a binding left from the first use is noticed.
        for (int n = 1; n <= count; ++n) values.push_back("v" + std::to_string(n * 10 + use));
        const Json got = rows(query, values);
        ASSERT_EQ(got.size(), 1u);
        // The values array counts from zero, so placeholder $N is at N - 1 and the + 1 used when
        // building the query drops out.
        for (int i = 0; i < count; ++i) ASSERT_EQ(got[0]["c" + std::to_string(i)], values[std::size_t((i * 7) % count)]) << "column " << i;
        EXPECT_EQ(got[0]["again"], values[0]);
    }
    // Asked twice so that the refusal is the same when the text has been seen before.
    for (int use = 0; use < 2; ++use) {
        auto refused = m_bridge.select(db_name, "SELECT $1 AS a, :z AS b", Json::array({1}));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "unsupported placeholder :z: use numbered placeholders $1, $2, ...");
    }
}

TEST_F(SqlBridgeTest, CachedStatementSeesSchemaChanges) {
    run("CREATE TABLE t (a INTEGER)");
    run("INSERT INTO t (a) VALUES (1)");
    // Runs the statement while the table has one column. The same text below must then give two,
    // so neither the column count nor the names may be kept from this run.
    EXPECT_EQ(rows("SELECT * FROM t"), Json::parse(R"([{"a":1}])"));
    run("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'");
    EXPECT_EQ(rows("SELECT * FROM t"), Json::parse(R"([{"a":1,"b":"x"}])"));
}

TEST_F(SqlBridgeTest, ManyDistinctStatementsBeyondTheCacheStillRun) {
    for (int i = 0; i < 200; ++i) {
        const Json got = rows("SELECT " + std::to_string(i) + " AS n");
        ASSERT_EQ(got, Json::parse(R"([{"n":)" + std::to_string(i) + "}]"));
    }
    // Goes back to the first text after 199 others. It must give the same answer whether its
    // statement was kept or has to be prepared again.
    EXPECT_EQ(rows("SELECT 0 AS n"), Json::parse(R"([{"n":0}])"));
}

TEST_F(SqlBridgeTest, UnfinishedSelectDoesNotHoldItsReadTransaction) {
    // A SELECT that stepped but was not reset would keep a read transaction open and make the
    // next writer of another connection (or a checkpoint) wait.
    run("CREATE TABLE t (v INTEGER)");
    run("INSERT INTO t (v) VALUES (1), (2), (3)");
    // LIMIT 1 stops after one of three rows, the case in which a statement is most easily left
    // unfinished.
    EXPECT_EQ(rows("SELECT v FROM t LIMIT 1"), Json::parse(R"([{"v":1}])"));
    // The checkpoint runs on a connection of its own (the page may not run it): it can empty
    // the WAL only when no reader of the bridge's connection still holds it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir.path() / "config" / "test.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK); // reads the WAL's header
    // Both start at -1, a value a successful checkpoint does not report, so the 0 expected below
    // must have been set by SQLite.
    int log_frames = -1;
    int checkpointed = -1;
    // TRUNCATE waits for readers and then cuts the WAL to zero bytes. The other connection has no
    // busy timeout, so a reader left open by the bridge makes this fail at once.
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &checkpointed), SQLITE_OK)
        << sqlite3_errmsg(other);
    EXPECT_EQ(log_frames, 0);
    sqlite3_close(other);
}

// Script that reached the counter page could send any statement; these are refused before they
// run, with the bridge's own reason, and leave no file and no setting changed.
TEST_F(SqlBridgeTest, StatementsThatReachOtherFilesOrLoadCodeOrChangeTheSettingsAreRefused) {
    // Lies beside the "config" directory and not in it, so a file made by one of these statements
    // is told apart from the bridge's own.
    const auto outside = m_dir.path() / "outside.db";
    const auto quoted = "'" + outside.string() + "'";
    run("CREATE TABLE t (a TEXT)");
    struct Case {
        std::string query;
        Json values;
        std::string error;
    };
    std::string const attach = attach_refusal();
    const Case cases[] = {
        {"ATTACH DATABASE " + quoted + " AS other", Json::array(), attach},
        {"ATTACH $1 AS other", Json::array({outside.string()}), attach},
        {"ATTACH 'file:" + outside.string() + "?mode=rwc' AS other", Json::array(), attach},
        {"DETACH DATABASE temp", Json::array(), detach_refusal()},
        {"VACUUM INTO " + quoted, Json::array(), vacuum_refusal()},
        {"/* tidy */ VACUUM main INTO $1", Json::array({outside.string()}), vacuum_refusal()},
        {"VACUUM", Json::array(), vacuum_refusal()},
        {"SELECT load_extension('/usr/lib/x86_64-linux-gnu/libsqlite3.so.0')", Json::array(), extension_refusal()},
        {"PRAGMA synchronous = OFF", Json::array(), pragma_value_refusal("synchronous")},
        {"PRAGMA journal_mode = DELETE", Json::array(), pragma_value_refusal("journal_mode")},
        {"PRAGMA main.journal_mode = OFF", Json::array(), pragma_value_refusal("journal_mode")},
        {"PRAGMA busy_timeout = 0", Json::array(), pragma_value_refusal("busy_timeout")},
        {"PRAGMA writable_schema = ON", Json::array(), pragma_refusal("writable_schema")},
        {"PRAGMA foreign_keys = OFF", Json::array(), pragma_refusal("foreign_keys")},
        {"PRAGMA ignore_check_constraints = ON", Json::array(), pragma_refusal("ignore_check_constraints")},
        {"PRAGMA cell_size_check = OFF", Json::array(), pragma_refusal("cell_size_check")},
        {"PRAGMA mmap_size = 1099511627776", Json::array(), pragma_refusal("mmap_size")},
        {"PRAGMA wal_checkpoint(TRUNCATE)", Json::array(), pragma_refusal("wal_checkpoint")},
        {"pragma TEMP_STORE_DIRECTORY = '/tmp'", Json::array(), pragma_refusal("temp_store_directory")},
        {"SELECT file FROM pragma_database_list", Json::array(), pragma_refusal("database_list")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Both entry points must refuse: a check made in only one of them would leave the other
        // open to the same statement.
        for (bool as_select : {false, true}) {
            const auto result = as_select ? m_bridge.select(db_name, c.query, c.values) : m_bridge.execute(db_name, c.query, c.values);
            ASSERT_FALSE(result.has_value()) << result->dump();
            EXPECT_EQ(result.error(), c.error);
        }
        // The insert comes first and is valid by itself. Table t must still be empty at the end,
        // so a refused second statement must also undo or prevent the first.
        const auto batch =
            m_bridge.execute_batch(db_name, Json::array({Json{{"query", "INSERT INTO t (a) VALUES ('in the refused batch')"}},
                                                         Json{{"query", c.query}, {"values", c.values}}}));
        ASSERT_FALSE(batch.has_value());
        EXPECT_EQ(batch.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":0}])"));
    // Read back after all attempts, because an error message alone does not prove that the setting
    // stayed as it was.
    EXPECT_EQ(rows("PRAGMA journal_mode"), Json::parse(R"([{"journal_mode":"wal"}])"));
    EXPECT_EQ(rows("PRAGMA synchronous"), Json::parse(R"([{"synchronous":2}])"));
    EXPECT_EQ(rows("PRAGMA busy_timeout"), Json::parse(R"([{"timeout":5000}])"));
    // Only the database's own files are in its directory.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path() / "config"))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"test.db", "test.db-shm", "test.db-wal"}));
}

TEST_F(SqlBridgeTest, EveryPragmaTheCounterMayRunStillRuns) {
    run("CREATE TABLE t (a TEXT, b INTEGER)");
    run("CREATE INDEX t_b ON t (b)");
    for (const auto& pragma : allowed_pragmas()) {
        SCOPED_TRACE(std::string(pragma.name));
        std::string query = "PRAGMA " + std::string(pragma.name);
        if (pragma.name == "index_info")
            query += "(t_b)";
        else if (pragma.argument == PragmaArgument::allowed)
            query += "(t)";
        const auto result = m_bridge.select(db_name, query, Json::array());
        EXPECT_TRUE(result.has_value()) << result.error();
    }
}

std::string file_bytes(const std::filesystem::path& file) {
    // Binary mode keeps the bytes as they are on platforms that translate line ends.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A damaged database file is the shop's only copy of bills not yet uploaded: the start (or the
// first statement that meets the damage) names the file and what is wrong, every later call is
// refused the same way, and every byte of the file stays as it was (no migration, no journal
// change, no checkpoint on close), however often it is tried.
TEST(SqlBridgeFiles, ADamagedDatabaseIsRefusedByNameAndLeftByteForByte) {
    // The page size the offsets below rely on. SQLite numbers pages from 1, so offset 3 * page is
    // the start of page 4.
    constexpr std::size_t page = 4096;
    struct Case {
        const char* what;
        std::size_t offset;   // where 16 bytes of 0xA5 are written
        bool refused_by_load; // else by the first statement that reads the damaged page
        const char* detail;   // part of what SQLite found
    };
    // A database file begins with a 100-byte header, and the header of the schema page follows it.
    // Offset 0 therefore spoils the file's signature, while offset 100 leaves that intact and
    // breaks the first page's structure.
    const Case cases[] = {
        {"the file's own header", 0, true, "file is not a database"},
        {"the schema page's header", 100, true, ""},
        {"the header of a table's page", 3 * page, false, ""},
        {"the last page of the table", 0, false, ""}, // offset: set below, the file's last page
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const auto config = dir.path() / "config";
        const auto file = config / "test.db";
        {
            SqlBridge bridge(config, MigrationRegistry{{db_name, {}}});
            ASSERT_TRUE(bridge.load(db_name).has_value());
            ASSERT_TRUE(bridge.execute(db_name, "CREATE TABLE t (v TEXT)", Json::array()).has_value());
            // Forty rows of 500 characters are about 20000 bytes, which spreads the table over
            // several pages, so one can be damaged while the rest stay readable.
            for (int i = 0; i < 40; ++i)
                ASSERT_TRUE(bridge.execute(db_name, "INSERT INTO t (v) VALUES (printf('%.500c', 'x'))", Json::array()).has_value());
        } // closed: the WAL is checkpointed into the file and removed
        const auto size = std::filesystem::file_size(file);
        ASSERT_GT(size, 6 * page);
        // The last page's place depends on how large the file became, so it is worked out here: a
        // file of 40960 bytes gives 36864.
        std::size_t const offset = std::string_view(c.what) == "the last page of the table" ? size - page : c.offset;
        {
            // Opening for reading and writing keeps the content; opening for writing alone would
            // cut the file to nothing.
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(std::streamoff(offset));
            out.write(std::string(16, char(0xA5)).data(), 16);
        }
        // Taken after the damage is written: this is the state the bridge has to preserve.
        std::string const before = file_bytes(file);
        std::string const says = "the database file " + file.string() + " is damaged (";
        auto check_refusal = [&](const std::string& error) {
            EXPECT_TRUE(error.starts_with(says)) << error;
            EXPECT_NE(error.find(c.detail), std::string::npos) << error;
            EXPECT_TRUE(error.ends_with(
                "); the counter has left it as it is. Keep a copy of it, then restore the shop's data before starting again"))
                << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
        };
        // The counter's own migrations would write if they ran.
        const MigrationList migrations{Migration{1, "a table", "CREATE TABLE later (a TEXT)", MigrationKind::up}};
        // The second attempt uses a new bridge on the same file, so its refusal cannot come from
        // anything the first one remembered.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SqlBridge bridge(config, MigrationRegistry{{db_name, migrations}});
            const auto loaded = bridge.load(db_name);
            if (c.refused_by_load) {
                ASSERT_FALSE(loaded.has_value());
                check_refusal(loaded.error());
                // A refused load leaves no connection behind, so this call gets the plain "not
                // loaded" answer and not the damage text.
                const auto after_refusal = bridge.select(db_name, "SELECT 1 AS one", Json::array());
                ASSERT_FALSE(after_refusal.has_value());
                EXPECT_EQ(after_refusal.error(), "database sqlite:test.db is not loaded");
                continue;
            }
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            // The table has no index, so SQLite walks all its pages and meets the damage wherever
            // it lies.
            const auto read = bridge.select(db_name, "SELECT count(*) AS n, max(length(v)) AS l FROM t", Json::array());
            ASSERT_FALSE(read.has_value()) << read->dump();
            check_refusal(read.error());
            // From the damage on, nothing runs: not a write, not a read that would have worked.
            for (const auto& query : {"INSERT INTO later (a) VALUES ('written')", "SELECT 1 AS one"}) {
                // "SELECT 1" reads no page of the table. That it fails with the earlier text shows
                // the damage is remembered and not found anew.
                const auto later = bridge.execute(db_name, query, Json::array());
                ASSERT_FALSE(later.has_value()) << query;
                EXPECT_EQ(later.error(), read.error()) << query;
            }
            const auto batch = bridge.execute_batch(db_name, Json::array({Json{{"query", "INSERT INTO later (a) VALUES ('b')"}}}));
            ASSERT_FALSE(batch.has_value());
            EXPECT_EQ(batch.error(), read.error());
            // Closing must still work after damage was met, and must not write to the file either,
            // as the comparison below checks.
            ASSERT_TRUE(bridge.close(db_name).has_value());
        }
        // Compared inside EXPECT_TRUE so that a failure does not print the whole binary file.
        EXPECT_TRUE(file_bytes(file) == before) << "the damaged file was changed";
    }
}

// Below the bridge's own check, the engine refuses the same: no extension loads and no second
// database attaches on the page's connection, whatever a statement manages to say.
TEST(SqliteConnectionSettings, ExtensionsAreOffAndNoDatabaseCanBeAttached) {
    testing::TempDir dir;
    auto connection = SqliteConnection::open(dir.path() / "engine.db");
    ASSERT_TRUE(connection.has_value()) << connection.error();
    // The raw handle goes past the bridge's own statement checks, so what is refused below is
    // refused by SQLite's settings.
    sqlite3* db = (*connection)->handle();
    int extensions = -1;
    // A value of -1 only asks for the current setting and changes nothing; the same holds for the
    // -1 passed to sqlite3_limit below.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &extensions);
    EXPECT_EQ(extensions, 0);
    EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1), 0);
    const auto outside = dir.path() / "outside.db";
    char* message = nullptr;
    EXPECT_NE(sqlite3_exec(db, ("ATTACH '" + outside.string() + "' AS other").c_str(), nullptr, nullptr, &message), SQLITE_OK);
    // The buffer belongs to the caller and is freed between the two calls, since the next
    // sqlite3_exec overwrites the pointer.
    sqlite3_free(message);
    EXPECT_NE(sqlite3_exec(db, ("VACUUM INTO '" + outside.string() + "'").c_str(), nullptr, nullptr, &message), SQLITE_OK);
    sqlite3_free(message);
    EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST_F(SqlBridgeTest, CommittedRowsSurviveCloseAndReload) {
    run("CREATE TABLE t (v TEXT)");
    run("INSERT INTO t (v) VALUES ($1)", Json::array({"kept"}));
    ASSERT_TRUE(m_bridge.close(db_name).has_value());
    // The name is still registered after close, so the refusal must speak of a database that is
    // not loaded and not of an unknown one.
    auto after_close = m_bridge.select(db_name, "SELECT v FROM t", Json::array());
    ASSERT_FALSE(after_close.has_value());
    EXPECT_EQ(after_close.error(), "database sqlite:test.db is not loaded");
    ASSERT_TRUE(m_bridge.load(db_name).has_value());
    EXPECT_EQ(rows("SELECT v FROM t"), Json::parse(R"([{"v":"kept"}])"));
}

TEST(SqlBridgeNames, OnlyRegisteredPlainFileNamesOpen) {
    testing::TempDir dir;
    // The last two names are registered on purpose: they pass the lookup, so only the check of
    // their form can refuse them.
    MigrationRegistry registry{{"sqlite:ok.db", {}}, {"sqlite:../escape.db", {}}, {"other:x.db", {}}};
    SqlBridge bridge(dir.path(), registry);
    EXPECT_EQ(bridge.load("sqlite:ok.db").value(), "sqlite:ok.db");
    EXPECT_EQ(bridge.load("sqlite:nope.db").error(), "unknown database sqlite:nope.db");
    EXPECT_EQ(bridge.load("sqlite:../escape.db").error(), "invalid database name sqlite:../escape.db");
    EXPECT_EQ(bridge.load("other:x.db").error(), "invalid database name other:x.db");
    // A name that is not registered is reported as unknown by execute as well, ahead of the
    // question whether it is loaded.
    EXPECT_EQ(bridge.execute("sqlite:nope.db", "SELECT 1", Json::array()).error(), "unknown database sqlite:nope.db");
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.db"));
}

mode_t mode_of(const std::filesystem::path& path) {
    // lstat reports on the path itself and does not follow a link. The mask 07777 drops the file
    // type and keeps the permission bits together with setuid, setgid and sticky.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The database holds customers and bills: with the usual umask 022 (or none at all) everything
// the bridge and SQLite create is the user's alone, and files an older run left readable to
// others are narrowed at the next load.
TEST(SqlBridgeFiles, TheDirectoryAndTheDatabaseFilesArePrivateWhateverTheUmask) {
    struct Case {
        const char* name;
        mode_t umask;
        mode_t old_file_mode; // 0: no files before the load
    };
    const Case cases[] = {
        {"fresh, umask 022", 022, 0},
        {"fresh, umask 0", 0, 0},
        {"left readable by an older run", 022, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // Three levels are missing below the temporary directory, so load has to create the
        // parents too, not only the last one.
        const auto config = dir.path() / "home" / "config" / "app";
        const auto file = config / "test.db";
        if (c.old_file_mode != 0) {
            {
                // The older bridge is closed at the end of this block, so the new one has to open
                // the files again and cannot rely on a connection already there.
                SqlBridge older(config, MigrationRegistry{{db_name, {}}});
                ASSERT_TRUE(older.load(db_name).has_value());
                ASSERT_TRUE(older.execute(db_name, "CREATE TABLE t (v TEXT)", Json::array()).has_value());
            }
            for (const char* suffix : {"", "-wal", "-shm"}) {
                const auto name = file.string() + suffix;
                // SQLite removes the -wal and -shm files when the last connection closes cleanly,
                // so they may be gone by now.
                if (std::filesystem::exists(name)) {
                    ASSERT_EQ(::chmod(name.c_str(), c.old_file_mode), 0);
                }
            }
            ASSERT_EQ(::chmod(config.c_str(), 0755), 0);
        }
        // The umask belongs to the whole process. It is put back before the first ASSERT below,
        // because a failed one returns from the test and would leave the changed value for the
        // tests that follow.
        const mode_t saved = ::umask(c.umask);
        SqlBridge bridge(config, MigrationRegistry{{db_name, {}}});
        const auto loaded = bridge.load(db_name);
        // A write, and a reader holding the shared memory, so that SQLite has made all three files.
        const auto written = bridge.execute(db_name, "CREATE TABLE IF NOT EXISTS u (v TEXT)", Json::array());
        ::umask(saved);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(mode_of(config), 0700u);
        // The bridge is still open here, which keeps the -wal and -shm files in place to be
        // examined.
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << "tavrinos.db" << suffix;
    }
}

TEST(SqlBridgeFiles, ALinkInPlaceOfTheDirectoryIsNotUsed) {
    testing::TempDir dir;
    // The link's target is a real, usable directory, so a load that merely followed the link would
    // succeed and put the database there.
    std::filesystem::create_directory(dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "config");
    SqlBridge bridge(dir.path() / "config", MigrationRegistry{{db_name, {}}});
    const auto loaded = bridge.load(db_name);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find("is a symbolic link"), std::string::npos) << loaded.error();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "test.db"));
}

TEST(SqlBridgeNames, CallsBeforeLoadAreRefused) {
    testing::TempDir dir;
    // Building a bridge opens nothing: a registered name stays unusable until load, and even close
    // is refused.
    SqlBridge bridge(dir.path(), MigrationRegistry{{db_name, {}}});
    EXPECT_EQ(bridge.select(db_name, "SELECT 1", Json::array()).error(), "database sqlite:test.db is not loaded");
    EXPECT_EQ(bridge.close(db_name).error(), "database sqlite:test.db is not loaded");
}

TEST_F(SqlBridgeTest, ServiceChecksTheShapeOfTheArguments) {
    struct Case {
        const char* operation;
        const char* args;
        const char* error;
    };
    // Each set of arguments breaks one rule and passes those tested before it. The "drop" case has
    // no query either, yet the unknown operation is what gets reported.
    const Case cases[] = {
        {"select", R"("SELECT 1")", "sql call needs an object of arguments"},
        {"select", R"({"query":"SELECT 1"})", R"(sql call needs "db" as text)"},
        {"select", R"({"db":5,"query":"SELECT 1"})", R"(sql call needs "db" as text)"},
        {"select", R"({"db":"sqlite:test.db"})", R"(sql call needs "query" as text)"},
        {"execute", R"({"db":"sqlite:test.db","query":"SELECT 1","values":"x"})", R"(sql call needs "values" as a list)"},
        {"drop", R"({"db":"sqlite:test.db"})", R"(unknown sql operation "drop")"},
    };
    for (const auto& c : cases) {
        auto result = call_sql_operation(m_bridge, c.operation, Json::parse(c.args));
        ASSERT_FALSE(result.has_value()) << c.args;
        EXPECT_EQ(result.error(), c.error) << c.args;
    }
    // "values" is left out here and accepted, whereas the text "x" given for it above is refused:
    // absent is allowed, a wrong type is not.
    EXPECT_EQ(call_sql_operation(m_bridge, "select", Json::parse(R"({"db":"sqlite:test.db","query":"SELECT 1 AS a"})")).value(),
              Json::parse(R"([{"a":1}])"));
    EXPECT_EQ(call_sql_operation(m_bridge, "load", Json::parse(R"({"db":"sqlite:test.db"})")).value(), db_name);
    // The shell may hold the page's arguments as plain nlohmann::json; they convert.
    nlohmann::json const plain = nlohmann::json::parse(R"({"db":"sqlite:test.db","query":"SELECT $1 AS v","values":[4]})");
    EXPECT_EQ(call_sql_operation(m_bridge, "select", plain).value(), Json::parse(R"([{"v":4}])"));
}

TEST_F(SqlBridgeTest, ConcurrentCallersAllLandAndSeeWholeStatements) {
    run("CREATE TABLE t (worker INTEGER, n INTEGER)");
    constexpr int workers = 4;
    constexpr int per_worker = 100;
    // Counted in an atomic because the four workers share it, and checked once after they have
    // joined.
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        // w is captured by value since the loop changes it while earlier threads are still
        // running; the rest is by reference and outlives them because they are joined below.
        threads.emplace_back([&, w] {
            for (int n = 0; n < per_worker; ++n) {
                if (!m_bridge.execute(db_name, "INSERT INTO t (worker, n) VALUES ($1, $2)", Json::array({w, n}))) ++failures;
                if (!m_bridge.select(db_name, "SELECT count(*) AS c FROM t WHERE worker = $1", Json::array({w}))) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Four workers with 100 inserts each make 400 rows; a lost or doubled insert would change the
    // sum.
    EXPECT_EQ(rows("SELECT count(*) AS c FROM t"), Json::parse(R"([{"c":400}])"));
}

TEST(FifoMutex, WaitersGetTheLockInArrivalOrder) {
    FifoMutex mutex;
    std::vector<int> order;
    std::mutex order_lock;
    std::vector<std::thread> threads;
    // Takes the first ticket, so the threads below have to queue and their order of arrival can be
    // set one by one.
    mutex.lock();
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            std::lock_guard guard(mutex);
            // Guards the vector on its own, so a FifoMutex that let two threads in would show as a
            // wrong order and not as a data race on the vector.
            std::lock_guard record(order_lock);
            order.push_back(i);
        });
        // Let thread i take its ticket before thread i+1 starts.
        while (mutex.tickets_issued() < std::uint64_t(i) + 2) std::this_thread::yield();
    }
    // Released only once all five tickets are out. With thread 0 the loop waited for 2 tickets,
    // this thread's and that one's, and with thread 4 for 6.
    mutex.unlock();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

} // namespace
} // namespace halvo::sql
