#pragma once
// The desktop webview shell's public interface: the builder (services, managed state, start-up
// hook, command table), the application handle with its windows and web views, application
// events, and the two ways to reach the UI thread. No GTK or WebKit type appears here.
#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "platform/async_runtime.h"
#include "platform/backend.h"
#include "platform/caller.h"
#include "platform/context.h"
#include "platform/result.h"

namespace halvo::platform {

class App;
class AppCore;

// Options of a web view the shell adds to a window (a child pane) or creates with a window.
struct WebViewOptions {
    std::string label;
    std::string url;
    LogicalPosition position;
    LogicalSize size;
    std::optional<std::string> user_agent;
    std::optional<Rgba> background;
    std::vector<std::string> init_scripts;
    // See WebViewSpec::cors_exempt.
    std::vector<std::string> cors_exempt;
    // UI thread. Decides each navigation the web view is about to make.
    std::function<NavigationDecision(App&, const std::string& url)> on_navigation;
    // UI thread. Told of each request to open a new window; the platform always refuses the
    // request itself (and never hands it to the system browser): the hook opens what it wants.
    std::function<void(App&, const std::string& url)> on_new_window;
    // UI thread. Every page load's start and finish.
    std::function<void(App&, const std::string& url, PageLoadPhase)> on_page_load;
};

// A handle to a web view. Thread-safe: reads and creation wait for the UI thread's answer, moves,
// sizes, shows and hides are queued to it in call order. Once the web view is gone every call
// answers "webview <label> is closed".
class WebView {
public:
    WebView(AppCore& core, std::string label, std::string window_label);
    const std::string& label() const { return m_label; }
    const std::string& window_label() const { return m_window_label; }

    Result<std::string> url();                                // waits
    Result<LogicalBounds> bounds();                           // waits
    Status navigate(const std::string& url);                  // waits for the load to start
    Status stop_loading();                                    // queued
    Status eval(const std::string& script);                   // queued; the script's outcome is not awaited
    Result<Json> eval_with_result(const std::string& script); // waits for the value; not on the UI thread
    // Runs `body` as an async function's body and waits for its settled value; not on the UI thread.
    Result<Json> call_async_function(const std::string& body);
    Status set_position(LogicalPosition position); // queued
    Status set_size(LogicalSize size);             // queued
    Status show();                                 // queued
    Status hide();                                 // queued
    Status print(PrintRequest request = {});       // waits for the print operation to start
    // Every cookie of the web data store (shared by all web views); waits, not on the UI thread.
    Result<std::vector<Cookie>> cookies();
    Status delete_cookie(Cookie cookie); // queued
    Status close();                      // waits; the label is forgotten at once
    bool is_open() const;

private:
    friend class AppCore;
    AppCore* m_core;
    std::string m_label;
    std::string m_window_label;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Window {
public:
    Window(AppCore& core, std::string label);
    const std::string& label() const { return m_label; }

    Result<std::string> title();             // waits
    Result<double> scale_factor();           // waits
    Result<PhysicalSize> inner_size();       // waits
    Result<bool> is_minimized();             // waits
    Result<bool> is_visible();               // waits
    Status set_inner_size(LogicalSize size); // queued
    Status show();                           // queued
    Status hide();                           // queued
    Status set_focus();                      // queued
    Status minimize();                       // queued
    Status unminimize();                     // queued
    Status close();                          // queued
    // Adds a handler for every event of this window (UI thread). Handlers live as long as the
    // window.
    void on_window_event(WindowEventHandler handler);
    // Builds a child web view of this window; waits.
    Result<std::shared_ptr<WebView>> add_child_webview(WebViewOptions options);
    std::shared_ptr<WebView> own_webview();
    bool is_open() const;

private:
    AppCore* m_core;
    std::string m_label;
};

// One call from web content to a shell command.
struct CommandCall {
    App& app;
    std::string name;
    const Json& args; // held by `args_holder`: valid in every copy of the call
    Caller caller;
    std::shared_ptr<WebView> webview; // the calling web view
    std::shared_ptr<const Json> args_holder;
};

// Runs on the UI thread. A handler answers through `reply`, at once or later from a task of the
// async runtime.
using CommandHandler = std::function<void(CommandCall call, IpcReply reply)>;

class CommandTable {
public:
    CommandTable& add(std::string name, CommandHandler handler);
    const CommandHandler* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, CommandHandler, std::less<>> m_handlers;
};

struct ServiceCall {
    std::string_view operation;
    const Json& args;
    const Caller& caller;
};

enum class StartDecision { carry_on, exit_now };

struct ServiceStart {
    StartDecision decision = StartDecision::carry_on;
    int exit_code = 0;
};

// A shell service: operations reached from web content as "<name>|<operation>", plus start-up
// and shutdown work. Operations run on the async runtime, never on the UI thread.
class Service {
public:
    using Operation = std::function<Result<Json>(App&, const ServiceCall&)>;
    // The service's operations, declared once: dispatch, `has_operation` and the check of the
    // permission table at build time all read this table.
    using Operations = std::map<std::string, Operation, std::less<>>;

    virtual ~Service() = default;
    virtual std::string_view name() const = 0;
    // Runs when the application is built, in registration order, before the event loop and before
    // any window exists. `exit_now` ends the process with `exit_code` at once.
    virtual Result<ServiceStart> initialize(App&) { return ServiceStart{}; }
    // Calls with the same non-empty lane run one at a time in arrival order.
    virtual std::string lane(std::string_view /*operation*/, const Json& /*args*/) const { return {}; }
    // Whether the operations take their arguments' plain lists packed (platform/packed_list.h), as
    // the call reader reads them; a service that does not gets them as ordinary arrays.
    virtual bool reads_packed_lists() const { return false; }
    // Runs after the event loop has ended, in reverse registration order.
    virtual void shutdown(App&) {}

