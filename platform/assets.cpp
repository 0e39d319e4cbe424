/*
 * Serves files held in memory as brotli streams: a request path becomes a map key, the stored
 * stream is unpacked, and the bytes go out with a content type and, for HTML, a policy header. The
 * constructor indexes the file records once; resolve then decompresses anew on each request, so no
 * unpacked body is cached. Corrupt data and a missing fallback page come back as a failed Result.
 */
#include "platform/assets.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <brotli/decode.h>

#include "platform/url.h"

namespace halvo::platform {

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> table{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
    }};
    // Only the last path segment is searched for a dot, so a dot in a directory name is never
    // taken for the start of an extension.
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : table) {
        if (ext == extension) return std::string(type);
    }
    return "application/octet-stream";
}

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::size_t decoded = size;
    // An empty file compresses to a short stream too; decode it all the same to check it.
    std::uint8_t scratch = 0;
    // data() of an empty vector may be null, so a size of 0 points the decoder at a real byte
    // instead.
    auto* target = size == 0 ? &scratch : out.data();
    if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded, target) != BROTLI_DECODER_RESULT_SUCCESS) {
        return fail("compiled-in file is corrupt");
    }
    // `decoded` goes in as the capacity and comes out as the count written: a longer stream
    // already failed above, a shorter one is caught here.
    if (decoded != size) return fail("compiled-in file has the wrong size");
    return out;
}

AssetTable::AssetTable(std::span<const EmbeddedFile> files, std::string fallback_path, std::string html_policy)
    : m_fallback_path(std::move(fallback_path)), m_html_policy(std::move(html_policy)) {
    // emplace keeps the first record when a path occurs twice. The key is a copy, but the record
    // still views the caller's compressed bytes, which must outlive the table.
    for (const auto& file : files) m_files.emplace(std::string(file.path), file);
}

bool AssetTable::contains(std::string_view path) const { return m_files.find(path) != m_files.end(); }

Result<AssetResponse> AssetTable::resolve(std::string_view request_path) const {
    // The cut comes before decoding, so an escaped "%3F" stays part of the file name instead of
    // starting a query.
    const auto path = percent_decode(request_path.substr(0, request_path.find_first_of("?#")));
    auto it = path == "/" || path.empty() ? m_files.end() : m_files.find(path);
    if (it == m_files.end()) it = m_files.find(m_fallback_path);
    if (it == m_files.end()) return fail("the counter UI is not compiled in (no " + m_fallback_path + ")");

    auto body = brotli_decompress(it->second.brotli, it->second.size);
    if (!body) return fail(body.error());
    AssetResponse response;
    response.path = it->first;
    response.content_type = content_type_for(it->first);
    response.body = std::move(*body);
    if (response.content_type == "text/html" && !m_html_policy.empty()) {
        response.headers.emplace_back("Content-Security-Policy", m_html_policy);
    }
    return response;
}

} // namespace halvo::platform
