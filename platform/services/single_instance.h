#pragma once
// The single-instance guard: a local socket under /tmp named after the application's identifier.
// A starting process that reaches a running instance hands it its arguments and working directory
// and ends with status 0 before any window exists; otherwise it listens for later launches.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"

namespace halvo::platform {

// "/tmp/" + identifier with every "." and "-" replaced by "_" + "_si.sock".
std::string single_instance_socket_path(std::string_view identifier);

// Runs on a worker of the async runtime for every accepted later launch.
using SecondLaunchCallback = std::function<void(App& app, std::vector<std::string> arguments, std::string working_directory)>;

struct SingleInstanceOptions {
    // Empty: derived from the application's identifier.
    std::string socket_path;
};

std::unique_ptr<Service> make_single_instance_guard(SecondLaunchCallback callback, SingleInstanceOptions options = {});

} // namespace halvo::platform
