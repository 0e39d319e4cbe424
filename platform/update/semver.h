#pragma once
// Semantic versions ("1.4.0", "2.0.0-rc.1+build.7") and their precedence: numbers compared as
// numbers, a pre-release below its release, pre-release identifiers compared one by one (numeric
// ones as numbers and below alphanumeric ones, a shorter list below a longer one with the same
// start), build metadata ignored.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::platform::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // identifiers between "-" and "+"
    std::string build;                    // after "+"; no part in precedence
};

// nullopt unless `text` is a semantic version 2.0.0 (one leading "v" is tolerated, as feeds
// often tag releases that way).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence; two versions that differ only in build metadata are equivalent.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

} // namespace halvo::platform::update
