#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the desktop webview shell. This header carries no GTK or
// WebKit type; the backend's sources are the only ones that include them.
#include <memory>

#include "platform/backend.h"

namespace halvo::platform::gtk {

// The program runs under WebKit's WebDriver when started with this argument (WebKitWebDriver
// passes it); only then is automation allowed.
inline constexpr std::string_view k_automation_argument = "--automation";

std::unique_ptr<Backend> make_gtk_backend();

} // namespace halvo::platform::gtk
