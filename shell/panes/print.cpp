#include "shell/panes/print.h"

#include <cmath>
#include <mutex>

#include "shell/lifecycle.h"
#include "shell/panes/addresses.h"
#include "shell/panes/prefs.h"

namespace halvo::shell::panes {

namespace {

// One print-preview window at a time: finding the window and building it are one step.
std::mutex PREVIEW_LOCK;
// The address of the newest document asked for and not yet opened, under its own lock, which the
// UI thread takes (PREVIEW_LOCK is held while the UI thread builds the window, so the UI thread
// never waits for it). The threads of two quick requests may run in either order; whichever runs
// first opens the newest address, and the other finds nothing left to open, so the window always
// ends on the newest document.
std::mutex PREVIEW_PENDING_LOCK;
std::optional<std::string> PREVIEW_PENDING;

platform::Status open_print_window_locked(platform::App& app, const std::string& address);

// Limits of a receipt page: a roll is 58 or 80 mm wide; wider than A4 or longer than five metres
// is not a receipt.
constexpr double k_min_width_mm = 20;
constexpr double k_max_width_mm = 210;
constexpr double k_min_height_mm = 10;
constexpr double k_max_height_mm = 5000;

std::optional<double> millimetres(const platform::Json& args, const char* key, double low, double high) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value) || value < low || value > high) return std::nullopt;
    return value;
}

} // namespace

platform::NavigationDecision navigation_hook(platform::App& app, const std::string& label, const std::string& address) {
    if (const auto hide = pref_hook_hide_dashboard(address)) {
        app.emit(std::string(k_hide_dashboard_event), *hide);
        return platform::NavigationDecision::refuse;
    }
    if (const auto width = pref_hook_thermal_width(address)) {
        app.emit(std::string(k_thermal_width_event), *width);
        return platform::NavigationDecision::refuse;
    }
    const auto scheme = scheme_of(address);
    // Other preference links (another host, a malformed value) are dropped silently.
    if (scheme == k_pref_scheme) return platform::NavigationDecision::refuse;
    if (scheme == k_print_scheme) {
        // Not inside the navigation decision: printing is a task of its own on the UI thread.
        app.queue_on_ui([&app, label] {
            if (auto view = app.get_webview(label)) (void)view->print();
        });
        return platform::NavigationDecision::refuse;
    }
    return platform::NavigationDecision::allow;
}

void spawn_thread(platform::App& app, std::function<void()> task) {
    if (!app.spawn_thread(std::move(task))) fatal("failed to spawn thread");
}

void new_window_hook(platform::App& app, const std::string& address, const std::string& back_office_domain) {
    if (!is_allowed_backoffice_url(address, back_office_domain)) return;
    {
        std::lock_guard lock(PREVIEW_PENDING_LOCK);
        PREVIEW_PENDING = address;
    }
    // The window is built from a thread of its own: its creation waits for the UI thread, which
    // is busy with this very navigation decision.
    spawn_thread(app, [&app] {
        std::lock_guard lock(PREVIEW_LOCK);
        std::optional<std::string> newest;
        {
            std::lock_guard pending(PREVIEW_PENDING_LOCK);
            newest = std::exchange(PREVIEW_PENDING, std::nullopt);
        }
        if (!newest) return; // a quicker thread opened the newest document already
        (void)open_print_window_locked(app, *newest);
    });
}

platform::Status open_print_window(platform::App& app, const std::string& address) {
    std::lock_guard lock(PREVIEW_LOCK);
    return open_print_window_locked(app, address);
}

namespace {

platform::Status open_print_window_locked(platform::App& app, const std::string& address) {
    const std::string label(k_print_preview_label);
    if (auto window = app.get_window(label)) {
        auto view = window->own_webview();
        if (!view) return platform::fail("webview " + label + " is closed");
        if (auto loaded = view->navigate(address); !loaded) return loaded;
        return window->set_focus();
    }
    platform::WindowConfig config;
    config.label = label;
    config.title = std::string(k_print_preview_title);
    config.inner_size = k_print_preview_size;
    platform::WebViewOptions view;
    view.label = label;
    view.url = address;
    view.user_agent = std::string(k_backoffice_user_agent);
    view.init_scripts = {std::string(k_print_override_script)};
    view.on_navigation = [label](platform::App& app, const std::string& target) { return navigation_hook(app, label, target); };
    auto created = app.create_window(config, std::move(view));
    if (!created) return platform::fail(created.error());
    return {};
}

} // namespace

platform::Result<platform::PrintRequest> print_request_of(const platform::Json& args) {
    platform::PrintRequest request;
    if (!args.is_object()) return request;
    const auto printer = args.find("printer");
    if (printer == args.end() || printer->is_null()) return request;
    if (!printer->is_string() || printer->get_ref<const std::string&>().empty() || printer->get_ref<const std::string&>().size() > 127) {
        return platform::fail("print_page: printer must be a printer's name");
    }
    const auto width = millimetres(args, "widthMm", k_min_width_mm, k_max_width_mm);
    const auto height = millimetres(args, "heightMm", k_min_height_mm, k_max_height_mm);
    if (!width || !height) return platform::fail("print_page: widthMm and heightMm must give the page's size in millimetres");
    request.printer = printer->get<std::string>();
    request.width_mm = *width;
    request.height_mm = *height;
    return request;
}

platform::Status print_page(platform::App& app, platform::WebView& caller, const platform::PrintRequest& request) {
    if (request.printer) {
        if (auto printers = app.state<ReceiptPrinters>(); printers && printers->check) {
            if (auto ready = printers->check(*request.printer); !ready) return ready;
        }
    }
    return caller.print(request);
}

} // namespace halvo::shell::panes
