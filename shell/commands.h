#pragma once
// The shell's command table: the five commands the counter UI invokes by name. Any other name
// is refused by the platform.
#include <array>
#include <string_view>

#include "platform/app.h"

namespace halvo::shell {

inline constexpr std::array<std::string_view, 5> k_command_names{"print_page", "prepare_back_office", "show_back_office",
                                                                 "hide_back_office", "close_back_office"};

platform::CommandTable make_command_table();

} // namespace halvo::shell
