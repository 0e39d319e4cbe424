// The back-office address rule and the target the pane navigates to. Input: the back-office
// origin, a newline, the address the counter UI asks for. An address the rule allows is an https
// address on the back-office host or its "www." host; its target is a site-relative reference
// that a browser resolves on that same origin (never a "//host" reference that leaves it), reads
// back to itself, and travels into the page's scripts as a pure-ASCII JSON string literal that
// decodes to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/panes/addresses.h"

using namespace halvo::shell::panes;
using halvo::platform::Json;

namespace {

bool is_slash(char c) { return c == '/' || c == '\\'; } // a browser reads "\" in an http(s) path as "/"

bool valid_utf8(std::string_view text) {
    try {
        (void)Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::strict);
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    const auto origin = input.substr(0, newline);
    const auto text = input.substr(newline + 1);

    const std::string domain = back_office_domain_of(origin);
    const auto address = parse_address(text);
    if (!address) {
        if (is_allowed_backoffice_url(text, domain)) std::abort(); // an address that does not parse is never allowed
        return 0;
    }
    const auto& url = address->url;
    const bool allowed = is_allowed_backoffice_url(url, domain);
    if (allowed != is_allowed_backoffice_url(text, domain)) std::abort();
    const std::string target = url_target(url);
    (void)is_bridge(url);

    // Pure ASCII, and the text itself once decoded (when it was UTF-8 to begin with).
    const std::string literal = json_string_literal(target);
    for (const unsigned char c : literal) {
        if (c >= 0x80 || c < 0x20) std::abort();
    }
    const auto decoded = Json::parse(literal, nullptr, false);
    if (decoded.is_discarded() || !decoded.is_string()) std::abort();
    if (valid_utf8(target) && decoded.get<std::string>() != target) std::abort();

    if (!allowed) return 0;
    if (url.scheme != "https" || !url.host) std::abort();
    if (*url.host != domain && *url.host != "www." + domain) std::abort();
    // Site-relative: one slash, then anything but a second one.
    if (target.empty() || target.front() != '/' || (target.size() > 1 && is_slash(target[1]))) std::abort();
    // The target, put back on the pane's origin, is an allowed address with the same target.
    const auto again = parse_address(url.origin() + target);
    if (!again || !is_allowed_backoffice_url(again->url, domain) || url_target(again->url) != target) std::abort();
    if (again->url.query != url.query) std::abort();
    return 0;
}
