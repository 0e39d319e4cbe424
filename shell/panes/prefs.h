#pragma once
// The back-office site's preference links ("halvo-pref://hide-dashboard?on=1",
// "halvo-pref://thermal-width?w=58"), turned into the events "hide-dashboard" and
// "thermal-width" for the counter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::shell::panes {

inline constexpr std::string_view k_pref_scheme = "halvo-pref";
inline constexpr std::string_view k_hide_dashboard_event = "hide-dashboard";
inline constexpr std::string_view k_thermal_width_event = "thermal-width";

// A query read as application/x-www-form-urlencoded pairs, in order ("+" a space, percent
// escapes decoded).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// On, off or nothing: the first "on" pair of a "halvo-pref://hide-dashboard" link.
std::optional<bool> pref_hook_hide_dashboard(std::string_view address);
// 58, 80 or nothing: the first "w" pair of a "halvo-pref://thermal-width" link.
std::optional<std::uint8_t> pref_hook_thermal_width(std::string_view address);

// The scheme of an address, lower case; empty when it has none.
std::string scheme_of(std::string_view address);

} // namespace halvo::shell::panes
