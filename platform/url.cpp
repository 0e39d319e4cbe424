#include "platform/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace halvo::platform {
namespace {

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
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

} // namespace halvo::platform
