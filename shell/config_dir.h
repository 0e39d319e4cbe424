#pragma once
// The per-user configuration directory: $XDG_CONFIG_HOME/<identifier>, or
// ~/.config/<identifier> when XDG_CONFIG_HOME is unset, empty or not absolute. The SQL bridge
// creates it when it first opens a database there.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace halvo::shell {

// Pure: from the two environment values (either may be absent).
platform::Result<std::filesystem::path> config_dir_from(std::optional<std::string_view> xdg_config_home,
                                                        std::optional<std::string_view> home, std::string_view identifier);

// From the process environment (HOME falling back to the password database).
platform::Result<std::filesystem::path> config_dir(std::string_view identifier);

} // namespace halvo::shell
