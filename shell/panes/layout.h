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

inline constexpr platform::Rgba k_pane_background{246, 247, 251, 255}; // #F6F7FB, the counter UI's page colour

class PaneState;

// Builds the back-office pane in `window` at logical (x, 0) with the given size, with its user
// agent, background, print override and the three hooks. The caller has tested `address` against
// the back-office address rule. Waits for the UI thread; not on it.
platform::Result<std::shared_ptr<platform::WebView>> create_pane(platform::Window& window, const std::string& address, double x,
                                                                 double width, double height, std::shared_ptr<PaneState> state,
                                                                 std::shared_ptr<BackOfficeVisible> visible);

// Moves the pane to (248, 0), sizes it to the geometry of its window and shows it; the first
// step that fails ends it with its error text.
platform::Status reveal_pane(platform::App& app, platform::WebView& pane);

// (max(physical width / scale - 248, 0), physical height / scale), no rounding.
platform::LogicalSize pane_geometry_from(double scale_factor, platform::PhysicalSize inner_size);
platform::Result<platform::LogicalSize> pane_geometry(platform::Window& window);

// The main window's event handler: on every resize while the pane is wanted on screen, keeps it
// at (248, 0) with the remaining size. Other events are left alone; errors are dropped.
platform::WindowEventHandler make_resize_handler(platform::App& app, std::shared_ptr<platform::Window> window,
                                                 std::shared_ptr<BackOfficeVisible> visible);

} // namespace halvo::shell::panes
