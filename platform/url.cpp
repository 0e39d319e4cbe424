#include "platform/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace halvo::platform {
namespace {

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The schemes whose addresses WebKit (after the URL standard) rewrites before use: it reads a
// backslash as a slash, decodes and folds the host, reads "127.1" or "0x7f.1" as 127.0.0.1 and
// drops a default port. For them only the canonical form is taken, so that a rule judging the
// host never sees another host than the one the page will load from.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal number written without leading zeros, at most `max`.
bool is_canonical_decimal(std::string_view text, unsigned max) {
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_digit)) return false;
    if (text.size() > 1 && text.front() == '0') return false;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value <= max;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The URL standard reads a host whose last label is a number (decimal, or hexadecimal after
// "0x") as an IPv4 address, in any of its short, octal or hexadecimal forms.
bool ends_in_a_number(const std::vector<std::string_view>& labels) {
    const auto last = labels.back();
    if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && std::ranges::all_of(last.substr(2), is_hex_digit);
}

// Letters, digits and hyphens, 1 to 63 characters, no hyphen at either end.
bool is_dns_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::ranges::all_of(label, [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; });
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The eight 16-bit pieces of an IPv6 literal (without brackets) written with hexadecimal pieces
// and at most one "::", or nothing. The dotted IPv4 tail is not read: the canonical form never
// has one, and only the canonical form is taken.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
    std::array<std::uint16_t, 8> pieces{};
    std::size_t index = 0;
    std::optional<std::size_t> compress;
    std::size_t at = 0;
    if (text.starts_with("::")) {
        compress = 0;
        at = 2;
    } else if (text.starts_with(':')) {
        return std::nullopt;
    }
    while (at < text.size()) {
        if (index == 8) return std::nullopt;
        if (text[at] == ':') {
            if (compress) return std::nullopt;
            compress = index;
            ++at;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at < text.size() && is_hex_digit(text[at])) {
            value = value * 16 + static_cast<unsigned>(hex_value(text[at]));
            ++at;
            ++length;
        }
        if (length == 0) return std::nullopt;
        pieces[index++] = static_cast<std::uint16_t>(value);
        if (at == text.size()) break;
        if (text[at] != ':') return std::nullopt;
        ++at;
        if (at == text.size()) return std::nullopt; // one trailing colon
    }
    if (compress) {
        // The pieces written after "::" move to the end; zeros fill the gap.
        const std::size_t after = index - *compress;
        std::array<std::uint16_t, 8> moved{};
        for (std::size_t i = 0; i < *compress; ++i) moved[i] = pieces[i];
        for (std::size_t i = 0; i < after; ++i) moved[8 - after + i] = pieces[*compress + i];
        if (index == 8) return std::nullopt; // "::" stands for at least one zero piece
        pieces = moved;
    } else if (index != 8) {
        return std::nullopt;
    }
    return pieces;
}

// The URL standard's serialisation of an IPv6 address: lower-case hexadecimal without leading
// zeros, the first longest run of two or more zero pieces written "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out;
    char buffer[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::snprintf(buffer, sizeof(buffer), "%x", pieces[static_cast<std::size_t>(i)]);
        out += buffer;
        if (i != 7) out += ':';
    }
    return out;
}

// A host as WebKit would write it back: a lower-case DNS name of letters, digits and hyphens
// (IDNs in their "xn--" form; no trailing dot), four canonical decimal numbers, or a bracketed
// IPv6 literal in its shortest form.
bool is_canonical_special_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        const auto inner = host.substr(1, host.size() - 2);
        const auto pieces = parse_ipv6(inner);
        return pieces && serialize_ipv6(*pieces) == inner;
    }
    if (host.size() > 253) return false;
    const auto labels = split(host, '.');
    if (ends_in_a_number(labels)) {
        return labels.size() == 4 && std::ranges::all_of(labels, [](std::string_view label) { return is_canonical_decimal(label, 255); });
    }
    return std::ranges::all_of(labels, is_dns_label);
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    return std::ranges::all_of(scheme, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') return host.back() == ']' && host.size() > 2;
    // Characters a host may never contain (WHATWG forbidden host code points, roughly).
    constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
    return std::ranges::none_of(host, [&](char c) { return forbidden.find(c) != std::string_view::npos; });
}

// After "scheme:" of a special scheme, with query and fragment already taken off: exactly
// "//host[:port]" then the path, in canonical form.
Result<Url> parse_special_authority(Url url, std::string_view rest) {
    if (!rest.starts_with("//") || rest.starts_with("///"))
        return fail("address is not in canonical form: its host must follow \"" + url.scheme + "://\"");
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    // WebKit reads a backslash there as a slash: "https://a.example\\@b.example/" is a.example.
    if (authority.find('\\') != std::string_view::npos) return fail("address has a backslash before its path");
    if (authority.find('@') != std::string_view::npos) return fail("address carries a user name or password");
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        const auto closing = authority.find(']');
        if (closing == std::string_view::npos) return fail("address has an invalid host");
        host = authority.substr(0, closing + 1);
        const auto after = authority.substr(closing + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("address has an invalid host");
            port = after.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!is_canonical_special_host(host)) return fail("address has a host that is not in canonical form");
    url.host = std::string(host);
    if (port) {
        if (!is_canonical_decimal(*port, 65535)) return fail("address has an invalid port");
        unsigned value = 0;
        std::from_chars(port->data(), port->data() + port->size(), value);
        if (default_port(url.scheme) == value) return fail("address writes out the default port of " + url.scheme);
        url.port = static_cast<std::uint16_t>(value);
    }
    return url;
}

} // namespace

std::string Url::origin() const {
    if (!host) return "null";
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

Result<Url> parse_url(std::string_view text) {
    if (text.empty()) return fail("empty address");
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return fail("address contains spaces or control characters");
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return fail("address has no scheme");
    Url url;
    const auto scheme = text.substr(0, colon);
    if (!valid_scheme(scheme)) return fail("address has an invalid scheme");
    url.scheme = to_lower(scheme);
    std::string_view rest = text.substr(colon + 1);

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (is_special_scheme(url.scheme)) return parse_special_authority(std::move(url), rest);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        url.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host = authority;
        std::string_view port;
        const auto closing = authority.rfind(']');
        const auto port_colon = authority.rfind(':');
        if (port_colon != std::string_view::npos && (closing == std::string_view::npos || port_colon > closing)) {
            host = authority.substr(0, port_colon);
            port = authority.substr(port_colon + 1);
        }
        if (!valid_host(host)) return fail("address has an invalid host");
        url.host = to_lower(host);
        if (!port.empty()) {
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return fail("address has an invalid port");
            if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
    } else {
        url.path = std::string(rest);
    }
    return url;
}

std::string origin_of(std::string_view address) {
    const auto url = parse_url(address);
    return url ? url->origin() : std::string("null");
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (plus_is_space && c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace halvo::platform
