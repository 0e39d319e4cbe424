// Minisign public keys and signatures. Input: any text, read as a public key (base64 of the key
// text), as a .minisig text and as a feed's signature value. What parses prints back to text that
// parses to the same fields; a signature never verifies with a key of another id; and the input,
// signed here with a fixed key in minisign's format, verifies, and stops verifying once one byte
// of the file, the signature or the trusted comment changes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "platform/update/minisign.h"

using namespace halvo::platform::update;

namespace {

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

template <std::size_t N>
std::string_view bytes_of(const std::array<unsigned char, N>& a) {
    return {reinterpret_cast<const char*>(a.data()), N};
}

std::string key_text(const MinisignPublicKey& key) {
    return "untrusted comment: minisign public key " + key_id_text(key.key_id) + "\n" +
           base64("Ed" + std::string(bytes_of(key.key_id)) + std::string(bytes_of(key.key))) + "\n";
}

std::string signature_text(const MinisignSignature& s) {
    const std::string algorithm = s.algorithm == SignatureAlgorithm::prehashed ? "ED" : "Ed";
    return "untrusted comment: signature\n" + base64(algorithm + std::string(bytes_of(s.key_id)) + std::string(bytes_of(s.signature))) +
           "\ntrusted comment: " + s.trusted_comment + "\n" + base64(bytes_of(s.global_signature)) + "\n";
}

bool same(const MinisignSignature& a, const MinisignSignature& b) {
    return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature && a.trusted_comment == b.trusted_comment &&
           a.global_signature == b.global_signature;
}

struct Signer {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    MinisignPublicKey key;
    Signer() {
        if (sodium_init() < 0) std::abort();
        unsigned char seed[crypto_sign_SEEDBYTES] = {1, 2, 3, 4, 5, 6, 7, 8};
        crypto_sign_seed_keypair(public_key, secret_key, seed);
        key.key_id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        std::copy(std::begin(public_key), std::end(public_key), key.key.begin());
    }
    MinisignSignature sign(std::string_view file, std::string_view comment, SignatureAlgorithm algorithm) const {
        MinisignSignature s;
        s.algorithm = algorithm;
        s.key_id = key.key_id;
        s.trusted_comment = std::string(comment);
        if (algorithm == SignatureAlgorithm::prehashed) {
            unsigned char hash[crypto_generichash_BYTES_MAX];
            crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
            crypto_sign_detached(s.signature.data(), nullptr, hash, sizeof hash, secret_key);
        } else {
            crypto_sign_detached(s.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(file.data()), file.size(), secret_key);
        }
        std::string global(bytes_of(s.signature));
        global += comment;
        crypto_sign_detached(s.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                             secret_key);
        return s;
    }
};

std::span<const unsigned char> span_of(std::string_view text) { return {reinterpret_cast<const unsigned char*>(text.data()), text.size()}; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto key = parse_minisign_public_key(input)) {
        const auto again = parse_minisign_public_key(base64(key_text(*key)));
        if (!again || again->key_id != key->key_id || again->key != key->key) std::abort();
    }
    for (const auto& parsed : {parse_minisign_signature(input), parse_feed_signature(input)}) {
        if (!parsed) continue;
        const auto text = signature_text(*parsed);
        const auto again = parse_minisign_signature(text);
        const auto from_feed = parse_feed_signature(base64(text));
        if (!again || !same(*parsed, *again) || !from_feed || !same(*parsed, *from_feed)) std::abort();
        // Whatever it claims, a signature of another key id never verifies.
        if (parsed->key_id != signer.key.key_id && verify_minisign(signer.key, *parsed, span_of(input))) std::abort();
        (void)verify_minisign(signer.key, *parsed, span_of(input));
    }

    // The input as a file with a trusted comment of its own (one line: minisign's comments are).
    const auto newline = input.find('\n');
    const auto comment = input.substr(0, std::min(newline, std::size_t{64}));
    if (comment.find('\r') != std::string_view::npos) return 0; // a line's "\r" is read as part of its ending
    const unsigned pick = size ? data[0] : 0;
    for (const auto algorithm : {SignatureAlgorithm::prehashed, SignatureAlgorithm::legacy}) {
        const auto signature = signer.sign(input, comment, algorithm);
        const auto parsed = parse_feed_signature(base64(signature_text(signature)));
        if (!parsed || !verify_minisign(signer.key, *parsed, span_of(input))) std::abort();
        if (size > 0) {
            std::string changed(input);
            changed[pick % size] ^= 0x01;
            if (verify_minisign(signer.key, *parsed, span_of(changed))) std::abort();
        }
        auto forged = *parsed;
        forged.trusted_comment += "!";
        if (verify_minisign(signer.key, forged, span_of(input))) std::abort();
        forged = *parsed;
        forged.signature[pick % 64] ^= 0x80;
        if (verify_minisign(signer.key, forged, span_of(input))) std::abort();
    }
    return 0;
}
