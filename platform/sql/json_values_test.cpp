#include "json_values.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::sql {
namespace {

TEST(ToValidUtf8, KeepsWellFormedTextAndReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string input;
        std::string expected;
    };
    std::string const fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"A\xFF"
         "B",
         "A" + fffd + "B"},
        {"A\xE2\x82"
         "B",
         "A" + fffd + "B"},                   // truncated 3-byte sequence: one U+FFFD
        {"\xC0\xAF", fffd + fffd},            // overlong lead bytes are never valid
        {"\xED\xA0\x80", fffd + fffd + fffd}, // UTF-16 surrogate
        {"\xF0\x9F\x98", fffd},               // cut at the end of the text
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.input), c.expected);
}

} // namespace
} // namespace halvo::sql
