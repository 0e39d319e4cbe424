#pragma once
// A small absolute-address parser: enough to name a page's origin and to read the parts of an
// address that the shell's rules look at (scheme, host, port, path, query, fragment).
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace halvo::platform {

struct Url {
    std::string scheme;                  // lower case, without ':'
    std::optional<std::string> host;     // lower case; absent for addresses without authority
    std::optional<std::uint16_t> port;   // absent when not given or the scheme's default
    std::string path;                    // as written ("/" when an authority has no path)
    std::optional<std::string> query;    // without '?'; present (maybe empty) when '?' was written
    std::optional<std::string> fragment; // without '#'

    // "scheme://host[:port]"; "null" for addresses without a host (data:, about:, …), which
    // never match a granted origin.
    std::string origin() const;
};

// Parses an absolute address. Relative references, control characters, spaces and malformed
// authorities are refused with a text saying why.
Result<Url> parse_url(std::string_view text);

// Origin of an address, or "null" when it cannot be parsed or has no host.
std::string origin_of(std::string_view address);

// "%41" and friends back to bytes; a "%" without two hex digits after it stays as written. With
// `plus_is_space` a "+" reads as a space, as in a form-encoded query.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

} // namespace halvo::platform
