// Installing update archives over a program's directory: a good archive replaces the program and
// what lies beside it; archives that would write outside, special files and archives without the
// program are refused with nothing written; an install killed mid-way leaves a runnable program;
// a directory the process may not write fails cleanly.
#include "platform/update/install.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/update/test_support.h"

namespace halvo::platform::update {
namespace {

namespace fs = std::filesystem;
using testing::EntryKind;
using testing::make_tar_gz;
using testing::read_file;
using testing::run_command;
using testing::TarEntry;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// The script prints its version, so running the installed program tells which one is in place.
std::string program_script(std::string_view version) { return "#!/bin/sh\necho " + std::string(version) + "\n"; }

// A view, not a copy: the string must outlive the span, so the tests keep each archive in a named
// variable or table.
std::span<const unsigned char> bytes_of(const std::string& s) { return {reinterpret_cast<const unsigned char*>(s.data()), s.size()}; }

// An installed program "halvo-counter" 0.3.23 with a data file and a folder beside it, in
// <tmp>/install, and a sibling <tmp>/outside that no archive may reach.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(install_dir() / "halvo-counter", program_script("0.3.23"), 0755);
        write_file(install_dir() / "notes.txt", "old notes");
        // A file the new archive lacks, so that a test can tell a replaced directory from a merged
        // one.
        write_file(install_dir() / "share" / "old.txt", "old share");
        fs::create_directories(outside());
    }
    fs::path install_dir() const { return root.path() / "install"; }
    fs::path outside() const { return root.path() / "outside"; }
    fs::path program() const { return install_dir() / "halvo-counter"; }
    std::string run_program() const { return run_command({program().string()}).output; }

    TempDir root;
};

TEST_F(Install, AGoodArchiveReplacesTheProgramAndWhatLiesBesideIt) {
    // The names come in several spellings: "./halvo-counter" must still be recognized as the
    // program, and "share/" with its trailing slash as the directory. The link stays within its
    // folder and must be accepted.
    const auto archive = make_tar_gz({
        {"./halvo-counter", EntryKind::file, program_script("0.3.24"), 0755},
        {"notes.txt", EntryKind::file, "new notes"},
        {"share/", EntryKind::directory, "", 0755},
        {"share/new.txt", EntryKind::file, "new share"},
        {"share/current", EntryKind::symlink, "", 0777, "new.txt"},
    });
    // Leftovers of an earlier install that was killed.
    write_file(install_dir() / (std::string(k_staging_prefix) + "abc123") / "halvo-counter", "half");

    // With no limits given, the default of InstallLimits applies.
    ASSERT_TRUE(install_archive(bytes_of(archive), program()));
    EXPECT_EQ(run_program(), "0.3.24\n");
    // The exact listing also proves absences: share/old.txt went with the old directory, and
    // neither the planted leftover nor this install's own staging directory remains.
    EXPECT_EQ(tree(install_dir()), (std::vector<std::string>{
                                       "halvo-counter = " + program_script("0.3.24"),
                                       "notes.txt = new notes",
                                       "share/",
                                       "share/current -> new.txt",
                                       "share/new.txt = new share",
                                   }));
    EXPECT_TRUE(tree(outside()).empty());
}

