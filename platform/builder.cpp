// The builder and the application core: services, the registry of windows and web views, the
// ordered UI-thread queue, the run and its end, and the hooks the backend reports to.
#include "platform/app.h"

#include <algorithm>
#include <cstdio>

#include "platform/app_core.h"
#include "platform/services/core_services.h"

namespace halvo::platform {

// ---- Builder / Application ----

namespace {

// A grant for an operation that no service offers is a mistake in the permission table (a
// misspelt name, an operation removed from its service): the table would promise what nothing
// answers. The shell's own default permission sets are the one exception.
Status check_grants(const AppContext& context, const std::vector<std::unique_ptr<Service>>& services) {
    if (!context.permissions) return {};
    for (const auto& grant : context.permissions->granted_operations()) {
        const bool offered = std::ranges::any_of(
            services, [&](const auto& service) { return service->name() == grant.service && service->has_operation(grant.operation); });
        if (!offered && !context.permissions->is_shell_default(grant.service, grant.operation)) {
            return fail("the permission table grants " + grant.service + "|" + grant.operation + ", which no service offers");
        }
    }
    return {};
}

} // namespace

Builder::Builder() : m_workers(std::max(4u, std::thread::hardware_concurrency())) {}

Builder& Builder::service(std::unique_ptr<Service> service) {
    m_services.push_back(std::move(service));
    return *this;
}
Builder& Builder::setup(StartupHook hook) {
    m_setup = std::move(hook);
    return *this;
}
Builder& Builder::commands(CommandTable table) {
    m_commands = std::move(table);
    return *this;
}
Builder& Builder::on_ready(std::function<void(App&)> hook) {
    m_on_ready = std::move(hook);
    return *this;
}
Builder& Builder::worker_threads(std::size_t count) {
    m_workers = count;
    return *this;
}

Result<std::variant<std::unique_ptr<Application>, int>> Builder::build(AppContext context, std::unique_ptr<Backend> backend,
                                                                       BackendOptions options) {
    auto core = std::make_unique<AppCore>(std::move(context), std::move(backend), std::move(options));
    core->services = std::move(m_services);
    core->add_core_services();
    core->state = std::move(m_state);
    core->setup_hook = std::move(m_setup);
    core->commands = std::move(m_commands);
    core->ready_hook = std::move(m_on_ready);
    if (auto grants = check_grants(core->context(), core->services); !grants) return fail(grants.error());
    core->start_runtime(m_workers);
    // A refusal or a failure part-way destroys the core, which shuts down the services that had
    // already started (the single-instance guard stops listening and removes its socket).
    for (auto& service : core->services) {
        auto start = service->initialize(core->handle());
        if (!start) return fail("service " + std::string(service->name()) + " failed to start: " + start.error());
        ++core->initialized_services;
        if (start->decision == StartDecision::exit_now) return start->exit_code;
    }
    return std::make_unique<Application>(std::move(core));
}

Application::Application(std::unique_ptr<AppCore> core) : m_core(std::move(core)) {}
Application::~Application() = default;
App& Application::handle() { return m_core->handle(); }
Result<RunOutcome> Application::run() { return m_core->run(); }

// ---- AppCore ----

AppCore::AppCore(AppContext context, std::unique_ptr<Backend> backend, BackendOptions options)
    : m_context(std::move(context)), m_backend(std::move(backend)), m_options(std::move(options)) {}

AppCore::~AppCore() {
    tear_down();
    // Native objects go before the backend that made them.
    m_webviews.clear();
    m_windows.clear();
}

void AppCore::start_runtime(std::size_t workers) { m_runtime = std::make_unique<AsyncRuntime>(workers); }

void AppCore::add_core_services() {
    services.push_back(make_app_info_service());
    services.push_back(make_event_service(*this));
}

bool AppCore::queue_on_ui(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(m_queue_mutex);
        if (m_ui_closed) return false;
        m_ui_queue.push_back(std::move(task));
        if (!m_drain_scheduled) m_drain_scheduled = schedule = true;
    }
    if (schedule) m_backend->post([this] { drain_ui_queue(); });
    return true;
}

