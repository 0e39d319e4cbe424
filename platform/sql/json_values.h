#pragma once

// Moving values between the bridge's JSON and SQLite.
//
// Parameters: SQL text uses "$1", "$2", ... SQLite reads "$1" as a *named* parameter whose
// index is its order of first appearance, so values are bound by name: "$N" takes element N
// (counting from 1) of the list wherever it appears, however often. Any other placeholder
// form, a number beyond the list, or a value that is not null/number/string/boolean is an
// error, never a silent NULL.
//   null -> NULL; true/false -> 1/0; integers -> INTEGER (exact 64-bit); integers beyond the
//   signed 64-bit range and other numbers -> REAL; strings -> TEXT.
//
// Results: one object per row, keyed by column name or alias in column order (a repeated
// name keeps its first position and takes the last value).
//   INTEGER -> JSON integer, exact in the JSON text even beyond +-2^53 (a JavaScript reader
//   rounds such a number to the nearest double); REAL -> number (infinities -> null, since
//   JSON has no such number); TEXT -> string (invalid UTF-8 replaced by U+FFFD so the result
//   is always valid JSON); NULL -> null; BLOB -> array of byte values 0..255.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace halvo::sql {

// Ordered, so that a row object keeps the column order of the result.
using Json = nlohmann::ordered_json;

// The N of "$N" for each parameter of a statement, by parameter index (element 0 is index 1).
// Worked out once when a statement is prepared and kept beside it: SQLite finds a parameter's
// name by a linear scan, so asking for every name at every call would make binding cost
// O(N^2) in the number of placeholders (hundreds in a 50-row upsert).
using PlaceholderMap = std::vector<std::uint64_t>;

// The map of `statement`'s placeholders, or the error their form gives (the first placeholder
// of another form in index order, else "?" for an anonymous one).
std::expected<PlaceholderMap, std::string> map_placeholders(sqlite3_stmt* statement);

// Binds `values` (a JSON array) to every parameter of `statement`, whose placeholders are
// `placeholders` (from map_placeholders of the same statement).
std::expected<void, std::string> bind_values(sqlite3_stmt* statement, const PlaceholderMap& placeholders, const Json& values);

// The column names of a statement's result, in order.
std::vector<std::string> column_names(sqlite3_stmt* statement);

// How a select gives its rows: as an array of objects keyed by column name, or in the compact
// form {"columns": [name, ...], "rows": [[value, ...], ...]}: the objects' member names once, in
// their order, and each row as the array of its members' values (what a search of a few hundred
// rows costs the page to carry and read). Both give the same values.
enum class RowForm { objects, columns };

// The current row of a statement that has just returned SQLITE_ROW.
Json read_row(sqlite3_stmt* statement, const std::vector<std::string>& names);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal subpart).
std::string to_valid_utf8(std::string_view text);

} // namespace halvo::sql
