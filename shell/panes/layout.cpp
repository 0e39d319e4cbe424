/*
 * Builds, places and shows the pane beside the sidebar. pane_geometry reads the window's scale and
 * inner size and leaves the arithmetic to pane_geometry_from; reveal_pane and the resize handler
 * both take their size from it, so they agree on the layout. create_pane gets its x and size from
 * the caller instead, and reveal_pane later moves the pane into place.
 */
#include "shell/panes/layout.h"

#include <algorithm>

#include "shell/panes/back_office.h"
#include "shell/panes/print.h"

namespace halvo::shell::panes {

platform::LogicalSize pane_geometry_from(double scale_factor, platform::PhysicalSize inner_size) {
    // The sidebar is subtracted after the division because its width is in logical pixels: at
    // scale 2, 2560 physical pixels are 1280 logical, which leaves 1032.
    const double width = static_cast<double>(inner_size.width) / scale_factor - k_sidebar_width;
    return {std::max(width, 0.0), static_cast<double>(inner_size.height) / scale_factor};
}

platform::Result<platform::LogicalSize> pane_geometry(platform::Window& window) {
    const auto scale = window.scale_factor();
    if (!scale) return platform::fail(scale.error());
    const auto size = window.inner_size();
    if (!size) return platform::fail(size.error());
    return pane_geometry_from(*scale, *size);
}

platform::Result<std::shared_ptr<platform::WebView>> create_pane(platform::Window& window, const std::string& address, double x,
                                                                 double width, double height, std::shared_ptr<PaneState> state,
                                                                 std::shared_ptr<BackOfficeVisible> visible) {
    platform::WebViewOptions options;
    options.label = std::string(k_backoffice_pane_label);
    options.url = address;
    options.position = {x, k_pane_y};
    options.size = {width, height};
    options.user_agent = std::string(k_backoffice_user_agent);
    options.background = k_pane_background;
    options.init_scripts = {std::string(k_print_override_script)};
    options.on_navigation = [](platform::App& app, const std::string& target) {
        return navigation_hook(app, std::string(k_backoffice_pane_label), target);
    };
    // The domain is copied when the pane is built, so this hook keeps no hold on PaneState. The
    // page-load hook below shares ownership of both states, which therefore live as long as it
    // does.
    options.on_new_window = [domain = state->back_office_domain()](platform::App& app, const std::string& target) {
        new_window_hook(app, target, domain);
    };
    options.on_page_load = [state, visible](platform::App& app, const std::string& url, platform::PageLoadPhase phase) {
        on_pane_page_load(app, *state, *visible, url, phase);
    };
    return window.add_child_webview(std::move(options));
}

platform::Status reveal_pane(platform::App& app, platform::WebView& pane) {
    auto window = app.get_window(pane.window_label());
    if (!window) return platform::fail("window " + pane.window_label() + " is closed");
    const auto geometry = pane_geometry(*window);
    if (!geometry) return platform::fail(geometry.error());
    // Place and size are set before show, so that the pane does not appear at its former position
    // first.
    if (auto moved = pane.set_position({k_sidebar_width, k_pane_y}); !moved) return moved;
    if (auto sized = pane.set_size(*geometry); !sized) return sized;
    return pane.show();
}

platform::WindowEventHandler make_resize_handler(platform::App& app, std::shared_ptr<platform::Window> window,
                                                 std::shared_ptr<BackOfficeVisible> visible) {
    // `app` is captured by reference and must outlive the handler; the window and the flag are
    // kept alive by the closure.
    return [&app, window = std::move(window), visible = std::move(visible)](const platform::WindowEvent& event) {
        if (event.kind != platform::WindowEventKind::resized) return;
        // A pane that is not wanted on screen stays where it is. It misses nothing, since
        // reveal_pane works out the geometry afresh.
        if (!visible || !visible->get()) return;
        // Looked up by label on each resize, so the handler can be made before the pane exists and
        // holds no reference to it between events.
        auto pane = app.get_webview(std::string(k_backoffice_pane_label));
        if (!pane) return;
        const auto geometry = pane_geometry(*window);
        if (!geometry) return;
        (void)pane->set_position({k_sidebar_width, k_pane_y});
        (void)pane->set_size(*geometry);
    };
}

} // namespace halvo::shell::panes
