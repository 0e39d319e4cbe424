// Signatures made by the real minisign tool, checked by our verifier: good prehashed and legacy
// signatures pass; a changed archive, signature or trusted comment, another key, a malformed key
// and a cut signature fail.
#include "platform/update/minisign.h"

#include <functional>

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/update/test_support.h"

namespace halvo::platform::update {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    // The encoded length includes the terminating zero written here: 42 bytes need 57 characters
    // of room, 56 of them text.
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

// Expects valid base64, which here comes from lines of files the tool wrote.
std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(length);
    return out;
}

// Splits at "\n" into owned strings, so that a test can change one line and put the text together
// again with unlines().
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // With no newline left, end - start is still a huge count, which substr cuts down to the
        // rest of the text.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Puts a newline after each line, the last included, so lines() and then unlines() give back
// unchanged a text that ends in one.
std::string unlines(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& line : parts) out += line + "\n";
    return out;
}

// Two key pairs and an archive signed both ways, made once by the real tool.
class Minisign : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The tests only read these files and make
    // their changes on copies in memory, so they can share them in any order.
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        const auto& d = dir->path();
        for (const char* name : {"release", "other"}) {
            // -W makes the key pair without a password, so neither this command nor the signing
            // below stops to ask for one.
            const auto made = run_command({"minisign", "-G", "-W", "-p", (d / (std::string(name) + ".pub")).string(), "-s",
                                           (d / (std::string(name) + ".key")).string()});
            ASSERT_EQ(made.status, 0) << "minisign -G: " << made.output;
        }
        std::string archive;
        // 123,890 bytes in all: 20 characters, the number and a newline per line. It need not be a
        // real archive, since signing sees only bytes.
        for (int i = 0; i < 5000; ++i) archive += "halvo-counter build " + std::to_string(i) + "\n";
        write_file(d / "halvo.tar.gz", archive);
        const struct {
            const char* key;
            const char* out;
            bool legacy;
        } signatures[] = {{"release", "prehashed.minisig", false}, {"release", "legacy.minisig", true}, {"other", "other.minisig", false}};
        // All three signatures cover the same archive and carry the same trusted comment; they
        // differ only in the key and the algorithm.
        for (const auto& s : signatures) {
            std::vector<std::string> argv{"minisign", "-S",
                                          "-s",       (d / (std::string(s.key) + ".key")).string(),
                                          "-m",       (d / "halvo.tar.gz").string(),
                                          "-x",       (d / s.out).string(),
                                          "-t",       "halvo-counter 0.3.24 linux-x86_64"};
            // -l asks for the legacy form and goes in right after "-S"; without it the tool signs
            // the hash.
            if (s.legacy) argv.insert(argv.begin() + 2, "-l");
            const auto signed_ = run_command(argv);
            ASSERT_EQ(signed_.status, 0) << "minisign -S: " << signed_.output;
        }
    }
    // Releases the shared directory after the last test instead of leaving it to the destruction
    // of statics at exit.
    static void TearDownTestSuite() { dir.reset(); }

    static std::string file(const char* name) { return read_file(dir->path() / name); }
    // The settings' form of a public key: base64 of the whole .pub text.
    static std::string settings_key(const char* name) { return base64(file((std::string(name) + ".pub").c_str())); }

    // Static because gtest makes a new fixture object for each test, while the files must last for
    // all of them.
    static inline std::unique_ptr<TempDir> dir;
};

// Takes the same steps as an update: settings key, base64 signature, then the check. The "key: "
// and "signature: " prefixes let the case table tell a parser's refusal from one by
// verify_minisign, whose messages pass through unprefixed.
Status verify(const std::string& settings_key, const std::string& signature_text, const std::string& archive) {
    auto key = parse_minisign_public_key(settings_key);
    if (!key) return fail("key: " + key.error());
    auto signature = parse_feed_signature(base64(signature_text));
    if (!signature) return fail("signature: " + signature.error());
    return verify_minisign(*key, *signature, std::span(reinterpret_cast<const unsigned char*>(archive.data()), archive.size()));
}

std::string flip_in_base64_line(const std::string& text, std::size_t line, std::size_t byte) {
    auto parts = lines(text);
    auto raw = unbase64(parts[line]);
    raw[byte] = static_cast<char>(raw[byte] ^ 0x01);
    parts[line] = base64(raw);
    return unlines(parts);
}

