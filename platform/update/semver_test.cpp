/*
 * Checks the parsing and ordering of versions through tables of texts. One test parses pairs and
 * compares them in both directions, one feeds malformed texts that must give no value, and the
 * last reads the parts of a full version back. The tests share no state.
 */
#include "platform/update/semver.h"

#include <gtest/gtest.h>

namespace halvo::platform::update {
namespace {

// Turns the ordering into -1, 0 or 1, so a row can state it as an int and the swapped comparison
// can be expected as its negation.
int sign(std::strong_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

TEST(SemVer, PrecedenceFollowsTheSemanticVersioningRules) {
    const struct {
        const char* a;
        const char* b;
        int expected; // sign of a <=> b
    } cases[] = {
        {"0.3.23", "0.3.23", 0},
        {"0.3.24", "0.3.23", 1},
        {"0.3.22", "0.3.23", -1},
        {"0.4.0", "0.3.99", 1},
        {"1.0.0", "0.99.99", 1},
        {"0.3.10", "0.3.9", 1}, // numbers, not text
        {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, // numeric below alphanumeric
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta", "1.0.0-beta.2", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1}, // numeric identifiers as numbers
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"0.3.24-rc.1", "0.3.23", 1},
        {"1.0.0+build.1", "1.0.0+build.2", 0}, // build metadata does not count
        {"1.0.0-rc.1+a", "1.0.0-rc.1", 0},
        {"v0.3.24", "0.3.24", 0},
        {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
    };
    for (const auto& c : cases) {
        const auto a = parse_semver(c.a);
        const auto b = parse_semver(c.b);
        // Stops the test before an empty optional would be dereferenced below.
        ASSERT_TRUE(a && b) << c.a << " / " << c.b;
        EXPECT_EQ(sign(compare(*a, *b)), c.expected) << c.a << " <=> " << c.b;
        EXPECT_EQ(sign(compare(*b, *a)), -c.expected) << c.b << " <=> " << c.a;
    }
}

TEST(SemVer, MalformedVersionsAreRefused) {
    // The last text is 2^64, one more than a 64-bit number holds, so it must be refused and not
    // wrap to 0.
    for (const char* text :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3-a$b", "a.b.c",
          " 1.2.3", "1.2.3 ", "vv1.2.3", "-1.2.3", "1.2.3-rc.1+b..c", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
    }
}

TEST(SemVer, PartsAreRead) {
    // Only the first hyphen opens the pre-release; the one in x-y belongs to its identifier.
    const auto v = parse_semver("2.10.3-rc.1.x-y+sha.5114f85");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 2u);
    EXPECT_EQ(v->minor, 10u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v->build, "sha.5114f85");
}

} // namespace
} // namespace halvo::platform::update
