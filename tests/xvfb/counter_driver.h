#pragma once
// Driving the real counter in the real-window tests: a run handed to a driver thread, the loaded
// counter pane, and calls posted from a page the way pages post them.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace halvo::tests {

// Runs the counter (without the single-instance guard, which has tests of its own) with
// `arguments` and hands the application to `driver` on another thread once the window exists;
// the run ends after it.
void drive_counter(const std::function<void(platform::App&)>& driver, std::vector<std::string> arguments = {});

// The web view once its page at an address starting with `expected_url_prefix` has loaded.
std::shared_ptr<platform::WebView> loaded_page(platform::App& app, const std::string& label,
                                               const std::string& expected_url_prefix = "halvo://localhost/");
inline std::shared_ptr<platform::WebView> loaded_counter_pane(platform::App& app, const std::string& prefix = "halvo://localhost/") {
    return loaded_page(app, "main", prefix);
}

// The counter UI closes the back office once at start (nobody is signed in); waits for that so
// that it cannot close a pane a test opens.
void wait_for_the_counters_first_close(platform::WebView& counter);

// Key order does not matter when comparing what the page reports.
using Unordered = nlohmann::json;

enum class PostWay { handler, handler_prototype };

// Posts one message to the shell from the page and reports how the promise settled: through the
// handler as pages call it, or through WebKit's own method on the handler's prototype.
Unordered post_from_page(platform::WebView& view, const platform::Json& message, PostWay way = PostWay::handler);

} // namespace halvo::tests