void AppCore::drain_ui_queue() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_ui_queue.empty()) {
                m_drain_scheduled = false;
                return;
            }
            task = std::move(m_ui_queue.front());
            m_ui_queue.pop_front();
        }
        try {
            task();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "UI task failed: %s\n", error.what());
        }
    }
}

NativeWebView* AppCore::native_webview(const std::string& label) {
    std::lock_guard lock(m_registry_mutex);
    const auto it = m_webviews.find(label);
    return it == m_webviews.end() ? nullptr : it->second.native;
}

NativeWindow* AppCore::native_window(const std::string& label) {
    std::lock_guard lock(m_registry_mutex);
    const auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.native.get();
}

bool AppCore::has_webview(const std::string& label) const {
    std::lock_guard lock(m_registry_mutex);
    return m_webviews.contains(label);
}

bool AppCore::has_window(const std::string& label) const {
    std::lock_guard lock(m_registry_mutex);
    return m_windows.contains(label);
}

std::shared_ptr<Window> AppCore::get_window(const std::string& label) {
    std::lock_guard lock(m_registry_mutex);
    const auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.handle;
}

std::shared_ptr<WebView> AppCore::get_webview(const std::string& label) {
    std::lock_guard lock(m_registry_mutex);
    const auto it = m_webviews.find(label);
    return it == m_webviews.end() ? nullptr : it->second.handle;
}

Status AppCore::queue_webview(const std::string& label, std::function<Status(NativeWebView&)> operation) {
    if (!has_webview(label)) return fail("webview " + label + " is closed");
    const bool queued = queue_on_ui([this, label, operation = std::move(operation)] {
        if (auto* view = native_webview(label)) (void)operation(*view);
    });
    if (!queued) return fail("the application is shutting down");
    return {};
}

Status AppCore::queue_window(const std::string& label, std::function<Status(NativeWindow&)> operation) {
    if (!has_window(label)) return fail("window " + label + " is closed");
    const bool queued = queue_on_ui([this, label, operation = std::move(operation)] {
        if (auto* window = native_window(label)) (void)operation(*window);
    });
    if (!queued) return fail("the application is shutting down");
    return {};
}

namespace {

WebViewSpec spec_of(const WebViewOptions& options, bool ipc) {
    WebViewSpec spec;
    spec.label = options.label;
    spec.url = options.url;
    spec.position = options.position;
    spec.size = options.size;
    spec.user_agent = options.user_agent;
    spec.background = options.background;
    spec.init_scripts = options.init_scripts;
    spec.ipc = ipc;
    return spec;
}

} // namespace

Result<std::shared_ptr<Window>> AppCore::create_window(const WindowConfig& config, WebViewOptions webview, bool ipc) {
    return wait_ui<std::shared_ptr<Window>>([&, this]() -> Result<std::shared_ptr<Window>> {
        {
            std::lock_guard lock(m_registry_mutex);
            if (m_windows.contains(config.label) || m_webviews.contains(config.label)) {
                return fail("a window labelled " + config.label + " already exists");
            }
        }
        WindowSpec spec{config, spec_of(webview, ipc)};
        spec.webview.label = config.label;
        spec.webview.size = config.inner_size;
        auto native = m_backend->create_window(spec);
        if (!native) return fail(native.error());
        auto handle = std::make_shared<Window>(*this, config.label);
        std::lock_guard lock(m_registry_mutex);
        WebViewEntry view;
        view.window_label = config.label;
        view.native = &(*native)->own_webview();
        view.options = std::move(webview);
        view.handle = std::make_shared<WebView>(*this, config.label, config.label);
        m_webviews.insert_or_assign(config.label, std::move(view));
        WindowEntry entry;
        entry.native = std::move(*native);
        entry.handle = handle;
        m_windows.insert_or_assign(config.label, std::move(entry));
        return handle;
    });
}

Result<std::shared_ptr<WebView>> AppCore::add_child_webview(const std::string& window_label, WebViewOptions options) {
    return wait_ui<std::shared_ptr<WebView>>([&, this]() -> Result<std::shared_ptr<WebView>> {
        auto* window = native_window(window_label);
        if (!window) return fail("window " + window_label + " is closed");
        if (has_webview(options.label)) return fail("a webview labelled " + options.label + " already exists");
        auto native = window->add_child_webview(spec_of(options, false));
        if (!native) return fail(native.error());
        auto handle = std::make_shared<WebView>(*this, options.label, window_label);
        std::lock_guard lock(m_registry_mutex);
        WebViewEntry entry;
        entry.window_label = window_label;
        entry.native = native->get();
        entry.owned = std::move(*native);
        entry.options = std::move(options);
        entry.handle = handle;
        m_webviews.insert_or_assign(handle->label(), std::move(entry));
        return handle;
    });
}

