#pragma once
// The shell's start-up pieces: the second-launch callback, the start-up hook and the building of
// the application context on a thread with an 8 MiB stack.
#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace halvo::shell {

inline constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;

// A later launch was handed over: bring "main" to the front (un-minimise, show, focus, in this
// order, outcomes ignored). Arguments and working directory are ignored. Nothing happens when
// the main window was closed.
void on_second_launch(platform::App& app, const std::vector<std::string>& arguments, const std::string& working_directory);

// Attaches the resize handler to the window "main" when it exists. Always succeeds.
platform::Status startup_hook(platform::App& app);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. An error names why the
// thread could not start or what the build reported.
enum class ContextFailure { thread_not_started, build_failed };
struct ContextError {
    ContextFailure kind;
    std::string text;
};
std::expected<platform::AppContext, ContextError> build_on_large_stack(std::function<platform::Result<platform::AppContext>()> build);

// As above, but ends the process on failure: "unable to create thread with 8MiB stack" when the
// thread cannot start, or a line saying the generated application context failed during
// creation, with exit status 101.
platform::AppContext context_or_exit(std::function<platform::Result<platform::AppContext>()> build);

// Writes `text` as one line to standard error and ends the process with status 101.
[[noreturn]] void fatal(const std::string& text);

} // namespace halvo::shell
