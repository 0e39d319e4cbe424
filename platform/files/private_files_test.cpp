/*
 * Checks the private directory and file functions against a real scratch directory, by the modes
 * left on disk as well as by the answers returned. Two of the tests walk a table: each row that
 * runs gets its own numbered subdirectory, a prepare step that builds the starting state, one call
 * under the row's umask, and then the checks. The umask belongs to the whole process, so a row's
 * mask is in force just around that call. Directories and files of another user can be set up only
 * by root, so those checks are passed over for other users.
 */
#include "platform/files/private_files.h"

#include <fstream>
#include <functional>
#include <optional>
#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace halvo::platform {

// Readable names in failure messages.
void PrintTo(DirectoryChange change, std::ostream* out) {
    *out << (change == DirectoryChange::created ? "created" : change == DirectoryChange::narrowed ? "narrowed" : "unchanged");
}
// GoogleTest finds PrintTo through the namespace of its argument, so both overloads stay in
// halvo::platform, outside the unnamed namespace below.
void PrintTo(DirectoryProblem problem, std::ostream* out) { *out << (problem == DirectoryProblem::unsafe ? "unsafe" : "unavailable"); }

namespace {

namespace fs = std::filesystem;

// A scratch directory, and the process umask set for the duration of a test.
class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array, not a pointer to a literal.
        char pattern[] = "/tmp/halvo-private-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        saved_umask = ::umask(022);
    }
    void TearDown() override {
        ::umask(saved_umask);
        // The overload with an error code reports failure without throwing, so an incomplete
        // clean-up does not fail the test.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
    // The default matters when mkdtemp fails: SetUp stops before saving the mask, but TearDown
    // still runs and sets this one.
    mode_t saved_umask = 022;
};

