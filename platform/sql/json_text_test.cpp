/*
 * Checks the direct JSON writer against the value tree by running each query both ways on one
 * connection and comparing the resulting strings. Errors become strings too, so successes and
 * failures go through the same comparison. A last test calls the string writer alone, with
 * expected texts written out by hand, and so does not depend on the tree being right.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_connection.h"
#include "test_support.h"

namespace halvo::sql {
namespace {

// The text the bridge gave before rows were written straight to text: the value tree, dumped.
std::string tree_text(SqliteConnection& connection, const std::string& query, const Json& values) {
    // An error is returned as text with a fixed prefix, which lets the tests tell it from a
    // result: a dumped array starts with a bracket.
    auto rows = connection.select(query, values);
    if (!rows) return "error: " + rows.error();
    return rows->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Must use the same error prefix as tree_text, or equal failures would compare as different.
std::string direct_text(SqliteConnection& connection, const std::string& query, const Json& values) {
    auto text = connection.select_text(query, values);
    return text ? *text : "error: " + text.error();
}

// Each test gets its own fixture object, and with it a newly opened connection, so the table one
// test creates is not shared with another.
class JsonTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = SqliteConnection::open(m_dir.path() / "text.db");
        // A fatal failure here keeps the test body from running, so the bodies can dereference
        // m_connection without checking it.
        ASSERT_TRUE(opened.has_value()) << opened.error();
        m_connection = std::move(*opened);
    }

    // Declared before the connection because members are destroyed in reverse order: the
    // connection goes first, while the directory object still exists.
    testing::TempDir m_dir;
    std::unique_ptr<SqliteConnection> m_connection;
};

// Every kind of cell, every character that needs an escape, ill-formed UTF-8, repeated and odd
// column names, no rows, many rows: the text written straight from the rows is byte for byte the
// dumped tree, which is what the page has always parsed.
TEST_F(JsonTextTest, WritesTheSameTextAsTheDumpedValueTree) {
    struct Case {
        const char* what;
        std::string query;
        Json values;
    };
    // The control characters stand raw inside the SQL literal. None of them is a single quote, so
    // the literal stays open until the closing quote added below.
    std::string all_control_characters = "SELECT '";
    // Starts at 1 because a zero byte would end the SQL text early; the query makes that character
    // with char(0) instead.
    for (int c = 1; c < 0x20; ++c) all_control_characters += char(c);
    // Adds the neighbours of the escape rules: 127 and the slash are copied as they are, while the
    // double quote and the backslash are escaped.
    all_control_characters += "' || char(0) || char(127) || '\"\\/' AS t";
    // Some values sit on a boundary: 9007199254740993 is 2^53 + 1, which a double cannot hold, so
    // a detour through one would change the digits. The repeated names must give
    // {"a":3,"b":"x","c":5}. In the many-row case char(i % 40 + 1) runs through codes 1 to 40,
    // which takes in the control characters from 1 and the double quote, mixed with nulls, reals
    // and blobs.
    const Case cases[] = {
        {"null", "SELECT NULL AS n", Json::array()},
        {"integers", "SELECT 0 AS a, -1 AS b, 9223372036854775807 AS c, -9223372036854775808 AS d, 9007199254740993 AS e", Json::array()},
        {"reals", "SELECT 0.0 AS a, -0.0 AS b, 1.5 AS c, 0.1 AS d, 1e300 AS e, -2.5e-308 AS f, 3.0 AS g, 1e22 AS h, 123456789.125 AS i",
         Json::array()},
        {"infinities", "SELECT 9e999 AS inf, -9e999 AS ninf", Json::array()},
        {"bound values", "SELECT $1 AS a, $2 AS b, $3 AS c, $4 AS d, $5 AS e", Json::array({nullptr, true, 42, 2.75, "text"})},
        {"quotes and backslashes", R"(SELECT 'say "hi" \ back\\slash /' AS t)", Json::array()},
        {"control characters", all_control_characters, Json::array()},
        {"text with a NUL inside", "SELECT 'a' || char(0) || 'b' AS t", Json::array()},
        {"non-ASCII", "SELECT $1 AS t", Json::array({"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80 \xE0\xA4\xA6\xE0\xA4\xB5\xE0\xA4\xBE"})},
        {"ill-formed UTF-8",
         "SELECT CAST(x'41ff42' AS TEXT) AS a, CAST(x'e282' AS TEXT) AS b, CAST(x'c0af' AS TEXT) AS c, "
         "CAST(x'eda080' AS TEXT) AS d, CAST(x'f09f98' AS TEXT) AS e, CAST(x'c3a922ff0a' AS TEXT) AS f",
         Json::array()},
        {"blobs", "SELECT x'' AS empty, x'00ff7f80' AS bytes, zeroblob(3) AS zeros", Json::array()},
        {"repeated names keep the first place and the last value", "SELECT 1 AS a, 2 AS b, 3 AS a, 'x' AS b, 5 AS c", Json::array()},
        {"names that need escapes", R"(SELECT 1 AS "q""uote", 2 AS "back\slash", 3 AS "tab	in", 4 AS "é")", Json::array()},
        {"expression names", "SELECT 1+1, lower('A'), count(*) FROM (SELECT 1)", Json::array()},
        {"no rows", "SELECT 1 AS a WHERE 0", Json::array()},
        {"many rows of mixed cells",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
         "SELECT i AS id, 'name ' || i || '\"' AS name, CASE WHEN i % 3 = 0 THEN NULL ELSE i * 0.5 END AS half, "
         "CASE WHEN i % 7 = 0 THEN x'0102' ELSE char(i % 40 + 1) END AS odd FROM n",
         Json::array()},
    };
    for (const auto& c : cases) {
        std::string const expected = tree_text(*m_connection, c.query, c.values);
        // Without this check, a query that fails both ways with the same message would count as a
        // match.
        ASSERT_FALSE(expected.starts_with("error:")) << c.what << ": " << expected;
        EXPECT_EQ(direct_text(*m_connection, c.query, c.values), expected) << c.what;
    }
}

TEST_F(JsonTextTest, KeepsTableRowsAndFailsAsTheTreeDoes) {
    ASSERT_TRUE(m_connection->execute("CREATE TABLE p (id TEXT PRIMARY KEY, name TEXT, qty INTEGER, price REAL, img BLOB)", Json::array()));
    // The name is split into two literals because a hex escape takes in every hex digit after it,
    // and the e of the second part would join A7. The second row supplies nulls and a negative
    // number.
    ASSERT_TRUE(m_connection->execute("INSERT INTO p VALUES ($1, $2, $3, $4, x'ff00'), ('b', NULL, -3, NULL, NULL)",
                                      Json::array({"a",
                                                   "Para\xC3\xA7"
                                                   "etamol \"500\"\n",
                                                   12, 0.1})));
    // The ORDER BY fixes the row order, so the two separate runs can be compared as text.
    EXPECT_EQ(direct_text(*m_connection, "SELECT * FROM p ORDER BY id", Json::array()),
              tree_text(*m_connection, "SELECT * FROM p ORDER BY id", Json::array()));

    // Errors: the statement's own, the bridge's refusals, and a value that is not allowed.
    struct Case {
        std::string query;
        Json values;
    };
    // The failures arise at different points: an unknown table when the statement is prepared, a
    // wrong placeholder or value before any row is read, and abs of the smallest 64-bit integer
    // only during evaluation, as its positive value does not fit.
    const Case failing[] = {
        {"SELECT * FROM missing", Json::array()},
        {"SELECT 1; SELECT 2", Json::array()},
        {"SELECT ?", Json::array({1})},
        {"SELECT $2", Json::array({1})},
        {"SELECT $1", Json::array({Json::object()})},
        {"SELECT abs(-9223372036854775808)", Json::array()},
        {"BEGIN", Json::array()},
    };
    for (const auto& c : failing) {
        std::string const expected = tree_text(*m_connection, c.query, c.values);
        // Makes sure the query really fails; otherwise two equal successful results would satisfy
        // the comparison below.
        EXPECT_TRUE(expected.starts_with("error: ")) << c.query;
        EXPECT_EQ(direct_text(*m_connection, c.query, c.values), expected) << c.query;
    }
    // A refused BEGIN left nothing open: the next statement commits on its own.
    EXPECT_EQ(direct_text(*m_connection, "SELECT count(*) AS n FROM p", Json::array()), R"([{"n":2}])");
}

TEST(AppendJsonString, EscapesWhatJsonRequiresAndRepairsIllFormedUtf8) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The input with a zero byte is built with an explicit length of 4, since a plain literal
    // would stop at that byte and give an empty string. The last input puts an ill-formed byte
    // between two quotes, so repair and escaping must both work on one text.
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"A\xFF"
         "B",
         "\"A\xEF\xBF\xBD"
         "B\""},
        {"\"\xFF\"", "\"\\\"\xEF\xBF\xBD\\\"\""},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty string shows that the function appends and leaves earlier
        // content alone.
        std::string out = "x";
        append_json_string(out, c.input);
        EXPECT_EQ(out, "x" + c.expected) << c.input;
    }
}

} // namespace
} // namespace halvo::sql
