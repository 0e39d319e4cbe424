/*
 * Turns minisign keys and signatures from text into fixed-size byte arrays and checks a file's
 * bytes against them with libsodium. The parsers split the text into lines, decode the base64 ones
 * and check their lengths before copying; verify_minisign then works on the parsed structs alone.
 * Failures come back as messages in the Result or Status. Parsing and verifying both make sure
 * libsodium has started, so callers need no set-up call.
 */
#include "platform/update/minisign.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include <sodium.h>

namespace halvo::platform::update {
namespace {

constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

bool sodium_ready() {
    // The static runs sodium_init once, even when threads race here. It returns 1 if the library
    // was already started elsewhere, so only a negative value is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Base64 never decodes to more bytes than it has characters (4 give at most 3), so the text's
    // own length is room enough.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    // Given an end pointer, libsodium reports success even when it stopped before the end of the
    // text, so trailing characters, a newline included, are caught only here.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    return out;
}

// Lines of a minisign text: "\n" separated, a "\r" before it tolerated, one final newline
// optional, nothing after the last expected line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        auto line = text.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // The last line had no newline. A text that does end in one leaves through the loop
        // condition instead, so "a\nb" and "a\nb\n" both give two lines.
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

// Reads exactly N bytes without looking at the length of `bytes`; the parsers check the decoded
// size before they call it.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& target, std::string_view bytes) {
    std::copy(bytes.begin(), bytes.begin() + N, target.begin());
}

} // namespace

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
    // Stored little-endian; minisign prints it as one 64-bit number in hex, without leading zeros.
    std::uint64_t value = 0;
    // Goes from the last byte, the most significant, to the first: 01 02 followed by six zero
    // bytes gives 0x201, printed as "201".
    for (auto i = key_id.size(); i-- > 0;) value = (value << 8) | key_id[i];
    // Sixteen hex digits for 64 bits, plus the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
    if (!sodium_ready()) return fail("the signature library could not start");
    const auto text = base64_decode(base64_text);
    if (!text) return fail("the update public key is not base64");
    const auto lines = lines_of(*text);
    if (lines.size() != 2 || !lines[0].starts_with(k_untrusted_prefix)) {
        return fail("the update public key is not a minisign public key (comment line, key line)");
    }
    const auto key = base64_decode(lines[1]);
    // 2 algorithm bytes + 8 of key id + 32 of key; the fixed offsets below rely on this length.
    if (!key || key->size() != 42) return fail("the update public key's key line is malformed");
    if (key->substr(0, 2) != "Ed") return fail("the update public key is not an Ed25519 key");
    MinisignPublicKey parsed;
    copy_into(parsed.key_id, std::string_view(*key).substr(2, 8));
    copy_into(parsed.key, std::string_view(*key).substr(10, 32));
    return parsed;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    if (!sodium_ready()) return fail("the signature library could not start");
    const auto lines = lines_of(text);
    if (lines.size() != 4) return fail("the signature is malformed: expected four lines");
    if (!lines[0].starts_with(k_untrusted_prefix)) return fail("the signature is malformed: no untrusted comment");
    if (!lines[2].starts_with(k_trusted_prefix)) return fail("the signature is malformed: no trusted comment");
    const auto signature = base64_decode(lines[1]);
    // 2 algorithm bytes + 8 of key id + 64 of signature, checked before the copies below.
    if (!signature || signature->size() != 74) return fail("the signature is malformed: bad signature line");
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the signature is malformed: bad global signature line");
    MinisignSignature parsed;
    // The two marks differ only in the case of the "D"; the choice decides what verify_minisign
    // checks the signature over.
    const auto algorithm = signature->substr(0, 2);
    if (algorithm == "ED")
        parsed.algorithm = SignatureAlgorithm::prehashed;
    else if (algorithm == "Ed")
        parsed.algorithm = SignatureAlgorithm::legacy;
    else
        return fail("the signature uses an unknown algorithm");
    copy_into(parsed.key_id, std::string_view(*signature).substr(2, 8));
    copy_into(parsed.signature, std::string_view(*signature).substr(10, 64));
    parsed.trusted_comment = std::string(lines[2].substr(k_trusted_prefix.size()));
    copy_into(parsed.global_signature, *global);
    return parsed;
}

Result<MinisignSignature> parse_feed_signature(std::string_view value) {
    // The prefix holds a space and a colon, which base64 does not use, so a value cannot be taken
    // for both forms.
    if (value.starts_with(k_untrusted_prefix)) return parse_minisign_signature(value);
    if (!sodium_ready()) return fail("the signature library could not start");
    const auto text = base64_decode(value);
    if (!text) return fail("the signature is neither a minisign signature nor its base64");
    return parse_minisign_signature(*text);
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::span<const unsigned char> data) {
    if (!sodium_ready()) return fail("the signature library could not start");
    // Comparing the ids first gives a message that names both keys. Equal ids prove nothing yet:
    // the signature checks below decide.
    if (signature.key_id != key.key_id) {
        return fail("the signature was made with another key (key id " + key_id_text(signature.key_id) + ", expected " +
                    key_id_text(key.key_id) + ")");
    }
    int verified = -1;
    if (signature.algorithm == SignatureAlgorithm::prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        // Unkeyed, with the full 64-byte output. The signature was made over exactly this form,
        // and a shorter output would be a different hash.
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (verified != 0) return fail("the signature does not match the file");
    // The signed message is the 64 signature bytes followed directly by the comment text, without
    // its prefix or line ending. This ties the comment to this one signature.
    std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(), key.key.data()) != 0) {
        return fail("the signature's trusted comment does not match its global signature");
    }
    return {};
}

} // namespace halvo::platform::update
