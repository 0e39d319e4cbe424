/*
 * Builds real databases in temporary directories with the migration list and checks the schema,
 * the ledger and the stored rows that result. One test compares the embedded SQL with the files
 * and the manifest. The others open a SqlBridge, call load so that the migrations run, and then
 * read back through the select and execute helpers. The upgrade tests first open a directory with
 * only a prefix of the list, write rows, close that bridge and open the same directory with the
 * full registry. What passes between the two halves is the database on disk, plus a dump of the
 * old ledger where checksums are compared.
 */
#include "tavrinos_migrations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/sql/sql_bridge.h"
#include "platform/sql/test_support.h"

namespace halvo::migrations {
namespace {

using sql::Json;

// The one key under which these tests register, load and query the database; the shortened
// registries of the upgrade tests must use it too, or the second bridge would not be opening the
// same store.
std::string const db_name(tavrinos_db_name);

// A failed query is recorded with its text and the bridge's error, but the test goes on with an
// empty array. A caller that indexes into the result must therefore check its size with an ASSERT
// first.
Json select(sql::SqlBridge& bridge, const std::string& query, Json values = Json::array()) {
    auto rows = bridge.select(db_name, query, values);
    EXPECT_TRUE(rows.has_value()) << query << ": " << (rows ? "" : rows.error());
    return rows.value_or(Json::array());
}

// Records a failure without ending the test, so the checks after a refused write still run and may
// fail as a consequence; the first message is the one to read. A statement that is expected to
// fail must call bridge.execute directly, as index_agrees does.
void execute(sql::SqlBridge& bridge, const std::string& query, Json values = Json::array()) {
    auto done = bridge.execute(db_name, query, values);
    EXPECT_TRUE(done.has_value()) << query << ": " << (done ? "" : done.error());
}

// Keeps the order of the rows, so the query needs an ORDER BY for a stable comparison. The column
// has to be among the selected ones and hold text in every row: a null or a number throws when it
// is converted to a string.
std::vector<std::string> names_of(const Json& rows, const char* column) {
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row[column]);
    return names;
}

std::vector<std::string> columns_of(sql::SqlBridge& bridge, const std::string& table) {
    return names_of(select(bridge, "SELECT name FROM pragma_table_info($1) ORDER BY cid", Json::array({table})), "name");
}

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison needs. A
// file that cannot be opened records a failure and yields an empty text.
std::string file_text(const std::string& name) {
    std::ifstream file(std::string(HALVO_MIGRATIONS_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Adding a migration means extending both lists here, the manifest, the expected count, and the
// ledger expectations in the tests below, which also spell out eleven versions.
TEST(Migrations, NineVersionsWithTheirDescriptionsAndTheExactFileText) {
    const auto list = tavrinos_migrations();
    // Matched to the migrations by position: index 8 is version 9, "product search substring
    // index", and its file is the ninth below, 0009_product_search.sql.
    const std::vector<std::string> descriptions = {
        "catalog tables + sync cursors",
        "offline bills outbox + device meta",
        "bill sync bookkeeping",
        "receipt details + bill customer name/remark",
        "customer balance snapshot for the udhaar limit",
        "offline queue: attempts + parked-bill report marker",
        "cash given + change on offline bills",
        "bill formats on the offline receipt",
        "product search substring index",
        "product search index built once after a full download",
        "catalogue indexes built once after a full download",
    };
    const std::vector<std::string> files = {
        "0001_catalog.sql",        "0002_bills_outbox.sql",           "0003_bill_sync_bookkeeping.sql", "0004_receipt_details.sql",
        "0005_party_balances.sql", "0006_outbox_attempts.sql",        "0007_cash_change.sql",           "0008_bill_formats.sql",
        "0009_product_search.sql", "0010_product_search_deferred.sql", "0011_catalogue_indexes_deferred.sql"};
    // Has to be an ASSERT: the loop runs over list.size() and indexes both expected lists with it,
    // so a twelfth migration would read past their ends.
    ASSERT_EQ(list.size(), 11u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Versions run from 1 without gaps, so the entry at index i has version i + 1.
        EXPECT_EQ(list[i].version, std::int64_t(i + 1));
        EXPECT_EQ(list[i].description, descriptions[i]);
        EXPECT_EQ(list[i].kind, sql::MigrationKind::up);
        // The embedded text is byte for byte the file's (the ledger's checksum is taken over it).
        EXPECT_EQ(list[i].sql, file_text(files[i])) << files[i];
    }
    // The manifest names the same files in the same order.
    const auto manifest = Json::parse(file_text("migrations.json"));
    // Stops before the loop indexes the manifest's entries, as reading past the end of a const
    // JSON array is undefined.
    ASSERT_EQ(manifest["migrations"].size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(manifest["migrations"][i]["file"], files[i]);
        EXPECT_EQ(manifest["migrations"][i]["version"], std::int64_t(i + 1));
    }
}

// The expected lists are complete, not samples: a table, index or trigger that a migration adds or
// drops fails here until the list is changed with it.
TEST(Migrations, FreshFileHoldsTheTablesIndexesSearchIndexAndTheLedgerOneToEleven) {
    sql::testing::TempDir dir;
    sql::SqlBridge bridge(dir.path(), migration_registry());
    ASSERT_TRUE(bridge.load(db_name).has_value());

    // An underscore in LIKE matches any character, so it is escaped to leave out only names that
    // really begin with "sqlite_". The ledger is left out because it is not one of the migrations'
    // own tables. The products_search_ names are the search index's shadow tables; there is none
    // ending in _content, as the index keeps no copy of the product texts and reads them from
    // products.
    EXPECT_EQ(names_of(select(bridge, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                                      "ESCAPE '\\' AND name != '_halvo_migrations' ORDER BY name"),
                       "name"),
              (std::vector<std::string>{"batches", "bill_lines", "bills", "catalogue_index_deferred", "local_meta", "org", "parties", "party_balances", "products",
                                        "products_search", "products_search_config", "products_search_data", "products_search_docsize",
                                        "products_search_idx", "products_search_stale", "sync_meta", "tax_rules"}));
    // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE constraints have a null sql
    // column, so the condition leaves only those created by a statement.
    EXPECT_EQ(select(bridge, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
              Json::parse(R"([
            {"name":"idx_batches_product","tbl_name":"batches"},
            {"name":"idx_bill_lines_bill","tbl_name":"bill_lines"},
            {"name":"idx_bills_party","tbl_name":"bills"},
            {"name":"idx_bills_status","tbl_name":"bills"},
            {"name":"idx_parties_name","tbl_name":"parties"},
            {"name":"idx_party_balances_org","tbl_name":"party_balances"},
            {"name":"idx_products_barcode","tbl_name":"products"},
            {"name":"idx_products_listing","tbl_name":"products"}])"));
    EXPECT_EQ(select(bridge, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              Json::parse(R"([{"name":"products_search_after_delete"},{"name":"products_search_after_insert"},
            {"name":"products_search_after_update"},{"name":"products_search_before_insert"}])"));
    EXPECT_EQ(select(bridge, "SELECT version, success FROM _halvo_migrations ORDER BY rowid"),
              Json::parse(R"([{"version":1,"success":1},{"version":2,"success":1},{"version":3,"success":1},
            {"version":4,"success":1},{"version":5,"success":1},{"version":6,"success":1},{"version":7,"success":1},
            {"version":8,"success":1},{"version":9,"success":1},{"version":10,"success":1},
            {"version":11,"success":1}])"));

    // Column order: created columns first, added ones at the end in the order they came.
    EXPECT_EQ(columns_of(bridge, "org"),
              (std::vector<std::string>{"id", "name", "currency_code", "timezone", "address", "phone", "receipt_footer", "drug_licence_no",
                                        "ntn", "strn", "terms_text", "sale_look", "sale_show"}));
    // The position matters as well as the name: a column added by a later migration lands at the
    // end, so a new one belongs after change_minor even if it is related to an earlier column.
    EXPECT_EQ(
        columns_of(bridge, "bills"),
        (std::vector<std::string>{
            "id",          "org_id",       "provisional_no", "party_id",        "payment_method", "subtotal_minor", "discount_minor",
            "tax_minor",   "total_minor",  "paid_minor",     "currency_code",   "status",         "created_at_utc", "invoice_no",
            "sync_error",  "billing_name", "notes",          "balance_pending", "sync_attempts",  "reported_at",    "cash_given_minor",
            "change_minor"}));
    EXPECT_EQ(columns_of(bridge, "bill_lines"),
              (std::vector<std::string>{"id", "bill_id", "product_id", "product_name", "batch_id", "batch_no", "qty", "unit_price_minor",
                                        "discount_bps", "tax_minor", "line_total_minor", "currency_code"}));
    EXPECT_EQ(columns_of(bridge, "products"), (std::vector<std::string>{"id", "org_id", "name", "salt", "manufacturer", "barcode",
                                                                        "pack_size", "category", "is_active", "updated_at"}));
    EXPECT_EQ(columns_of(bridge, "batches"),
              (std::vector<std::string>{"id", "org_id", "product_id", "batch_no", "exp_date", "qty_remaining", "sale_price_minor",
                                        "currency_code", "is_active", "updated_at"}));
    EXPECT_EQ(columns_of(bridge, "parties"),
              (std::vector<std::string>{"id", "org_id", "type", "name", "phone", "credit_limit_minor", "is_active", "updated_at"}));
    EXPECT_EQ(columns_of(bridge, "party_balances"), (std::vector<std::string>{"party_id", "org_id", "balance_minor", "synced_at"}));
}

TEST(Migrations, DefaultsOfBillsAndLines) {
    sql::testing::TempDir dir;
    sql::SqlBridge bridge(dir.path(), migration_registry());
    ASSERT_TRUE(bridge.load(db_name).has_value());
    // Names only the columns that have to be given; status, balance_pending, sync_attempts and
    // invoice_no are left out on purpose, so that the select below shows what the schema fills in.
    // No org row 'o1' exists, and the insert must succeed all the same.
    execute(bridge, "INSERT INTO bills (id, org_id, provisional_no, payment_method, subtotal_minor, discount_minor, tax_minor, "
                    "total_minor, paid_minor, currency_code, created_at_utc) VALUES ('b1', 'o1', 'P-1', 'cash', 100, 0, 0, 100, 100, "
                    "'PKR', '2025-01-01T00:00:00.000Z')");
    // The line refers to a product and a batch that were never stored, and it must still be
    // accepted: it carries its own product name, batch number and price. discount_bps and
    // tax_minor are omitted to bring out their defaults.
    execute(bridge, "INSERT INTO bill_lines (id, bill_id, product_id, product_name, batch_id, batch_no, qty, unit_price_minor, "
                    "line_total_minor, currency_code) VALUES ('l1', 'b1', 'p1', 'Panadol', 'bt1', 'B-1', 1, 100, 100, 'PKR')");
    // A new bill starts as pending with zero attempts, and its invoice number is null, not an
    // empty text.
    EXPECT_EQ(select(bridge, "SELECT status, balance_pending, sync_attempts, invoice_no FROM bills"),
              Json::parse(R"([{"status":"pending","balance_pending":0,"sync_attempts":0,"invoice_no":null}])"));
    EXPECT_EQ(select(bridge, "SELECT discount_bps, tax_minor FROM bill_lines"), Json::parse(R"([{"discount_bps":0,"tax_minor":0}])"));
}

TEST(Migrations, DatabaseOfVersionsOneToFourIsBroughtForward) {
    sql::testing::TempDir dir;
    const auto list = tavrinos_migrations();
    {
        // The end of the range is exclusive, so begin() + 4 takes versions 1 to 4. The enclosing
        // block destroys this bridge before the next one opens the same directory, as when an
        // older build is closed and a newer one started.
        sql::SqlBridge old_build(dir.path(), sql::MigrationRegistry{{db_name, sql::MigrationList(list.begin(), list.begin() + 4)}});
        ASSERT_TRUE(old_build.load(db_name).has_value());
        execute(old_build, "INSERT INTO org (id, name, currency_code, timezone, address) "
                           "VALUES ('o1', 'Shifa', 'PKR', 'Asia/Karachi', 'Main Road')");
        // Fills columns that the first four versions already have, with values that differ from
        // the defaults ('synced', 'INV-9'), so that a migration which rebuilt the table and lost
        // them would show.
        execute(old_build, "INSERT INTO bills (id, org_id, provisional_no, payment_method, subtotal_minor, discount_minor, tax_minor, "
                           "total_minor, paid_minor, currency_code, status, created_at_utc, invoice_no, billing_name) VALUES "
                           "('b1', 'o1', 'P-1', 'cash', 100, 0, 0, 100, 100, 'PKR', 'synced', '2024-05-01T10:00:00.000Z', 'INV-9', 'Ali')");
        // Shows that the store really is the older one; without this, finding party_balances after
        // the upgrade would prove nothing.
        EXPECT_EQ(select(old_build, "SELECT count(*) AS n FROM sqlite_master WHERE name = 'party_balances'"), Json::parse(R"([{"n":0}])"));
    }
    sql::SqlBridge new_build(dir.path(), migration_registry());
    ASSERT_TRUE(new_build.load(db_name).has_value());
    // Eleven rows with each version once: the four already recorded were not entered again, and
    // the seven missing ones were added.
    EXPECT_EQ(select(new_build, "SELECT version FROM _halvo_migrations ORDER BY version"),
              Json::parse(R"([{"version":1},{"version":2},{"version":3},{"version":4},{"version":5},{"version":6},
            {"version":7},{"version":8},{"version":9},{"version":10},{"version":11}])"));
    // The old values are unchanged, and the columns the old build did not write read as their
    // defaults: 0 for the two counters and flags, null for the rest.
    EXPECT_EQ(select(new_build, "SELECT status, invoice_no, billing_name, balance_pending, sync_attempts, reported_at, "
                                "cash_given_minor, change_minor FROM bills"),
              Json::parse(R"([{"status":"synced","invoice_no":"INV-9","billing_name":"Ali","balance_pending":0,
            "sync_attempts":0,"reported_at":null,"cash_given_minor":null,"change_minor":null}])"));
    EXPECT_EQ(select(new_build, "SELECT name, address, terms_text, sale_look, sale_show FROM org"),
              Json::parse(R"([{"name":"Shifa","address":"Main Road","terms_text":null,"sale_look":null,"sale_show":null}])"));
    EXPECT_EQ(select(new_build, "SELECT name FROM sqlite_master WHERE name IN ('party_balances', "
                                "'idx_party_balances_org', 'idx_bills_party') ORDER BY name"),
              Json::parse(R"([{"name":"idx_bills_party"},{"name":"idx_party_balances_org"},{"name":"party_balances"}])"));
}

// The search index's candidates for a text: product ids whose name or salt holds it, any case.
std::vector<std::string> indexed(sql::SqlBridge& bridge, const std::string& text) {
    // The double quotes make the text a single FTS5 string, so spaces or words such as OR in it
    // are not read as query syntax; the text itself must not hold a double quote. The join goes by
    // rowid, the link between an index entry and its product, and an entry whose product row is
    // gone yields nothing.
    return names_of(select(bridge,
                           "SELECT p.id AS id FROM products_search s JOIN products p ON p.rowid = s.rowid "
                           "WHERE products_search MATCH $1 ORDER BY p.id",
                           Json::array({"\"" + text + "\""})),
                    "id");
}

// Covers two things at once: products stored before the index existed are found after the upgrade,
// and the ledger rows of the first eight versions keep their checksums.
TEST(Migrations, StoreOfTheEightGainsTheSearchIndexOverItsProducts) {
    sql::testing::TempDir dir;
    const auto list = tavrinos_migrations();
    std::string checksums;
    {
        // Versions 1 to 8, the last state without the search index, so these two products are
        // written with no trigger to index them.
        sql::SqlBridge old_build(dir.path(), sql::MigrationRegistry{{db_name, sql::MigrationList(list.begin(), list.begin() + 8)}});
        ASSERT_TRUE(old_build.load(db_name).has_value());
        execute(old_build, "INSERT INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES "
                           "('p1', 'o1', 'Panadol Extra', 'Paracetamol', '896001', 1, 't'), "
                           "('p2', 'o1', 'Brufen 400', 'Ibuprofen', NULL, 1, 't')");
        checksums = select(old_build, "SELECT version, checksum FROM _halvo_migrations ORDER BY version").dump();
    }
    sql::SqlBridge new_build(dir.path(), migration_registry());
    ASSERT_TRUE(new_build.load(db_name).has_value());
    const auto ledger = select(new_build, "SELECT version, checksum, success FROM _halvo_migrations ORDER BY version");
    // The rows are indexed up to 9 below, so the count has to hold before going on. Index 8 is
    // version 9 and index 9 is version 10.
    ASSERT_EQ(ledger.size(), 11u);
    EXPECT_EQ(ledger[8]["success"], 1);
    EXPECT_EQ(ledger[9]["success"], 1);
    Json first_eight = Json::array();
    // Builds each object with version before checksum, the order of the old query's columns,
    // because the comparison is between dumped texts.
    for (std::size_t i = 0; i < 8; ++i) first_eight.push_back({{"version", ledger[i]["version"]}, {"checksum", ledger[i]["checksum"]}});
    EXPECT_EQ(first_eight.dump(), checksums);

    // The products already stored are in the index; later writes keep it in step.
    EXPECT_EQ(indexed(new_build, "PARACET"), (std::vector<std::string>{"p1"}));
    // Replaces p1 under the same id and adds p3. SQLite fires no delete triggers for a row that
    // REPLACE removes unless recursive_triggers is on, so this is the case where the old name
    // could stay behind in the index.
    execute(new_build, "INSERT OR REPLACE INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES "
                       "('p1', 'o1', 'Calpol Syrup', 'Paracetamol', NULL, 1, 't2'), ('p3', 'o1', 'Profen Gel', 'Ibuprofen', NULL, 1, 't')");
    EXPECT_EQ(indexed(new_build, "panadol"), (std::vector<std::string>{}));
    EXPECT_EQ(indexed(new_build, "calpol"), (std::vector<std::string>{"p1"}));
    // p2 is found through its salt, Ibuprofen, where the text stands in the middle of the word; p3
    // matches in both name and salt.
    EXPECT_EQ(indexed(new_build, "profen"), (std::vector<std::string>{"p2", "p3"}));
    execute(new_build, "DELETE FROM products WHERE id = 'p2'");
    EXPECT_EQ(indexed(new_build, "profen"), (std::vector<std::string>{"p3"}));
    // p1 and p3 are left: three ids were stored in all, p2 was deleted, and replacing p1 did not
    // leave a second row.
    EXPECT_EQ(select(new_build, "SELECT count(*) AS n FROM products_search"), Json::parse(R"([{"n":2}])"));

    // Opening again applies nothing.
    sql::SqlBridge again(dir.path(), migration_registry());
    // Loads while new_build still has the same file open.
    ASSERT_TRUE(again.load(db_name).has_value());
    EXPECT_EQ(select(again, "SELECT count(*) AS n FROM _halvo_migrations"), Json::parse(R"([{"n":11}])"));
}

// The index's own check against the products it reads (it fails on any difference).
bool index_agrees(sql::SqlBridge& bridge) {
    // With rank 1 the FTS5 integrity check also compares the index with the content table; without
    // it only the index's own structure is checked. Failure is an answer here, so the bridge is
    // called directly, not through the execute helper, which would record a failed test. Any other
    // error also reads as false.
    return bridge.execute(db_name, "INSERT INTO products_search (products_search, rank) VALUES ('integrity-check', 1)", Json::array())
        .has_value();
}

TEST(Migrations, StoreOfTheNineGainsTheRebuiltIndexThatCanBeDeferred) {
    sql::testing::TempDir dir;
    const auto list = tavrinos_migrations();
    std::string checksums;
    {
        // Versions 1 to 9, so the search index and its triggers already exist and the writes below
        // go through them before version 10 replaces the index.
        sql::SqlBridge old_build(dir.path(), sql::MigrationRegistry{{db_name, sql::MigrationList(list.begin(), list.begin() + 9)}});
        ASSERT_TRUE(old_build.load(db_name).has_value());
        execute(old_build, "INSERT OR REPLACE INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES "
                           "('p1', 'o1', 'Panadol Extra', 'Paracetamol', '896001', 1, 't'), "
                           "('p2', 'o1', 'Brufen 400', 'Ibuprofen', NULL, 1, 't')");
        // Changes p1 after it was indexed, so the index built by the upgrade has to come from the
        // current name and not from the first one.
        execute(old_build, "UPDATE products SET name = 'Calpol Syrup' WHERE id = 'p1'");
        checksums = select(old_build, "SELECT version, checksum FROM _halvo_migrations ORDER BY version").dump();
    }
    sql::SqlBridge new_build(dir.path(), migration_registry());
    ASSERT_TRUE(new_build.load(db_name).has_value());
    auto ledger = select(new_build, "SELECT version, checksum FROM _halvo_migrations ORDER BY version");
    ASSERT_EQ(ledger.size(), 11u);
    // Removes versions 11 and 10 from the back. Taking index 9 first would move the last row down
    // to 9, and erase(10) would then be out of range. The nine rows left must dump to the same
    // text as before the upgrade.
    ledger.erase(10);
    ledger.erase(9);
    EXPECT_EQ(ledger.dump(), checksums);

    // The products already stored are in the new index, and it follows later writes.
    EXPECT_TRUE(index_agrees(new_build));
    EXPECT_EQ(indexed(new_build, "calpol"), (std::vector<std::string>{"p1"}));
    EXPECT_EQ(indexed(new_build, "panadol"), (std::vector<std::string>{}));
    execute(new_build, "INSERT OR REPLACE INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES "
                       "('p2', 'o1', 'Profen Gel', 'Ibuprofen', NULL, 1, 't2'), ('p3', 'o1', 'Brufen Syrup', 'Ibuprofen', NULL, 1, 't2')");
    execute(new_build, "DELETE FROM products WHERE id = 'p1'");
    // Only p3 now: p2 lost this name in the replacement, and its salt, Ibuprofen, does not contain
    // the text.
    EXPECT_EQ(indexed(new_build, "brufen"), (std::vector<std::string>{"p3"}));
    EXPECT_EQ(indexed(new_build, "PROFEN"), (std::vector<std::string>{"p2", "p3"}));
    EXPECT_TRUE(index_agrees(new_build));

    // Marked out of step, the triggers leave the index alone; one rebuild brings it back.
    execute(new_build, "INSERT INTO products_search_stale (marked_at) VALUES ('2026-01-01T00:00:00.000Z')");
    // With the mark set, one product is added, one replaced, and the next statement deletes one.
    // The table then holds p2 and p4, while the index still describes p2 under its old name and
    // p3.
    execute(new_build, "INSERT OR REPLACE INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES "
                       "('p4', 'o1', 'Augmentin 625', 'Amoxicillin', NULL, 1, 't3'), ('p2', 'o1', 'Zinc Paste', NULL, NULL, 1, 't3')");
    execute(new_build, "DELETE FROM products WHERE id = 'p3'");
    // Confirms both that the triggers held back and that index_agrees can report a difference;
    // otherwise the true results around it would mean little.
    EXPECT_FALSE(index_agrees(new_build));
    // The FTS5 rebuild command discards the index and reads all products again, so it does not
    // matter which writes were missed. The mark is removed only afterwards: with it gone first, a
    // product write in between would set the triggers to work on an index still out of step.
    execute(new_build, "INSERT INTO products_search (products_search) VALUES ('rebuild')");
    execute(new_build, "DELETE FROM products_search_stale");
    EXPECT_TRUE(index_agrees(new_build));
    EXPECT_EQ(indexed(new_build, "amoxi"), (std::vector<std::string>{"p4"}));
    // Empty for two reasons: p3 was deleted, and p2 now has another name and a null salt. The next
    // check shows that a product without a salt is still found by its name.
    EXPECT_EQ(indexed(new_build, "profen"), (std::vector<std::string>{}));
    EXPECT_EQ(indexed(new_build, "zinc"), (std::vector<std::string>{"p2"}));
}

} // namespace
} // namespace halvo::migrations
