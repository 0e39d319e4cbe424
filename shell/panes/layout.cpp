#include "shell/panes/layout.h"

#include <algorithm>

namespace halvo::shell::panes {

platform::LogicalSize pane_geometry_from(double scale_factor, platform::PhysicalSize inner_size) {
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

platform::WindowEventHandler make_resize_handler(platform::App& app, std::shared_ptr<platform::Window> window,
                                                 std::shared_ptr<BackOfficeVisible> visible) {
    return [&app, window = std::move(window), visible = std::move(visible)](const platform::WindowEvent& event) {
        if (event.kind != platform::WindowEventKind::resized) return;
        if (!visible || !visible->get()) return;
        auto pane = app.get_webview(std::string(k_backoffice_pane_label));
        if (!pane) return;
        const auto geometry = pane_geometry(*window);
        if (!geometry) return;
        (void)pane->set_position({k_sidebar_width, k_pane_y});
        (void)pane->set_size(*geometry);
    };
}

} // namespace halvo::shell::panes
