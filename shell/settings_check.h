#pragma once
// Build-time checks of the compiled-in settings. They are constexpr so that a build with a wrong
// value stops at compile time (static_assert in app_context.cpp); the unit tests run them on
// tables of good and bad values.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::shell::settings_check {

constexpr std::optional<std::uint8_t> base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return std::nullopt;
}

// Standard base64 with padding; nullopt for anything else.
constexpr std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=') {
                // Padding only at the very end, at most two characters.
                if (i + 4 != text.size() || j < 2) return std::nullopt;
                ++padding;
                group <<= 6;
                continue;
            }
            if (padding > 0) return std::nullopt;
            const auto digit = base64_digit(c);
            if (!digit) return std::nullopt;
            group = (group << 6) | *digit;
        }
        out.push_back(static_cast<char>((group >> 16) & 0xff));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
    }
    return out;
}

// The update-signing public key: 152 characters of base64 encoding a two-line minisign public key
// text: "untrusted comment: <text naming the key id>", a newline, then the key line (base64 of the
// 42 bytes "Ed" + key id + Ed25519 key).
constexpr bool is_minisign_public_key_text(std::string_view pubkey) {
    if (pubkey.size() != 152) return false;
    const auto decoded = base64_decode(pubkey);
    if (!decoded) return false;
    const std::string_view text = *decoded;
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) return false;
    const auto comment = text.substr(0, newline);
    auto key_line = text.substr(newline + 1);
    if (key_line.ends_with('\n')) key_line.remove_suffix(1);
    if (!comment.starts_with("untrusted comment: ") || comment.size() == 19) return false;
    if (key_line.find('\n') != std::string_view::npos) return false;
    const auto key = base64_decode(key_line);
    return key && key->size() == 42 && key->starts_with("Ed");
}

// An https address with a host, no placeholders and nothing after the path.
constexpr bool is_plain_https_address(std::string_view address) {
    if (!address.starts_with("https://") || address.size() == 8) return false;
    const auto host_start = address.substr(8);
    if (host_start.front() == '/' || host_start.front() == ':') return false;
    for (char c : address) {
        if (c == '{' || c == '}' || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '#' || c == '?')
            return false;
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
    }
    return true;
}

// An https origin: scheme, host and optional port, nothing else.
constexpr bool is_https_origin(std::string_view origin) {
    if (!is_plain_https_address(origin)) return false;
    return origin.substr(8).find('/') == std::string_view::npos;
}

// The update feed: exactly one plain https address of a file named "latest.json".
constexpr bool is_update_feed_address(std::string_view address) {
    return is_plain_https_address(address) && address.ends_with("/latest.json");
}

} // namespace halvo::shell::settings_check
