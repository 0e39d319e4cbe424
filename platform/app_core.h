#pragma once
// Internal: the backend-neutral core behind App, Window, WebView and BuiltApp. It owns the
// registry of windows and web views, the ordered UI-thread queue, the IPC dispatch with its
// permission check, application events, services and the async runtime. Its code: app_core.cpp
// (queue and registry), app_run.cpp (run and end), backend_hooks.cpp (what the backend reports),
// ipc_dispatch.cpp, events.cpp.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "platform/app.h"

namespace halvo::platform {

/** Whether a web view gets the shell's script message handler (only the declared windows' own views do). */
enum class IpcHandler { absent, installed };

/** How a script given to a web view is run: as an expression, or as the body of an async function. */
enum class ScriptForm { expression, async_function_body };

/**
 * Runs a task, hook or handler of the application; one that throws is reported on standard error
 * ("<what> failed: <reason>") and has no further effect: callbacks inside the platform's events,
 * the UI queue and the application's threads ignore their failures.
 */
template <typename Call>
void call_guarded(const char* what, Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s failed: %s\n", what, error.what());
    }
}

/** Why a wait for the UI thread ends without an answer, when the caller says nothing else. */
inline constexpr std::string_view k_ui_answer_late = "the UI thread did not answer in time";

class AppCore final : public BackendHost {
public:
    AppCore(AppContext context, std::unique_ptr<Backend> backend, BackendOptions options);
    ~AppCore() override;

    App& handle() { return m_handle; }
    const AppContext& context() const { return m_context; }
    const BackendOptions& options() const { return m_options; }
    AsyncRuntime& runtime() { return *m_runtime; }

    // Builder's hand-over.
    std::vector<std::unique_ptr<Service>> services;
    std::map<std::type_index, std::shared_ptr<void>> state;
    StartupHook setup_hook;
    CommandTable commands;
    std::function<void(App&)> ready_hook;
    void start_runtime(std::size_t workers);
    void add_core_services();

    Result<RunOutcome> run();
    // Services that initialised, in order; they are shut down (in reverse) exactly once.
    std::size_t initialized_services = 0;

    // UI-thread queue. Returns false once the event loop has ended.
    bool queue_on_ui(std::function<void()> task);
    // Delayed UI-thread tasks: the backend's timeout only names the task, which stays here until
    // it runs, is cancelled or the application ends; so a cancelled task's captures are freed at
    // once and a timeout that fires late finds nothing to run.
    std::uint64_t queue_on_ui_after(std::chrono::milliseconds delay, std::function<void()> task);
    bool cancel_queued(std::uint64_t id);
    bool on_ui_thread() const { return m_backend->on_ui_thread(); }
    bool spawn_thread(std::function<void()> task);
    // Waits for an answer from the UI thread, at most `limit` (then fails with `late`); fails at
    // once when the UI queue closes meanwhile (its task will never run).
    template <typename T>
    Result<T> await_ui_answer(std::future<Result<T>>& future, std::chrono::milliseconds limit = std::chrono::hours(24),
                              std::string_view late = k_ui_answer_late);

    // Runs `operation` with the named native web view on the UI thread and waits for its result.
    template <typename T>
    Result<T> wait_webview(const std::string& label, std::function<Result<T>(NativeWebView&)> operation);
    Status queue_webview(const std::string& label, std::function<Status(NativeWebView&)> operation);
    template <typename T>
    Result<T> wait_window(const std::string& label, std::function<Result<T>(NativeWindow&)> operation);
    Status queue_window(const std::string& label, std::function<Status(NativeWindow&)> operation);
    template <typename T>
    Result<T> wait_ui(std::function<Result<T>()> operation);