// Permission, set-id and sticky bits, without the file type. lstat describes a link itself, so the
// rows about links check the target or the parent directory instead. If lstat fails, the zeroed
// struct yields 0 and the test is marked as failed.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Directory creation is subject to the umask and chmod is not: under 022 a wanted 0777 would come
// out as 0755. Parents made on the way keep the mode the umask leaves them.
void make_dir(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST_F(PrivateFilesTest, DirectoriesEndPrivateOrAreRefused) {
    const bool root_user = ::geteuid() == 0;
    struct Case {
        const char* name;
        mode_t umask;
        // Runs under umask 022, when base exists but dir (base/cfg/app) does not.
        std::function<void(const fs::path& base, const fs::path& dir)> prepare;
        // Each row fills exactly one of change and problem: the loop reads a filled change as
        // expected success and otherwise dereferences problem.
        std::optional<DirectoryChange> change;   // expected on success
        std::optional<DirectoryProblem> problem; // expected on refusal
        const char* message_part;                // part of the refusal's text
        fs::path checked;                        // relative to base: whose mode is checked afterwards
        mode_t mode_after;
        bool needs_root = false;
    };
    const Case cases[] = {
        {"missing, with its parents", 022, [](auto&, auto&) {}, DirectoryChange::created, {}, "", "cfg/app", 0700},
        {"missing parents are private too", 022, [](auto&, auto&) {}, DirectoryChange::created, {}, "", "cfg", 0700},
        {"missing, under a umask that takes the owner's bits",
         0277,
         [](auto&, auto&) {},
         DirectoryChange::created,
         {},
         "",
         "cfg/app",
         0700},
        {"already private", 022, [](auto&, auto& dir) { make_dir(dir, 0700); }, DirectoryChange::unchanged, {}, "", "cfg/app", 0700},
        {"open to everyone", 022, [](auto&, auto& dir) { make_dir(dir, 0755); }, DirectoryChange::narrowed, {}, "", "cfg/app", 0700},
        {"open to the group", 022, [](auto&, auto& dir) { make_dir(dir, 0750); }, DirectoryChange::narrowed, {}, "", "cfg/app", 0700},
        {"world-writable", 022, [](auto&, auto& dir) { make_dir(dir, 0777); }, DirectoryChange::narrowed, {}, "", "cfg/app", 0700},
        {"unreadable to its owner",
         022,
         [](auto&, auto& dir) { make_dir(dir, 0300); },
         DirectoryChange::unchanged,
         {},
         "",
         "cfg/app",
         0700},
        {"an existing parent keeps its mode",
         022,
         [](auto& base, auto& dir) {
             // Parent and directory start equally open, so the row tells them apart: dir is
             // narrowed while cfg must still be 0755.
             make_dir(base / "cfg", 0755);
             make_dir(dir, 0755);
         },
         DirectoryChange::narrowed,
         {},
         "",
         "cfg",
         0755},
        {"a link to a private directory",
         022,
         [](auto& base, auto& dir) {
             make_dir(base / "elsewhere", 0700);
             fs::create_directories(dir.parent_path());
             fs::create_directory_symlink(base / "elsewhere", dir);
         },
         {},
         DirectoryProblem::unsafe,
         "is a symbolic link",
         "elsewhere",
         0700},
        {"a link to an open directory is not followed",
         022,
         [](auto& base, auto& dir) {
             make_dir(base / "elsewhere", 0755);
             fs::create_directories(dir.parent_path());
             fs::create_directory_symlink(base / "elsewhere", dir);
         },
         {},
         DirectoryProblem::unsafe,
         "is a symbolic link",
         "elsewhere",
         0755},
        {"a dangling link",
         022,
         [](auto& base, auto& dir) {
             // mkdir answers EEXIST for a link even when its target is missing, so it is the lstat
             // check that refuses this one.
             fs::create_directories(dir.parent_path());
             fs::create_directory_symlink(base / "nowhere", dir);
         },
         {},
         DirectoryProblem::unsafe,
         "is a symbolic link",
         "cfg",
         0755},
        {"a file in its place",
         022,
         [](auto&, auto& dir) {
             // Under 022 the new parent gets 0777 & ~022 = 0755, the mode the row expects to find
             // untouched.
             fs::create_directories(dir.parent_path());
             std::ofstream(dir) << "x";
         },
         {},
         DirectoryProblem::unavailable,
         "is not a directory",
         "cfg",
         0755},
        {"another user's directory",
         022,
         [](auto&, auto& dir) {
             make_dir(dir, 0755);
             // A failed ASSERT here leaves only the lambda; the loop still goes on to the call.
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         },
         {},
         DirectoryProblem::unsafe,
         "belongs to another user (uid 65534)",
         "cfg/app",
         0755,
         true},
        {"another user's private directory",
         022,
         [](auto&, auto& dir) {
             make_dir(dir, 0700);
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         },
         {},
         DirectoryProblem::unsafe,
         "belongs to another user",
         "cfg/app",
         0700,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root_user) continue; // only root can give a directory to another user
        // The row's position in the array names its directory, "0" for the first. The subtraction
        // needs c to be a reference into cases, not a copy.
        const fs::path base = root / std::to_string(&c - cases);
        fs::create_directory(base);
        const fs::path dir = base / "cfg" / "app";
        c.prepare(base, dir);
        ::umask(c.umask);
        const auto outcome = ensure_private_directory(dir);
        ::umask(022);
        // The umask is back at 022 by now, because a failed ASSERT below leaves the whole test at
        // once.
        if (c.change) {
            ASSERT_TRUE(outcome) << outcome.error().text;
            EXPECT_EQ(*outcome, *c.change);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().problem, *c.problem);
            EXPECT_NE(outcome.error().text.find(c.message_part), std::string::npos) << outcome.error().text;
            EXPECT_NE(outcome.error().text.find(dir.string()), std::string::npos) << "the text names the directory";
        }
        // Refused rows are checked too: the target of a refused link, for example, must still have
        // the mode that prepare gave it.
        EXPECT_EQ(mode_of(base / c.checked), c.mode_after);
    }
}

