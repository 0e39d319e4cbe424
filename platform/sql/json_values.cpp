#include "json_values.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/packed_list.h"

namespace halvo::sql {
namespace {

// "$N" with N a decimal number from 1, written without leading zeros.
std::optional<std::uint64_t> placeholder_number(const char* name) {
    if (name == nullptr || name[0] != '$' || name[1] < '1' || name[1] > '9') return std::nullopt;
    std::uint64_t number = 0;
    for (const char* p = name + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        if (number > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        number = number * 10 + std::uint64_t(*p - '0');
    }
    return number;
}

int bind_one(sqlite3_stmt* statement, int index, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return sqlite3_bind_null(statement, index);
    case Json::value_t::boolean: return sqlite3_bind_int64(statement, index, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer: return sqlite3_bind_int64(statement, index, value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return sqlite3_bind_int64(statement, index, std::int64_t(number));
        // Beyond the signed 64-bit range: SQLite itself reads such a literal as REAL.
        return sqlite3_bind_double(statement, index, double(number));
    }
    case Json::value_t::number_float: return sqlite3_bind_double(statement, index, value.get<double>());
    case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        // SQLITE_STATIC: the JSON outlives the statement's use; bindings are cleared after it.
        return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    default: return SQLITE_MISMATCH;
    }
}

} // namespace

std::expected<PlaceholderMap, std::string> map_placeholders(sqlite3_stmt* statement) {
    const int count = sqlite3_bind_parameter_count(statement);
    auto unsupported = [](const std::string& name) {
        return std::unexpected("unsupported placeholder " + name + ": use numbered placeholders $1, $2, ...");
    };
    PlaceholderMap numbers;
    numbers.reserve(std::size_t(count));
    bool anonymous = false;
    // Forms first, so that the error names the wrong placeholder whatever the values: a named
    // placeholder of another form ("?5", ":name", "$x") in index order, then an anonymous "?"
    // (SQLite gives those no name; the unnamed gaps that "?5" leaves were reported with "?5"
    // already).
    for (int index = 1; index <= count; ++index) {
        const char* name = sqlite3_bind_parameter_name(statement, index);
        if (name == nullptr) {
            anonymous = true;
            numbers.push_back(0);
            continue;
        }
        const auto number = placeholder_number(name);
        if (!number) return unsupported(name);
        numbers.push_back(*number);
    }
    if (anonymous) return unsupported("?");
    return numbers;
}

namespace {

int bind_packed(sqlite3_stmt* statement, int index, const platform::packed::Element& value) {
    using platform::packed::Kind;
    switch (value.kind) {
    case Kind::null: return sqlite3_bind_null(statement, index);
    case Kind::no: return sqlite3_bind_int64(statement, index, 0);
    case Kind::yes: return sqlite3_bind_int64(statement, index, 1);
    case Kind::whole:
        if (value.whole <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return sqlite3_bind_int64(statement, index, std::int64_t(value.whole));
        return sqlite3_bind_double(statement, index, double(value.whole));
    case Kind::negative: return sqlite3_bind_int64(statement, index, value.negative);
    case Kind::text:
        // SQLITE_STATIC: the list outlives the statement's use; bindings are cleared after it.
        return sqlite3_bind_text64(statement, index, value.text.data(), value.text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    return SQLITE_MISMATCH;
}

std::string missing_value(std::uint64_t number, std::size_t given) {
    return "placeholder $" + std::to_string(number) + " has no value: " + std::to_string(given) + (given == 1 ? " value" : " values") +
           " given";
}

// A list packed by the call reader (platform/packed_list.h): bound straight from its block, with
// the same mapping and the same errors as the array it was read from.
std::expected<void, std::string> bind_packed_values(sqlite3_stmt* statement, const PlaceholderMap& placeholders, const Json& values) {
    // One list per worker thread, reused: a batch binds hundreds of lists one after another.
    thread_local std::vector<platform::packed::Element> elements;
    if (!platform::packed::read(values, elements)) return std::unexpected(std::string("the values must be a list"));
    for (std::size_t i = 0; i < placeholders.size(); ++i) {
        const auto number = placeholders[i];
        if (number > elements.size()) return std::unexpected(missing_value(number, elements.size()));
        const int rc = bind_packed(statement, int(i + 1), elements[std::size_t(number - 1)]);
        if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(statement))));
    }
    return {};
}

} // namespace

std::expected<void, std::string> bind_values(sqlite3_stmt* statement, const PlaceholderMap& placeholders, const Json& values) {
    if (platform::packed::is_packed(values)) return bind_packed_values(statement, placeholders, values);
    // Any other JSON value would throw on indexing (a number or an object has a size too).
    if (!values.is_array()) return std::unexpected(std::string("the values must be a list"));
    for (std::size_t i = 0; i < placeholders.size(); ++i) {
        const auto number = placeholders[i];
        if (number > values.size()) return std::unexpected(missing_value(number, values.size()));
        const int rc = bind_one(statement, int(i + 1), values[std::size_t(number - 1)]);
        if (rc == SQLITE_MISMATCH)
            return std::unexpected("value for $" + std::to_string(number) + " is not null, a number, a string or a boolean");
        if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(statement))));
    }
    return {};
}

std::vector<std::string> column_names(sqlite3_stmt* statement) {
    const int count = sqlite3_column_count(statement);
    std::vector<std::string> names;
    names.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        names.emplace_back(name != nullptr ? name : "");
    }
    return names;
}

Json read_row(sqlite3_stmt* statement, const std::vector<std::string>& names) {
    Json row = Json::object();
    // The object's members are a vector: room for every column up front spares the row its
    // regrowths (moving every member each time), which cost more than reading the cells.
    row.get_ref<Json::object_t&>().reserve(names.size());
    for (int i = 0; i < int(names.size()); ++i) {
        Json& cell = row[names[std::size_t(i)]];
        switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER: cell = std::int64_t(sqlite3_column_int64(statement, i)); break;
        case SQLITE_FLOAT: {
            const double number = sqlite3_column_double(statement, i);
            cell = std::isfinite(number) ? Json(number) : Json(nullptr);
            break;
        }
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            const int size = sqlite3_column_bytes(statement, i);
            cell = to_valid_utf8(std::string_view(text, std::size_t(size)));
            break;
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, i));
            const int size = sqlite3_column_bytes(statement, i);
            Json array = Json::array();
            for (int b = 0; b < size; ++b) array.push_back(int(bytes[b]));
            cell = std::move(array);
            break;
        }
        default: cell = nullptr; break;
        }
    }
    return row;
}

namespace {

// Length of the well-formed UTF-8 sequence at `text[i]`, or the length of its maximal
// ill-formed subpart as a negative number (at least 1 byte).
int utf8_sequence(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        if (i + std::size_t(k) >= text.size()) return -k;
        const unsigned char next = byte(i + std::size_t(k));
        const bool ok = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!ok) return -k;
    }
    return length;
}

} // namespace

std::string to_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const int n = utf8_sequence(text, i);
        if (n < 0) break;
        i += std::size_t(n);
    }
    if (i == text.size()) return std::string(text);

    std::string repaired(text.substr(0, i));
    while (i < text.size()) {
        const int n = utf8_sequence(text, i);
        if (n > 0) {
            repaired.append(text.substr(i, std::size_t(n)));
            i += std::size_t(n);
        } else {
            repaired.append("\xEF\xBF\xBD");
            i += std::size_t(-n);
        }
    }
    return repaired;
}

} // namespace halvo::sql
