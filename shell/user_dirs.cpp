/*
 * Works out the counter's per-user directories and makes them private. user_dirs gathers the
 * environment and passes it to user_dirs_from, which only computes paths; prepare_user_dirs then
 * does the disk work on the result. A directory that cannot be worked out is carried as an error
 * in its own field and does not hold up the others.
 */
#include "shell/user_dirs.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "platform/files/private_files.h"

namespace halvo::shell {

namespace fs = std::filesystem;

namespace {

// The empty test must come before front(), which is undefined on an empty view.
bool is_absolute(std::optional<std::string_view> value) { return value && !value->empty() && value->front() == '/'; }

} // namespace

UserDirs user_dirs_from(const BaseDirEnvironment& environment, std::string_view identifier) {
    // $XDG_<KIND>_HOME/<identifier>, else <home>/<fallback>/<identifier>.
    auto dir = [&](std::optional<std::string_view> xdg, const char* fallback) -> platform::Result<fs::path> {
        if (is_absolute(xdg)) return fs::path(*xdg) / identifier;
        if (is_absolute(environment.home)) return fs::path(*environment.home) / fallback / identifier;
        return platform::fail("the home directory is unknown");
    };
    return UserDirs{dir(environment.xdg_config_home, ".config"), dir(environment.xdg_data_home, ".local/share"),
                    dir(environment.xdg_cache_home, ".cache")};
}

UserDirs user_dirs(std::string_view identifier) {
    auto read = [](const char* name) -> std::optional<std::string_view> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string_view>(value) : std::nullopt;
    };
    BaseDirEnvironment environment{read("XDG_CONFIG_HOME"), read("XDG_DATA_HOME"), read("XDG_CACHE_HOME"), read("HOME")};
    if (!environment.home || environment.home->empty()) {
        // A HOME that is set but relative does not reach this lookup. The view points into storage
        // that a later getpwuid call may overwrite; user_dirs_from copies it into paths before
        // that matters.
        if (const auto* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) environment.home = entry->pw_dir;
    }
    return user_dirs_from(environment, identifier);
}

platform::Status prepare_user_dirs(const UserDirs& dirs, const std::function<void(const std::string&)>& log) {
    for (const auto* dir : {&dirs.config, &dirs.data, &dirs.cache}) {
        if (!*dir) continue; // unknown: its writer reports that
        const auto prepared = platform::ensure_private_directory(**dir);
        if (prepared) {
            if (*prepared == platform::DirectoryChange::narrowed)
                log("the directory " + (*dir)->string() + " was open to other users; narrowed to mode 0700");
            continue;
        }
        // Returns at the first such directory, leaving those after it untouched; other failures
        // are logged and the loop goes on.
        if (prepared.error().problem == platform::DirectoryProblem::unsafe)
            return platform::fail("the counter cannot start: " + prepared.error().text);
        log(prepared.error().text);
    }
    return {};
}

} // namespace halvo::shell
