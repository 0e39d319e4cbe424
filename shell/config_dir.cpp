/*
 * Chooses the per-user configuration directory and only computes its path, creating nothing.
 * config_dir gathers the inputs from the process, and config_dir_from decides between them.
 */
#include "shell/config_dir.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace halvo::shell {

namespace fs = std::filesystem;

platform::Result<fs::path> config_dir_from(std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home,
                                           std::string_view identifier) {
    // Relative values of XDG_CONFIG_HOME are invalid and ignored, as the base directory rules say.
    if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') return fs::path(*xdg_config_home) / identifier;
    // HOME has to be absolute too; an empty or relative value ends in the error below.
    if (home && !home->empty() && home->front() == '/') return fs::path(*home) / ".config" / identifier;
    return platform::fail("the home directory is unknown");
}

platform::Result<fs::path> config_dir(std::string_view identifier) {
    auto read = [](const char* name) -> std::optional<std::string_view> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string_view>(value) : std::nullopt;
    };
    std::optional<std::string_view> home = read("HOME");
    if (!home || home->empty()) {
        // The view points into storage owned by the password database call, which a later lookup
        // may overwrite, so it is used at once.
        if (const auto* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) home = entry->pw_dir;
    }
    return config_dir_from(read("XDG_CONFIG_HOME"), home, identifier);
}

} // namespace halvo::shell
