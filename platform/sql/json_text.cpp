/*
 * Turns the rows of a SQLite statement into JSON text appended to the caller's string. The layout
 * is worked out once from the column names: repeated names are merged and each key is escaped in
 * advance, so writing a row only walks the member list and fetches cells by column index. Keys and
 * text cells share one string writer, which repairs ill-formed UTF-8 before escaping. Nothing here
 * steps the statement, clears the string or separates rows; the caller does that around these
 * calls.
 */
#include "json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "json_values.h"

namespace halvo::sql {
namespace {

// For each byte: 0 copied as it is, 'u' written as \u00XX, else the letter after the backslash.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    // The general form goes in first because the assignments below overwrite the control
    // characters that have a short escape. 0x7F and the bytes from 0x80 keep 0, so UTF-8 sequences
    // pass through whole.
    for (int c = 0; c < 0x20; ++c) table[std::size_t(c)] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

// `text` is well-formed UTF-8 here.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters where char is signed: 0xC3 would otherwise become a negative index.
        const char escape = escapes[static_cast<unsigned char>(text[i])];
        if (escape == 0) continue;
        // Copies the whole stretch before the escaped byte at once; it may be empty. For a"b this
        // appends a, moves run to 2, and the append after the loop adds b.
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (escape == 'u') {
            const unsigned byte = static_cast<unsigned char>(text[i]);
            const char unicode[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
            out.append(unicode, sizeof unicode);
        } else {
            const char pair[] = {'\\', escape};
            out.append(pair, sizeof pair);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

void append_integer(std::string& out, std::int64_t number) {
    // The longest value, the smallest 64-bit integer, takes 20 characters with its sign, so the
    // conversion cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, std::size_t(end - digits));
}

void append_real(std::string& out, double number) {
    // JSON has no infinities (SQLite keeps no NaN): they are null, as in the tree.
    if (!std::isfinite(number)) {
        out.append("null");
        return;
    }
    // The shortest text that reads back as the same double, the tree's own writer.
    std::array<char, 64> digits{};
    // Needs a finite number, hence the check above. A whole value keeps its fraction, as in 3.0,
    // which tells it apart from an integer cell.
    char* const end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), number);
    out.append(digits.data(), std::size_t(end - digits.data()));
}

void append_cell(std::string& out, sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: append_integer(out, sqlite3_column_int64(statement, column)); break;
    case SQLITE_FLOAT: append_real(out, sqlite3_column_double(statement, column)); break;
    case SQLITE_TEXT: {
        // The text is fetched before its size, because fetching may convert it to UTF-8 and the
        // size must describe the converted bytes. Using that size also keeps text after an
        // embedded NUL.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        const int size = sqlite3_column_bytes(statement, column);
        append_json_string(out, std::string_view(text, std::size_t(size)));
        break;
    }
    case SQLITE_BLOB: {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
        const int size = sqlite3_column_bytes(statement, column);
        out.push_back('[');
        // An empty blob may come back as a null pointer; its size is then 0, the loop reads
        // nothing and the result is [].
        for (int b = 0; b < size; ++b) {
            if (b > 0) out.push_back(',');
            append_integer(out, bytes[b]);
        }
        out.push_back(']');
        break;
    }
    default: out.append("null"); break;
    }
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
    // Texts are mostly ASCII, which is always well-formed; others are repaired first, by the
    // same function the tree's cells go through.
    if (is_ascii(text))
        append_escaped(out, text);
    else
        append_escaped(out, to_valid_utf8(text));
}

RowLayout::RowLayout(sqlite3_stmt* statement) {
    const auto names = column_names(statement);
    std::vector<std::string_view> seen;
    for (int column = 0; column < int(names.size()); ++column) {
        std::string_view const name = names[std::size_t(column)];
        bool repeated = false;
        // A name's position in seen is also its position in m_members, since both grow together.
        // Columns a, b, a, b, c end as a from column 2, b from column 3 and c from column 4.
        for (std::size_t m = 0; m < seen.size(); ++m) {
            if (seen[m] == name) {
                m_members[m].column = column;
                repeated = true;
                break;
            }
        }
        if (repeated) continue;
        seen.push_back(name);
        std::string key;
        append_json_string(key, name);
        key.push_back(':');
        m_members.push_back(Member{std::move(key), column});
    }
}

// The statement must have the columns the layout was built from, as the stored indexes are used
// unchecked.
void RowLayout::append_row(std::string& out, sqlite3_stmt* statement) const {
    out.push_back('{');
    for (std::size_t m = 0; m < m_members.size(); ++m) {
        if (m > 0) out.push_back(',');
        out.append(m_members[m].key);
        append_cell(out, statement, m_members[m].column);
    }
    out.push_back('}');
}

void RowLayout::append_names(std::string& out) const {
    out.push_back('[');
    for (std::size_t m = 0; m < m_members.size(); ++m) {
        if (m > 0) out.push_back(',');
        // The key without its colon.
        out.append(m_members[m].key, 0, m_members[m].key.size() - 1);
    }
    out.push_back(']');
}

// Follows the same member order as append_names, so positions match. For 1 AS a, 2 AS b, 3 AS a
// the row is [3,2]: the first a is never written.
void RowLayout::append_cells(std::string& out, sqlite3_stmt* statement) const {
    out.push_back('[');
    for (std::size_t m = 0; m < m_members.size(); ++m) {
        if (m > 0) out.push_back(',');
        append_cell(out, statement, m_members[m].column);
    }
    out.push_back(']');
}

} // namespace halvo::sql
