#include "platform/ipc_message.h"

#include <cstdint>
#include <limits>

namespace halvo::platform {
namespace {

using packed::Json;

// Deeper calls are rare and left to the general reader, which needs no stack for nesting.
constexpr int k_max_depth = 64;

// Reads the forms listed in ipc_message.h; every function gives false as soon as the text holds
// something else, and the whole message then goes to the general reader.
class QuickReader {
public:
    explicit QuickReader(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {}

    bool document(Json& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return m_at == m_end;
    }

private:
    const char* m_at;
    const char* m_end;

    bool more() const { return m_at < m_end; }

    void skip_space() {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) ++m_at;
    }

    bool value(Json& out, int depth) {
        if (!more()) return false;
        switch (*m_at) {
        case '{': return object(out, depth + 1);
        case '[': return array(out, depth + 1);
        case '"': {
            std::string_view text;
            if (!string(text)) return false;
            out = std::string(text);
            return true;
        }
        case 't':
            if (!literal("true")) return false;
            out = true;
            return true;
        case 'f':
            if (!literal("false")) return false;
            out = false;
            return true;
        case 'n':
            if (!literal("null")) return false;
            out = nullptr;
            return true;
        default: {
            std::uint64_t whole = 0;
            std::int64_t negative = 0;
            bool is_negative = false;
            if (!number(whole, negative, is_negative)) return false;
            if (is_negative)
                out = negative;
            else
                out = whole;
            return true;
        }
        }
    }

    // One element of a plain array, appended to `bytes`.
    bool plain(packed::Bytes& bytes) {
        switch (*m_at) {
        case '"': {
            std::string_view text;
            if (!string(text)) return false;
            packed::put_text(bytes, text);
            return true;
        }
        case 't':
            if (!literal("true")) return false;
            packed::put_bool(bytes, true);
            return true;
        case 'f':
            if (!literal("false")) return false;
            packed::put_bool(bytes, false);
            return true;
        case 'n':
            if (!literal("null")) return false;
            packed::put_null(bytes);
            return true;
        default: {
            std::uint64_t whole = 0;
            std::int64_t negative = 0;
            bool is_negative = false;
            if (!number(whole, negative, is_negative)) return false;
            if (is_negative)
                packed::put_negative(bytes, negative);
            else
                packed::put_whole(bytes, whole);
            return true;
        }
        }
    }

    bool literal(std::string_view word) {
        if (std::size_t(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }

    // A whole number as the general reader keeps it: from 0 unsigned, below 0 signed. Fractions,
    // exponents and numbers beyond 64 bits (which that reader turns into floating point) are not
    // read here; neither is anything malformed.
    bool number(std::uint64_t& whole, std::int64_t& negative, bool& is_negative) {
        is_negative = *m_at == '-';
        if (is_negative) ++m_at;
        if (!more() || *m_at < '0' || *m_at > '9') return false;
        std::uint64_t magnitude = 0;
        if (*m_at == '0') {
            ++m_at;
        } else {
            while (more() && *m_at >= '0' && *m_at <= '9') {
                const auto digit = std::uint64_t(*m_at - '0');
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
                magnitude = magnitude * 10 + digit;
                ++m_at;
            }
        }
        // A digit after a leading zero is malformed; a fraction or an exponent is not ours.
        if (more() && ((*m_at >= '0' && *m_at <= '9') || *m_at == '.' || *m_at == 'e' || *m_at == 'E')) return false;
        if (!is_negative) {
            whole = magnitude;
            return true;
        }
        constexpr auto limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
        if (magnitude > limit) return false;
        negative = magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
        return true;
    }

    // Length of the well-formed UTF-8 sequence (RFC 3629) that starts with a byte from 0x80 at
    // `at`, or 0.
    int utf8_length(const char* at) const {
        auto byte = [&](int k) { return static_cast<unsigned char>(at[k]); };
        const unsigned char lead = byte(0);
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;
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
            return 0;
        }
        if (m_end - at < length) return 0;
        if (byte(1) < low || byte(1) > high) return 0;
        for (int k = 2; k < length; ++k) {
            if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
        }
        return length;
    }

    // A text without escapes, in place.
    bool string(std::string_view& out) {
        const char* const start = ++m_at;
        for (;;) {
            while (m_at < m_end) {
                const auto c = static_cast<unsigned char>(*m_at);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++m_at;
            }
            if (!more()) return false;
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                out = std::string_view(start, std::size_t(m_at - start));
                ++m_at;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
            const int length = utf8_length(m_at);
            if (length == 0) return false;
            m_at += length;
        }
    }

    bool object(Json& out, int depth) {
        if (depth > k_max_depth) return false;
        ++m_at;
        out = Json::object();
        skip_space();
        if (more() && *m_at == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            skip_space();
            if (!more() || *m_at != '"') return false;
            std::string_view key;
            if (!string(key)) return false;
            skip_space();
            if (!more() || *m_at != ':') return false;
            ++m_at;
            skip_space();
            // A repeated name keeps its first place and takes the last value, as with the
            // general reader.
            if (!value(out[std::string(key)], depth)) return false;
            skip_space();
            if (!more()) return false;
            if (*m_at == ',') {
                ++m_at;
                continue;
            }
            if (*m_at != '}') return false;
            ++m_at;
            return true;
        }
    }

    bool array(Json& out, int depth) {
        if (depth > k_max_depth) return false;
        ++m_at;
        skip_space();
        if (more() && *m_at == ']') {
            ++m_at;
            out = Json::array();
            return true;
        }
        // Packed for as long as the elements are plain.
        packed::Bytes bytes;
        for (;;) {
            skip_space();
            if (!more()) return false;
            if (*m_at == '{' || *m_at == '[') break;
            if (!plain(bytes)) return false;
            skip_space();
            if (!more()) return false;
            if (*m_at == ',') {
                ++m_at;
                continue;
            }
            if (*m_at != ']') return false;
            ++m_at;
            out = packed::make(std::move(bytes));
            return true;
        }
        // An element that is an object or an array: an ordinary array from here on.
        out = bytes.empty() ? Json::array() : packed::to_array(packed::make(std::move(bytes)));
        auto& items = out.get_ref<Json::array_t&>();
        for (;;) {
            skip_space();
            Json item;
            if (!value(item, depth)) return false;
            items.push_back(std::move(item));
            skip_space();
            if (!more()) return false;
            if (*m_at == ',') {
                ++m_at;
                continue;
            }
            if (*m_at != ']') return false;
            ++m_at;
            return true;
        }
    }
};

} // namespace

std::optional<packed::Json> read_message_quickly(std::string_view text) {
    packed::Json out;
    QuickReader reader(text);
    if (!reader.document(out)) return std::nullopt;
    return out;
}

packed::Json read_message(std::string_view text) {
    if (auto quick = read_message_quickly(text)) return std::move(*quick);
    return packed::Json::parse(text, nullptr, false);
}

} // namespace halvo::platform
