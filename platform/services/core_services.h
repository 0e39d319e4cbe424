#pragma once
// The services every application has without registering them: application information ("app")
// and application events ("event").
#include <memory>

#include "platform/app.h"

namespace halvo::platform {

class AppCore;

// Version of this desktop webview shell (what "app|shell_version" answers).
inline constexpr std::string_view k_shell_version = "1.0.0";

std::unique_ptr<Service> make_app_info_service();
std::unique_ptr<Service> make_event_service(AppCore& core);

} // namespace halvo::platform