void AppCore::add_window_event_handler(const std::string& label, WindowEventHandler handler) {
    std::lock_guard lock(m_registry_mutex);
    if (auto it = m_windows.find(label); it != m_windows.end()) it->second.handlers.push_back(std::move(handler));
}

Status AppCore::close_webview(const std::string& label) {
    return wait_ui<void>([this, label]() -> Status {
        NativeWebView* native = nullptr;
        {
            std::lock_guard lock(m_registry_mutex);
            const auto it = m_webviews.find(label);
            if (it == m_webviews.end()) return fail("webview " + label + " is closed");
            if (!it->second.owned) return fail("webview " + label + " is a window's own view; close the window");
            native = it->second.native;
        }
        // Closing may report the destruction back (on_webview_destroyed) before it returns; that
        // path forgets the label and defers releasing the native object.
        if (auto closed = native->close(); !closed) return closed;
        std::unique_ptr<NativeWebView> owned;
        {
            std::lock_guard lock(m_registry_mutex);
            // Forget the label at once so that a later request creates a new web view.
            if (const auto it = m_webviews.find(label); it != m_webviews.end() && it->second.native == native) {
                owned = std::move(it->second.owned);
                m_webviews.erase(it);
            }
        }
        return {};
    });
}

Result<Json> AppCore::eval_with_result(const std::string& label, const std::string& script, bool async_function) {
    if (on_ui_thread()) return fail("cannot wait for a script's value on the UI thread");
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    auto started = queue_on_ui([this, label, script, promise, async_function] {
        auto* view = native_webview(label);
        if (!view) {
            promise->set_value(fail("webview " + label + " is closed"));
            return;
        }
        auto done = [promise](Result<Json> value) { promise->set_value(std::move(value)); };
        if (async_function) view->call_async_function(script, std::move(done));
        else view->evaluate(script, std::move(done));
    });
    if (!started) return fail("the application is shutting down");
    // A web view destroyed mid-evaluation may never answer; do not wait for ever.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("script evaluation timed out");
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail("the application is shutting down");
    }
}

// ---- run / exit ----

void AppCore::request_exit(int code, ExitKind kind) {
    queue_on_ui([this, code, kind] {
        m_outcome = RunOutcome{code, kind};
        if (m_loop_running) m_backend->quit_loop();
    });
}

void AppCore::create_declared_windows() {
    for (const auto& config : m_context.windows) {
        WebViewOptions view;
        view.label = config.label;
        view.url = local_url(config.content);
        view.size = config.inner_size;
        auto window = create_window(config, std::move(view), true);
        if (!window) {
            m_fatal = "Failed to setup app: " + window.error();
            return;
        }
    }
    if (setup_hook) {
        if (auto setup = setup_hook(m_handle); !setup) {
            m_fatal = "Failed to setup app: " + setup.error();
            return;
        }
    }
    if (ready_hook) ready_hook(m_handle);
}

Result<RunOutcome> AppCore::run() {
    if (auto init = m_backend->initialize(m_context, m_options, *this); !init) {
        m_fatal = "the window system could not start: " + init.error();
    } else {
        m_loop_running = true;
        m_backend->run_loop([this] {
            create_declared_windows();
            if (m_fatal) m_backend->quit_loop();
        });
        m_loop_running = false;
    }
    tear_down();
    if (m_fatal) return fail(*m_fatal);
    return m_outcome;
}

void AppCore::tear_down() {
    if (m_torn_down) return;
    m_torn_down = true;
    // Tasks still queued for the UI thread will never run: refuse new ones and drop the rest, so
    // that waiting callers get an error instead of waiting for ever.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_queue_mutex);
        m_ui_closed = true;
        dropped.swap(m_ui_queue);
    }
    dropped.clear();
    for (auto i = initialized_services; i-- > 0;) services[i]->shutdown(m_handle);
    if (m_runtime) m_runtime->shutdown();
}

