#pragma once
// The process service: "process|exit" {code?} ends the program, "process|restart" starts it again.
#include <memory>

#include "platform/app.h"

namespace halvo::platform {

std::unique_ptr<Service> make_process_service();

} // namespace halvo::platform
