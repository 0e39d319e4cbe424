#pragma once
// The counter's per-user directories, each named after the identifier under the base directory of
// its kind: configuration ($XDG_CONFIG_HOME, else ~/.config; the database), data ($XDG_DATA_HOME,
// else ~/.local/share; the web views' local storage and cookies, with the backend session) and
// cache ($XDG_CACHE_HOME, else ~/.cache). A variable that is unset, empty or not absolute is
// ignored, as the base directory rules say.
//
// They hold the shop's customers and bills and the cashier's session, so they are the user's
// alone: made 0700 at start, narrowed to 0700 when this user's directory was open to others, and
// never used when another user owns one or a symbolic link stands in its place.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace halvo::shell {

// Each directory, or why it is unknown (no home directory to put it under).
struct UserDirs {
    platform::Result<std::filesystem::path> config;
    platform::Result<std::filesystem::path> data;
    platform::Result<std::filesystem::path> cache;
};

// The environment values the directories come from; any may be absent.
struct BaseDirEnvironment {
    std::optional<std::string_view> xdg_config_home;
    std::optional<std::string_view> xdg_data_home;
    std::optional<std::string_view> xdg_cache_home;
    std::optional<std::string_view> home;
};

// Pure.
UserDirs user_dirs_from(const BaseDirEnvironment& environment, std::string_view identifier);

// From the process environment (HOME falling back to the password database).
UserDirs user_dirs(std::string_view identifier);

// Makes the known directories private, writing one line through `log` for each directory that
// was narrowed or cannot be made (the writer there reports its own failure later). Gives an error
// text naming the directory when one must not be used (a symbolic link, another user's): the start
// stops then.
platform::Status prepare_user_dirs(const UserDirs& dirs, const std::function<void(const std::string&)>& log);

} // namespace halvo::shell