TEST_F(Install, ArchivesThatWouldEscapeOrLackTheProgramAreRefusedWithNothingWritten) {
    // Added to the cases whose fault lies elsewhere, so that they are not refused merely for
    // lacking a program. Its version differs from the installed one, so a wrongly installed copy
    // would show in the tree comparison.
    const TarEntry good_program{"halvo-counter", EntryKind::file, program_script("6.6.6"), 0755};
    const struct {
        const char* what;
        std::vector<TarEntry> entries;
        const char* error_start;
    } cases[] = {
        {"a parent-directory path",
         {good_program, {"../outside/evil", EntryKind::file, "x"}},
         "the archive holds a path that leaves its directory"},
        {"a parent-directory part inside a path",
         {good_program, {"share/../../outside/evil", EntryKind::file, "x"}},
         "the archive holds a path that leaves its directory"},
        {"an absolute path", {good_program, {"/tmp/halvo-update-evil", EntryKind::file, "x"}}, "the archive holds an absolute path"},
        {"a link to an absolute path",
         {good_program, {"etc", EntryKind::symlink, "", 0777, "/etc"}},
         "the archive holds a link that points outside"},
        {"a link that climbs out",
         {good_program, {"share/up", EntryKind::symlink, "", 0777, "../../outside"}},
         "the archive holds a link that points outside"},
        {"a chain of links that climbs out step by step",
         {good_program,
          {"a/b/c/", EntryKind::directory, "", 0755},
          {"a/b/c/up", EntryKind::symlink, "", 0777, "../.."},
          {"a/b/c/out", EntryKind::symlink, "", 0777, "up/../../.."}},
         "the archive holds a link that points through another link"},
        {"a file written through a link",
         {good_program, {"share", EntryKind::symlink, "", 0777, "."}, {"share/evil", EntryKind::file, "x"}},
         "the archive writes through a link"},
        {"a hard link", {good_program, {"passwd", EntryKind::hardlink, "", 0644, "/etc/passwd"}}, "the archive holds a hard link"},
        {"a special file", {good_program, {"pipe", EntryKind::fifo}}, "the archive holds a special file"},
        {"no program", {{"notes.txt", EntryKind::file, "x"}}, "the archive does not hold the program halvo-counter"},
        {"the program in a folder only",
         {{"bin/halvo-counter", EntryKind::file, "x", 0755}},
         "the archive does not hold the program halvo-counter"},
        {"a program that cannot run", {{"halvo-counter", EntryKind::file, "x", 0644}}, "the archive's halvo-counter is not executable"},
        {"a reserved staging name", {good_program, {".halvo-update-x/evil", EntryKind::file, "x"}}, "the archive holds a reserved name"},
        // Unpacked in order, a second entry of the same name would replace the checked one.
        {"the program named again as a link",
         {good_program, {"notes.txt", EntryKind::file, "x"}, {"halvo-counter", EntryKind::symlink, "", 0777, "notes.txt"}},
         "the archive holds an entry twice: halvo-counter"},
        {"a file named twice in two spellings",
         {good_program, {"share/a", EntryKind::file, "x"}, {"./share//a", EntryKind::file, "y"}},
         "the archive holds an entry twice: share/a"},
    };
    // Taken once for all cases: each refusal must leave the directory exactly as it was, so the
    // next case starts from the same state.
    const auto before = tree(install_dir());
    for (const auto& c : cases) {
        const auto archive = make_tar_gz(c.entries);
        const auto result = install_archive(bytes_of(archive), program());
        // Stops the test at the first archive that gets installed, since error() below needs a
        // failed result.
        ASSERT_FALSE(result) << c.what << " was installed";
        // Only the start is compared, because many messages go on with the entry's name or the
        // link's target.
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.what << ": " << result.error();
        EXPECT_EQ(tree(install_dir()), before) << c.what;
        EXPECT_TRUE(tree(outside()).empty()) << c.what;
        // The absolute-path case aims outside the temporary directory, where the two tree checks
        // would not see it.
        EXPECT_FALSE(fs::exists("/tmp/halvo-update-evil")) << c.what;
    }
}

TEST_F(Install, DamagedOrOversizedArchivesAreRefusedWithNothingWritten) {
    // Random bytes do not compress: cutting the archive in half cuts the program's data.
    std::mt19937 random(11);
    // 64 KiB, far above the 1000-byte limit of one case below and well under the 1 MiB of the
    // others. The fixed seed gives the same bytes on every run.
    std::string program_bytes(64 * 1024, '\0');
    for (auto& c : program_bytes) c = static_cast<char>(random());
    const auto good = make_tar_gz({{"halvo-counter", EntryKind::file, program_bytes, 0755}});
    const auto before = tree(install_dir());
    // A ustar header of a pax extended header that claims 30 bytes, and nothing after it: libarchive
    // fails on it without an error text of its own.
    std::string pax_cut_short(512, '\0');
    pax_cut_short.replace(0, 12, "PaxHeaders/x");
    // The length is passed explicitly because the text holds a NUL, at which a plain literal would
    // end.
    pax_cut_short.replace(100, 8, std::string("0000644\0", 8));
    pax_cut_short.replace(108, 16,
                          std::string("0000000\0"
                                      "0000000\0",
                                      16));
    // Two 12-byte fields, size and time, in octal: 36 is 3 * 8 + 6 = 30, the claimed length.
    pax_cut_short.replace(124, 24,
                          std::string("00000000036\0"
                                      "00000000000\0",
                                      24));
    // The type letter that marks a pax extended header.
    pax_cut_short[156] = 'x';
    pax_cut_short.replace(257, 8,
                          std::string("ustar\0"
                                      "00",
                                      8));
    // The tar checksum is summed with its own eight bytes taken as spaces, so they are filled in
    // before adding up. A wrong sum would make libarchive reject the header itself and miss the
    // case meant here.
    pax_cut_short.replace(148, 8, std::string(8, ' '));
    unsigned checksum = 0;
    // Read as unsigned char so that bytes above 127 would add to the sum, not subtract from it.
    for (const unsigned char c : pax_cut_short) checksum += c;
    char checksum_text[8];
    std::snprintf(checksum_text, sizeof checksum_text, "%06o", checksum);
    // Six octal digits and a NUL; the eighth byte keeps the space from above. Six digits suffice,
    // as 512 bytes of at most 255 add up to no more than 130560, octal 377000.
    pax_cut_short.replace(148, 7, std::string(checksum_text, 6) + '\0');
    const struct {
        const char* what;
        std::string archive;
        std::size_t limit;
        const char* error_start;
    } cases[] = {
        {"not an archive", "plain text, not gzip", 1 << 20, "the update is not a .tar.gz archive"},
        {"cut short", good.substr(0, good.size() / 2), 1 << 20, "the update is not a .tar.gz archive: truncated gzip input"},
        {"larger than the limit once unpacked", good, 1000, "the archive unpacks to more than 1000 bytes"},
        {"a pax header cut short", pax_cut_short, 1 << 20, "the archive is damaged: "},
    };
    for (const auto& c : cases) {
        // The limit of 1000 refuses the 65536-byte program from the size in its header, before its
        // data is read.
        const auto result = install_archive(bytes_of(c.archive), program(), InstallLimits{c.limit});
        ASSERT_FALSE(result) << c.what;
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.what << ": " << result.error();
        EXPECT_EQ(tree(install_dir()), before) << c.what;
    }
}

