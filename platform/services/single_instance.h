#pragma once
// The single-instance guard: a local socket named after the application's identifier, in the
// user's runtime directory ($XDG_RUNTIME_DIR), or under /tmp when there is none. A starting
// process that reaches a running instance hands it its arguments and working directory and ends
// with status 0 before any window exists; otherwise it listens for later launches.
//
// Why the runtime directory first: it is the user's alone (mode 0700), so no other account can
// put a file at the socket's path and make every later launch run without the guard; and each
// session (or test run) with its own runtime directory has its own guard.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace halvo::platform {

// `runtime_dir` (or "/tmp" when absent) + "/" + identifier with every "." and "-" replaced by "_"
// + "_si.sock".
std::string single_instance_socket_path(std::string_view identifier, std::optional<std::string_view> runtime_dir = std::nullopt);

// `xdg_runtime_dir` when it names a directory fit for the socket: an absolute path to a directory
// of this user that no other user may write in. Otherwise the reason it is not used.
Result<std::string> usable_runtime_dir(std::string_view xdg_runtime_dir);

// The socket path the guard uses when none is given: in $XDG_RUNTIME_DIR when it is usable (a line
// on standard error says why when it is set but not usable), else under /tmp.
std::string default_single_instance_socket_path(std::string_view identifier);

// Hands a launch with `arguments` to the instance listening at `socket_path`, as a later launch
// does: done once that instance has taken it; otherwise why not.
Status hand_over_to_running_instance(const std::string& socket_path, const std::vector<std::string>& arguments);

// Runs on a worker of the async runtime for every accepted later launch.
using SecondLaunchCallback = std::function<void(App& app, std::vector<std::string> arguments, std::string working_directory)>;

struct SingleInstanceOptions {
    // Empty: derived from the application's identifier in $XDG_RUNTIME_DIR when it is usable (a
    // line on standard error says why when it is set but not usable), else under /tmp.
    std::string socket_path;
};

std::unique_ptr<Service> make_single_instance_guard(SecondLaunchCallback callback, SingleInstanceOptions options = {});

} // namespace halvo::platform
