/*
 * Tests the release comment and the install decision on plain values, without keys or archives.
 * The first test writes a comment, reads one back and goes through texts that must be refused. The
 * second runs a table of releases through check_signed_release and compares the exact reason,
 * where an empty reason stands for acceptance.
 */
#include "platform/update/signed_release.h"

#include <gtest/gtest.h>

namespace halvo::platform::update {
namespace {

TEST(SignedRelease, TheTrustedCommentNamesVersionAndPlatform) {
    EXPECT_EQ(signed_release_comment("0.3.24", "linux-x86_64"), "halvo-counter 0.3.24 linux-x86_64");
    const auto read = parse_signed_release("halvo-counter 0.3.24-rc.1 linux-x86_64");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->version, "0.3.24-rc.1");
    EXPECT_EQ(read->platform, "linux-x86_64");
    // The last text has a tab but no space, so it is read as one word and fails the count of
    // three.
    for (const char* comment : {"", "halvo-counter 0.3.24", "halvo-counter halvo-0.3.24.tar.gz", "other 0.3.24 linux-x86_64",
                                "halvo-counter 0.3.24 linux-x86_64 extra", "timestamp:1700000000\tfile:halvo.tar.gz"}) {
        SCOPED_TRACE(comment);
        const auto refused = parse_signed_release(comment);
        // error() is read only once the result is known to be a refusal.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "its signature does not name a release (\"halvo-counter <version> <platform>\")");
    }
}

TEST(SignedRelease, InstallsOnlyTheFeedsVersionNewerThanTheRunningOneForThisPlatform) {
    // The reasons also fix the order of the checks: 0.3.22 offered as 0.3.24 is refused for the
    // feed mismatch, although it is also older than the running 0.3.23.
    const struct {
        const char* what;
        SignedRelease release;
        const char* feed;
        const char* running;
        const char* reason; // empty: may be installed
    } cases[] = {
        {"the feed's newer version for this platform", {"0.3.24", "linux-x86_64"}, "0.3.24", "0.3.23", ""},
        {"an older signed release offered as newer",
         {"0.3.22", "linux-x86_64"},
         "0.3.24",
         "0.3.23",
         "it is signed as version 0.3.22 but the feed offers it as 0.3.24"},
        {"a version that differs only in build metadata",
         {"0.3.24+b1", "linux-x86_64"},
         "0.3.24+b2",
         "0.3.23",
         "it is signed as version 0.3.24+b1 but the feed offers it as 0.3.24+b2"},
        {"the running version signed again",
         {"0.3.23", "linux-x86_64"},
         "0.3.23",
         "0.3.23",
         "the signed version 0.3.23 is not newer than the running version 0.3.23"},
        {"an older version, honestly offered",
         {"0.3.22", "linux-x86_64"},
         "0.3.22",
         "0.3.23",
         "the signed version 0.3.22 is not newer than the running version 0.3.23"},
        {"the pre-release of the running version",
         {"0.3.23-rc.1", "linux-x86_64"},
         "0.3.23-rc.1",
         "0.3.23",
         "the signed version 0.3.23-rc.1 is not newer than the running version 0.3.23"},
        {"another platform's build",
         {"0.3.24", "darwin-x86_64"},
         "0.3.24",
         "0.3.23",
         "it is signed for darwin-x86_64, not for this platform (linux-x86_64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The platform is fixed and not the host's, so the table gives the same answers on every
        // machine.
        const auto checked = check_signed_release(c.release, c.feed, c.running, "linux-x86_64");
        if (std::string(c.reason).empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.reason);
        }
    }
}

} // namespace
} // namespace halvo::platform::update
