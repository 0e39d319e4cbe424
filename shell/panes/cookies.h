#pragma once
// Sign-out clean-up: every cookie of the back-office site is deleted, except the site's own
// record of its hide-dashboard preference.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace halvo::shell::panes {

inline constexpr std::string_view k_preserved_cookie = "halvo_hide_dashboard";

// Whether a browser would send a cookie of `domain` to the back-office host or its "www." host
// (the host itself or one of its parent domains). Leading dots are ignored; exact comparison.
bool is_backoffice_cookie_domain(std::string_view domain, std::string_view back_office_domain);

// The clean-up pass: reads every cookie through `view`, deletes the site's (sparing
// "halvo_hide_dashboard"), and writes its failures with `log` ("[pane] …" lines).
void clean_up_backoffice_cookies(platform::WebView& view, std::string_view back_office_domain,
                                 const std::function<void(const std::string&)>& log);

// Runs the pass on a new thread of its own (the process ends with "failed to spawn thread"
// when none can be started), logging to standard error.
void start_cookie_clean_up(platform::App& app, std::shared_ptr<platform::WebView> view, std::string back_office_domain);

} // namespace halvo::shell::panes
