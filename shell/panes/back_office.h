#pragma once
// The back-office pane's commands and the desktop-bridge hand-off: show, prepare, hide and close,
// navigation of the pane, and the handler of the pane's page loads.
#include <memory>
#include <string>

#include "platform/app.h"
#include "shell/panes/addresses.h"
#include "shell/panes/pane_state.h"
#include "shell/state.h"

namespace halvo::shell::panes {

inline constexpr std::string_view k_invalid_url_text = "invalid url";
inline constexpr std::string_view k_url_not_allowed_text = "back office url not allowed";
// Told to the counter when a hand-off did not land within its limit and was given up; the
// payload {shown} says whether the counter had asked to see the pane meanwhile.
inline constexpr std::string_view k_handoff_failed_event = "back-office-handoff-failed";

// What a pane command works with: the application, the calling web view's window, the shared
// state. Commands run on the async runtime's workers, never on the UI thread.
struct PaneCommand {
    platform::App& app;
    std::shared_ptr<platform::Window> window; // of the calling web view
    std::shared_ptr<PaneState> state;
    std::shared_ptr<BackOfficeVisible> visible;
};

platform::Status show_back_office(const PaneCommand& command, const std::string& url);
platform::Status prepare_back_office(const PaneCommand& command, const std::string& url);
platform::Status hide_back_office(const PaneCommand& command);
// `caller` is the web view that called (the counter pane); the cookie clean-up reads through it.
void close_back_office(const PaneCommand& command, std::shared_ptr<platform::WebView> caller);

// Shows `target` in the pane: queued behind the hand-off (pending target and hint), in place
// through the site's window.__halvoNavigate for dashboard pages, or with a full load.
platform::Status navigate_pane(PaneState& state, platform::WebView& pane, const Address& target, bool queue);

// The hint script and the navigation script for a site-relative target.
std::string hint_script(std::string_view target);
std::string navigation_script(std::string_view target);

// The limit of hand-off `number` ran out (UI thread, no pane lock): when that hand-off still runs,
// its load stops, the queued target is dropped, the pane is hidden and no longer wanted on screen,
// and the counter is told with k_handoff_failed_event.
void on_handoff_limit(platform::App& app, PaneState& state, BackOfficeVisible& visible, std::uint64_t number);

// The pane's page-load handler (UI thread, no pane lock).
void on_pane_page_load(platform::App& app, PaneState& state, BackOfficeVisible& visible, const std::string& url,
                       platform::PageLoadPhase phase);

} // namespace halvo::shell::panes
