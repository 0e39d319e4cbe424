/*
 * Parses version strings and orders them by precedence. parse_semver cuts the text from the back,
 * first the build metadata and then the pre-release, until the three numbers are left; compare
 * starts at the major number and works down to the pre-release identifiers. The comparison relies
 * on the parser having refused leading zeros, so it expects parsed versions. Views are used while
 * parsing, but the SemVer owns copies of what it keeps.
 */
#include "platform/update/semver.h"

#include <algorithm>
#include <charconv>

namespace halvo::platform::update {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only digits get this far, so an error means a value above 18446744073709551615.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers' checks then refuse stray separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Valid numeric identifiers have no leading zeros: the longer one is the larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // At equal length, text order is number order: "12" is below "21". "9" and "10" were
        // settled by length above.
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0; // ASCII order
}

} // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    SemVer version;
    // Build metadata goes first because it may contain dashes: in "1.0.0+a-b" there is no
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        for (const auto part : split(build, '.')) {
            if (!is_identifier(part)) return std::nullopt;
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to identifiers, so "1.0.0-a-b" has the
    // single identifier "a-b".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (const auto part : split(text.substr(dash + 1), '.')) {
            // An all-digit identifier must also pass number(): "01" is refused, while "0a" is
            // alphanumeric and allowed.
            if (!is_identifier(part) || (is_digits(part) && !number(part))) return std::nullopt;
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]);
    const auto minor = number(core[1]);
    const auto patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (const auto c = a.major <=> b.major; c != 0) return c;
    if (const auto c = a.minor <=> b.minor; c != 0) return c;
    if (const auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above every pre-release of the same version.
    if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
    if (a.pre_release.empty()) return std::strong_ordering::greater;
    if (b.pre_release.empty()) return std::strong_ordering::less;
    const auto common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    // The shared identifiers are all equal, so the longer list ranks higher: "rc" is below "rc.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace halvo::platform::update
