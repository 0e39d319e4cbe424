#include "shell/panes/print.h"


#include "shell/lifecycle.h"
#include "shell/panes/addresses.h"
#include "shell/panes/prefs.h"

namespace halvo::shell::panes {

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
    // The window is built from a thread of its own: its creation waits for the UI thread, which
    // is busy with this very navigation decision.
    spawn_thread(app, [&app, address] { (void)open_print_window(app, address); });
}

platform::Status open_print_window(platform::App& app, const std::string& address) {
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

platform::Status print_page(platform::WebView& caller) { return caller.print(); }

} // namespace halvo::shell::panes
