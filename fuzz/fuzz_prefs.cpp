// The back-office site's preference links. Whatever the address: at most one of the two hooks
// gives a value, only for the "halvo-pref" scheme and only one of the listed values; and a query
// read as form pairs, written out again form-encoded, reads back to the same pairs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/panes/prefs.h"

using namespace halvo::shell::panes;

namespace {

std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view address(reinterpret_cast<const char*>(data), size);
    const auto hide = pref_hook_hide_dashboard(address);
    const auto width = pref_hook_thermal_width(address);
    if (hide && width) std::abort();
    if ((hide || width) && scheme_of(address) != k_pref_scheme) std::abort();
    if (width && *width != 58 && *width != 80) std::abort();

    const auto pairs = form_pairs(address);
    std::string written;
    for (const auto& [name, value] : pairs) {
        if (!written.empty()) written += '&';
        written += form_encode(name) + "=" + form_encode(value);
    }
    if (form_pairs(written) != pairs) std::abort();

    // The same query behind the canonical link of each preference reads as the hook's first pair.
    const auto first_named = [&](std::string_view name) -> const std::string* {
        for (const auto& pair : pairs) {
            if (pair.first == name) return &pair.second;
        }
        return nullptr;
    };
    const auto* on = first_named("on");
    const auto canonical_hide = pref_hook_hide_dashboard("halvo-pref://hide-dashboard?" + written);
    if (canonical_hide != (on && *on == "1" ? std::optional<bool>(true) : on && *on == "0" ? std::optional<bool>(false) : std::nullopt))
        std::abort();
    const auto* w = first_named("w");
    const auto canonical_width = pref_hook_thermal_width("halvo-pref://thermal-width?" + written);
    if (canonical_width != (w && *w == "58"   ? std::optional<std::uint8_t>(58)
                            : w && *w == "80" ? std::optional<std::uint8_t>(80)
                                              : std::nullopt))
        std::abort();
    return 0;
}
