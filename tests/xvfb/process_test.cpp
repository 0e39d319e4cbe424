// The real executable under Xvfb: the single-instance rule between two launches, a stale socket
// file, the socket's removal when the program ends, and the private per-user directories.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fcntl.h>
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

// Starts the counter with this process's environment and umask; its standard error goes to
// `stderr_file` when one is given.
// `runtime_dir`, when given, replaces this process's XDG_RUNTIME_DIR for the counter.
pid_t launch_counter(const std::string& stderr_file = {}, const std::optional<std::string>& runtime_dir = std::nullopt) {
    const std::string exe = HALVO_COUNTER_EXE;
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        if (!runtime_dir || !std::string_view(*entry).starts_with("XDG_RUNTIME_DIR=")) variables.emplace_back(*entry);
    }
    if (runtime_dir) variables.push_back("XDG_RUNTIME_DIR=" + *runtime_dir);
    std::vector<char*> environment;
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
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

std::optional<ino_t> socket_inode(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return info.st_ino;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Instances of this build's executable started with `runtime_dir` as their runtime directory
// (other runs on the machine have their own). WebKit starts its helper processes by forking, and
// a fork shows the parent's executable until it has exec'd its own: children of an instance do
// not count.
int counter_processes(const std::string& runtime_dir) {
    const auto exe = fs::canonical(HALVO_COUNTER_EXE);
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime_dir;
    std::vector<std::pair<pid_t, pid_t>> found; // pid, parent
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const auto target = fs::read_symlink(entry.path() / "exe", error);
        if (error || target != exe) continue;
        const auto environment = read_file(entry.path() / "environ");
        if (environment.find(marker + '\0') == std::string::npos) continue;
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
    void TearDown() override {
        for (pid_t pid : m_started) {
            if (is_alive(pid)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    pid_t start(const std::string& stderr_file = {}, const std::optional<std::string>& runtime_dir = std::nullopt) {
        const pid_t pid = launch_counter(stderr_file, runtime_dir);
        m_started.push_back(pid);
        return pid;
    }
    PrivateUserDirs m_dirs;
    const std::string m_runtime_dir = m_dirs.dir("RUNTIME_DIR");
    // The socket in this test's own runtime directory.
    const std::string m_socket = platform::single_instance_socket_path(shell::k_identifier, m_runtime_dir);
    std::vector<pid_t> m_started;
};

TEST_F(RealExecutable, ASecondLaunchExitsWithStatusZeroAndLeavesOneProcess) {
    const pid_t first = start();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until([&] { return socket_inode(m_socket).has_value() && has_children(first); })) << "the first launch never came up";

    const pid_t second = start();
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_for_exit(second, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(is_alive(first));
    EXPECT_EQ(counter_processes(m_runtime_dir), 1);

    // The program ends normally on a termination request and removes its socket file.
    ::kill(first, SIGTERM);
    EXPECT_EQ(wait_for_exit(first, std::chrono::seconds(30)), 0);
    EXPECT_FALSE(fs::exists(m_socket));
}

TEST_F(RealExecutable, AStaleSocketFileDoesNotStopALaunch) {
    {
        // What a crashed instance leaves behind: a socket file nobody listens on.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_socket.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    const auto stale = socket_inode(m_socket);
    ASSERT_TRUE(stale);

    const pid_t counter = start();
    ASSERT_GT(counter, 0);
    ASSERT_TRUE(wait_until([&] { return socket_inode(m_socket).has_value() && socket_inode(m_socket) != stale && has_children(counter); }))
        << "the stale file was not replaced";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(is_alive(counter)) << "the launch went on";

    // The replacement listens: a later launch hands over.
    const pid_t later = start();
    EXPECT_EQ(wait_for_exit(later, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(is_alive(counter));

    ::kill(counter, SIGTERM);
    EXPECT_EQ(wait_for_exit(counter, std::chrono::seconds(30)), 0);
    EXPECT_FALSE(fs::exists(m_socket));
}

// A terminal without the session's runtime directory and a desktop session with it: two starts
// on the same home that do not share a socket path still never run two counters on one database.
TEST_F(RealExecutable, OneCounterPerDatabaseWhateverTheRuntimeDirectory) {
    const std::string other_runtime = m_dirs.root() + "/other-runtime";
    ASSERT_EQ(::mkdir(other_runtime.c_str(), 0700), 0);
    const std::string other_socket = platform::single_instance_socket_path(shell::k_identifier, other_runtime);
    const fs::path config = fs::path(m_dirs.dir("CONFIG_HOME")) / shell::k_identifier;
    auto counters = [&] { return counter_processes(m_runtime_dir) + counter_processes(other_runtime); };

    const pid_t first = start();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until([&] { return socket_inode(m_socket).has_value() && has_children(first); })) << "the first launch never came up";

    // Another runtime directory: the start hands over to the first through the socket it recorded.
    const pid_t handed_over = start({}, other_runtime);
    EXPECT_EQ(wait_for_exit(handed_over, std::chrono::seconds(30)), 0);
    EXPECT_FALSE(fs::exists(other_socket)) << "the second start never listened";
    EXPECT_TRUE(is_alive(first));
    EXPECT_EQ(counters(), 1);

    // The first cannot be reached (its socket file was removed): the start stops and says why.
    ASSERT_TRUE(fs::remove(m_socket));
    const std::string log = m_dirs.root() + "/stderr.txt";
    const pid_t refused = start(log, other_runtime);
    EXPECT_EQ(wait_for_exit(refused, std::chrono::seconds(30)), 101);
    const auto said = read_file(log);
    EXPECT_TRUE(said.starts_with("the counter cannot start: another counter (process " + std::to_string(first) +
                                 ") is running on the database in " + config.string() + " and could not be reached ("))
        << said;
    EXPECT_TRUE(said.ends_with("); close it and start again\n")) << said;
    EXPECT_TRUE(is_alive(first));
    EXPECT_EQ(counters(), 1);

    // A killed counter leaves its lock file behind; the next start runs all the same.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_EQ(::waitpid(first, nullptr, 0), first);
    ASSERT_TRUE(fs::exists(config / "counter.lock"));
    const pid_t next = start({}, other_runtime);
    ASSERT_GT(next, 0);
    ASSERT_TRUE(wait_until([&] { return socket_inode(other_socket).has_value() && has_children(next); }))
        << "the start after the kill never came up";
    EXPECT_TRUE(is_alive(next));
    EXPECT_EQ(counters(), 1);
    ::kill(next, SIGTERM);
    EXPECT_EQ(wait_for_exit(next, std::chrono::seconds(30)), 0);
}

// The umask of this process (and so of the counters it starts) for the life of a test.
class UmaskFor {
public:
    explicit UmaskFor(mode_t mask) : m_saved(::umask(mask)) {}
    ~UmaskFor() { ::umask(m_saved); }

private:
    mode_t m_saved;
};

TEST_F(RealExecutable, AFreshStartUnderUmask022MakesTheThreeDirectoriesPrivate) {
    const UmaskFor usual(022);
    const std::string log = m_dirs.root() + "/stderr.txt";
    const pid_t counter = start(log);
    ASSERT_GT(counter, 0);
    ASSERT_TRUE(wait_until([&] { return socket_inode(m_socket).has_value() && has_children(counter); })) << read_file(log);
    for (const char* kind : {"CONFIG_HOME", "DATA_HOME", "CACHE_HOME"}) {
        const fs::path dir = fs::path(m_dirs.dir(kind)) / shell::k_identifier;
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    EXPECT_EQ(read_file(log).find("narrowed"), std::string::npos) << "nothing was open before, nothing is reported";
    ::kill(counter, SIGTERM);
    EXPECT_EQ(wait_for_exit(counter, std::chrono::seconds(30)), 0);
}

TEST_F(RealExecutable, AnOpenDirectoryIsNarrowedAtStartWithOneLine) {
    const UmaskFor usual(022);
    const fs::path data = fs::path(m_dirs.dir("DATA_HOME")) / shell::k_identifier;
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    const std::string log = m_dirs.root() + "/stderr.txt";
    const pid_t counter = start(log);
    ASSERT_GT(counter, 0);
    ASSERT_TRUE(wait_until([&] { return socket_inode(m_socket).has_value() && has_children(counter); })) << read_file(log);
    EXPECT_EQ(mode_of(data), 0700u);
    const std::string line = "the directory " + data.string() + " was open to other users; narrowed to mode 0700\n";
    const auto text = read_file(log);
    const auto first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "one line, once";
    ::kill(counter, SIGTERM);
    EXPECT_EQ(wait_for_exit(counter, std::chrono::seconds(30)), 0);
}

TEST_F(RealExecutable, ALinkOrAnotherUsersDirectoryStopsTheStart) {
    const struct {
        const char* name;
        const char* kind; // which base directory holds the bad one
        bool link;        // else: a directory of user nobody
        const char* says;
    } cases[] = {
        {"a link in place of the configuration directory", "CONFIG_HOME", true, "is a symbolic link"},
        {"a link in place of the data directory", "DATA_HOME", true, "is a symbolic link"},
        {"another user's cache directory", "CACHE_HOME", false, "belongs to another user (uid 65534)"},
        {"another user's data directory", "DATA_HOME", false, "belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.link && ::geteuid() != 0) continue; // only root can give a directory to another user
        const fs::path dir = fs::path(m_dirs.dir(c.kind)) / shell::k_identifier;
        const fs::path elsewhere = fs::path(m_dirs.root()) / "elsewhere";
        fs::create_directories(elsewhere);
        if (c.link) {
            fs::create_directory_symlink(elsewhere, dir);
        } else {
            fs::create_directories(dir);
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
        const std::string log = m_dirs.root() + "/stderr.txt";
        const pid_t counter = start(log);
        ASSERT_GT(counter, 0);
        EXPECT_EQ(wait_for_exit(counter, std::chrono::seconds(30)), 101);
        EXPECT_EQ(read_file(log), "the counter cannot start: the directory " + dir.string() + " " + c.says +
                                      "; the counter keeps its data only in a directory of its own user\n");
        EXPECT_FALSE(fs::exists(m_socket)) << "no guard was left listening";
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was written through the link";
        fs::remove_all(dir);
    }
}

} // namespace
} // namespace halvo::tests
