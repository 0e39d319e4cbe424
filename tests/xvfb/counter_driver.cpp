/*
 * Runs the counter on the calling thread while a second thread drives it, and questions its pages
 * through script. The driver thread starts when the application is ready, ends the run when the
 * driver returns, and is joined before the outcome is checked. The page helpers poll, since
 * loading and commands finish in their own time.
 */
#include "counter_driver.h"

#include <thread>

#include <gtest/gtest.h>

#include "shell/run.h"
#include "support.h"

namespace halvo::tests {

void drive_counter(const std::function<void(platform::App&)>& driver, std::vector<std::string> arguments) {
    PrivateUserDirs dirs;
    shell::RunOptions options;
    options.single_instance = false;
    options.arguments = std::move(arguments);
    std::thread driving;
    options.on_ready = [&](platform::App& app) {
        driving = std::thread([&app, &driver] {
            driver(app);
            // Also reached when a failed ASSERT in the driver returns early, so the run still
            // ends.
            app.exit(0);
        });
    };
    const auto outcome = shell::run_with(std::move(options));
    // Joined before the ASSERT below, which may return: destroying a joinable thread would
    // terminate the process. Not joinable when on_ready never ran.
    if (driving.joinable()) driving.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 0);
}

std::shared_ptr<platform::WebView> loaded_page(platform::App& app, const std::string& label, const std::string& expected_url_prefix) {
    std::shared_ptr<platform::WebView> view;
    // The web view names the address it is loading before the page is there; ask the page itself.
    const bool loaded = wait_until([&] {
        view = app.get_webview(label);
        if (!view) return false;
        // One script reads both values, so they describe the same document.
        const auto state = view->eval_with_result("[location.href, document.readyState]");
        return state && state->is_array() && (*state)[0].is_string() && (*state)[0].get<std::string>().starts_with(expected_url_prefix) &&
               (*state)[1] == "complete";
    });
    return loaded ? view : nullptr;
}

void wait_for_the_counters_first_close(platform::WebView& counter) {
    (void)wait_until(
        [&] {
            // A page that has not counted a close yet gives 0.
            const auto sent = counter.eval_with_result("(window.__halvoPaneCommands || {}).close_back_office || 0");
            return sent && sent->is_number() && sent->get<int>() >= 1;
        },
        std::chrono::seconds(10));
}

Unordered post_from_page(platform::WebView& view, const platform::Json& message, PostWay way) {
    const std::string post =
        way == PostWay::handler
            ? "window.webkit.messageHandlers.halvo.postMessage("
            : "Object.getPrototypeOf(window.webkit.messageHandlers.halvo).postMessage.call(window.webkit.messageHandlers.halvo, ";
    // A rejection becomes a value, distinct from script_failed below.
    const auto body =
        "try { return {ok: await " + post + message.dump() +
        ")}; } catch (e) { return {error: e instanceof Error ? e.message : String(e), is_error_object: e instanceof Error}; }";
    const auto result = view.call_async_function(body);
    return Unordered::parse(result ? result->dump() : platform::Json{{"script_failed", result.error()}}.dump());
}

} // namespace halvo::tests
