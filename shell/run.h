#pragma once
// The shell's single public operation.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "shell/app_context.h"

namespace halvo::shell {

// Starts the counter and returns the process's exit status when the event loop has ended.
// `version` is the program's own (a release build names its version here).
int run(int argc, char** argv, std::string_view version = k_version);

// What tests and benchmarks change about a run; the program itself uses the defaults.
struct RunOptions {
    std::string version = std::string(k_version);
    std::vector<std::string> arguments;
    std::unique_ptr<platform::Backend> backend;                  // default: GTK + WebKitGTK
    bool single_instance = true;                                 // register the single-instance guard
    std::function<void(platform::App&)> on_ready;                // after the window exists and the hook ran
    std::function<void(platform::CommandTable&)> extra_commands; // benchmarks add their probes here
};

// The registrations and the run, without the restart (gives back the outcome).
platform::Result<platform::RunOutcome> run_with(RunOptions options);

} // namespace halvo::shell