TEST_F(Minisign, SignaturesOfTheRealToolVerifyOnlyWhenEverythingMatches) {
    const auto archive = file("halvo.tar.gz");
    const auto prehashed = file("prehashed.minisig");
    const auto legacy = file("legacy.minisig");
    const auto other = file("other.minisig");
    const auto key = settings_key("release");
    // With a 16-digit key id the .pub text has 113 bytes: 55 of comment, 56 of key line and two
    // newlines. Base64 turns them into 38 groups of 4 characters.
    ASSERT_EQ(key.size(), 152u) << "the settings hold 152 characters";
    auto changed_archive = archive;
    // Changes one bit in the middle and keeps the length, so only the content can give the change
    // away.
    changed_archive[archive.size() / 2] ^= 0x20;
    auto changed_comment = lines(prehashed);
    // The line after it still holds the global signature over the old comment. The file signature
    // is untouched, so the first check passes and the second must refuse.
    changed_comment[2] = "trusted comment: halvo-counter 9.9.9 linux-x86_64";
    // Another key's signature presented under our key id: the key id matches, the math does not.
    auto forged_id = lines(other);
    {
        auto raw = unbase64(forged_id[1]);
        const auto our_key = unbase64(lines(file("release.pub"))[1]);
        // The key line and the signature line both hold the key id in bytes 2 to 9, so the same
        // offsets serve for both.
        std::copy(our_key.begin() + 2, our_key.begin() + 10, raw.begin() + 2);
        forged_id[1] = base64(raw);
    }

    // Matching the start of the message shows that the intended check refused, not merely that
    // something did. The malformed keys are built for this: "Ed" and 39 letters make 41 bytes, one
    // short of 42, while "Xy" and 40 letters have the right length and so reach the algorithm
    // check. Cutting 30 characters keeps four lines but leaves the last with 59 of its 88.
    const struct {
        const char* what;
        std::string key;
        std::string signature;
        std::string archive;
        std::string error_start; // empty: verifies
    } cases[] = {
        {"prehashed (ED) signature", key, prehashed, archive, ""},
        {"legacy (Ed) signature", key, legacy, archive, ""},
        {"a flipped byte in the archive", key, prehashed, changed_archive, "the signature does not match the file"},
        {"a flipped byte in the archive, legacy", key, legacy, changed_archive, "the signature does not match the file"},
        {"a flipped byte in the signature", key, flip_in_base64_line(prehashed, 1, 40), archive, "the signature does not match the file"},
        {"a flipped byte in the global signature", key, flip_in_base64_line(prehashed, 3, 10), archive,
         "the signature's trusted comment does not match its global signature"},
        {"a changed trusted comment", key, unlines(changed_comment), archive,
         "the signature's trusted comment does not match its global signature"},
        {"another key's signature", key, other, archive, "the signature was made with another key"},
        {"another key's signature under our key id", key, unlines(forged_id), archive, "the signature does not match the file"},
        {"the right signature checked with another key", settings_key("other"), prehashed, archive,
         "the signature was made with another key"},
        {"the algorithm changed from ED to Ed", key,
         [&] {
             auto parts = lines(prehashed);
             auto raw = unbase64(parts[1]);
             // "ED" becomes "Ed" while the key id stays, so parsing and the id check pass. The
             // signature, made over the hash, is then checked over the archive's own bytes and
             // cannot match.
             raw[1] = 'd';
             parts[1] = base64(raw);
             return unlines(parts);
         }(),
         archive, "the signature does not match the file"},
        {"a public key line of the wrong length",
         base64("untrusted comment: minisign public key 1\n" + base64("Ed" + std::string(39, 'k')) + "\n"), prehashed, archive,
         "key: the update public key's key line is malformed"},
        {"a public key that is not Ed25519",
         base64("untrusted comment: minisign public key 1\n" + base64("Xy" + std::string(40, 'k')) + "\n"), prehashed, archive,
         "key: the update public key is not an Ed25519 key"},
        {"a public key that is not base64", std::string(152, '*'), prehashed, archive, "key: the update public key is not base64"},
        {"a public key without its key line", base64("untrusted comment: minisign public key 1\n"), prehashed, archive, "key: "},
        {"a truncated signature", key, prehashed.substr(0, prehashed.size() - 30), archive, "signature: "},
        {"a signature cut after two lines", key, unlines({lines(prehashed)[0], lines(prehashed)[1]}), archive, "signature: "},
        {"an empty signature", key, "", archive, "signature: "},
    };
    for (const auto& c : cases) {
        const auto result = verify(c.key, c.signature, c.archive);
        if (c.error_start.empty()) {
            // gtest evaluates the streamed text only when the check fails, so error() is not
            // called on a success.
            EXPECT_TRUE(result) << c.what << ": " << result.error();
        } else {
            // ASSERT ends the test here, so the next line reads the error of a failed result only.
            ASSERT_FALSE(result) << c.what << " verified";
            EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.what << ": " << result.error();
        }
    }
}

TEST_F(Minisign, KeyIdIsPrintedAsMinisignDoes) {
    const auto key = parse_minisign_public_key(settings_key("release"));
    ASSERT_TRUE(key);
    // The .pub file's comment names the key id: "untrusted comment: minisign public key <ID>".
    const auto comment = lines(file("release.pub"))[0];
    // The id is what follows the last space. Comparing with the tool's own output tests the byte
    // order and the dropped leading zeros of key_id_text.
    EXPECT_EQ(comment.substr(comment.rfind(' ') + 1), key_id_text(key->key_id));
}

// Sends one signature through both branches of parse_feed_signature, which must give the same
// result.
TEST_F(Minisign, FeedSignatureMayBeTheTextOrItsBase64) {
    const auto text = file("prehashed.minisig");
    const auto from_text = parse_feed_signature(text);
    const auto from_base64 = parse_feed_signature(base64(text));
    ASSERT_TRUE(from_text && from_base64);
    EXPECT_EQ(from_text->signature, from_base64->signature);
    // The text given to -t at set-up, without the "trusted comment: " prefix.
    EXPECT_EQ(from_text->trusted_comment, "halvo-counter 0.3.24 linux-x86_64");
}

} // namespace
} // namespace halvo::platform::update
