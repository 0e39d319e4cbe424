#include "statement_policy.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace halvo::sql {

namespace {

constexpr std::array pragmas{
    AllowedPragma{"journal_mode", PragmaArgument::none, "reads the journal the bridge set (WAL)"},
    AllowedPragma{"synchronous", PragmaArgument::none, "reads the durability the bridge set (FULL)"},
    AllowedPragma{"busy_timeout", PragmaArgument::none, "reads how long a call waits for the write lock"},
    AllowedPragma{"integrity_check", PragmaArgument::allowed, "checks the file; reads only"},
    AllowedPragma{"quick_check", PragmaArgument::allowed, "checks the file; reads only"},
    AllowedPragma{"table_info", PragmaArgument::allowed, "reads a table's columns"},
    AllowedPragma{"table_xinfo", PragmaArgument::allowed, "reads a table's columns"},
    AllowedPragma{"index_list", PragmaArgument::allowed, "reads a table's indexes"},
    AllowedPragma{"index_info", PragmaArgument::allowed, "reads an index's columns"},
    // The search index (FTS5) reads it as its statements run, to see whether the file changed.
    AllowedPragma{"data_version", PragmaArgument::none, "tells whether the file changed"},
    // The counter hands the page cache back after a whole-catalogue download; it frees memory
    // and changes nothing on disk.
    AllowedPragma{"shrink_memory", PragmaArgument::none, "frees the page cache"},
};

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<std::string> check_pragma(const char* name, const char* value) {
    std::string_view const given = name != nullptr ? name : "";
    const auto found = std::ranges::find_if(pragmas, [&](const AllowedPragma& p) { return same_name(p.name, given); });
    if (found == pragmas.end()) return pragma_refusal(given);
    if (found->argument == PragmaArgument::none && value != nullptr) return pragma_value_refusal(given);
    return std::nullopt;
}

} // namespace

std::span<const AllowedPragma> allowed_pragmas() { return pragmas; }

std::string attach_refusal() { return "ATTACH is not allowed: the counter works on its own database only"; }
std::string detach_refusal() { return "DETACH is not allowed: the counter works on its own database only"; }
std::string vacuum_refusal() { return "VACUUM is not allowed: it rebuilds the database file or writes a copy of it elsewhere"; }
std::string extension_refusal() { return "load_extension is not allowed: the bridge loads no extensions"; }
std::string pragma_refusal(std::string_view name) {
    return "PRAGMA " + lower(name) + " is not allowed: only the read-only PRAGMAs the counter uses may run";
}
std::string pragma_value_refusal(std::string_view name) { return "PRAGMA " + lower(name) + " may be read but not set"; }

// May run several times for one statement, once for each action SQLite meets. It only sets fields
// and never clears them, so the caller needs a fresh StatementCheck for each statement. user_data
// must point to one.
int check_page_statement(void* user_data, int action, const char* first, const char* second, const char*, const char*) {
    auto& check = *static_cast<StatementCheck*>(user_data);
    std::optional<std::string> refusal;
    switch (action) {
    case SQLITE_TRANSACTION:
    // Only noted, not refused: whether transaction control is acceptable depends on the call being
    // made, which is unknown here.
    case SQLITE_SAVEPOINT: check.controls_transaction = true; break;
    case SQLITE_ATTACH: refusal = attach_refusal(); break;
    case SQLITE_DETACH: refusal = detach_refusal(); break;
    case SQLITE_PRAGMA: refusal = check_pragma(first, second); break;
    case SQLITE_FUNCTION:
        // For SQLITE_FUNCTION the function's name comes in the second argument; the first is null.
        if (second != nullptr && same_name(second, "load_extension")) refusal = extension_refusal();
        break;
    default: break;
    }
    if (!refusal) return SQLITE_OK;
    // Keeps the first refusal if SQLite reports more actions, while each refused action still
    // returns SQLITE_DENY.
    if (!check.refusal) check.refusal = std::move(refusal);
    return SQLITE_DENY;
}

std::optional<std::string> refusal_by_keyword(std::string_view query) {
    std::size_t i = 0;
    while (i < query.size()) {
        const unsigned char c = query[i];
        if (std::isspace(c)) {
            ++i;
        } else if (query.substr(i, 2) == "--") {
            const auto end = query.find('\n', i);
            i = end == std::string_view::npos ? query.size() : end + 1;
        } else if (query.substr(i, 2) == "/*") {
            const auto end = query.find("*/", i + 2);
            i = end == std::string_view::npos ? query.size() : end + 2;
        } else {
            break;
        }
    }
    std::size_t end = i;
    while (end < query.size() && (std::isalnum(static_cast<unsigned char>(query[end])) || query[end] == '_')) ++end;
    // The word takes in digits and underscores, so a longer name such as `vacuum_log` does not
    // match.
    if (same_name(query.substr(i, end - i), "vacuum")) return vacuum_refusal();
    return std::nullopt;
}

} // namespace halvo::sql
