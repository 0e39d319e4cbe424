// Addresses from web content and from the back office: parsing never crashes, and what it accepts
// is consistent (a parsed address has a lower-case scheme and host, and its origin is "null"
// exactly when it has no host).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = halvo::platform::parse_url(text);
    const auto origin = halvo::platform::origin_of(text);
    if (!parsed) {
        if (origin != "null") std::abort();
        return 0;
    }
    for (const char c : parsed->scheme) {
        if (std::isupper(static_cast<unsigned char>(c))) std::abort();
    }
    if (parsed->host) {
        for (const char c : *parsed->host) {
            if (std::isupper(static_cast<unsigned char>(c))) std::abort();
        }
    }
    if (parsed->origin() != origin) std::abort();
    if (!parsed->host && origin != "null") std::abort();
    // The origin of an origin is itself.
    if (parsed->host && halvo::platform::origin_of(origin) != origin) std::abort();
    return 0;
}
