// The real executable under Xvfb: the single-instance rule between two launches, a stale socket
// file, and the socket's removal when the program ends.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <vector>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/services/single_instance.h"
#include "shell/app_context.h"
#include "support.h"

extern char** environ;

namespace halvo::tests {
namespace {

namespace fs = std::filesystem;

const std::string k_socket = platform::single_instance_socket_path(shell::k_identifier);

pid_t launch_counter() {
    const std::string exe = HALVO_COUNTER_EXE;
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

// Waits for `pid` to end; its exit status, or -1 when it did not end in time or was killed.
int wait_for_exit(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program is up once WebKit's helper processes run beside it.
bool has_children(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::string first;
    return static_cast<bool>(children >> first);
}

bool is_alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

std::optional<ino_t> socket_inode() {
    struct stat info{};
    if (::lstat(k_socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return info.st_ino;
}

// Instances of this build's executable. WebKit starts its helper processes by forking, and a
// fork shows the parent's executable until it has exec'd its own: children of an instance do
// not count.
int counter_processes() {
    const auto exe = fs::canonical(HALVO_COUNTER_EXE);
    std::vector<std::pair<pid_t, pid_t>> found; // pid, parent
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const auto target = fs::read_symlink(entry.path() / "exe", error);
        if (error || target != exe) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state == 'Z') continue; // ended, not yet collected
        found.emplace_back(std::stoi(entry.path().filename().string()), parent);
    }
    int count = 0;
    for (const auto& [pid, parent] : found) {
        const bool child_of_instance = std::ranges::any_of(found, [&](const auto& other) { return other.first == parent; });
        if (!child_of_instance) ++count;
    }
    return count;
}

class RealExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(counter_processes(), 0) << "another halvo-counter is running; these tests need the single-instance socket";
        ::unlink(k_socket.c_str());
    }
    void TearDown() override {
        for (pid_t pid : m_started) {
            if (is_alive(pid)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    pid_t start() {
        const pid_t pid = launch_counter();
        m_started.push_back(pid);
        return pid;
    }
    PrivateUserDirs m_dirs;
    std::vector<pid_t> m_started;
};

TEST_F(RealExecutable, ASecondLaunchExitsWithStatusZeroAndLeavesOneProcess) {
    const pid_t first = start();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until([&] { return socket_inode().has_value() && has_children(first); })) << "the first launch never came up";

    const pid_t second = start();
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_for_exit(second, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(is_alive(first));
    EXPECT_EQ(counter_processes(), 1);

    // The program ends normally on a termination request and removes its socket file.
    ::kill(first, SIGTERM);
    EXPECT_EQ(wait_for_exit(first, std::chrono::seconds(30)), 0);
    EXPECT_FALSE(fs::exists(k_socket));
}

TEST_F(RealExecutable, AStaleSocketFileDoesNotStopALaunch) {
    {
        // What a crashed instance leaves behind: a socket file nobody listens on.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, k_socket.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    const auto stale = socket_inode();
    ASSERT_TRUE(stale);

    const pid_t counter = start();
    ASSERT_GT(counter, 0);
    ASSERT_TRUE(wait_until([&] { return socket_inode().has_value() && socket_inode() != stale && has_children(counter); }))
        << "the stale file was not replaced";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(is_alive(counter)) << "the launch went on";

    // The replacement listens: a later launch hands over.
    const pid_t later = start();
    EXPECT_EQ(wait_for_exit(later, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(is_alive(counter));

    ::kill(counter, SIGTERM);
    EXPECT_EQ(wait_for_exit(counter, std::chrono::seconds(30)), 0);
    EXPECT_FALSE(fs::exists(k_socket));
}

} // namespace
} // namespace halvo::tests
