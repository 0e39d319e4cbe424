// The update feed ("latest.json") and the versions in it. Input: the feed's body. An offer is
// made only for a version above the running one, with this platform's address and signature;
// a version that parses prints back to text that parses to the same version; and the order of
// versions is antisymmetric and agrees with equality of the printed forms without build metadata.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/update/feed.h"
#include "platform/update/minisign.h"
#include "platform/update/semver.h"

using namespace halvo::platform::update;

namespace {

std::string print(const SemVer& v) {
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    for (std::size_t i = 0; i < v.pre_release.size(); ++i) out += (i ? "." : "-") + v.pre_release[i];
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

bool same(const SemVer& a, const SemVer& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre_release == b.pre_release && a.build == b.build;
}

void check_version(std::string_view text, const SemVer& other) {
    const auto parsed = parse_semver(text);
    if (!parsed) return;
    const auto again = parse_semver(print(*parsed));
    if (!again || !same(*parsed, *again)) std::abort();
    const auto forward = compare(*parsed, other);
    const auto backward = compare(other, *parsed);
    if ((forward < 0) != (backward > 0) || (forward == 0) != (backward == 0)) std::abort();
    SemVer a = *parsed, b = other;
    a.build.clear();
    b.build.clear();
    if ((forward == 0) != (print(a) == print(b))) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    static constexpr std::string_view k_running = "0.3.23";
    static const SemVer running = *parse_semver(k_running);
    const auto platform = this_platform_key();

    const auto offer = read_feed(body, k_running, platform);
    if (offer && *offer) {
        const auto& o = **offer;
        const auto offered = parse_semver(o.version);
        if (!offered || compare(*offered, running) != std::strong_ordering::greater) std::abort();
        if (o.url.empty() || o.signature.empty() || o.current_version != k_running || !o.raw_json.is_object()) std::abort();
        (void)parse_feed_signature(o.signature);
    }
    // The body read as a version of its own, against the running one and against a pre-release.
    check_version(body, running);
    static const SemVer pre = *parse_semver("0.3.23-rc.1+b.7");
    check_version(body, pre);
    return 0;
}
