/*
 * Turns the text of an update feed into an offer for one platform. read_feed has three results: an
 * error when the feed or a version cannot be used, an empty optional when nothing newer is
 * offered, and a filled UpdateOffer otherwise. this_platform_key builds a key from an operating
 * system and a processor name.
 */
#include "platform/update/feed.h"

#include "platform/update/semver.h"

namespace halvo::platform::update {
namespace {

// A missing key and a value of another type both give empty text, so optional fields cannot make a
// feed fail.
std::string optional_text(const Json& feed, const char* key) {
    const auto it = feed.find(key);
    return it != feed.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// Fixed when compiled, so it describes the build and not the machine: a 64-bit x86 Linux build
// gives "linux-x86_64".
std::string this_platform_key() {
#if defined(__linux__)
    std::string os = "linux";
#elif defined(__APPLE__)
    std::string os = "darwin";
#elif defined(_WIN32)
    std::string os = "windows";
#else
    std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return os + "-aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return os + "-i686";
#elif defined(__arm__)
    return os + "-armv7";
#else
    return os + "-unknown";
#endif
}

Result<std::optional<UpdateOffer>> read_feed(std::string_view body, std::string_view current_version, std::string_view platform) {
    const auto current = parse_semver(current_version);
    if (!current) return fail("the running version " + std::string(current_version) + " is not a semantic version");
    // The false argument makes a syntax error return a discarded value instead of throwing.
    auto feed = Json::parse(body, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) return fail("the update feed is not a JSON object");
    const auto version_it = feed.find("version");
    if (version_it == feed.end() || !version_it->is_string()) return fail("the update feed has no version");
    const auto version_text = version_it->get<std::string>();
    const auto offered = parse_semver(version_text);
    if (!offered) return fail("the update feed's version " + version_text + " is not a semantic version");
    // Equal and older versions end here: with 0.3.23 running, 0.3.23 gives no offer and 0.3.24
    // goes on. The platform entries are not looked at before this, so a feed with nothing newer
    // succeeds even without them.
    if (compare(*offered, *current) != std::strong_ordering::greater) return std::optional<UpdateOffer>();

    const auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object()) return fail("the update feed has no platforms");
    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object()) return fail("the update feed has no entry for " + std::string(platform));
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    // The order of the tests matters: get_ref may be used only once the value is known to be a
    // string.
    if (url == entry->end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
        return fail("the update feed's entry for " + std::string(platform) + " has no url");
    }
    if (signature == entry->end() || !signature->is_string() || signature->get_ref<const std::string&>().empty()) {
        return fail("the update feed's entry for " + std::string(platform) + " has no signature");
    }
    UpdateOffer offer;
    offer.version = version_text;
    offer.current_version = std::string(current_version);
    offer.date = optional_text(feed, "pub_date");
    offer.notes = optional_text(feed, "notes");
    offer.url = url->get<std::string>();
    offer.signature = signature->get<std::string>();
    // Moved last, because url and signature are iterators into feed and the optional texts are
    // read from it too.
    offer.raw_json = std::move(feed);
    return std::optional<UpdateOffer>(std::move(offer));
}

} // namespace halvo::platform::update