    bool has_webview(const std::string& label) const;
    bool has_window(const std::string& label) const;
    std::shared_ptr<Window> get_window(const std::string& label);
    std::shared_ptr<WebView> get_webview(const std::string& label);
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config, WebViewOptions webview, IpcHandler ipc);
    Result<std::shared_ptr<WebView>> add_child_webview(const std::string& window_label, WebViewOptions options);
    void add_window_event_handler(const std::string& label, WindowEventHandler handler);
    Status close_webview(const std::string& label);
    // Runs a script in the named web view and waits (not on the UI thread) for its value, at most 60 s.
    Result<Json> eval_with_result(const std::string& label, const std::string& script, ScriptForm form);
    // Starts `operation` on the named native web view on the UI thread and waits (not on the UI
    // thread) for the first answer it gives to `done`, at most `limit` (then fails with `late`).
    template <typename T>
    Result<T> wait_webview_answer(const std::string& label, std::function<void(NativeWebView&, std::function<void(Result<T>)>)> operation,
                                  std::chrono::seconds limit = std::chrono::seconds(60), std::string_view late = k_ui_answer_late);

    void emit(const std::string& event, const Json& payload);
    void emit_to(const std::string& webview_label, const std::string& event, const Json& payload);
    App::ListenerId listen(const std::string& event, std::function<void(const Json&)> listener);
    void unlisten(App::ListenerId id);
    void set_listening(const std::string& webview_label, const std::string& event, bool listening);

    void request_exit(int code, ExitKind kind);

    // BackendHost
    void on_ipc_message(const std::string& webview_label, const std::string& page_url, std::string_view frame_token,
                        std::string_view message_json, IpcReply reply, std::shared_ptr<const void> text_owner) override;
    void on_ipc_call_text(const std::string& webview_label, const std::string& page_url, std::string_view frame_token,
                          CallTextReader read_text, IpcReply reply) override;
    NavigationDecision on_navigation(const std::string& webview_label, const std::string& url) override;
    void on_new_window(const std::string& webview_label, const std::string& url) override;
    void on_page_load(const std::string& webview_label, const std::string& url, PageLoadPhase phase) override;
    void on_window_event(const std::string& window_label, const WindowEvent& event) override;
    void on_webview_destroyed(const std::string& webview_label) override;
    Result<AssetResponse> on_asset_request(const std::string& path) override;
    void on_termination_request() override;

private:
    struct WebViewEntry {
        std::string window_label;
        NativeWebView* native = nullptr;      // owned by the window (its own view) or below
        std::unique_ptr<NativeWebView> owned; // child web views
        WebViewOptions options;
        std::set<std::string> listening;
        std::shared_ptr<WebView> handle;
    };
    struct WindowEntry {
        std::unique_ptr<NativeWindow> native;
        std::vector<WindowEventHandler> handlers;
        std::shared_ptr<Window> handle;
    };
    struct NativeListener {
        std::string event;
        std::function<void(const Json&)> callback;
    };

    // The hook that `hook` names in the options of web view `label` (empty when it has none or
    // is gone), copied under the registry lock so that it runs outside it.
    template <typename Hook>
    Hook webview_hook(const std::string& label, Hook WebViewOptions::*hook);
    void drain_ui_queue();
    void tear_down();
    void create_declared_windows();
    // Reads one call and checks and routes it. `read_done` is empty on the UI thread; off it, the
    // call is one of its web view's queued calls, and `read_done` runs once it has been routed (a
    // command once its handler has run on the UI thread).
    // Gives a call of `webview_label` its place among the web view's calls: true when it is to be
    // read off the UI thread (it is `large`, or calls of the web view are still queued), and then
    // `read` runs on the web view's reading lane with the `read_done` to pass on to read_ipc_call.
    bool takes_queued_place(const std::string& webview_label, bool large);
    void spawn_ipc_read(const std::string& webview_label, std::function<void(std::shared_ptr<void> read_done)> read);
    // Why `caller` may not run command `cmd` (the text it is answered with), or nothing when it may.
    std::optional<std::string> command_refusal(const Caller& caller, const std::string& cmd) const;
    void read_ipc_call(const std::string& webview_label, const std::string& page_url, std::string_view frame_token,
                       std::string_view message_json, IpcReply reply, std::shared_ptr<void> read_done);
    void dispatch_service_call(const std::string& cmd, Json args, Caller caller, IpcReply reply);
    enum class Lists { may_be_packed, unpacked };
    void dispatch_command(const std::string& cmd, Json args, Caller caller, IpcReply reply, Lists lists = Lists::may_be_packed);
    NativeWebView* native_webview(const std::string& label); // UI thread
    NativeWindow* native_window(const std::string& label);   // UI thread
    void forget_window(const std::string& label);            // UI thread

    AppContext m_context;
    std::unique_ptr<Backend> m_backend;
    BackendOptions m_options;
    App m_handle{*this};
    std::unique_ptr<AsyncRuntime> m_runtime;

    mutable std::mutex m_registry_mutex;
    std::map<std::string, WindowEntry> m_windows;
    std::map<std::string, WebViewEntry> m_webviews;

    // Calls of each web view queued to be read off the UI thread: while a web view has any, its
    // later calls queue behind them, so that every call is routed in the order it arrived.
    std::mutex m_ipc_mutex;
    std::map<std::string, std::size_t> m_ipc_queued;

    std::mutex m_listener_mutex;
    std::map<App::ListenerId, NativeListener> m_listeners;
    App::ListenerId m_next_listener = 1;

    std::mutex m_queue_mutex;
    struct DelayedTasks {
        std::mutex mutex;
        std::map<std::uint64_t, std::function<void()>> tasks;
        std::uint64_t next = 1;
        bool closed = false;
    };
    std::shared_ptr<DelayedTasks> m_delayed = std::make_shared<DelayedTasks>();
    std::deque<std::function<void()>> m_ui_queue;
    bool m_drain_scheduled = false;
    bool m_ui_closed = false;

    std::mutex m_threads_mutex;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> m_threads; // with "finished"
    bool m_threads_closed = false;

    RunOutcome m_outcome;
    std::optional<std::string> m_fatal;
    bool m_loop_running = false;
    bool m_torn_down = false;
};

