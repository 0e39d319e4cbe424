#include "shell/panes/addresses.h"

#include "platform/result.h"

namespace halvo::shell::panes {

platform::Result<Address> parse_address(std::string_view text) {
    auto url = platform::parse_url(text);
    if (!url) return platform::fail(url.error());
    return Address{std::string(text), std::move(*url)};
}

std::string back_office_domain_of(std::string_view origin) {
    const auto url = platform::parse_url(origin);
    if (!url || !url->host) return {};
    std::string_view host = *url->host;
    if (host.starts_with("www.")) host.remove_prefix(4);
    return std::string(host);
}

bool is_allowed_backoffice_url(const platform::Url& url, std::string_view back_office_domain) {
    if (url.scheme != "https" || !url.host || back_office_domain.empty()) return false;
    const std::string_view host = *url.host;
    return host == back_office_domain || (host.starts_with("www.") && host.substr(4) == back_office_domain);
}

bool is_allowed_backoffice_url(std::string_view address, std::string_view back_office_domain) {
    const auto url = platform::parse_url(address);
    return url && is_allowed_backoffice_url(*url, back_office_domain);
}

std::string url_target(const platform::Url& url) {
    // A path that begins with two slashes ("https://b.example//evil.example/x") would be a
    // network-path reference, which the page resolves to another host; a browser reads "\" in an
    // http(s) path as "/". A "/." in front keeps it site-relative: the page removes the "." and
    // lands on the same path of its own origin.
    std::string path = url.path;
    if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\')) path.insert(0, "/.");
    if (!url.query) return path;
    return path + "?" + *url.query;
}

bool is_bridge(const platform::Url& url) { return url.path.find("/desktop-bridge") != std::string::npos; }

std::string json_string_literal(std::string_view text) {
    // ASCII-only output: safe inside any script whatever the text holds (U+2028 included).
    return platform::Json(std::string(text)).dump(-1, ' ', true, platform::Json::error_handler_t::replace);
}

} // namespace halvo::shell::panes
