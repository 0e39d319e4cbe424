/*
 * Checks the choice between XDG_CONFIG_HOME and HOME through the function that takes both as
 * arguments, so the test process's own environment has no influence.
 */
#include "shell/config_dir.h"

#include <gtest/gtest.h>

namespace halvo::shell {
namespace {

TEST(ConfigDir, FollowsTheBaseDirectoryRules) {
    using Path = std::filesystem::path;
    const struct {
        std::optional<std::string_view> xdg;
        std::optional<std::string_view> home;
        // An empty value means that the call must fail. The last row shows that an absolute
        // XDG_CONFIG_HOME is enough without a home directory.
        std::optional<Path> expected;
    } cases[] = {
        {"/home/asha/.cfg", "/home/asha", Path("/home/asha/.cfg/com.tavrinos.desktop")},
        {std::nullopt, "/home/asha", Path("/home/asha/.config/com.tavrinos.desktop")},
        {"", "/home/asha", Path("/home/asha/.config/com.tavrinos.desktop")},
        {"relative/cfg", "/home/asha", Path("/home/asha/.config/com.tavrinos.desktop")}, // relative values are ignored
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
        {"/etc/xdg-user", std::nullopt, Path("/etc/xdg-user/com.tavrinos.desktop")},
    };
    for (const auto& c : cases) {
        const auto dir = config_dir_from(c.xdg, c.home, "com.tavrinos.desktop");
        if (c.expected) {
            // Stops before the dereference below if the lookup failed.
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(*dir, *c.expected);
        } else {
            EXPECT_FALSE(dir);
        }
    }
}

} // namespace
} // namespace halvo::shell
