/*
 * Shows, loads, hides and closes a single back-office web view, found by its label. A command
 * checks the address first; a bridge address then starts a numbered hand-off with a time limit,
 * and plain shows made meanwhile leave a pending target. The hand-off ends when a site page other
 * than the bridge finishes loading, on close, or at the limit. The page-load handler takes the
 * pending target and reveals the pane if the visible flag is set. Show, prepare and close hold the
 * pane lock while they work on the pane; hide and the two UI-thread handlers do not take it.
 */
#include "shell/panes/back_office.h"

#include <cstdio>

#include "shell/panes/cookies.h"
#include "shell/panes/layout.h"
#include "shell/panes/print.h"

namespace halvo::shell::panes {
namespace {

using platform::fail;
using platform::Status;

std::shared_ptr<platform::WebView> find_pane(platform::App& app) { return app.get_webview(std::string(k_backoffice_pane_label)); }

// Steps 1 and 2 of show and prepare: before any state changes or the lock is taken.
platform::Result<Address> checked_address(const PaneCommand& command, const std::string& url) {
    auto address = parse_address(url);
    if (!address) return fail(std::string(k_invalid_url_text));
    if (!is_allowed_backoffice_url(address->url, command.state->back_office_domain())) return fail(std::string(k_url_not_allowed_text));
    return address;
}

// Builds the pane off screen and hides it; it loads unseen.
Status create_parked(const PaneCommand& command, const Address& address, platform::LogicalSize size) {
    // The pane starts at the parked x, so it stays out of sight even if the hide below fails.
    auto pane = create_pane(*command.window, address.text, k_parked_x, size.width, size.height, command.state, command.visible);
    if (!pane) return fail(pane.error());
    (void)(*pane)->hide();
    return {};
}

// A bridge address goes to the pane: the hand-off runs from now, with its time limit.
void start_handoff(const PaneCommand& command) {
    // The number ties the limit to this hand-off, so a timer left from an earlier one changes
    // nothing. The weak pointers let the state go while the task still waits.
    const auto number = command.state->start_handoff();
    const auto timer = command.app.queue_on_ui_after(command.state->handoff_limit(),
                                                     [app = command.app, state = std::weak_ptr<PaneState>(command.state),
                                                      visible = std::weak_ptr<BackOfficeVisible>(command.visible), number]() mutable {
                                                         const auto live_state = state.lock();
                                                         const auto live_visible = visible.lock();
                                                         if (live_state && live_visible)
                                                             on_handoff_limit(app, *live_state, *live_visible, number);
                                                     });
    // A bridge that replaces a running hand-off leaves the old timer behind; it is cancelled here.
    if (const auto earlier = command.state->replace_handoff_timer(timer)) (void)command.app.cancel_queued(*earlier);
}

void end_handoff(platform::App& app, PaneState& state) {
    if (const auto timer = state.end_handoff()) (void)app.cancel_queued(*timer);
}

} // namespace

std::string hint_script(std::string_view target) {
    return "(function (p) { if (location.pathname.indexOf('/desktop-bridge') !== -1) window.__halvoNext = p; })(" +
           json_string_literal(target) + ");";
}

std::string navigation_script(std::string_view target) {
    // The bridge test comes first: there the target is just noted for later. On other pages the
    // site's own function is preferred, and a full assign is the fallback.
    return "(function (p) { if (location.pathname.indexOf('/desktop-bridge') !== -1) window.__halvoNext = p; else if "
           "(window.__halvoNavigate) window.__halvoNavigate(p); else window.location.assign(p); })(" +
           json_string_literal(target) + ");";
}

Status show_back_office(const PaneCommand& command, const std::string& url) {
    const auto address = checked_address(command, url);
    if (!address) return fail(address.error());
    if (!command.window) return fail("the calling window is closed");
    // Read before the lock and the flag, so a failed read leaves the state as it was.
    const auto size = pane_geometry(*command.window);
    if (!size) return fail(size.error());

    std::lock_guard pane_lock(command.state->pane_lock());
    // Set before any load starts, since the page-load handler reveals the pane by this flag; it
    // stays set if a later step fails.
    command.visible->set(true);
    const bool bridge = is_bridge(address->url);
    if (bridge) start_handoff(command);

    auto pane = find_pane(command.app);
    if (!pane) {
        if (bridge) return create_parked(command, *address, *size); // revealed by the page-load handler
        auto created =
            create_pane(*command.window, address->text, k_sidebar_width, size->width, size->height, command.state, command.visible);
        if (!created) return fail(created.error());
        return {};
    }
    // A bridge loads now but is not revealed; a plain address during a hand-off is queued;
    // otherwise the pane navigates and is revealed here.
    const bool queue = bridge || command.state->handoff_running();
    if (auto navigated = navigate_pane(*command.state, *pane, *address, queue && !bridge); !navigated) return navigated;
    if (!queue) return reveal_pane(command.app, *pane);
    return {}; // the page-load handler reveals the pane
}

Status prepare_back_office(const PaneCommand& command, const std::string& url) {
    const auto address = checked_address(command, url);
    if (!address) return fail(address.error());

    std::lock_guard pane_lock(command.state->pane_lock());
    // A new bridge restarts the hand-off, while a plain address is dropped during one, because
    // loading it would break off the bridge.
    if (is_bridge(address->url))
        start_handoff(command);
    else if (command.state->handoff_running())
        return {};

    if (auto pane = find_pane(command.app)) return pane->navigate(address->text);
    if (!command.window) return fail("the calling window is closed");
    const auto size = pane_geometry(*command.window);
    if (!size) return fail(size.error());
    return create_parked(command, *address, *size);
}

Status hide_back_office(const PaneCommand& command) {
    if (auto pane = find_pane(command.app)) {
        // If hiding fails, moving the pane off screen serves instead; if that fails too, the flag
        // stays set.
        if (!pane->hide()) {
            if (auto parked = pane->set_position({k_parked_x, k_pane_y}); !parked) return parked;
        }
    }
    command.visible->set(false);
    return {};
}

void close_back_office(const PaneCommand& command, std::shared_ptr<platform::WebView> caller) {
    // Cleared before waiting for the lock, so a page load finishing meanwhile does not bring the
    // pane back.
    command.visible->set(false);
    std::lock_guard pane_lock(command.state->pane_lock());
    command.state->clear_pending();
    end_handoff(command.app, *command.state);
    if (auto pane = find_pane(command.app)) {
        if (!pane->close()) (void)pane->hide();
    }
    start_cookie_clean_up(command.app, std::move(caller), command.state->back_office_domain());
    if (auto preview = command.app.get_window(std::string(k_print_preview_label))) (void)preview->close();
}

Status navigate_pane(PaneState& state, platform::WebView& pane, const Address& target, bool queue) {
    if (queue) {
        // Stored before the hint, so a landing in between already finds it.
        state.set_pending(target);
        return pane.eval(hint_script(url_target(target.url)));
    }
    // In-place navigation needs the pane to be on the site now; from a page elsewhere the target
    // loads in full.
    if (const auto current = pane.url()) {
        const auto parsed = platform::parse_url(*current);
        if (parsed && is_allowed_backoffice_url(*parsed, state.back_office_domain()) &&
            target.url.path.find("/dashboard") != std::string::npos) {
            return pane.eval(navigation_script(url_target(target.url)));
        }
    }
    return pane.navigate(target.text);
}

void on_handoff_limit(platform::App& app, PaneState& state, BackOfficeVisible& visible, std::uint64_t number) {
    if (!state.give_up_handoff(number)) return;
    // Read before it is cleared: the event reports the old value.
    const bool shown = visible.get();
    visible.set(false);
    if (auto pane = find_pane(app)) {
        (void)pane->stop_loading();
        (void)pane->hide();
    }
    std::fprintf(stderr, "[pane] the hand-off did not land within %lld ms and was given up\n",
                 static_cast<long long>(state.handoff_limit().count()));
    app.emit(std::string(k_handoff_failed_event), platform::Json{{"shown", shown}});
}

void on_pane_page_load(platform::App& app, PaneState& state, BackOfficeVisible& visible, const std::string& url,
                       platform::PageLoadPhase phase) {
    if (phase != platform::PageLoadPhase::finished) return;
    const auto loaded = platform::parse_url(url);
    if (loaded && is_bridge(*loaded)) return;
    if (loaded && is_allowed_backoffice_url(*loaded, state.back_office_domain())) end_handoff(app, state);
    const auto pending = state.take_pending();
    auto pane = find_pane(app);
    if (!pane) return;
    if (pending) {
        const bool same_page = loaded && url_target(pending->url) == url_target(*loaded);
        if (!same_page) (void)navigate_pane(state, *pane, *pending, false);
    }
    if (visible.get()) (void)reveal_pane(app, *pane);
}

} // namespace halvo::shell::panes
