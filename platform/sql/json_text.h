#pragma once

// A statement's rows written straight to JSON text, without building a value tree first.
//
// The text is byte for byte what the tree of read_row (json_values.h) gives when it is dumped
// without indentation and with non-ASCII characters as they are (`Json::dump(-1, ' ', false,
// error_handler_t::replace)`): the same members in the same order, the same numbers, the same
// escapes, invalid UTF-8 replaced by U+FFFD in the same places. A search answer of a few hundred
// rows is written in one pass into one string, instead of one allocation per cell and per key,
// a second pass to dump them and a third to free them.

#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace halvo::sql {

// Appends `text` as a JSON string: in double quotes, `"` and `\` escaped, control characters as
// \b \t \n \f \r or \u00XX, every ill-formed UTF-8 sequence replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Where each member of a row object comes from: one member per distinct column name, in the
// order the names first appear; a repeated name takes the value of its last column.
class RowLayout {
public:
    explicit RowLayout(sqlite3_stmt* statement);

    // Appends the current row of a statement that has just returned SQLITE_ROW as a JSON object.
    void append_row(std::string& out, sqlite3_stmt* statement) const;

    // The compact form of the same rows: the member names once, as a JSON array of texts, and
    // each row as an array of its members' values in that order. Rebuilding an object from a
    // row's array and the names gives what append_row writes.
    void append_names(std::string& out) const;
    void append_cells(std::string& out, sqlite3_stmt* statement) const;

private:
    struct Member {
        std::string key; // `"name":`, already escaped
        int column;
    };
    std::vector<Member> m_members;
};

} // namespace halvo::sql
