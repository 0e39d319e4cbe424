#pragma once
// Verification of minisign signatures with libsodium (Ed25519, BLAKE2b-512).
//
// Public key (as the build settings hold it): base64 of the two-line public key text
//   "untrusted comment: <text>\n<base64 of "Ed" + key id (8 bytes) + Ed25519 key (32 bytes)>\n".
// Signature (the text of a .minisig file):
//   "untrusted comment: <text>\n"
//   "<base64 of algorithm (2 bytes) + key id (8 bytes) + signature (64 bytes)>\n"
//   "trusted comment: <text>\n"
//   "<base64 of the global signature (64 bytes) over signature + trusted comment text>\n"
// The algorithm is "ED" (the signature covers the BLAKE2b-512 hash of the file, minisign's
// default) or "Ed" (legacy: the signature covers the file itself).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace halvo::platform::update {

struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

enum class SignatureAlgorithm { prehashed, legacy };

struct MinisignSignature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// The key id as minisign prints it (upper-case hex of the 64-bit number, no leading zeros).
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// From the settings' base64 of the public key text.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);
// From the text of a .minisig file.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);
// A feed's "signature": base64 of the .minisig text (the text itself is accepted too).
Result<MinisignSignature> parse_feed_signature(std::string_view value);

// Succeeds only when the key ids match, the signature covers `data` and the global signature
// covers the signature and its trusted comment.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::span<const unsigned char> data);

} // namespace halvo::platform::update
