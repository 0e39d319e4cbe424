#pragma once
// The shell's command table: the five commands the counter UI invokes by name. Any other name
// is refused by the platform.
#include <array>
#include <string_view>

#include "platform/app.h"

namespace halvo::shell {

inline constexpr std::array<std::string_view, 5> k_command_names{
    "print_page", "prepare_back_office", "show_back_office", "hide_back_office", "close_back_office"};

// "<name> is not available yet": what a command answers until its body exists.
std::string not_available_yet_text(std::string_view name);

platform::CommandTable make_command_table();

} // namespace halvo::shell
