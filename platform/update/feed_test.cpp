/*
 * Checks read_feed against hand-written feeds and this_platform_key against the build's own
 * macros, with no network involved. The table test runs each body through read_feed for one fixed
 * platform and expects one of three results: an error with an exact text, an empty optional, or an
 * offer with a given version. A second test looks at the remaining fields of one successful offer.
 * Both build most of their bodies with feed() and k_linux_entry.
 */
#include "platform/update/feed.h"

#include <gtest/gtest.h>

namespace halvo::platform::update {
namespace {

// Joins the pieces as plain text without JSON escaping, so `version` must hold no quotes and
// `platforms` must itself be a complete JSON value.
std::string feed(std::string_view version, std::string_view platforms) {
    return R"({"version":")" + std::string(version) + R"(","notes":"Fixes","pub_date":"2026-12-16T10:00:00Z","platforms":)" +
           std::string(platforms) + "}";
}

const std::string k_linux_entry = R"({"linux-x86_64":{"url":"https://dl.example/halvo.tar.gz","signature":"c2ln"}})";

TEST(UpdateFeed, OffersOnlyANewerVersionForThisPlatform) {
    const struct {
        const char* what;
        std::string body;
        const char* running;
        std::optional<std::string> offered; // nullopt: nothing newer
        std::string error;                  // non-empty: the read fails with this text
    } cases[] = {
        {"equal version", feed("0.3.23", k_linux_entry), "0.3.23", std::nullopt, ""},
        {"greater version", feed("0.3.24", k_linux_entry), "0.3.23", "0.3.24", ""},
        {"lesser version", feed("0.3.22", k_linux_entry), "0.3.23", std::nullopt, ""},
        {"pre-release of the next version", feed("0.3.24-rc.1", k_linux_entry), "0.3.23", "0.3.24-rc.1", ""},
        {"pre-release of the running version", feed("0.3.23-rc.9", k_linux_entry), "0.3.23", std::nullopt, ""},
        {"release after its pre-release", feed("0.3.24", k_linux_entry), "0.3.24-beta.2", "0.3.24", ""},
        {"later pre-release", feed("0.3.24-beta.11", k_linux_entry), "0.3.24-beta.2", "0.3.24-beta.11", ""},
        {"older feed without this platform", feed("0.3.20", R"({"darwin-x86_64":{"url":"https://x","signature":"y"}})"), "0.3.23",
         std::nullopt, ""},
        {"no entry for this platform", feed("0.3.24", R"({"darwin-x86_64":{"url":"https://x","signature":"y"}})"), "0.3.23", std::nullopt,
         "the update feed has no entry for linux-x86_64"},
        {"entry without url", feed("0.3.24", R"({"linux-x86_64":{"signature":"y"}})"), "0.3.23", std::nullopt,
         "the update feed's entry for linux-x86_64 has no url"},
        {"entry without signature", feed("0.3.24", R"({"linux-x86_64":{"url":"https://x","signature":""}})"), "0.3.23", std::nullopt,
         "the update feed's entry for linux-x86_64 has no signature"},
        {"no platforms", R"({"version":"0.3.24"})", "0.3.23", std::nullopt, "the update feed has no platforms"},
        {"malformed JSON", R"({"version":"0.3.24",)", "0.3.23", std::nullopt, "the update feed is not a JSON object"},
        {"not an object", R"(["0.3.24"])", "0.3.23", std::nullopt, "the update feed is not a JSON object"},
        {"an error page", "<html>502 Bad Gateway</html>", "0.3.23", std::nullopt, "the update feed is not a JSON object"},
        {"no version", R"({"platforms":{}})", "0.3.23", std::nullopt, "the update feed has no version"},
        {"version not semantic", feed("0.3", k_linux_entry), "0.3.23", std::nullopt,
         "the update feed's version 0.3 is not a semantic version"},
    };
    for (const auto& c : cases) {
        const auto read = read_feed(c.body, c.running, "linux-x86_64");
        if (!c.error.empty()) {
            ASSERT_FALSE(read) << c.what;
            EXPECT_EQ(read.error(), c.error) << c.what;
            // A failed read holds no offer, so the value checks below must not run for it.
            continue;
        }
        ASSERT_TRUE(read) << c.what << ": " << read.error();
        // An assertion rather than an expectation, because the version check below dereferences
        // the optional.
        ASSERT_EQ(read->has_value(), c.offered.has_value()) << c.what;
        if (c.offered) {
            EXPECT_EQ((*read)->version, *c.offered) << c.what;
        }
    }
}

TEST(UpdateFeed, AnOfferCarriesTheEntryAndTheFeed) {
    // The body is a temporary that is gone after this statement; the offer's fields are strings of
    // its own.
    const auto read = read_feed(feed("0.3.24", k_linux_entry), "0.3.23", "linux-x86_64");
    // Two layers: the read succeeded, and it holds an offer. Both must be true before the double
    // dereference.
    ASSERT_TRUE(read && *read);
    const auto& offer = **read;
    EXPECT_EQ(offer.current_version, "0.3.23");
    EXPECT_EQ(offer.url, "https://dl.example/halvo.tar.gz");
    EXPECT_EQ(offer.signature, "c2ln");
    EXPECT_EQ(offer.notes, "Fixes");
    EXPECT_EQ(offer.date, "2026-12-16T10:00:00Z");
    EXPECT_EQ(offer.raw_json["platforms"]["linux-x86_64"]["url"], "https://dl.example/halvo.tar.gz");
}

TEST(UpdateFeed, ThisBuildsPlatformKey) {
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(this_platform_key(), "linux-x86_64");
#else
    // On other builds only the dash between the two halves of the key is checked.
    EXPECT_NE(this_platform_key().find('-'), std::string::npos);
#endif
}

} // namespace
} // namespace halvo::platform::update