    const Operations& operations() const { return m_operations; }
    bool has_operation(std::string_view operation) const { return m_operations.find(operation) != m_operations.end(); }
    // Runs the named operation; an operation the table lacks answers "<name>|<operation> is not available".
    Result<Json> call(App& app, const ServiceCall& call);

    // The same operation written straight to JSON text, for operations declared with
    // `declare_text_answers`; null for the others. The dispatch prefers it: an answer of many
    // rows is then written once, on the worker, instead of as values and then as text.
    using TextOperation = std::function<Result<JsonText>(App&, const ServiceCall&)>;
    using TextOperations = std::map<std::string, TextOperation, std::less<>>;
    const TextOperation* text_operation(std::string_view operation) const;

protected:
    // Subclasses declare their table once, when constructed.
    void declare(Operations operations) { m_operations = std::move(operations); }
    // After `declare`: operations of the table that can also answer as JSON text, giving the text
    // of the value the table's operation gives. Throws for a name the table lacks.
    void declare_text_answers(TextOperations operations);

private:
    Operations m_operations;
    TextOperations m_text_operations;
};

using StartupHook = std::function<Status(App&)>;

// Text of a call that the permission table does not grant.
std::string not_allowed_text(std::string_view cmd);
// Text of a command name the command table does not hold.
std::string unknown_command_text(std::string_view cmd);

// The application handle. Thread-safe unless a method says otherwise.
class App {
public:
    explicit App(AppCore& core) : m_core(&core) {}

    const AppContext& context() const;
    std::shared_ptr<Window> get_window(const std::string& label);
    std::shared_ptr<WebView> get_webview(const std::string& label);
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config, WebViewOptions webview); // waits

    template <typename T>
    std::shared_ptr<T> state() const;

    // Application events: delivered to every web view that listens for `event` (as a
    // "halvo:event" DOM event) and to every native listener.
    void emit(const std::string& event, const Json& payload);
    using ListenerId = std::uint64_t;
    ListenerId listen(const std::string& event, std::function<void(const Json&)> listener);
    void unlisten(ListenerId id);

    AsyncRuntime& runtime();
    // Runs `task` on the UI thread and waits for its value (runs it at once on the UI thread).
    template <typename F>
    auto run_on_ui_and_wait(F task) -> decltype(task());
    // Queues `task` to the UI thread; queued tasks run in call order.
    void queue_on_ui(std::function<void()> task);
    bool on_ui_thread() const;
    // Queues `task` to the UI thread once `delay` has passed, unless it is cancelled first. A
    // task still waiting when the application ends never runs. Gives 0 (no task) once it has ended.
    using DelayedId = std::uint64_t;
    DelayedId queue_on_ui_after(std::chrono::milliseconds delay, std::function<void()> task);
    // Forgets a waiting task of queue_on_ui_after (and what it holds); false when it has already
    // run or been cancelled.
    bool cancel_queued(DelayedId id);
    // Runs `task` on a new thread of its own, which the application joins when it ends (waits for
    // the UI thread then fail instead of waiting). False when no thread could be started.
    bool spawn_thread(std::function<void()> task);

    // Ends the event loop; run() then returns `code`.
    void exit(int code);
    // Ends the event loop, then starts the program again in place of this process.
    void restart();

    // The process's arguments (program name excluded).
    const std::vector<std::string>& arguments() const;

private:
    std::shared_ptr<void> state_by_type(std::type_index type) const;
    AppCore* m_core;
};

template <typename T>
std::shared_ptr<T> App::state() const {
    return std::static_pointer_cast<T>(state_by_type(std::type_index(typeid(T))));
}

template <typename F>
auto App::run_on_ui_and_wait(F task) -> decltype(task()) {
    using R = decltype(task());
    if (on_ui_thread()) return task();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    queue_on_ui([promise, task = std::move(task)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                task();
                promise->set_value();
            } else {
                promise->set_value(task());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future.get();
}

class BuiltApp;

class Builder {
public:
    Builder();
    Builder& service(std::unique_ptr<Service> service);
    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
        m_state[std::type_index(typeid(T))] = std::move(value);
        return *this;
    }
    Builder& setup(StartupHook hook);
    Builder& commands(CommandTable table);
    // Wraps an extra step into the ready point, after the declared windows exist and the start-up
    // hook ran (tests and benchmarks drive the application from here).
    Builder& on_ready(std::function<void(App&)> hook);
    Builder& worker_threads(std::size_t count);

    // Initialises the services in registration order. A service asking to end the process gives
    // back its exit code instead of an application.
    Result<std::variant<std::unique_ptr<BuiltApp>, int>> build(AppContext context, std::unique_ptr<Backend> backend,
                                                               BackendOptions options);

private:
    std::vector<std::unique_ptr<Service>> m_services;
    std::map<std::type_index, std::shared_ptr<void>> m_state;
    StartupHook m_setup;
    CommandTable m_commands;
    std::function<void(App&)> m_on_ready;
    std::size_t m_workers;
};

enum class ExitKind { exit, restart };

struct RunOutcome {
    int code = 0;
    ExitKind kind = ExitKind::exit;
    bool operator==(const RunOutcome&) const = default;
};

class BuiltApp {
public:
    explicit BuiltApp(std::unique_ptr<AppCore> core);
    ~BuiltApp();
    App& handle();
    // Starts the event loop, creates the declared windows at its ready point, runs the start-up
    // hook and returns when the loop has ended (the last window closed, or exit/restart asked).
    Result<RunOutcome> run();

private:
    std::unique_ptr<AppCore> m_core;
};

} // namespace halvo::platform
