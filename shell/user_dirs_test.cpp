/*
 * Checks the directory rules in two parts. The first runs user_dirs_from over a table of
 * environment values and touches no disk. The second points UserDirs at a fresh temporary tree for
 * each test, runs prepare_user_dirs on it, and compares the modes, the log lines and the error
 * that stops a start.
 */
#include "shell/user_dirs.h"

#include <fstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace halvo::shell {
namespace {

namespace fs = std::filesystem;
using Path = fs::path;

TEST(UserDirs, FollowTheBaseDirectoryRules) {
    const auto none = std::nullopt;
    // Each directory is resolved by itself: in the last row config and cache come from their own
    // variables, while data has neither a variable nor a home and stays unknown.
    const struct {
        BaseDirEnvironment environment;
        std::optional<Path> config, data, cache; // absent: unknown
    } cases[] = {
        {{"/home/asha/.cfg", "/home/asha/.dat", "/home/asha/.cch", "/home/asha"},
         Path("/home/asha/.cfg/com.tavrinos.desktop"),
         Path("/home/asha/.dat/com.tavrinos.desktop"),
         Path("/home/asha/.cch/com.tavrinos.desktop")},
        {{none, none, none, "/home/asha"},
         Path("/home/asha/.config/com.tavrinos.desktop"),
         Path("/home/asha/.local/share/com.tavrinos.desktop"),
         Path("/home/asha/.cache/com.tavrinos.desktop")},
        {{"", "", "", "/home/asha"}, // empty values are ignored
         Path("/home/asha/.config/com.tavrinos.desktop"),
         Path("/home/asha/.local/share/com.tavrinos.desktop"),
         Path("/home/asha/.cache/com.tavrinos.desktop")},
        {{"relative/cfg", "rel", "./c", "/home/asha"}, // relative values are ignored
         Path("/home/asha/.config/com.tavrinos.desktop"),
         Path("/home/asha/.local/share/com.tavrinos.desktop"),
         Path("/home/asha/.cache/com.tavrinos.desktop")},
        {{none, none, none, none}, none, none, none},
        {{none, none, none, ""}, none, none, none},
        {{none, none, none, "relative/home"}, none, none, none},
        {{"/etc/xdg-user", none, "/var/cache/asha", none},
         Path("/etc/xdg-user/com.tavrinos.desktop"),
         none,
         Path("/var/cache/asha/com.tavrinos.desktop")},
    };
    for (const auto& c : cases) {
        const auto dirs = user_dirs_from(c.environment, "com.tavrinos.desktop");
        const std::pair<const platform::Result<Path>*, const std::optional<Path>*> pairs[] = {
            {&dirs.config, &c.config}, {&dirs.data, &c.data}, {&dirs.cache, &c.cache}};
        for (const auto& [got, expected] : pairs) {
            if (*expected) {
                // ASSERT rather than EXPECT, because the next line reads a value that an error
                // result does not hold.
                ASSERT_TRUE(*got) << got->error();
                EXPECT_EQ(**got, **expected);
            } else {
                EXPECT_FALSE(*got) << **got;
            }
        }
    }
}

mode_t mode_of(const Path& path) {
    // lstat reports a link itself, not its target. The 07777 mask keeps the setuid, setgid and
    // sticky bits, so a comparison with 0700 also fails when one of those is set.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class PrepareUserDirs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be writable, and root is taken
        // from it only afterwards.
        char pattern[] = "/tmp/halvo-user-dirs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        // With umask 022 a directory made by create_directories gets 0755 whatever the caller's
        // setting. The umask belongs to the whole process, so TearDown puts the old one back.
        saved_umask = ::umask(022);
        // The parents config, data and cache do not exist yet; a test that places something at one
        // of these paths makes the parent first.
        dirs = UserDirs{root / "config/app", root / "data/app", root / "cache/app"};
    }
    void TearDown() override {
        ::umask(saved_umask);
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    platform::Status prepare() {
        return prepare_user_dirs(dirs, [this](const std::string& line) { log.push_back(line); });
    }

    Path root;
    mode_t saved_umask = 022;
    UserDirs dirs;
    std::vector<std::string> log;
};

TEST_F(PrepareUserDirs, AFreshStartMakesThreePrivateDirectoriesQuietly) {
    ASSERT_TRUE(prepare());
    for (const auto& dir : {dirs.config, dirs.data, dirs.cache}) EXPECT_EQ(mode_of(*dir), 0700u) << *dir;
    EXPECT_TRUE(log.empty());
}

TEST_F(PrepareUserDirs, AnOpenDirectoryIsNarrowedWithOneLine) {
    fs::create_directories(*dirs.data);
    ::chmod(dirs.data->c_str(), 0755);
    ASSERT_TRUE(prepare());
    EXPECT_EQ(mode_of(*dirs.data), 0700u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "the directory " + dirs.data->string() + " was open to other users; narrowed to mode 0700");
    // The second run finds the directory at 0700 already, so it has nothing to narrow and must add
    // no line.
    log.clear();
    ASSERT_TRUE(prepare());
    EXPECT_TRUE(log.empty()) << "a private directory is not reported again";
}

TEST_F(PrepareUserDirs, ALinkInPlaceOfADirectoryStopsTheStart) {
    fs::create_directories(root / "cache");
    fs::create_directories(root / "elsewhere");
    // The target is an ordinary directory of the same user, so the link alone is the ground for
    // refusal. Cache comes last in the order, so config and data have been handled by then.
    fs::create_directory_symlink(root / "elsewhere", *dirs.cache);
    const auto prepared = prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "the counter cannot start: the directory " + dirs.cache->string() +
                                    " is a symbolic link; the counter keeps its data only in a directory of its own user");
}

TEST_F(PrepareUserDirs, AnotherUsersDirectoryStopsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    fs::create_directories(*dirs.config);
    ASSERT_EQ(::chown(dirs.config->c_str(), 65534, 65534), 0);
    const auto prepared = prepare();
    ASSERT_FALSE(prepared);
    // Matches part of the text only, leaving open what follows the words about the owner.
    EXPECT_NE(prepared.error().find("the counter cannot start: the directory " + dirs.config->string() + " belongs to another user"),
              std::string::npos)
        << prepared.error();
}

TEST_F(PrepareUserDirs, UnknownAndUnmakeableDirectoriesAreLeftToTheirWriters) {
    // The unknown directory is skipped without a line, so the single line expected below comes
    // from the cache path.
    dirs.data = platform::fail("the home directory is unknown");
    fs::create_directories(root / "cache");
    // A regular file in the way is a failure but not an unsafe directory: it is logged, prepare
    // still succeeds, and config is made as usual.
    std::ofstream(*dirs.cache) << "a file where the cache directory belongs";
    ASSERT_TRUE(prepare());
    EXPECT_EQ(mode_of(*dirs.config), 0700u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], dirs.cache->string() + " is not a directory");
}

} // namespace
} // namespace halvo::shell