template <typename T>
Result<T> AppCore::await_ui_answer(std::future<Result<T>>& future, std::chrono::milliseconds limit, std::string_view late) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_ui_closed) return fail("the application is shutting down");
        }
        if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(late));
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail("the application is shutting down");
    }
}

template <typename T>
Result<T> AppCore::wait_ui(std::function<Result<T>()> operation) {
    if (on_ui_thread()) return operation();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    if (!queue_on_ui([promise, operation = std::move(operation)] { promise->set_value(operation()); })) {
        return fail("the application is shutting down");
    }
    return await_ui_answer(future);
}

template <typename T>
Result<T> AppCore::wait_webview_answer(const std::string& label,
                                       std::function<void(NativeWebView&, std::function<void(Result<T>)>)> operation,
                                       std::chrono::seconds limit, std::string_view late) {
    if (on_ui_thread()) return fail("cannot wait for a web view's answer on the UI thread");
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    const bool started = queue_on_ui([this, label, promise, operation = std::move(operation)] {
        auto* view = native_webview(label);
        if (!view) return promise->set_value(fail("webview " + label + " is closed"));
        // The native side may answer more than once by mistake; only the first answer counts.
        auto answered = std::make_shared<std::once_flag>();
        operation(*view,
                  [promise, answered](Result<T> value) { std::call_once(*answered, [&] { promise->set_value(std::move(value)); }); });
    });
    if (!started) return fail("the application is shutting down");
    // A web view destroyed while it works may never answer; do not wait for ever.
    return await_ui_answer(future, limit, late);
}

template <typename T>
Result<T> AppCore::wait_webview(const std::string& label, std::function<Result<T>(NativeWebView&)> operation) {
    return wait_ui<T>([this, label, operation = std::move(operation)]() -> Result<T> {
        auto* view = native_webview(label);
        if (!view) return fail("webview " + label + " is closed");
        return operation(*view);
    });
}

template <typename T>
Result<T> AppCore::wait_window(const std::string& label, std::function<Result<T>(NativeWindow&)> operation) {
    return wait_ui<T>([this, label, operation = std::move(operation)]() -> Result<T> {
        auto* window = native_window(label);
        if (!window) return fail("window " + label + " is closed");
        return operation(*window);
    });
}

} // namespace halvo::platform
