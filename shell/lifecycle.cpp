/*
 * Brings the main window forward on a second launch, attaches its resize handler at start-up, and
 * builds the application context on a thread with a larger stack. context_or_exit wraps
 * build_on_large_stack and turns either kind of failure into a message and process exit.
 */
#include "shell/lifecycle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

#include "shell/app_context.h"
#include "shell/panes/layout.h"
#include "shell/state.h"

namespace halvo::shell {

void on_second_launch(platform::App& app, const std::vector<std::string>&, const std::string&) {
    auto window = app.get_window(std::string(k_main_label));
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

platform::Status startup_hook(platform::App& app) {
    auto visible = app.state<BackOfficeVisible>();
    auto window = app.get_window(std::string(k_main_label));
    if (window) window->on_window_event(panes::make_resize_handler(app, window, std::move(visible)));
    return {};
}

namespace {

// Shared by the two threads without a lock: the new thread writes the outcome, and the caller
// reads it only after the join.
struct ContextJob {
    std::function<platform::Result<platform::AppContext>()> build;
    std::optional<platform::Result<platform::AppContext>> outcome;
};

void* run_context_job(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    // An exception leaving a thread's start function would terminate the process, so it becomes a
    // failed outcome.
    try {
        job->outcome = job->build();
    } catch (const std::exception& error) {
        job->outcome = platform::fail(error.what());
    } catch (...) {
        job->outcome = platform::fail("unknown exception");
    }
    return nullptr;
}

} // namespace

std::expected<platform::AppContext, ContextError> build_on_large_stack(std::function<platform::Result<platform::AppContext>()> build) {
    // The thread gets a pointer to this local, which stays valid because the function joins before
    // returning.
    ContextJob job{std::move(build), std::nullopt};
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return std::unexpected(ContextError{ContextFailure::thread_not_started, "pthread_attr_init failed"});
    const int sized = ::pthread_attr_setstacksize(&attributes, k_context_stack_size);
    pthread_t thread{};
    // These calls return their error number and do not set errno. A failed size request is carried
    // into the same variable, so the attributes are destroyed before either error is reported.
    const int created = sized == 0 ? ::pthread_create(&thread, &attributes, run_context_job, &job) : sized;
    ::pthread_attr_destroy(&attributes);
    if (created != 0) return std::unexpected(ContextError{ContextFailure::thread_not_started, std::strerror(created)});
    ::pthread_join(thread, nullptr);
    if (!job.outcome || !*job.outcome) {
        return std::unexpected(ContextError{ContextFailure::build_failed, job.outcome ? job.outcome->error() : "no outcome"});
    }
    // The first dereference opens the optional, the second the result inside it.
    return std::move(**job.outcome);
}

void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::exit(101);
}

platform::AppContext context_or_exit(std::function<platform::Result<platform::AppContext>()> build) {
    auto context = build_on_large_stack(std::move(build));
    if (context) return std::move(*context);
    if (context.error().kind == ContextFailure::thread_not_started) fatal("unable to create thread with 8MiB stack");
    fatal("the generated application context failed during creation: " + context.error().text);
}

} // namespace halvo::shell
