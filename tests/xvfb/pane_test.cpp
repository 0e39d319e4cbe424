// The back-office pane in the real window against the local stand-in site
// (backoffice-dev/ctl.sh start): the hand-off, the pane's place, printing, the print-preview
// window, preference links, the sign-out clean-up and what the site's pages cannot call.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "counter_driver.h"
#include "shell/app_context.h"
#include "shell/panes/addresses.h"
#include "shell/panes/back_office.h"
#include "shell/panes/print.h"
#include "support.h"

namespace halvo::tests {
namespace {

using platform::Json;

const std::string k_origin = shell::compiled_host_settings().back_office_origin;
constexpr const char* k_cashier_phone = "+923001234567";

// Parsing is told not to throw: a missing or malformed file gives a value that is not an object,
// and so an empty password. The callers check for that first and fail with a hint about the setup.
std::string demo_password() {
    std::ifstream file(std::string(HALVO_SOURCE_DIR) + "/.local/dev/standin.json");
    const auto settings = nlohmann::json::parse(file, nullptr, false);
    return settings.is_object() ? settings.value("demoPassword", "") : "";
}

// Signs the cashier in from the counter page and gives the desktop-bridge address carrying the
// session's tokens, with `next`.
std::string bridge_address(platform::WebView& counter, const std::string& next) {
    // Values go into the script as JSON text, which is also valid JavaScript, so quotes or
    // backslashes in the password cannot break the script.
    const std::string inputs = "const origin = " + Json(k_origin).dump() + ", phone = " + Json(k_cashier_phone).dump() +
                               ", password = " + Json(demo_password()).dump() + ", next = " + Json(next).dump() + ";";
    // The tokens travel in the fragment, which a browser does not send to the server.
    // URLSearchParams escapes them: a next of /en/dashboard becomes next=%2Fen%2Fdashboard. A
    // refused sign-in comes back as text rather than an exception, so the caller's prefix check
    // fails and prints the reason.
    const auto address = counter.call_async_function(inputs + R"(
        const answer = await fetch(origin + '/api/auth/phone-login', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                                    body: JSON.stringify({phone, password})});
        const session = await answer.json();
        if (!answer.ok) return 'sign-in failed: ' + answer.status + ' ' + JSON.stringify(session);
        return origin + '/en/desktop-bridge#' + new URLSearchParams({access_token: session.access_token, refresh_token: session.refresh_token, next}).toString();)");
    if (!address) return "no address: " + address.error();
    return address->is_string() ? address->get<std::string>() : "no address: " + address->dump();
}

// Sends a shell command the way the counter page does. Without a url the message has no args at
// all. Success with nothing to return reads {"ok": null}, which the tests compare against.
Unordered command(platform::WebView& counter, const std::string& name, std::optional<std::string> url = std::nullopt) {
    Json message{{"cmd", name}};
    if (url) message["args"] = {{"url", *url}};
    return post_from_page(counter, message);
}

// What the pane's page says about itself: path, whether it finished loading, its view.
Unordered page_state(platform::WebView& view) {
    // The path includes the query but leaves out the fragment, so tokens from the hand-off never
    // show up in it. The view is null while the document has no body yet.
    const auto state = view.eval_with_result("({path: location.pathname + location.search, ready: document.readyState, view: document.body "
                                             "? document.body.dataset.view : null})");
    return state ? Unordered::parse(state->dump()) : Unordered{{"error", state.error()}};
}

// True when path, load state and view all match exactly. A web view that does not exist yet gives
// false rather than a failure, so this can be polled while the shell is still creating it.
bool shows(platform::App& app, const std::string& label, const std::string& path, const std::string& view) {
    auto webview = app.get_webview(label);
    if (!webview) return false;
    return page_state(*webview) == Unordered{{"path", path}, {"ready", "complete"}, {"view", view}};
}

// The counter, signed in to the back office through the hand-off, the pane on the dashboard.
void with_signed_in_pane(const std::function<void(platform::App&, platform::WebView& counter, platform::WebView& pane)>& body,
                         std::vector<std::string> arguments = {}) {
    // FAIL returns from this function, so the counter is not even started without a password.
    if (demo_password().empty()) FAIL() << "no .local/dev/standin.json: run scripts/setup.sh";
    drive_counter(
        [&](platform::App& app) {
            auto counter = loaded_counter_pane(app);
            ASSERT_TRUE(counter);
            // Must come before the show below: the counter's own close at start could otherwise
            // take away the pane just opened.
            wait_for_the_counters_first_close(*counter);
            const auto bridge = bridge_address(*counter, "/en/dashboard");
            ASSERT_TRUE(bridge.starts_with(k_origin + "/en/desktop-bridge#access_token=")) << bridge << " (is the stand-in running?)";
            // The ok says the shell took the command, not that the site has loaded; the wait below
            // covers the landing.
            ASSERT_EQ(command(*counter, "show_back_office", bridge), (Unordered{{"ok", nullptr}}));
            ASSERT_TRUE(wait_until([&] { return shows(app, "backoffice-pane", "/en/dashboard", ""); }))
                << "the hand-off did not land on the dashboard: " << page_state(*app.get_webview("backoffice-pane")).dump();
            // The temporary shared pointer lives until body returns, so the pane reference stays
            // valid even when the body closes the back office.
            body(app, *counter, *app.get_webview("backoffice-pane"));
        },
        std::move(arguments));
}

// Asks the stand-in, from the counter page, to hold its next reply for `path` for `ms`. A request
// the page may make without a preflight: the test control's answer need not be readable here.
platform::Result<Json> hold_next_reply(platform::WebView& counter, const std::string& path, int ms) {
    // With a count of 1 the hold is spent on one reply, and a later request for the same path is
    // answered at once.
    const auto rule = Json{{"path", path}, {"ms", ms}, {"count", 1}}.dump();
    return counter.call_async_function(
        "await fetch(" + Json(k_origin + "/__test/delay").dump() +
        ", {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: " + Json(rule).dump() + "}); return true;");
}

// A script that follows a link to `address` in a new window.
std::string open_in_new_window(const std::string& address) {
    // The link is attached, clicked and removed again, leaving the page as it was. A relative
    // address resolves against the page that runs the script.
    return "(() => { const a = document.createElement('a'); a.href = " + Json(address).dump() +
           "; a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove(); })()";
}

// The window reports physical pixels and the pane logical ones, hence the division by the scale.
// The sidebar takes the first 248 logical pixels: an inner size of 2600 by 1800 at scale 2 gives a
// pane at x 248, 1052 wide and 900 high.
platform::LogicalBounds expected_pane_bounds(platform::Window& window) {
    const auto scale = window.scale_factor().value_or(1);
    const auto size = window.inner_size().value_or(platform::PhysicalSize{});
    return {{248, 0}, {size.width / scale - 248, size.height / scale}};
}

TEST(BackOfficePane, TheHandOffSignsTheSiteInAndThePaneSitsBesideTheSidebarThroughResizes) {
    with_signed_in_pane([](platform::App& app, platform::WebView&, platform::WebView& pane) {
        EXPECT_TRUE(wait_until([&] {
            return pane.eval_with_result("!!document.getElementById('bills-today')") == platform::Result<Json>(true);
        })) << "the dashboard shows the shop's figures: the site is signed in";
        EXPECT_EQ(pane.eval_with_result("navigator.userAgent"), platform::Result<Json>(std::string(shell::panes::k_backoffice_user_agent)));
        auto window = app.get_window("main");
        // The expected bounds are computed anew on each try, so a window that is still settling
        // does not leave a stale value to compare with.
        EXPECT_TRUE(wait_until([&] { return pane.bounds() == platform::Result<platform::LogicalBounds>(expected_pane_bounds(*window)); }))
            << pane.bounds()->position.x << "," << pane.bounds()->position.y << " " << pane.bounds()->size.width << "x"
            << pane.bounds()->size.height;
        ASSERT_TRUE(window->set_inner_size({1300, 900}));
        EXPECT_TRUE(wait_until([&] {
            // 1300 - 248 = 1052. Without this check the wait could end before the resize has
            // arrived, because the old bounds still fit the old window size.
            return expected_pane_bounds(*window).size.width == 1052 &&
                   pane.bounds() == platform::Result<platform::LogicalBounds>(expected_pane_bounds(*window));
        })) << pane.bounds()->size.width
            << "x" << pane.bounds()->size.height;
        // Asks the page as well: its viewport has to follow the resize, not just the bounds the
        // shell reports.
        EXPECT_TRUE(wait_until([&] {
            return pane.eval_with_result("[innerWidth, innerHeight]") == platform::Result<Json>(Json{1052, 900});
        }));
    });
}

TEST(BackOfficePane, AHandOffTheSiteNeverAnswersIsGivenUpAndTheNextOneLands) {
    if (demo_password().empty()) FAIL() << "no .local/dev/standin.json: run scripts/setup.sh";
    // Drives the counter directly, since with_signed_in_pane requires the first hand-off to land
    // and here it must not.
    drive_counter([](platform::App& app) {
        auto counter = loaded_counter_pane(app);
        ASSERT_TRUE(counter);
        wait_for_the_counters_first_close(*counter);
        auto state = app.state<shell::panes::PaneState>();
        ASSERT_TRUE(state);
        // Three seconds is far below the 60 seconds the reply is held, so the limit runs out first
        // and the test stays short.
        state->set_handoff_limit(std::chrono::seconds(3));
        // Subscribes before the hand-off starts, so the failure event cannot slip by unheard. The
        // page collects each event's detail in a list, which also makes repeated events visible.
        const auto listening = counter->call_async_function(R"(
            window.__failures = [];
            window.addEventListener('halvo:event', (e) => window.__failures.push(e.detail));
            await window.webkit.messageHandlers.halvo.postMessage({cmd: 'event|listen', args: {event: 'back-office-handoff-failed'}});
            return true;)");
        ASSERT_TRUE(listening) << listening.error();

        // The site holds the bridge page for a minute: the hand-off never lands by itself.
        ASSERT_EQ(hold_next_reply(*counter, "/en/desktop-bridge", 60'000), platform::Result<Json>(true));
        // The sign-in uses another path than the held one, so the tokens still arrive without
        // delay.
        const auto held = bridge_address(*counter, "/en/dashboard");
        ASSERT_TRUE(held.starts_with(k_origin + "/en/desktop-bridge#access_token=")) << held << " (is the stand-in running?)";
        ASSERT_EQ(command(*counter, "show_back_office", held), (Unordered{{"ok", nullptr}}));
        // Sent while the hand-off is still running, so this show has to wait its turn. It is the
        // one that must be gone once the hand-off is given up.
        ASSERT_EQ(command(*counter, "show_back_office", k_origin + "/en/dashboard/sales"), (Unordered{{"ok", nullptr}}));
        // What the counter page heard (key order does not matter).
        auto heard = [&] {
            const auto failures = counter->eval_with_result("window.__failures");
            return failures ? Unordered::parse(failures->dump()) : Unordered{{"error", failures.error()}};
        };
        // The comparison is with a whole list of one entry, so a second event, or a payload other
        // than shown: true, would not match.
        const Unordered failed =
            Unordered::array({Unordered{{"event", shell::panes::k_handoff_failed_event}, {"payload", {{"shown", true}}}}});
        EXPECT_TRUE(wait_until([&] { return heard() == failed; })) << heard().dump();
        EXPECT_FALSE(state->handoff_running());
        EXPECT_FALSE(state->take_pending()) << "the queued show was dropped";
        auto pane = app.get_webview("backoffice-pane");
        ASSERT_TRUE(pane);
        // A pane on screen starts at x 248, right after the sidebar. The web view still exists
        // here; it is merely placed elsewhere.
        EXPECT_NE(pane->bounds().value_or(platform::LogicalBounds{}).position.x, 248) << "the pane is not on screen";

        // The counter's next show carries the hand-off again; the site answers this time.
        state->set_handoff_limit(shell::panes::k_handoff_limit);
        // The single hold was used up by the first attempt, so the bridge page answers now. Going
        // to the sales page tells this landing apart from the first target, the dashboard.
        const auto again = bridge_address(*counter, "/en/dashboard/sales");
        ASSERT_EQ(command(*counter, "show_back_office", again), (Unordered{{"ok", nullptr}}));
        EXPECT_TRUE(wait_until([&] { return shows(app, "backoffice-pane", "/en/dashboard/sales", "sales"); }))
            << page_state(*app.get_webview("backoffice-pane")).dump();
        EXPECT_FALSE(state->handoff_running());
        // Uses the pointer fetched before the retry, so this also shows that the same web view
        // came back on screen.
        EXPECT_TRUE(wait_until([&] { return pane->bounds().value_or(platform::LogicalBounds{}).position.x == 248; }));
        EXPECT_EQ(heard(), failed) << "no second failure";
    });
}

TEST(BackOfficePane, ItsPagesCannotCallTheShellNorTheBridge) {
    with_signed_in_pane([](platform::App& app, platform::WebView& counter, platform::WebView& pane) {
        // A mix of database calls, the shell's own commands and a plain version query: even a
        // harmless call has to be refused.
        const Json calls[] = {{{"cmd", "sql|load"}, {"args", {{"db", "sqlite:tavrinos.db"}}}},
                              {{"cmd", "sql|execute"}, {"args", {{"db", "sqlite:tavrinos.db"}, {"query", "CREATE TABLE pwned (x)"}}}},
                              {{"cmd", "close_back_office"}},
                              {{"cmd", "print_page"}},
                              {{"cmd", "app|version"}}};
        // On a site page, then on the counter's own local page shown in the pane.
        for (const bool local : {false, true}) {
            // The second round loads a local page of the kind the counter itself shows. Refusal
            // must therefore depend on which web view is asking, not on the address of its page.
            if (local) {
                ASSERT_TRUE(pane.navigate("halvo://localhost/index.html"));
                ASSERT_TRUE(loaded_page(app, "backoffice-pane"));
            }
            for (const auto& call : calls) {
                const auto answer = post_from_page(pane, call);
                // Any error will do, whatever its wording; what matters is that no call reports a
                // result.
                EXPECT_TRUE(answer.contains("error") && !answer.contains("ok")) << (local ? "local " : "site ") << answer.dump();
            }
        }
        EXPECT_TRUE(app.get_webview("backoffice-pane")) << "close_back_office never ran";
        // The counter's own bridge never saw the table.
        EXPECT_EQ(post_from_page(counter, Json{{"cmd", "sql|load"}, {"args", {{"db", "sqlite:tavrinos.db"}}}}),
                  (Unordered{{"ok", "sqlite:tavrinos.db"}}));
        // The database keeps its tables listed in sqlite_master. count(*) returns a row even when
        // nothing matches, so the expected answer is one row with n = 0, not an empty list.
        EXPECT_EQ(
            post_from_page(
                counter,
                Json{{"cmd", "sql|select"},
                     {"args", {{"db", "sqlite:tavrinos.db"}, {"query", "SELECT count(*) AS n FROM sqlite_master WHERE name = 'pwned'"}}}}),
            (Unordered{{"ok", {{{"n", 0}}}}}));
    });
}

TEST(BackOfficePane, PrintingAndPrintDocumentsGoThroughTheShell) {
    // Declared outside the run, so the directory is there for as long as the counter may print
    // into it.
    const PrivatePdfDir pdfs;
    with_signed_in_pane(
        [&](platform::App& app, platform::WebView& counter, platform::WebView& pane) {
            // The site is signed in already, so a plain address is enough and no new hand-off is
            // needed.
            ASSERT_EQ(command(counter, "show_back_office", k_origin + "/en/dashboard/sales"), (Unordered{{"ok", nullptr}}));
            ASSERT_TRUE(wait_until([&] { return shows(app, "backoffice-pane", "/en/dashboard/sales", "sales"); }));
            // The count lives on the page's window object, which a full load would replace.
            // Finding 1 means the page moved from the dashboard to sales within the same document.
            EXPECT_EQ(pane.eval_with_result("window.__halvoInPlaceCount"), platform::Result<Json>(1)) << "changed page in place";

            // window.print in the pane prints the pane and stays on the page.
            ASSERT_TRUE(pane.eval("document.getElementById('print-page').click()"));
            // The number is a running total: 1 here, and 2 after the preview has printed too.
            EXPECT_TRUE(pdfs.wait_for_printed(1));
            EXPECT_TRUE(shows(app, "backoffice-pane", "/en/dashboard/sales", "sales"));
            EXPECT_EQ(pane.eval_with_result("window.__halvoInPlaceCount"), platform::Result<Json>(1)) << "the page was not reloaded";

            // A document opened in a new window shows in the print-preview window...
            ASSERT_TRUE(pane.eval("document.getElementById('open-print-document').click()"));
            // The print-preview label names both the web view looked up here and the window
            // fetched below.
            ASSERT_TRUE(wait_until([&] { return shows(app, "print-preview", "/en/print/sample", "print-document"); }));
            auto preview = app.get_window("print-preview");
            ASSERT_TRUE(preview);
            EXPECT_EQ(preview->title(), platform::Result<std::string>("Halvo"));
            EXPECT_EQ(app.get_webview("print-preview")->eval_with_result("navigator.userAgent"),
                      platform::Result<Json>(std::string(shell::panes::k_backoffice_user_agent)));
            // ...and a second one reuses it.
            // (Pages open windows on a click of the user; a link's click stands for one here.)
            ASSERT_TRUE(pane.eval(open_in_new_window("/en/print/sample?copy=2")));
            ASSERT_TRUE(wait_until([&] { return shows(app, "print-preview", "/en/print/sample?copy=2", "print-document"); }));
            // Compares pointers, so a new window under the same label would fail.
            EXPECT_EQ(app.get_window("print-preview"), preview) << "the same window";
            // A new window outside the site opens nothing.
            ASSERT_TRUE(pane.eval(open_in_new_window("http" + k_origin.substr(5) + "/en/print/sample?plain=1")));
            ASSERT_TRUE(pane.eval(open_in_new_window("https://example.invalid/x")));
            // There is no event to wait for when nothing should happen, so both links get half a
            // second to take effect. The preview must then still show copy 2.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(shows(app, "print-preview", "/en/print/sample?copy=2", "print-document"));

            // The document's own print button prints the preview window.
            ASSERT_TRUE(app.get_webview("print-preview")->eval("document.getElementById('print-document').click()"));
            EXPECT_TRUE(pdfs.wait_for_printed(2));
            EXPECT_TRUE(shows(app, "print-preview", "/en/print/sample?copy=2", "print-document"));

            // Signing out closes the print-preview window.
            ASSERT_EQ(command(counter, "close_back_office"), (Unordered{{"ok", nullptr}}));
            // Waits for both to be gone: the preview is a window of its own and does not vanish
            // just because the pane does.
            EXPECT_TRUE(wait_until([&] { return !app.get_window("print-preview") && !app.get_webview("backoffice-pane"); }));
        },
        {pdfs.option()});
}

TEST(BackOfficePane, PreferenceLinksReachTheCounterAsEventsWithoutNavigating) {
    with_signed_in_pane([](platform::App& app, platform::WebView& counter, platform::WebView& pane) {
        ASSERT_EQ(command(counter, "show_back_office", k_origin + "/en/dashboard/settings"), (Unordered{{"ok", nullptr}}));
        ASSERT_TRUE(wait_until([&] { return shows(app, "backoffice-pane", "/en/dashboard/settings", "settings"); }));
        // Both listeners are registered before the first click, each awaited in turn, so no event
        // is lost.
        const auto listening = counter.call_async_function(R"(
            window.__prefs = [];
            window.addEventListener('halvo:event', (e) => window.__prefs.push(e.detail));
            for (const event of ['thermal-width', 'hide-dashboard'])
              await window.webkit.messageHandlers.halvo.postMessage({cmd: 'event|listen', args: {event}});
            return true;)");
        ASSERT_TRUE(listening) << listening.error();
        // Both settings change twice, with different values, so an event that is dropped or
        // repeated shows up in the list.
        for (const char* link : {"pref-width-58", "pref-hide-on", "pref-width-80", "pref-hide-off"}) {
            ASSERT_TRUE(pane.eval("document.getElementById('" + std::string(link) + "').click()"));
        }
        // The widths must arrive as numbers and the on/off links as booleans, in the order of the
        // clicks.
        const Json expected =
            Json::array({Json{{"event", "thermal-width"}, {"payload", 58}}, Json{{"event", "hide-dashboard"}, {"payload", true}},
                         Json{{"event", "thermal-width"}, {"payload", 80}}, Json{{"event", "hide-dashboard"}, {"payload", false}}});
        EXPECT_TRUE(wait_until([&] { return counter.eval_with_result("window.__prefs") == platform::Result<Json>(expected); }))
            << counter.eval_with_result("window.__prefs").value_or(Json()).dump();
        // Checked after the events have arrived, when a navigation caused by the clicks would have
        // had time to start.
        EXPECT_TRUE(shows(app, "backoffice-pane", "/en/dashboard/settings", "settings")) << "the links did not navigate";
    });
}

TEST(BackOfficePane, SignOutDeletesTheSitesCookiesButTheHideDashboardOneAndLeavesOtherSitesAlone) {
    // Declared before the run so that it can still serve its page when the window below loads it.
    // The script there sets a cookie for another host.
    LoopbackPage elsewhere("<!doctype html><script>document.cookie = 'elsewhere=1; Path=/; Max-Age=3600';</script>");
    with_signed_in_pane([&](platform::App& app, platform::WebView& counter, platform::WebView& pane) {
        // The site's own hide-dashboard record, and a cookie of another site in the same store.
        ASSERT_TRUE(pane.eval(
            "document.cookie = 'halvo_hide_dashboard=1; Path=/; Max-Age=3600; Secure'; document.cookie = 'site_extra=1; Path=/'"));
        // Opening the page in a window of the same application puts its cookie in the store the
        // counter reads from.
        platform::WindowConfig other;
        other.label = "elsewhere";
        other.title = "elsewhere";
        other.inner_size = {300, 200};
        platform::WebViewOptions page;
        page.url = elsewhere.url();
        ASSERT_TRUE(app.create_window(other, page));
        // Collects the names of one host's cookies, read through the counter's web view. A
        // cookie's domain may be stored with or without a leading dot, so both forms match. When
        // the cookies cannot be read the set is empty, and the waits simply try again.
        auto names = [&](const std::string& domain) {
            std::set<std::string> out;
            for (const auto& cookie : counter.cookies().value_or(std::vector<platform::Cookie>{})) {
                if (cookie.domain && (*cookie.domain == domain || *cookie.domain == "." + domain)) out.insert(cookie.name);
            }
            return out;
        };
        const auto host = shell::panes::back_office_domain_of(k_origin);
        // The starting state has to be complete first. Without this wait, the check after sign-out
        // could pass because a cookie was never set, not because it was deleted. The halvo_site
        // cookie is not set by this test; it comes with the signed-in site.
        ASSERT_TRUE(wait_until([&] {
            return names(host) == std::set<std::string>{"halvo_site", "halvo_hide_dashboard", "site_extra"} &&
                   names("127.0.0.1").contains("elsewhere");
        })) << names(host).size();

        ASSERT_EQ(command(counter, "close_back_office"), (Unordered{{"ok", nullptr}}));
        // site_extra is a name made up by this test, so its removal shows that the clean-up is not
        // limited to the sign-in cookie.
        EXPECT_TRUE(wait_until([&] { return names(host) == std::set<std::string>{"halvo_hide_dashboard"}; }));
        // Read after the site's cookies are gone, so the clean-up has already had its chance to
        // touch the other host.
        EXPECT_EQ(names("127.0.0.1"), std::set<std::string>{"elsewhere"});
        EXPECT_FALSE(app.get_webview("backoffice-pane"));
    });
}

} // namespace
} // namespace halvo::tests
