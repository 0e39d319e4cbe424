// Request paths for the compiled-in files: any path answers with a file of the table (the
// fallback page for a miss), never reads outside it; brotli streams of any bytes decompress or
// fail cleanly.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "platform/assets.h"

namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
        std::abort();
    }
    out.resize(size);
    return out;
}

struct Table {
    std::vector<std::string> texts{"<!doctype html><p>counter</p>", "console.log(1)", "body{}", "{\"a\":1}"};
    std::vector<std::vector<std::uint8_t>> packed;
    std::vector<halvo::platform::EmbeddedFile> files;
    halvo::platform::AssetTable table;
    Table() {
        const std::array<std::string_view, 4> paths{"/index.html", "/assets/index-1a2b.js", "/assets/a.css", "/data/x.json"};
        for (const auto& text : texts) packed.push_back(compress(text));
        for (std::size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i], packed[i], texts[i].size()});
        table = halvo::platform::AssetTable(files, "/index.html", "default-src 'self'");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Table fixture;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const auto answer = fixture.table.resolve(path);
    if (!answer) std::abort(); // every file of the table decompresses and the fallback exists
    if (!fixture.table.contains(answer->path)) std::abort();
    (void)halvo::platform::content_type_for(path);
    // The same bytes as a brotli stream of a claimed size.
    const std::size_t claimed = size == 0 ? 0 : data[0] * 64u;
    const auto unpacked = halvo::platform::brotli_decompress({data, size}, claimed);
    if (unpacked && unpacked->size() != claimed) std::abort();
    return 0;
}
