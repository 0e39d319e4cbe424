/*
 * Turns preference links into typed values. Both pref_hook functions go through first_value, which
 * has pref_link split the address and form_pairs decode the query, and then accept exact texts
 * only. A wrong scheme, host or value gives the same empty answer, so a caller that must recognise
 * an unusable preference link has to ask scheme_of as well.
 */
#include "shell/panes/prefs.h"

#include <cctype>

#include "platform/url.h"

namespace halvo::shell::panes {
namespace {

struct PrefLink {
    std::string_view host; // as written: hosts of this scheme are compared exactly
    std::optional<std::string_view> query;
};

// "halvo-pref://HOST[/path][?query][#fragment]"; nothing for another scheme.
std::optional<PrefLink> pref_link(std::string_view address) {
    if (scheme_of(address) != k_pref_scheme) return std::nullopt;
    // scheme_of lower-cases without changing the length, so the constant's size also fits
    // "HALVO-PREF:"; the 1 is the colon.
    std::string_view rest = address.substr(k_pref_scheme.size() + 1);
    // The fragment is cut first, because a '?' behind the '#' belongs to the fragment and must not
    // start a query.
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
        // The first pair of that name decides even when its value is of no use: "on=2&on=1" gives
        // "2", and the hook then answers nothing.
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
        // Refuses text whose colon comes later than a scheme could end, such as "a/b:c". The casts
        // are needed because the character functions are undefined for negative char values.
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
        // Empty pieces are skipped, while a piece without '=' is a name with an empty value:
        // "a=1&&b" gives ("a", "1") and ("b", "").
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its name
            // or value.
            pairs.emplace_back(platform::percent_decode(piece.substr(0, eq), true),
                               eq == std::string_view::npos ? std::string() : platform::percent_decode(piece.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::optional<bool> pref_hook_hide_dashboard(std::string_view address) {
    const auto value = first_value(address, "hide-dashboard", "on");
    // An empty optional equals no text, so a missing value falls through to the last return.
    if (value == "1") return true;
    if (value == "0") return false;
    return std::nullopt;
}

std::optional<std::uint8_t> pref_hook_thermal_width(std::string_view address) {
    const auto value = first_value(address, "thermal-width", "w");
    // The whole text is compared, not a parsed number: "058" and "58mm" give nothing.
    if (value == "58") return std::uint8_t{58};
    if (value == "80") return std::uint8_t{80};
    return std::nullopt;
}

} // namespace halvo::shell::panes