// ---- hooks the backend reports ----

NavigationDecision AppCore::on_navigation(const std::string& webview_label, const std::string& url) {
    std::function<NavigationDecision(App&, const std::string&)> hook;
    {
        std::lock_guard lock(m_registry_mutex);
        const auto it = m_webviews.find(webview_label);
        if (it != m_webviews.end()) hook = it->second.options.on_navigation;
    }
    if (!hook) return NavigationDecision::allow;
    try {
        return hook(m_handle, url);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "navigation hook failed: %s\n", error.what());
        return NavigationDecision::allow;
    }
}

void AppCore::on_new_window(const std::string& webview_label, const std::string& url) {
    std::function<void(App&, const std::string&)> hook;
    {
        std::lock_guard lock(m_registry_mutex);
        const auto it = m_webviews.find(webview_label);
        if (it != m_webviews.end()) hook = it->second.options.on_new_window;
    }
    if (!hook) return;
    try {
        hook(m_handle, url);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "new-window hook failed: %s\n", error.what());
    }
}

void AppCore::on_page_load(const std::string& webview_label, const std::string& url, PageLoadPhase phase) {
    std::function<void(App&, const std::string&, PageLoadPhase)> hook;
    {
        std::lock_guard lock(m_registry_mutex);
        const auto it = m_webviews.find(webview_label);
        if (it == m_webviews.end()) return;
        // A new page starts with no event subscriptions; it makes its own.
        if (phase == PageLoadPhase::started) it->second.listening.clear();
        hook = it->second.options.on_page_load;
    }
    if (!hook) return;
    try {
        hook(m_handle, url, phase);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "page-load hook failed: %s\n", error.what());
    }
}

void AppCore::on_window_event(const std::string& window_label, const WindowEvent& event) {
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(m_registry_mutex);
        const auto it = m_windows.find(window_label);
        if (it == m_windows.end()) return;
        handlers = it->second.handlers;
    }
    for (auto& handler : handlers) {
        try {
            handler(event);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "window-event handler failed: %s\n", error.what());
        }
    }
    if (event.kind == WindowEventKind::destroyed) forget_window(window_label);
}

void AppCore::forget_window(const std::string& label) {
    std::unique_ptr<NativeWindow> native;
    std::vector<std::unique_ptr<NativeWebView>> children;
    bool last = false;
    {
        std::lock_guard lock(m_registry_mutex);
        const auto it = m_windows.find(label);
        if (it == m_windows.end()) return;
        native = std::move(it->second.native);
        m_windows.erase(it);
        for (auto view = m_webviews.begin(); view != m_webviews.end();) {
            if (view->second.window_label == label) {
                if (view->second.owned) children.push_back(std::move(view->second.owned));
                view = m_webviews.erase(view);
            } else {
                ++view;
            }
        }
        last = m_windows.empty();
    }
    // Release the native objects after the signal that reported the destruction has returned.
    m_backend->post([native = std::shared_ptr<NativeWindow>(std::move(native)),
                     children = std::make_shared<std::vector<std::unique_ptr<NativeWebView>>>(std::move(children))]() mutable {
        children->clear();
        native.reset();
    });
    // Closing the last window ends the application.
    if (last && m_loop_running) m_backend->quit_loop();
}

void AppCore::on_webview_destroyed(const std::string& webview_label) {
    std::shared_ptr<NativeWebView> owned;
    {
        std::lock_guard lock(m_registry_mutex);
        const auto it = m_webviews.find(webview_label);
        if (it == m_webviews.end() || !it->second.owned) return;
        owned = std::move(it->second.owned);
        m_webviews.erase(it);
    }
    // The native object is still on the call stack that reported its destruction: release it later.
    m_backend->post([owned = std::move(owned)]() mutable { owned.reset(); });
}

void AppCore::on_termination_request() {
    m_outcome = RunOutcome{0, ExitKind::exit};
    if (m_loop_running) m_backend->quit_loop();
}

Result<AssetResponse> AppCore::on_asset_request(const std::string& path) {
    if (!m_context.assets) return fail("no compiled-in files");
    return m_context.assets->resolve(path);
}

} // namespace halvo::platform
