#include "platform/services/single_instance.h"

#include <filesystem>
#include <fstream>
#include <cstring>
#include <latch>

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
using testing::RunningApp;
using testing::basic_context;

TEST(SingleInstance, SocketPathIsDerivedFromTheIdentifier) {
    const struct {
        const char* identifier;
        const char* path;
    } cases[] = {
        {"com.tavrinos.desktop", "/tmp/com_tavrinos_desktop_si.sock"},
        {"org.my-shop.counter-app", "/tmp/org_my_shop_counter_app_si.sock"},
        {"plain", "/tmp/plain_si.sock"},
    };
    for (const auto& c : cases) EXPECT_EQ(single_instance_socket_path(c.identifier), c.path);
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

    Builder guarded(std::function<void(Launch)> on_launch = {}) {
        Builder builder;
        builder.service(make_single_instance_guard(
            [on_launch](App&, std::vector<std::string> args, std::string cwd) {
                if (on_launch) on_launch(Launch{std::move(args), std::move(cwd)});
            },
            SingleInstanceOptions{path}));
        return builder;
    }

    bool is_socket(const std::string& p) {
        struct stat info{};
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

    RunningApp second(guarded(), basic_context(), BackendOptions{{"--flag", "value with spaces"}});
    EXPECT_EQ(second.early_exit, 0);
    EXPECT_FALSE(second.running());
    launched.wait();
    EXPECT_EQ(seen.arguments, (std::vector<std::string>{"--flag", "value with spaces"}));
    EXPECT_EQ(seen.cwd, fs::current_path().string());
    EXPECT_TRUE(second.world->windows.empty()) << "the second launch never creates a window";
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedAndTheFileRemovedAtExit) {
    {
        // A socket file left behind by a crashed instance: bound, never listening, now closed.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    struct stat before{};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    {
        RunningApp running(guarded(), basic_context());
        ASSERT_TRUE(running.running());
        struct stat after{};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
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
    EXPECT_FALSE(is_socket(path));
    running.app().exit(0);
    running.wait_outcome();
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(SingleInstanceTest, AFailedStartStopsListeningAndRemovesTheSocket) {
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
    auto& application = std::get<std::unique_ptr<Application>>(*built);
    ASSERT_TRUE(is_socket(path));
    EXPECT_EQ(application->run(), Result<RunOutcome>(fail("the window system could not start: cannot open the display")));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SingleInstanceTest, NotificationsFromAnotherUserAreIgnored) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::atomic<int> launches{0};
    RunningApp running(guarded([&](Launch) { ++launches; }), basic_context());
    ASSERT_TRUE(running.running());
    // Open the file to everyone so that the connection itself succeeds; the guard must still
    // refuse the other user's notification.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // Everything the child needs is prepared before the fork: it only makes system calls.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const std::string message = R"({"args":[],"cwd":"/"})" "\n";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
        (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char reply[8] = {};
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
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(launches.load(), 1) << "only the same user's launch was taken";
}

} // namespace
} // namespace halvo::platform
