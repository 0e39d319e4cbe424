#pragma once
// The back-office address rule and the parts of an address the pane commands look at.
#include <string>
#include <string_view>

#include "platform/url.h"

namespace halvo::shell::panes {

// An address as the counter UI gave it, with its parsed parts.
struct Address {
    std::string text;
    platform::Url url;
};

// Parses an absolute address; an error for anything else.
platform::Result<Address> parse_address(std::string_view text);

// The back-office domain of an origin: its host without a leading "www.".
std::string back_office_domain_of(std::string_view origin);

// Yes exactly when the scheme is "https" and the host is the back-office domain or "www."
// followed by it (byte for byte, as parsed). Port, path, query and fragment are not looked at.
bool is_allowed_backoffice_url(const platform::Url& url, std::string_view back_office_domain);
bool is_allowed_backoffice_url(std::string_view address, std::string_view back_office_domain);

// The path, then "?" and the query when the address has one (also an empty one); no fragment.
// Always site-relative: a path that begins with two slashes (or backslashes) gets "/." in front,
// so that the page never reads it as the address of another host.
std::string url_target(const platform::Url& url);

// A desktop-bridge address: its path contains "/desktop-bridge".
bool is_bridge(const platform::Url& url);

// `text` as a JSON string literal (quotes, backslash escapes), for scripts evaluated in a page.
std::string json_string_literal(std::string_view text);

} // namespace halvo::shell::panes
