#pragma once
// Compiled-in files served under the local origin. Each file is stored brotli-compressed under its
// absolute path; an answer carries the decompressed bytes and the content type of the extension.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace halvo::platform {

struct EmbeddedFile {
    std::string_view path;                // absolute, e.g. "/assets/index-1a2b.js"
    std::span<const std::uint8_t> brotli; // compressed bytes
    std::size_t size = 0;                 // decompressed size
};

struct AssetResponse {
    std::string path; // the file that answered (the fallback page for a miss)
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Content type by the file's extension (case-insensitive); unknown ones are
// "application/octet-stream".
std::string content_type_for(std::string_view path);

// Decompresses one brotli stream whose decompressed size is known.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t size);

class AssetTable {
public:
    AssetTable() = default;
    AssetTable(std::span<const EmbeddedFile> files, std::string fallback_path, std::string html_policy);

    // Answers a request path ("/", "/index.html", "/assets/x.js?v=1"): the query and fragment are
    // ignored, "/" names the fallback page, a miss is answered with the fallback page, and HTML
    // answers carry the content security policy. Fails only when a file cannot be decompressed
    // or the fallback page itself is missing.
    Result<AssetResponse> resolve(std::string_view request_path) const;

    bool contains(std::string_view path) const;
    std::size_t file_count() const { return m_files.size(); }
    const std::string& html_policy() const { return m_html_policy; }

private:
    std::map<std::string, EmbeddedFile, std::less<>> m_files;
    std::string m_fallback_path;
    std::string m_html_policy;
};

} // namespace halvo::platform
