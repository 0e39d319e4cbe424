#include "shell/panes/prefs.h"

#include <cctype>

namespace halvo::shell::panes {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c; // a "%" without two hex digits stays as it is
        }
    }
    return out;
}

struct PrefLink {
    std::string_view host; // as written: hosts of this scheme are compared exactly
    std::optional<std::string_view> query;
};

// "halvo-pref://HOST[/path][?query][#fragment]"; nothing for another scheme.
std::optional<PrefLink> pref_link(std::string_view address) {
    if (scheme_of(address) != k_pref_scheme) return std::nullopt;
    std::string_view rest = address.substr(k_pref_scheme.size() + 1);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    PrefLink link;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        link.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    link.host = rest.substr(0, rest.find('/'));
    return link;
}

// The value of the first pair named `name` in the link's query, if the link has host `host`.
std::optional<std::string> first_value(std::string_view address, std::string_view host, std::string_view name) {
    const auto link = pref_link(address);
    if (!link || link->host != host || !link->query) return std::nullopt;
    for (auto& [key, value] : form_pairs(*link->query)) {
        if (key == name) return value;
    }
    return std::nullopt;
}

} // namespace

std::string scheme_of(std::string_view address) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme(address.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
    for (auto& c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (true) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            pairs.emplace_back(form_decode(piece.substr(0, eq)), eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::optional<bool> pref_hook_hide_dashboard(std::string_view address) {
    const auto value = first_value(address, "hide-dashboard", "on");
    if (value == "1") return true;
    if (value == "0") return false;
    return std::nullopt;
}

std::optional<std::uint8_t> pref_hook_thermal_width(std::string_view address) {
    const auto value = first_value(address, "thermal-width", "w");
    if (value == "58") return std::uint8_t{58};
    if (value == "80") return std::uint8_t{80};
    return std::nullopt;
}

} // namespace halvo::shell::panes
