#pragma once
// Geometry of the back-office pane: it sits at x = 248 logical pixels (the width of the counter
// UI's sidebar) and fills the rest of the main window.
#include "platform/app.h"
#include "shell/state.h"

namespace halvo::shell::panes {

inline constexpr double k_sidebar_width = 248;
inline constexpr double k_parked_x = -16000;
inline constexpr double k_pane_y = 0;
inline constexpr std::string_view k_backoffice_pane_label = "backoffice-pane";

// (max(physical width / scale - 248, 0), physical height / scale), no rounding.
platform::LogicalSize pane_geometry_from(double scale_factor, platform::PhysicalSize inner_size);
platform::Result<platform::LogicalSize> pane_geometry(platform::Window& window);

// The main window's event handler: on every resize while the pane is wanted on screen, keeps it
// at (248, 0) with the remaining size. Other events are left alone; errors are dropped.
platform::WindowEventHandler make_resize_handler(platform::App& app, std::shared_ptr<platform::Window> window,
                                                 std::shared_ptr<BackOfficeVisible> visible);

} // namespace halvo::shell::panes