// The path is refused before the first mkdir, so the test leaves nothing in the working directory.
TEST_F(PrivateFilesTest, ARelativeDirectoryIsRefused) {
    const auto outcome = ensure_private_directory("relative/app");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().problem, DirectoryProblem::unavailable);
}

TEST_F(PrivateFilesTest, FilesAreCreatedPrivateAndNarrowed) {
    struct Case {
        const char* name;
        mode_t umask;
        std::function<void(const fs::path& file)> prepare;
        bool ok;
        fs::path checked; // relative to the scratch directory of the case
        mode_t mode_after;
    };
    // Under 0277 open creates the file with 0600 & ~0277 = 0400, and only the fchmod that follows
    // brings it to 0600. With no umask, the mode passed to open is enough.
    const Case cases[] = {
        {"created under the usual umask", 022, [](auto&) {}, true, "db", 0600},
        {"created under no umask at all", 0, [](auto&) {}, true, "db", 0600},
        {"created under a umask that takes the owner's bits", 0277, [](auto&) {}, true, "db", 0600},
        {"an existing readable file is narrowed", 022,
         [](auto& file) {
             std::ofstream(file) << "rows";
             ::chmod(file.c_str(), 0644);
         },
         true, "db", 0600},
        // A shop computer's users often share a group: group bits alone are as open as others'.
        {"an existing file readable by its group is narrowed", 022,
         [](auto& file) {
             std::ofstream(file) << "rows";
             ::chmod(file.c_str(), 0640);
         },
         true, "db", 0600},
        {"an existing file writable by its group is narrowed", 022,
         [](auto& file) {
             std::ofstream(file) << "rows";
             ::chmod(file.c_str(), 0660);
         },
         true, "db", 0600},
        {"an existing read-only file keeps its owner's bits", 022,
         [](auto& file) {
             // Narrowing only takes bits away: 0444 without group and other bits is 0400, and the
             // owner's write bit is not added.
             std::ofstream(file) << "rows";
             ::chmod(file.c_str(), 0444);
         },
         true, "db", 0400},
        {"a link is left alone, and so is its target", 022,
         [](auto& file) {
             std::ofstream(file.parent_path() / "target") << "rows";
             ::chmod((file.parent_path() / "target").c_str(), 0644);
             // O_EXCL fails on the link with EEXIST and O_NOFOLLOW then refuses to open it. The
             // function still reports success, leaving the link to the caller's own open.
             fs::create_symlink(file.parent_path() / "target", file);
         },
         true, "target", 0644},
        {"a missing directory", 022, [](auto& file) { fs::remove(file.parent_path()); }, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / std::to_string(&c - cases);
        fs::create_directory(dir);
        const fs::path file = dir / "db";
        c.prepare(file);
        ::umask(c.umask);
        const auto outcome = make_private_file(file);
        ::umask(022);
        EXPECT_EQ(static_cast<bool>(outcome), c.ok);
        // A failed row has no file to inspect, so its checked and mode_after are not read.
        if (c.ok) {
            EXPECT_EQ(mode_of(dir / c.checked), c.mode_after);
        }
    }
}

TEST_F(PrivateFilesTest, NarrowingLeavesMissingAndForeignFilesAlone) {
    const fs::path readable = root / "db-wal";
    std::ofstream(readable) << "log";
    ::chmod(readable.c_str(), 0664);
    narrow_private_file(readable);
    EXPECT_EQ(mode_of(readable), 0600);

    narrow_private_file(root / "db-shm"); // missing: nothing happens, nothing is created
    EXPECT_FALSE(fs::exists(root / "db-shm"));

    // Root could change this file, so the row shows that the owner check decides: uid 65534 is not
    // the effective uid 0, and fchmod is not reached.
    if (::geteuid() == 0) {
        const fs::path foreign = root / "other";
        std::ofstream(foreign) << "theirs";
        ::chmod(foreign.c_str(), 0644);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        narrow_private_file(foreign);
        EXPECT_EQ(mode_of(foreign), 0644) << "another user's file is not ours to change";
    }
}

} // namespace
} // namespace halvo::platform
