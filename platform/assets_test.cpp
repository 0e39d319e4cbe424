/*
 * Checks asset lookup, decompression and content types against streams compressed on the spot, so
 * the expected bytes are known exactly. A fixture builds a table of three files, one of them
 * empty, and its tests send request paths through resolve. The error cases build their own tables
 * from damaged or absent records, and a separate test covers the extension mapping alone.
 */
#include "platform/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace halvo::platform {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // `size` holds the buffer's capacity before the call and the stream's length after it, which
    // is why the vector is then trimmed to it.
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Member order matters here: members are initialized from top to bottom, the records in `files`
// view the compressed vectors, and `table` is built from `files`. Moving a vector below its user
// would leave a record viewing an object not yet constructed.
class AssetTableTest : public ::testing::Test {
protected:
    static constexpr std::string_view k_policy = "default-src 'self'";
    const std::string index = "<!doctype html><title>Halvo Counter</title><div id=\"root\"></div>";
    const std::string script = "console.log('counter');";
    const std::string empty;
    std::vector<std::uint8_t> index_br = compress(index);
    std::vector<std::uint8_t> script_br = compress(script);
    std::vector<std::uint8_t> empty_br = compress(empty);
    std::vector<EmbeddedFile> files{
        {"/index.html", index_br, index.size()},
        {"/assets/index-1a2b.js", script_br, script.size()},
        {"/brand/empty.png", empty_br, 0},
    };
    AssetTable table{files, "/index.html", std::string(k_policy)};
};

TEST_F(AssetTableTest, HitsAreServedDecompressedWithTheirContentType) {
    const auto js = table.resolve("/assets/index-1a2b.js");
    ASSERT_TRUE(js) << js.error();
    EXPECT_EQ(text_of(js->body), script);
    EXPECT_EQ(js->content_type, "text/javascript");
    EXPECT_TRUE(js->headers.empty()) << "only HTML answers carry the policy";

    // A stored file of zero bytes is a hit with an empty body, not a miss that falls back to the
    // index page.
    const auto empty_file = table.resolve("/brand/empty.png");
    ASSERT_TRUE(empty_file);
    EXPECT_TRUE(empty_file->body.empty());
    EXPECT_EQ(empty_file->content_type, "image/png");
}

TEST_F(AssetTableTest, MissesAndTheRootAnswerWithTheIndexPageAndItsPolicy) {
    // The last path misses because lookup is case-sensitive, although the content type ignores
    // case. The missing script likewise gets the HTML type and the policy, since both follow the
    // file that answered rather than the one requested.
    for (const char* path : {"/", "", "/index.html", "/en/counter", "/assets/missing.js", "/index.html?x=1", "/assets/index-1a2b.JS"}) {
        const auto page = table.resolve(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->path, "/index.html") << path;
        EXPECT_EQ(text_of(page->body), index) << path;
        EXPECT_EQ(page->content_type, "text/html") << path;
        ASSERT_EQ(page->headers.size(), 1u) << path;
        EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
        EXPECT_EQ(page->headers[0].second, k_policy);
    }
    // The query is not part of the file's name; escapes in the path are decoded.
    EXPECT_EQ(text_of(table.resolve("/assets/index-1a2b.js?v=2")->body), script);
    // "%2D" decodes to "-", which gives the stored key "/assets/index-1a2b.js".
    EXPECT_EQ(text_of(table.resolve("/assets/index%2D1a2b.js")->body), script);
    // Malformed escapes are no error: a lone "%" at the end, or "%" before non-hex characters,
    // leaves a path that matches no key, so the index page answers.
    EXPECT_EQ(table.resolve("/assets/index-1a2b.js%")->path, "/index.html");
    EXPECT_EQ(table.resolve("/assets/%zzindex-1a2b.js")->path, "/index.html");
}

TEST_F(AssetTableTest, CorruptFilesAndAMissingFallbackAreErrors) {
    std::vector<std::uint8_t> junk{1, 2, 3, 4};
    const std::vector<EmbeddedFile> broken{{"/index.html", junk, 10}};
    EXPECT_FALSE(AssetTable(broken, "/index.html", "").resolve("/index.html"));

    // One byte too many in the recorded size leaves the decoder room to succeed, so it is the
    // later length comparison that fails. Asking for "/" also takes this error through the
    // fallback lookup.
    const std::vector<EmbeddedFile> wrong_size{{"/index.html", index_br, index.size() + 1}};
    EXPECT_FALSE(AssetTable(wrong_size, "/index.html", "").resolve("/"));

    // With no files at all, both the requested path and the fallback miss.
    EXPECT_FALSE(AssetTable({}, "/index.html", "").resolve("/anything"));
}

TEST(ContentType, ByExtension) {
    // The less obvious rows: "logo.SVG" is lowercased before the comparison, "archive.tar.zst" is
    // judged by "zst" alone, and "/dir.v2/file" has its only dot in a directory name.
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-CbC0DGfI.js", "text/javascript"},
        {"/assets/app.mjs", "text/javascript"},
        {"/assets/index-BharyzQ_.css", "text/css"},
        {"/assets/geist-latin-wght-normal-BgDaEnEv.woff2", "font/woff2"},
        {"/brand/halvo-appicon-128.png", "image/png"},
        {"/brand/logo.SVG", "image/svg+xml"},
        {"/manifest.json", "application/json"},
        {"/favicon.ico", "image/x-icon"},
        {"/LICENSE", "application/octet-stream"},
        {"/archive.tar.zst", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

} // namespace
} // namespace halvo::platform
