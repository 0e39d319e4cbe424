#pragma once
// A packed list: a JSON array of plain values (null, true, false, whole numbers, texts) held as one
// block of bytes instead of one JSON value per element.
//
// A page's catalogue write sends some 200,000 values in one call; as JSON values each text is two
// allocations to make and two to free, which costs several times the reading itself. The call
// reader (ipc_message.h) packs such arrays as it reads them, and the SQL bridge binds straight
// from the block. The block travels as a JSON binary value with its own subtype: JSON text can
// never produce a binary value, so a packed list in a call's arguments is always the reader's own.
// Code that does not read packed lists gets them back as arrays (unpack_lists).
//
// Layout: one entry per element, in order: 'n' (null), 'f' (false), 't' (true), 'u' and 8 bytes
// (a whole number from 0, as the JSON reader keeps it: unsigned), 'i' and 8 bytes (a negative
// whole number), 's', a 4-byte length and the UTF-8 bytes of a text. Numbers and lengths are in
// the machine's byte order: a block never leaves the process.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo::platform::packed {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Chosen so that no other binary value of ours is mistaken for a packed list.
inline constexpr std::uint64_t k_subtype = 0x68;

enum class Kind : std::uint8_t { null = 'n', no = 'f', yes = 't', whole = 'u', negative = 'i', text = 's' };

// One element of a packed list, read in place: `text` points into the block.
struct Element {
    Kind kind = Kind::null;
    std::uint64_t whole = 0;
    std::int64_t negative = 0;
    std::string_view text;
};

inline bool is_packed(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == k_subtype;
}

inline void put_null(Bytes& out) { out.push_back(std::uint8_t(Kind::null)); }
inline void put_bool(Bytes& out, bool value) { out.push_back(std::uint8_t(value ? Kind::yes : Kind::no)); }
inline void put_whole(Bytes& out, std::uint64_t value) {
    out.push_back(std::uint8_t(Kind::whole));
    const auto at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}
inline void put_negative(Bytes& out, std::int64_t value) {
    out.push_back(std::uint8_t(Kind::negative));
    const auto at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}
inline void put_text(Bytes& out, std::string_view text) {
    out.push_back(std::uint8_t(Kind::text));
    const auto length = std::uint32_t(text.size());
    const auto at = out.size();
    out.resize(at + sizeof length + text.size());
    std::memcpy(out.data() + at, &length, sizeof length);
    if (!text.empty()) std::memcpy(out.data() + at + sizeof length, text.data(), text.size());
}

inline Json make(Bytes bytes) { return Json::binary(std::move(bytes), k_subtype); }

// Reads the elements of a packed list into `out` (cleared first). False when the block is not
// well formed, which only a bug of ours could cause.
inline bool read(const Json& list, std::vector<Element>& out) {
    out.clear();
    if (!is_packed(list)) return false;
    const auto& bytes = list.get_binary();
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    while (p < end) {
        Element element;
        element.kind = Kind(*p++);
        switch (element.kind) {
        case Kind::null:
        case Kind::no:
        case Kind::yes: break;
        case Kind::whole:
            if (end - p < 8) return false;
            std::memcpy(&element.whole, p, 8);
            p += 8;
            break;
        case Kind::negative:
            if (end - p < 8) return false;
            std::memcpy(&element.negative, p, 8);
            p += 8;
            break;
        case Kind::text: {
            std::uint32_t length = 0;
            if (end - p < 4) return false;
            std::memcpy(&length, p, 4);
            p += 4;
            if (std::size_t(end - p) < length) return false;
            element.text = std::string_view(reinterpret_cast<const char*>(p), length);
            p += length;
            break;
        }
        default: return false;
        }
        out.push_back(element);
    }
    return true;
}

// The packed list as the JSON array it was read from.
inline Json to_array(const Json& list) {
    std::vector<Element> elements;
    Json array = Json::array();
    if (!read(list, elements)) return array;
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(elements.size());
    for (const auto& element : elements) {
        switch (element.kind) {
        case Kind::null: items.emplace_back(nullptr); break;
        case Kind::no: items.emplace_back(false); break;
        case Kind::yes: items.emplace_back(true); break;
        case Kind::whole: items.emplace_back(element.whole); break;
        case Kind::negative: items.emplace_back(element.negative); break;
        case Kind::text: items.emplace_back(std::string(element.text)); break;
        }
    }
    return array;
}

// Turns every packed list inside `value` back into an array, for code that reads plain JSON.
inline void unpack_lists(Json& value) {
    if (is_packed(value)) {
        value = to_array(value);
    } else if (value.is_object()) {
        for (auto& member : value.items()) unpack_lists(member.value());
    } else if (value.is_array()) {
        for (auto& item : value) unpack_lists(item);
    }
}

} // namespace halvo::platform::packed
