/*
 * RunningApp's constructor builds the application, starts its loop on a second thread and returns
 * once the loop is ready or has ended. A test then sends messages through call(), polls for
 * effects with wait_until, and either collects the result with wait_outcome or leaves shutdown to
 * the destructor. Check build_error and early_exit first, since in both cases no loop was started.
 */
#pragma once
// Test support: runs an application on the fake backend on a thread of its own, which plays the
// UI thread, while the test drives it from the test thread.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/app.h"
#include "platform/fake/fake_backend.h"

namespace halvo::platform::testing {

// Grants everything to web view labels in `window` for pages of `origin`, nothing otherwise.
class GrantOneOrigin final : public PermissionPolicy {
public:
    GrantOneOrigin(std::string window, std::string origin) : m_window(std::move(window)), m_origin(std::move(origin)) {}
    bool allows_command(const Caller& caller, std::string_view) const override { return matches(caller); }
    bool allows_operation(const Caller& caller, std::string_view, std::string_view) const override { return matches(caller); }

private:
    // Both comparisons are exact, so an origin with a trailing slash would be refused.
    bool matches(const Caller& caller) const { return caller.window_label == m_window && caller.origin == m_origin; }
    std::string m_window;
    std::string m_origin;
};

// The window label "main" and the origin must agree with what GrantOneOrigin is given, or calls
// from the main window are denied.
inline AppContext basic_context() {
    AppContext context;
    context.identity = {"Halvo", "0.3.23", "com.example.test", "pkg", "desc", {}};
    WindowConfig main;
    main.label = "main";
    main.title = "Halvo Counter";
    main.content = "index.html";
    main.inner_size = {1100, 750};
    main.min_inner_size = LogicalSize{960, 640};
    context.windows.push_back(main);
    context.permissions = std::make_shared<GrantOneOrigin>("main", "halvo://localhost");
    return context;
}

// Polls `done` every 10 ms until it holds or `limit` passes; tells which.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline catches a condition met during the final sleep; with a
    // limit of zero it is the only check.
    return done();
}

class RunningApp {
public:
    RunningApp(Builder builder, AppContext context, BackendOptions options = {}) {
        auto backend = std::make_unique<fake::FakeBackend>();
        // The pointer and the world are taken before the backend is moved into build(), since the
        // test needs them afterwards.
        m_backend = backend.get();
        world = backend->world();
        // The callback holds `this`, so the object must stay where it was constructed.
        builder.on_ready([this](App&) { m_ready.set_value(); });
        auto built = builder.build(std::move(context), std::move(backend), std::move(options));
        if (!built) {
            build_error = built.error();
            return;
        }
        if (std::holds_alternative<int>(*built)) {
            early_exit = std::get<int>(*built);
            return;
        }
        m_application = std::move(std::get<std::unique_ptr<BuiltApp>>(*built));
        auto ready = m_ready.get_future();
        m_loop = std::thread([this] { m_outcome.set_value(m_application->run()); });
        outcome = m_outcome.get_future();
        // The loop either reaches its ready point or ends early (a fatal set-up error).
        while (ready.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
               outcome.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {}
    }
    ~RunningApp() {
        if (m_loop.joinable()) {
            // Asks the loop to exit only if it is still going, then joins, because destroying a
            // joinable std::thread terminates the process. After wait_outcome the thread is
            // already joined and this block is skipped.
            if (outcome.valid() && outcome.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) app().exit(0);
            m_loop.join();
        }
    }
    // Tells whether an application was built, and stays true after its loop has ended. app() needs
    // it to be true.
    bool running() const { return static_cast<bool>(m_application); }
    App& app() { return m_application->handle(); }
    fake::FakeBackend& backend() { return *m_backend; }
    // Blocks until the reply arrives, with no time limit.
    Result<Json> call(const std::string& webview, const std::string& page_url, const Json& message) {
        return m_backend->send_ipc(webview, page_url, message.dump()).get();
    }
    // Call at most once, and only if the loop was started: get() empties the future and the thread
    // can be joined only once.
    Result<RunOutcome> wait_outcome() {
        auto result = outcome.get();
        m_loop.join();
        return result;
    }

    std::shared_ptr<fake::FakeWorld> world;
    std::optional<std::string> build_error;
    std::optional<int> early_exit;
    std::future<Result<RunOutcome>> outcome;

private:
    fake::FakeBackend* m_backend = nullptr;
    std::unique_ptr<BuiltApp> m_application;
    std::promise<void> m_ready;
    std::promise<Result<RunOutcome>> m_outcome;
    std::thread m_loop;
};

} // namespace halvo::platform::testing
