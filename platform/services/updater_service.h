#pragma once
// The update service. Its operations exist so that the counter UI's calls are answered; checking,
// downloading and installing arrive with the update issue and answer a plain error until then.
#include <memory>

#include "platform/app.h"

namespace halvo::platform {

std::unique_ptr<Service> make_updater_service();

} // namespace halvo::platform
