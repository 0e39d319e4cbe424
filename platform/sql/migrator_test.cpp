/*
 * Tests the migration runner through SqlBridge::load and, where its return value matters, by
 * calling apply_migrations directly. Each test works in its own temporary directory: load_with
 * opens the database with a given list and closes it again, then query or exec_direct looks at or
 * alters the file through a separate SQLite connection. The tests cover the first run, repeated
 * runs, disagreement between ledger and list, and migrations that fail.
 */
#include "migrator.h"

#include <gtest/gtest.h>

#include "sha256.h"
#include "sql_bridge.h"
#include "test_support.h"

namespace halvo::sql {
namespace {

// The part after "sqlite:" is the file name, which the helpers below repeat when they open the
// file directly.
constexpr const char* k_ledger_db = "sqlite:ledger.db";

// The first migration holds two statements, so the row in table a shows that the SQL is run to its
// end and not just to the first semicolon.
MigrationList base_list() {
    return {
        {1, "first table", "CREATE TABLE a (x INTEGER);\nINSERT INTO a (x) VALUES (1);"},
        {2, "second table", "CREATE TABLE b (y TEXT);"},
    };
}

class MigratorTest : public ::testing::Test {
protected:
    // The bridge lives only for this call, so its connection is closed on return and the next
    // load_with is a true reopen with whatever list it is given.
    std::expected<Json, std::string> load_with(MigrationList list) {
        SqlBridge bridge(m_dir.path(), MigrationRegistry{{k_ledger_db, std::move(list)}});
        return bridge.load(k_ledger_db);
    }

    // Reads the file directly, beside any bridge (WAL lets a second connection see the commits).
    Json query(const std::string& sql) {
        // Failures are reported with EXPECT because a function that returns a value cannot use
        // gtest's ASSERT macros, which return void.
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((m_dir.path() / "ledger.db").c_str(), &db), SQLITE_OK);
        Json rows = Json::array();
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        const auto names = column_names(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) rows.push_back(read_row(statement, names));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }

    void exec_direct(const char* sql) {
        sqlite3* db = nullptr;
        // ASSERT leaves only this helper; the calling test is marked as failed but carries on.
        ASSERT_EQ(sqlite3_open((m_dir.path() / "ledger.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    testing::TempDir m_dir;
};

TEST_F(MigratorTest, FreshDatabaseRecordsEveryVersionWithChecksumAndDuration) {
    ASSERT_TRUE(load_with(base_list()).has_value());
    const Json ledger = query("SELECT version, description, success, checksum, installed_on, execution_time_us "
                              "FROM _halvo_migrations ORDER BY version");
    ASSERT_EQ(ledger.size(), 2u);
    const auto list = base_list();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ledger[i]["version"], list[i].version);
        EXPECT_EQ(ledger[i]["description"], list[i].description);
        EXPECT_EQ(ledger[i]["success"], 1);
        EXPECT_EQ(ledger[i]["checksum"], sha256_hex(list[i].sql));
        EXPECT_EQ(ledger[i]["installed_on"].get<std::string>().size(), 24u); // 2025-01-31T12:00:00.000Z
        EXPECT_GE(ledger[i]["execution_time_us"].get<std::int64_t>(), 0);
    }
    EXPECT_EQ(query("SELECT x FROM a"), Json::parse(R"([{"x":1}])"));
}

TEST_F(MigratorTest, SecondOpenAppliesNothing) {
    SqlBridge bridge(m_dir.path(), MigrationRegistry{{k_ledger_db, base_list()}});
    ASSERT_TRUE(bridge.load(k_ledger_db).has_value());
    // The whole ledger is kept for comparison, including installed_on and execution_time_us, so a
    // row that was deleted and written again would be likely to show up.
    const Json before = bridge.select(k_ledger_db, "SELECT * FROM _halvo_migrations", Json::array()).value();
    // A repeated load in the same run, then a reopen after close: the ledger and the data stay.
    ASSERT_TRUE(bridge.load(k_ledger_db).has_value());
    ASSERT_TRUE(bridge.close(k_ledger_db).has_value());
    ASSERT_TRUE(bridge.load(k_ledger_db).has_value());
    EXPECT_EQ(bridge.select(k_ledger_db, "SELECT * FROM _halvo_migrations", Json::array()).value(), before);
    EXPECT_EQ(bridge.select(k_ledger_db, "SELECT x FROM a", Json::array()).value(), Json::parse(R"([{"x":1}])"));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir.path() / "ledger.db").c_str(), &db), SQLITE_OK);
    // load does not pass on the list of applied versions, so the runner is called directly here;
    // an empty list proves that no version ran.
    auto outcome = apply_migrations(db, base_list());
    sqlite3_close(db);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->applied.empty());
}

