/*
 * Tries the instance lock against a real directory and real processes: a second taker in the same
 * process, the flags of the lock's descriptor, and a forked holder that is killed. The fixture
 * gives every test that takes a lock its own temporary directory, so lock files of different tests
 * do not meet. The last test takes no lock and feeds text straight to the parser of the holder
 * record.
 */
#include "platform/services/instance_lock.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace halvo::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvo-lock-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so `pattern` has to be a writable array and
        // holds the real path only after this call.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(InstanceLockTest, ASecondTakerIsToldWhoHoldsItUntilTheHolderLetsGo) {
    auto first = InstanceLock::acquire(dir);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    first->record_holder("/run/user/0/com_tavrinos_desktop_si.sock");

    auto second = InstanceLock::acquire(dir);
    ASSERT_FALSE(second.has_value());
    ASSERT_TRUE(second.error().held_by.has_value());
    EXPECT_EQ(second.error().held_by->pid, static_cast<long>(::getpid()));
    EXPECT_EQ(second.error().held_by->socket_path, "/run/user/0/com_tavrinos_desktop_si.sock");
    EXPECT_NE(second.error().text.find(dir.string()), std::string::npos) << second.error().text;

    // Moving the lock keeps it held (the moved-from one lets nothing go); dropping it lets the next start in.
    InstanceLock moved = std::move(*first);
    // Storing an error destroys the moved-from lock inside `first`. The next acquire must still be
    // refused, because `moved` now holds the lock.
    first = std::unexpected(InstanceLockError{});
    EXPECT_FALSE(InstanceLock::acquire(dir).has_value());
    { InstanceLock gone = std::move(moved); }
    EXPECT_TRUE(InstanceLock::acquire(dir).has_value());
}

TEST_F(InstanceLockTest, TheFileIsPrivateAndItsDescriptorIsNotInherited) {
    auto lock = InstanceLock::acquire(dir);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(fs::status(dir / InstanceLock::file_name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The only descriptor on the file in this process is the lock's: it must close on exec, or
    // WebKit's helper processes would keep the lock after the counter was killed.
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // With the error_code overload an unreadable entry gives an empty path instead of an
        // exception, and an empty path simply does not match.
        if (fs::read_symlink(entry.path(), error) != dir / InstanceLock::file_name) continue;
        found = true;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_TRUE(found);
}

TEST_F(InstanceLockTest, ALockOfAKilledProcessNeverBlocksTheNextStart) {
    // The child writes one byte once it holds the lock. Without that signal the parent could call
    // acquire first and take the lock itself.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = InstanceLock::acquire(dir);
        // _Exit leaves without running the parent's test teardown in the child. It also closes the
        // last write end, so the parent's read returns 0 and its assertion fails instead of
        // hanging.
        if (!held) std::_Exit(2);
        // An empty socket path is recorded on purpose: the parent expects to read it back as an
        // absent `socket_path`, not as an empty string.
        held->record_holder("");
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child never took the lock";
    ::close(ready[0]);
    auto while_alive = InstanceLock::acquire(dir);
    ASSERT_FALSE(while_alive.has_value());
    EXPECT_EQ(while_alive.error().held_by->pid, static_cast<long>(child));
    EXPECT_FALSE(while_alive.error().held_by->socket_path.has_value());

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // kill returns before the child is necessarily gone. Once waitpid has reaped it, its
    // descriptors are closed, so the acquire below does not race with its death.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(fs::exists(dir / InstanceLock::file_name)) << "the stale file is still there";
    EXPECT_TRUE(InstanceLock::acquire(dir).has_value());
}

TEST(LockHolder, ReadsWhatAHolderWroteAndIgnoresTheRest) {
    struct Case {
        const char* text;
        std::optional<long> pid;
        std::optional<std::string> socket;
    };
    // The last two rows hold both fields in unusable form: a pid that is no number or is negative,
    // and a socket path that is relative or empty. Each comes out as absent.
    const Case cases[] = {
        {"pid 42\nsocket /tmp/a_si.sock\n", 42, "/tmp/a_si.sock"},
        {"pid 42\n", 42, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"pid x\nsocket relative.sock\n", std::nullopt, std::nullopt},
        {"pid -3\nsocket \n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto holder = parse_lock_holder(c.text);
        EXPECT_EQ(holder.pid, c.pid);
        EXPECT_EQ(holder.socket_path, c.socket);
    }
}

} // namespace
} // namespace halvo::platform
