#pragma once
// Downloads over https with libcurl into memory, bounded in size and time so that a hostile or
// stuck server can neither fill the memory nor hang the caller.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/result.h"

namespace halvo::platform::update {

struct FetchLimits {
    std::size_t max_bytes = 0;
    // Connecting (name lookup, TCP and TLS) must end within this.
    std::chrono::seconds connect_timeout{30};
    // A transfer slower than `low_speed_bytes` per second for `low_speed_time` is stuck.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    // Nothing takes longer than this in all.
    std::chrono::seconds total_timeout{1800};
};

struct FetchOptions {
    FetchLimits limits;
    // A development build trusts its stand-in's certificate for that one host (and then follows
    // no redirects, so the extra trust cannot reach another host).
    std::optional<TrustedCertificate> trusted_certificate;
};

// The body of a 2xx answer, or a text naming the failure. Only https, also for redirects.
Result<std::string> fetch_https(const std::string& url, const FetchOptions& options);

} // namespace halvo::platform::update