TEST_F(MigratorTest, RefusesToOpenWhenTheLedgerDisagreesWithTheList) {
    struct Case {
        const char* name;
        MigrationList list;
        const char* tamper; // SQL run on the file after a clean first open, or nullptr
        const char* error;
    };
    MigrationList changed = base_list();
    // A SQL comment changes nothing that the migration does, but it changes the bytes that are
    // hashed, and that alone must cause the refusal.
    changed[0].sql += "\n-- an edit after shipping";
    // Only version 2 is kept, so the ledger's row for version 1 has no partner in the list.
    MigrationList missing = {base_list()[1]};
    const Case cases[] = {
        {"changed text", changed, nullptr, "migration 1 was changed after it was applied: its checksum differs from the one recorded"},
        {"missing version", missing, nullptr, "migration 1 was applied to the database but is missing from this program's migration list"},
        {"failed version", base_list(), "UPDATE _halvo_migrations SET success = 0 WHERE version = 2",
         "migration 2 is recorded as failed; the database must be repaired or removed before it can be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new file, since the rows and the tampering of the case before
        // would decide the result otherwise.
        std::filesystem::remove(m_dir.path() / "ledger.db");
        ASSERT_TRUE(load_with(base_list()).has_value());
        if (c.tamper != nullptr) exec_direct(c.tamper);
        // This first refusal must not alter the ledger in a way that lets the second load below
        // succeed.
        auto refused = load_with(c.list);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.error);
        // Every later open is refused the same way.
        EXPECT_EQ(load_with(c.list).error(), c.error);
    }
}

TEST_F(MigratorTest, MigrationFailingMidwayLeavesThePreviousVersion) {
    MigrationList list = base_list();
    // The first two statements succeed and the third fails because migration 1 already made table
    // a. Table c and the row with 2 must therefore vanish in the rollback.
    list.push_back({3, "breaks halfway", "CREATE TABLE c (z INTEGER);\nINSERT INTO a (x) VALUES (2);\nCREATE TABLE a (x INTEGER);"});
    list.push_back({4, "never reached", "CREATE TABLE d (w INTEGER);"});

    auto failed = load_with(list);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "migration 3 (\"breaks halfway\") failed: table a already exists");

    EXPECT_EQ(query("SELECT version FROM _halvo_migrations ORDER BY version"), Json::parse(R"([{"version":1},{"version":2}])"));
    // Table c is missing because it was rolled back, d because the run stopped before version 4.
    EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE name IN ('c', 'd')"), Json::array());
    EXPECT_EQ(query("SELECT x FROM a"), Json::parse(R"([{"x":1}])"));

    // Fixed in a later build: the open goes on from version 2.
    list[2].sql = "CREATE TABLE c (z INTEGER);";
    // Version 3 may have new text here because its failed attempt left no ledger row, and so no
    // checksum to compare with.
    ASSERT_TRUE(load_with(list).has_value());
    EXPECT_EQ(query("SELECT version FROM _halvo_migrations ORDER BY version"),
              Json::parse(R"([{"version":1},{"version":2},{"version":3},{"version":4}])"));
}

TEST_F(MigratorTest, AppliesMissingVersionsInAscendingOrderWhateverTheListOrder) {
    // Version 3 inserts into table b, which version 2 creates. Running the list as written would
    // fail at its first entry.
    MigrationList list = {
        {3, "uses b", "INSERT INTO b (y) VALUES ('three');"},
        {1, "first table", base_list()[0].sql},
        {2, "second table", base_list()[1].sql},
    };
    ASSERT_TRUE(load_with(list).has_value());
    EXPECT_EQ(query("SELECT y FROM b"), Json::parse(R"([{"y":"three"}])"));
}

TEST_F(MigratorTest, RefusesAListWithARepeatedVersion) {
    MigrationList list = base_list();
    list.push_back({2, "again", "SELECT 1;"});
    EXPECT_EQ(load_with(list).error(), "the migration list holds version 2 twice");
}

TEST_F(MigratorTest, MigrationThatCommitsOnItsOwnIsRefused) {
    // The COMMIT closes the transaction opened around the migration, so SQLite is back in
    // autocommit mode when the runner checks, before it records anything.
    MigrationList list = {{1, "sneaky", "CREATE TABLE a (x INTEGER); COMMIT;"}};
    auto refused = load_with(list);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "migration 1 (\"sneaky\") failed: its SQL ended the migration's transaction");
}

} // namespace
} // namespace halvo::sql
