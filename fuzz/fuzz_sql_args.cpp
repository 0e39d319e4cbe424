// Arguments of the SQL bridge from web content: any values list with any placeholder forms is
// bound or refused with a text, and whatever comes back is valid JSON (strict UTF-8). A select
// answered as text (as the page gets it) is the same text as its rows dumped, or the same error.
// Statements that could reach another file or change how the database is kept (ATTACH, DETACH,
// VACUUM, load_extension, PRAGMAs with any name and value) are sent too: whatever the bridge
// answers, no file appears beside the database (relative paths land there too) and the
// journal, durability and lock-wait settings stay what the bridge set.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "platform/sql/sql_bridge.h"

using namespace halvo::sql;

namespace {

constexpr const char* k_db = "sqlite:fuzz.db";

SqlBridge& bridge() {
    static SqlBridge* instance = [] {
        char pattern[] = "/tmp/halvo-fuzz-sql-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir) std::abort();
        MigrationRegistry registry{{k_db, {Migration{1, "table", "CREATE TABLE t (a, b, c)", MigrationKind::up}}}};
        // Relative file names in statements resolve here, where the property looks for them.
        if (::chdir(dir) != 0) std::abort();
        auto* made = new SqlBridge(std::filesystem::path(dir) / "config", std::move(registry));
        if (!made->load(k_db)) std::abort();
        return made;
    }();
    return *instance;
}

void check(const JsonResult& outcome) {
    if (!outcome) return;
    // Throws (and so crashes the run) on invalid UTF-8 in the answer.
    (void)outcome->dump(-1, ' ', false, Json::error_handler_t::strict);
}

void check_select(const std::string& query, const Json& values) {
    const auto rows = bridge().select(k_db, query, values);
    check(rows);
    const auto text = bridge().select_text(k_db, query, values);
    if (rows.has_value() != text.has_value()) std::abort();
    if (!rows) {
        if (rows.error() != text.error()) std::abort();
        return;
    }
    if (*text != rows->dump(-1, ' ', false, Json::error_handler_t::strict)) std::abort();
}

// Every file under the working directory (the bridge's directory is below it).
std::vector<std::string> files_here() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) names.push_back(entry.path().string());
    std::ranges::sort(names);
    return names;
}

const Json& settings_as_set() {
    static const Json settings = Json::array(
        {Json::array({Json{{"journal_mode", "wal"}}}), Json::array({Json{{"synchronous", 2}}}), Json::array({Json{{"timeout", 5000}}})});
    return settings;
}

Json settings_now() {
    Json now = Json::array();
    for (const char* query : {"PRAGMA journal_mode", "PRAGMA synchronous", "PRAGMA busy_timeout"}) {
        auto rows = bridge().select(k_db, query, Json::array());
        if (!rows) std::abort(); // reading them is always allowed
        now.push_back(*rows);
    }
    return now;
}

// A statement of a kind the page must not run to effect, with the fuzzer's text after its
// opening words (characters of names, literals and arguments only: no statement can loop).
void check_refused_kinds(std::string_view head) {
    static const std::vector<std::string> files_before = files_here();
    static constexpr const char* openings[] = {
        "ATTACH ", "DETACH ", "VACUUM ", "PRAGMA ", "SELECT * FROM pragma_", "SELECT load_extension(", "/* x */ attach '", "pragma main.",
    };
    if (head.empty()) return;
    std::string statement = openings[static_cast<unsigned char>(head.front()) % std::size(openings)];
    for (const char c : head.substr(1, 120)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' || c == '\'' ||
                        c == '=' || c == '(' || c == ')' || c == '.' || c == ',' || c == '/' || c == '-' || c == ':';
        if (ok) statement += c;
    }
    check(bridge().execute(k_db, statement, Json::array()));
    check(bridge().select(k_db, statement, Json::array()));
    if (files_here() != files_before) std::abort();
    if (settings_now() != settings_as_set()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& db = bridge();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // "<placeholders>\n<values JSON>": the placeholder part keeps only the characters of
    // parameter forms, so the statement stays a harmless SELECT.
    const auto newline = input.find('\n');
    const auto head = input.substr(0, newline == std::string_view::npos ? 0 : newline);
    const auto tail = newline == std::string_view::npos ? input : input.substr(newline + 1);
    std::string placeholders;
    for (const char c : head.substr(0, 200)) {
        if ((c >= '0' && c <= '9') || c == '$' || c == '?' || c == ':' || c == '@' || c == ',' || c == ' ' || c == 'a') placeholders += c;
    }
    auto values = Json::parse(tail, nullptr, false);
    if (values.is_discarded()) values = Json::array({std::string(tail)});
    if (!placeholders.empty()) check_select("SELECT " + placeholders, values);
    check_refused_kinds(head);
    check(db.execute(k_db, "INSERT INTO t (a, b, c) VALUES ($1, $2, $1)", values));
    check_select("SELECT a, b, c, typeof(a) AS ta, a AS b FROM t WHERE rowid = last_insert_rowid()", Json::array());
    check(db.execute(k_db, "DELETE FROM t", Json::array()));
    return 0;
}