TEST_F(Install, ADirectoryThatCannotBeWrittenFailsCleanly) {
    const auto archive = make_tar_gz({{"halvo-counter", EntryKind::file, program_script("0.3.24"), 0755}});
    const auto before = tree(install_dir());
    // Root writes anywhere: the install runs in a child that has given up root, as a cashier's
    // account would be.
    ASSERT_EQ(::chmod(install_dir().c_str(), 0755), 0);
    // The child may run under another account and must be able to pass through the parent
    // directory to reach the install directory.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const pid_t child = ::fork();
    // The child leaves through _exit in each case, so it never returns into the test framework or
    // runs the fixture's clean-up on the directory it shares with the parent.
    if (child == 0) {
        // Its own exit code separates a failed change of account from a wrong install result.
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
        // Without root to begin with, the child owns the directory and takes its own write
        // permission away. After giving up root it is not the owner, so this call fails without
        // harm, and mode 0755 already denies it writing.
        if (::geteuid() != 0) ::chmod(install_dir().c_str(), 0555);
        const auto result = install_archive(bytes_of(archive), program());
        ::_exit(!result && result.error().starts_with("cannot install the update in ") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(install_dir().c_str(), 0755);
    // The exit code means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the install did not fail with the expected text";
    // The failure came at creating the staging directory, so the old files must all be untouched.
    EXPECT_EQ(tree(install_dir()), before);
    EXPECT_EQ(run_program(), "0.3.23\n");
}

TEST_F(Install, AnInstallKilledMidWayLeavesARunnableProgram) {
    // Enough data that the install takes a while: 24 files of 1 MiB that do not compress.
    std::mt19937 random(7);
    std::vector<TarEntry> entries;
    for (int i = 0; i < 24; ++i) {
        std::string data(1 << 20, '\0');
        for (auto& c : data) c = static_cast<char>(random());
        entries.push_back({"data/part" + std::to_string(i), EntryKind::file, std::move(data)});
    }
    // Last in the archive, but the order of the renames does not depend on that: install_archive
    // moves the program last wherever it stands.
    entries.push_back({"halvo-counter", EntryKind::file, program_script("0.3.24"), 0755});
    const auto archive = make_tar_gz(entries);

    std::set<std::string> seen;
    // The directory is not reset between rounds, so each install starts from what the killed ones
    // left: a staging directory, or a "data" folder already moved into place, which then has to be
    // swapped instead of simply renamed.
    for (const int delay_ms : {0, 2, 5, 10, 20, 40, 80, 160, 320}) {
        const pid_t child = ::fork();
        if (child == 0) {
            const auto result = install_archive(bytes_of(archive), program());
            ::_exit(result ? 0 : 1);
        }
        // A child that has already finished stays waitable, so the kill does nothing to it and the
        // wait still collects it.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const auto output = run_program();
        // A missing or half-written program would print something else or nothing, so these two
        // outputs are the only acceptable ones.
        EXPECT_TRUE(output == "0.3.23\n" || output == "0.3.24\n") << "killed after " << delay_ms << " ms, the program printed: " << output;
        seen.insert(output);
        // Once the new version is in place, later rounds could no longer show the old one.
        if (output == "0.3.24\n") break;
    }
    // Guards the test itself: if even the first kill came too late, no interrupted install was
    // observed.
    EXPECT_TRUE(seen.contains("0.3.23\n")) << "no kill landed before the program was replaced";
    // The next install finishes the job and clears what the killed ones left.
    ASSERT_TRUE(install_archive(bytes_of(archive), program()));
    EXPECT_EQ(run_program(), "0.3.24\n");
    // The staging name is random, so the check goes by the prefix.
    for (const auto& entry : fs::directory_iterator(install_dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(k_staging_prefix)) << entry.path();
    }
}

} // namespace
} // namespace halvo::platform::update
