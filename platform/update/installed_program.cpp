/*
 * Resolves the running executable's path through /proc/self/exe and hands callers a reference to
 * the one stored copy.
 */
#include "platform/update/installed_program.h"

#include <system_error>

namespace halvo::platform::update {

const std::filesystem::path& installed_program() {
    static const std::filesystem::path path = [] {
        std::error_code error;
        auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
        // An empty path means the link could not be read; that outcome is kept as well.
        return error ? std::filesystem::path() : resolved;
    }();
    return path;
}

} // namespace halvo::platform::update
