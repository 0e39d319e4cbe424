/*
 * Writes and reads the comment that names a release, verifies it against a public key, and decides
 * whether the release may replace the running version. parse_signed_release checks only the form
 * of the text, so its result proves nothing until verify_trusted_comment has accepted the
 * signature that carries it. check_signed_release then judges the parsed release. Nothing is kept
 * between calls.
 */
#include "platform/update/signed_release.h"

#include <vector>

#include <sodium.h>

#include "platform/update/semver.h"

namespace halvo::platform::update {

namespace {

constexpr std::string_view k_product = "halvo-counter";

} // namespace

std::string signed_release_comment(std::string_view version, std::string_view platform) {
    return std::string(k_product) + " " + std::string(version) + " " + std::string(platform);
}

Result<SignedRelease> parse_signed_release(std::string_view comment) {
    std::vector<std::string_view> words;
    while (!comment.empty()) {
        const auto space = comment.find(' ');
        // A space at position 0 means an empty word, which is skipped, so leading or repeated
        // spaces do not change the count of three.
        if (space != 0) words.push_back(comment.substr(0, space));
        if (space == std::string_view::npos) break;
        comment.remove_prefix(space + 1);
    }
    if (words.size() != 3 || words[0] != k_product || !parse_semver(words[1])) {
        return fail("its signature does not name a release (\"" + std::string(k_product) + " <version> <platform>\")");
    }
    // The words are views into the caller's text, so the result takes copies.
    return SignedRelease{std::string(words[1]), std::string(words[2])};
}

Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
    if (sodium_init() < 0) return fail("the signature library could not start");
    if (signature.key_id != key.key_id) {
        return fail("the signature was made with another key (key id " + key_id_text(signature.key_id) + ", expected " +
                    key_id_text(key.key_id) + ")");
    }
    // The global signature is over the signature bytes followed directly by the comment, so this
    // order must be kept.
    std::vector<unsigned char> message(signature.signature.begin(), signature.signature.end());
    message.insert(message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), message.data(), message.size(), key.key.data()) != 0) {
        return fail("the signature's trusted comment does not match its global signature");
    }
    return {};
}

Status check_signed_release(const SignedRelease& release, std::string_view feed_version, std::string_view running_version,
                            std::string_view platform) {
    if (release.platform != platform) {
        return fail("it is signed for " + release.platform + ", not for this platform (" + std::string(platform) + ")");
    }
    // Compared as text: 0.3.24+b1 and 0.3.24+b2 have equal precedence but are still refused as
    // different.
    if (release.version != feed_version) {
        return fail("it is signed as version " + release.version + " but the feed offers it as " + std::string(feed_version));
    }
    const auto signed_version = parse_semver(release.version);
    const auto running = parse_semver(running_version);
    // An unreadable version on either side refuses too, and is tested first so that no empty
    // optional is dereferenced.
    if (!signed_version || !running || compare(*signed_version, *running) != std::strong_ordering::greater) {
        return fail("the signed version " + release.version + " is not newer than the running version " + std::string(running_version));
    }
    return {};
}

} // namespace halvo::platform::update
