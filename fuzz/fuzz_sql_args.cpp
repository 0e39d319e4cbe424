// Arguments of the SQL bridge from web content: any values list with any placeholder forms is
// bound or refused with a text, and whatever comes back is valid JSON (strict UTF-8). A select
// answered as text (as the page gets it) is the same text as its rows dumped, or the same error.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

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
    check(db.execute(k_db, "INSERT INTO t (a, b, c) VALUES ($1, $2, $1)", values));
    check_select("SELECT a, b, c, typeof(a) AS ta, a AS b FROM t WHERE rowid = last_insert_rowid()", Json::array());
    check(db.execute(k_db, "DELETE FROM t", Json::array()));
    return 0;
}
