/*
 * Runs the guard inside whole applications with a fake window system but real sockets and files.
 * Two table tests cover how the socket path is built and which runtime directories are accepted.
 * The fixture tests mostly start one or two applications in this process, the second playing the
 * later launch, and check the exit decision, what the first one receives and what becomes of the
 * socket file. One test forks instead, because acting as another user takes a process of its own.
 */
#include "platform/services/single_instance.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/running_app.h"

namespace halvo::platform {
namespace {

namespace fs = std::filesystem;
using testing::basic_context;
using testing::RunningApp;

TEST(SingleInstance, SocketPathIsDerivedFromTheIdentifier) {
    // Replacement touches the identifier alone: in the last row the directory
    // `/tmp/halvo-e2e-x/runtime` keeps its hyphens. The rows with and without a trailing slash
    // must give the same path.
    const struct {
        const char* identifier;
        std::optional<std::string_view> runtime_dir;
        const char* path;
    } cases[] = {
        {"com.tavrinos.desktop", std::nullopt, "/tmp/com_tavrinos_desktop_si.sock"},
        {"org.my-shop.counter-app", std::nullopt, "/tmp/org_my_shop_counter_app_si.sock"},
        {"plain", std::nullopt, "/tmp/plain_si.sock"},
        {"com.tavrinos.desktop", "/run/user/1000", "/run/user/1000/com_tavrinos_desktop_si.sock"},
        {"com.tavrinos.desktop", "/run/user/1000/", "/run/user/1000/com_tavrinos_desktop_si.sock"},
        {"org.my-shop.counter-app", "/tmp/halvo-e2e-x/runtime", "/tmp/halvo-e2e-x/runtime/org_my_shop_counter_app_si.sock"},
    };
    for (const auto& c : cases) EXPECT_EQ(single_instance_socket_path(c.identifier, c.runtime_dir), c.path);
}

TEST(SingleInstance, OnlyARuntimeDirectoryNoOtherUserCanWriteInIsUsed) {
    char pattern[] = "/tmp/halvo-si-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const bool root_user = ::geteuid() == 0;
    const struct {
        const char* name;
        // Runs inside the loop, not while the table is built, so a skipped row leaves nothing on
        // disk.
        std::function<std::string()> prepare; // gives the value of XDG_RUNTIME_DIR
        const char* refusal;                  // nullptr: used
        bool needs_root = false;
    } cases[] = {
        {"private",
         [&] {
             // The mode of a new directory depends on the umask, so chmod sets it outright
             // afterwards. The other rows do the same.
             fs::create_directory(root / "a");
             ::chmod((root / "a").c_str(), 0700);
             return (root / "a").string();
         },
         nullptr},
        {"readable but not writable by others",
         [&] {
             fs::create_directory(root / "b");
             ::chmod((root / "b").c_str(), 0755);
             return (root / "b").string();
         },
         nullptr},
        {"writable by everyone",
         [&] {
             // The sticky bit, as on /tmp, makes no difference: the write bits for group and
             // others are enough for a refusal.
             fs::create_directory(root / "c");
             ::chmod((root / "c").c_str(), 01777);
             return (root / "c").string();
         },
         "may be written by other users"},
        {"writable by the group",
         [&] {
             fs::create_directory(root / "d");
             ::chmod((root / "d").c_str(), 0770);
             return (root / "d").string();
         },
         "may be written by other users"},
        {"missing", [&] { return (root / "missing").string(); }, "cannot be read"},
        {"a file",
         [&] {
             std::ofstream(root / "e") << "x";
             return (root / "e").string();
         },
         "is not a directory"},
        {"relative", [] { return std::string("run/user"); }, "is not an absolute path"},
        {"another user's",
         [&] {
             fs::create_directory(root / "f");
             ::chmod((root / "f").c_str(), 0700);
             (void)!::chown((root / "f").c_str(), 65534, 65534);
             return (root / "f").string();
         },
         "belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a directory to another user takes root, so without it chown would fail and the
        // row would test a directory of the current user.
        if (c.needs_root && !root_user) continue;
        const auto value = c.prepare();
        const auto usable = usable_runtime_dir(value);
        if (!c.refusal) {
            ASSERT_TRUE(usable) << usable.error();
            EXPECT_EQ(*usable, value);
        } else {
            ASSERT_FALSE(usable);
            // Looks for a fragment, since the full message also holds the temporary path and in
            // one case the system's error text.
            EXPECT_NE(usable.error().find(c.refusal), std::string::npos) << usable.error();
        }
    }
    fs::remove_all(root);
}

struct Launch {
    std::vector<std::string> arguments;
    std::string cwd;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvo-si-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/app_si.sock";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builds an application whose guard uses the fixture's `path`, so two of them in one test meet
    // at the same socket. The lambda keeps its own copy of `on_launch`, because the guard lives on
    // after this function returns.
    Builder guarded(std::function<void(Launch)> on_launch = {}) {
        Builder builder;
        builder.service(make_single_instance_guard(
            [on_launch](App&, std::vector<std::string> args, std::string cwd) {
                // The default is an empty function, and calling that would throw, hence the test.
                if (on_launch) on_launch(Launch{std::move(args), std::move(cwd)});
            },
            SingleInstanceOptions{path}));
        return builder;
    }

    bool is_socket(const std::string& p) {
        struct stat info {};
        return ::lstat(p.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    }

    std::string dir;
    std::string path;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverAndEndsWithStatusZero) {
    std::latch launched(1);
    Launch seen;
    RunningApp first(guarded([&](Launch launch) {
                         seen = std::move(launch);
                         launched.count_down();
                     }),
                     basic_context());
    ASSERT_TRUE(first.running());
    ASSERT_TRUE(is_socket(path));

    // The options carry the arguments of the later launch. The value with spaces must arrive as
    // one argument.
    RunningApp second(guarded(), basic_context(), BackendOptions{{"--flag", "value with spaces"}});
    EXPECT_EQ(second.early_exit, 0);
    EXPECT_FALSE(second.running());
    // The callback runs on a worker after the answer was sent, so the second launch may end before
    // `seen` is filled. Waiting on the latch also makes the worker's write visible to the checks
    // below.
    launched.wait();
    EXPECT_EQ(seen.arguments, (std::vector<std::string>{"--flag", "value with spaces"}));
    // Both applications run in this process, so the directory handed over is the test's own.
    EXPECT_EQ(seen.cwd, fs::current_path().string());
    EXPECT_TRUE(second.world->windows.empty()) << "the second launch never creates a window";
}

TEST_F(SingleInstanceTest, WithoutAGivenPathTheSocketLivesInTheRuntimeDirectory) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // The value is copied because setenv may invalidate the pointer getenv returned.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); // mkdtemp made it 0700
    const auto expected = dir + "/com_example_test_si.sock";
    // Passes no path, so the guard reads the variable when it initializes. It therefore has to
    // stay set until both applications have started.
    auto default_guard = [] {
        Builder builder;
        builder.service(make_single_instance_guard([](App&, std::vector<std::string>, std::string) {}));
        return builder;
    };
    {
        RunningApp first(default_guard(), basic_context());
        ASSERT_TRUE(first.running());
        EXPECT_TRUE(is_socket(expected));
        RunningApp second(default_guard(), basic_context());
        EXPECT_EQ(second.early_exit, 0) << "a second launch in the same session finds the first";
    }
    // Checked after the block, when both applications have been destroyed.
    EXPECT_FALSE(fs::exists(expected)) << "the socket file is removed at exit";
    if (previous)
        ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedAndTheFileRemovedAtExit) {
    {
        // A socket file left behind by a crashed instance: bound, never listening, now closed.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // Closing a bound socket leaves its file behind. A later connect then gets ECONNREFUSED,
        // which is what the guard takes as stale.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    {
        RunningApp running(guarded(), basic_context());
        ASSERT_TRUE(running.running());
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // The new socket is created under a temporary name while the old file still exists, so the
        // two cannot share an inode number.
        EXPECT_NE(after.st_ino, before.st_ino) << "the stale file was replaced by a listening socket";
        EXPECT_EQ(after.st_mode & 0777, 0600u) << "only the same user may reach the socket";
        RunningApp second(guarded(), basic_context());
        EXPECT_EQ(second.early_exit, 0) << "the replacement listens";
    }
    EXPECT_FALSE(fs::exists(path)) << "the socket file is removed at exit";
}

TEST_F(SingleInstanceTest, SomethingElseAtThePathIsLeftAloneAndTheLaunchCarriesOn) {
    { std::ofstream(path) << "not a socket"; }
    RunningApp running(guarded(), basic_context());
    EXPECT_TRUE(running.running());
    // Connecting to a regular file is refused just like a stale socket, so this depends on the
    // guard's check of the file type before it binds.
    EXPECT_FALSE(is_socket(path));
    // Ends the application and waits for the outcome, so that the file is checked after shutdown
    // has had its chance to remove it.
    running.app().exit(0);
    running.wait_outcome();
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(SingleInstanceTest, AFailedStartStopsListeningAndRemovesTheSocket) {
    // Stands for any service whose start fails. It is added after the guard, and the failed build
    // must leave no socket file behind.
    class FailsToStart final : public Service {
    public:
        std::string_view name() const override { return "fails"; }
        Result<ServiceStart> initialize(App&) override { return fail("no disk"); }
    };
    {
        auto builder = guarded();
        builder.service(std::make_unique<FailsToStart>());
        auto built = builder.build(basic_context(), std::make_unique<fake::FakeBackend>(), {});
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), "service fails failed to start: no disk");
    }
    EXPECT_FALSE(fs::exists(path));

    // No display: the run ends with an error and the guard's socket goes with it.
    auto world = std::make_shared<fake::FakeWorld>();
    world->fail_initialize = "cannot open the display";
    auto built = guarded().build(basic_context(), std::make_unique<fake::FakeBackend>(world), {});
    ASSERT_TRUE(built);
    auto& application = std::get<std::unique_ptr<BuiltApp>>(*built);
    // The guard is initialized during build, so its socket is there before run meets the display
    // failure.
    ASSERT_TRUE(is_socket(path));
    EXPECT_EQ(application->run(), Result<RunOutcome>(fail("the window system could not start: cannot open the display")));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SingleInstanceTest, NotificationsFromAnotherUserAreIgnored) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Atomic because the guard's worker raises it while the test thread reads it.
    std::atomic<int> launches{0};
    RunningApp running(guarded([&](Launch) { ++launches; }), basic_context());
    ASSERT_TRUE(running.running());
    // Open the file to everyone so that the connection itself succeeds; the guard must still
    // refuse the other user's notification.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    // mkdtemp made the directory 0700; without search permission on it the other user could not
    // reach the socket, whatever the mode of the file.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // Everything the child needs is prepared before the fork: it only makes system calls.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const std::string message = R"({"args":[],"cwd":"/"})"
                                "\n";
    // The child has only the forking thread. A lock held by another thread at that moment, the
    // allocator's for example, would stay locked there, so the child must not allocate.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since after setuid the process has no right left to change it.
        // Exit status 2 means this step failed, 3 that the connection did, and 4 that an answer
        // came.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
        (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char reply[8] = {};
        // When the guard closes without answering, read gives 0, or an error if the message was
        // still unread. Both count as a refusal.
        const auto got = ::read(fd, reply, sizeof(reply));
        ::_exit(got > 0 ? 4 : 0); // an answer would mean the notification was taken
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A same-user launch afterwards still gets through: the guard kept listening.
    RunningApp second(guarded(), basic_context());
    EXPECT_EQ(second.early_exit, 0);
    // The callback runs just after the second launch got its answer.
    for (int i = 0; i < 200 && launches.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits up to two seconds for the first callback. This pause leaves time for a
    // second, unwanted one to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(launches.load(), 1) << "only the same user's launch was taken";
}

} // namespace
} // namespace halvo::platform
