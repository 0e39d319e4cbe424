// The embedding pipeline end to end: a fixture directory compiled in by halvo_embed at build
// time must come back byte for byte, under its absolute paths, through the asset table.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "platform/assets.h"

namespace halvo::shell::testing {
// Declared here by hand, so the name and namespace must match the definition generated from the
// fixture directory.
std::span<const platform::EmbeddedFile> fixture_files();
}

namespace halvo::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedFiles, EveryFileComesBackUnderItsAbsolutePath) {
    const fs::path root = HALVO_EMBED_FIXTURE_DIR;
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Builds the key in the embedded form, with a leading slash and forward slashes:
        // nested/deeper/odd name.txt becomes /nested/deeper/odd name.txt.
        if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), root).generic_string());
    }
    std::set<std::string> embedded;
    for (const auto& file : testing::fixture_files()) {
        embedded.insert(std::string(file.path));
        // Compression can make a tiny or incompressible file slightly larger, hence the allowance
        // of 16 bytes.
        EXPECT_LE(file.brotli.size(), file.size + 16) << file.path;
    }
    // Comparing whole sets catches a file that was left out as well as one that should not be
    // there.
    EXPECT_EQ(embedded, on_disk);

    const platform::AssetTable table(testing::fixture_files(), "/index.html", "default-src 'self'");
    for (const auto& path : on_disk) {
        const auto answer = table.resolve(path);
        ASSERT_TRUE(answer) << path << ": " << answer.error();
        EXPECT_EQ(answer->path, path);
        // The leading slash is cut off because joining an absolute path onto root would discard
        // root.
        EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), read_file(root / path.substr(1))) << path;
    }
    EXPECT_EQ(table.resolve("/nested/deeper/odd name.txt")->content_type, "text/plain");
    EXPECT_EQ(table.resolve("/nested/deeper/odd%20name.txt")->path, "/nested/deeper/odd name.txt") << "as a page asks for it";
    EXPECT_EQ(table.resolve("/brand/halvo-appicon-128.png")->content_type, "image/png");
    // An unknown path falls back to the index page named in the constructor.
    EXPECT_EQ(table.resolve("/no/such/file.js")->path, "/index.html");
}

} // namespace
} // namespace halvo::shell
