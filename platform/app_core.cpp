// The application core: its construction, the ordered UI-thread queue, and the registry of
// windows and web views with the operations that carry work to them on the UI thread. The run and
// its end are in app_run.cpp, the hooks the backend reports to in backend_hooks.cpp, the IPC
// dispatch in ipc_dispatch.cpp and the events in events.cpp.
#include "platform/app_core.h"

#include "platform/services/core_services.h"

namespace halvo::platform {

AppCore::AppCore(AppContext context, std::unique_ptr<Backend> backend, BackendOptions options)
    : m_context(std::move(context)), m_backend(std::move(backend)), m_options(std::move(options)) {}

AppCore::~AppCore() {
    tear_down();
    // Native objects go before the backend that made them.
    m_webviews.clear();
    // Cleared after the web views because the entry of a window's own view holds only a raw
    // pointer into its window, and child views are released while the window they were added to
    // still exists.
    m_windows.clear();
}

// `runtime()` dereferences this pointer unchecked, so it may be called only after this has run.
void AppCore::start_runtime(std::size_t workers) { m_runtime = std::make_unique<AsyncRuntime>(workers); }

void AppCore::add_core_services() {
    services.push_back(make_app_info_service());
    services.push_back(make_event_service(*this));
}

// Appends under the lock and posts a drain only if none is pending. Three tasks queued before the
// drain runs cost one post: the first sets `m_drain_scheduled`, the other two only append, and the
// single drain runs all three in order. On false the task is dropped without running.
bool AppCore::queue_on_ui(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(m_queue_mutex);
        if (m_ui_closed) return false;
        m_ui_queue.push_back(std::move(task));
        if (!m_drain_scheduled) m_drain_scheduled = schedule = true;
    }
    // Posted after the lock is released, since the drain takes the same non-recursive mutex.
    if (schedule) m_backend->post([this] { drain_ui_queue(); });
    return true;
}

// Ids start at 1, which leaves 0 free to mean that nothing was scheduled. These tasks bypass
// `m_ui_queue`, so they have no fixed order relative to tasks given to `queue_on_ui`.
std::uint64_t AppCore::queue_on_ui_after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_delayed->mutex);
        if (m_delayed->closed) return 0;
        id = m_delayed->next++;
        // Stored before the timeout is requested, so that even a zero delay finds its task.
        m_delayed->tasks.emplace(id, std::move(task));
    }
    // The timeout holds the table, not the core: it may fire after the core is gone.
    m_backend->post_after(delay, [table = m_delayed, id] {
        std::function<void()> due;
        {
            std::lock_guard lock(table->mutex);
            const auto it = table->tasks.find(id);
            if (it == table->tasks.end()) return;
            // Taken out of the table before it runs, outside the lock: the task may itself
            // schedule or cancel delayed tasks, and cancelling its own id by then gives false.
            due = std::move(it->second);
            table->tasks.erase(it);
        }
        call_guarded("delayed UI task", due);
    });
    return id;
}

bool AppCore::cancel_queued(std::uint64_t id) {
    // Declared ahead of the lock because locals are destroyed in reverse order. The destructors of
    // the task's captures can then use the delayed table without deadlocking.
    std::function<void()> dropped;
    std::lock_guard lock(m_delayed->mutex);
    const auto it = m_delayed->tasks.find(id);
    if (it == m_delayed->tasks.end()) return false;
    dropped = std::move(it->second); // freed after the lock is released
    m_delayed->tasks.erase(it);
    return true;
}

// Runs tasks until the queue is empty, including those that running tasks add. The lock is held
// only to take a task, so a task may call `queue_on_ui` itself.
void AppCore::drain_ui_queue() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_ui_queue.empty()) {
                // Cleared under the same lock as the emptiness test. Otherwise a task pushed
                // between the two would see a drain still scheduled, post none and stay in the
                // queue.
                m_drain_scheduled = false;
                return;
            }
            task = std::move(m_ui_queue.front());
            m_ui_queue.pop_front();
        }
        call_guarded("UI task", task);
    }
}

// The raw pointer is used after the lock is gone. That works only on the UI thread, where
// `close_webview` also removes entries; look it up again in each task rather than keeping it.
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

// The handle may outlive the window: it holds the label, not the native object.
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

// Success means only that the operation was queued; its own status is discarded. The label is
// checked now to give the caller an error, and looked up again when the task runs because the view
// may have closed in between.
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

WebViewSpec spec_of(const WebViewOptions& options, IpcHandler ipc) {
    WebViewSpec spec;
    spec.label = options.label;
    spec.url = options.url;
    spec.position = options.position;
    spec.size = options.size;
    spec.user_agent = options.user_agent;
    spec.background = options.background;
    spec.init_scripts = options.init_scripts;
    spec.cors_exempt = options.cors_exempt;
    spec.ipc = ipc == IpcHandler::installed;
    return spec;
}

} // namespace

Result<std::shared_ptr<Window>> AppCore::create_window(const WindowConfig& config, WebViewOptions webview, IpcHandler ipc) {
    return wait_ui<std::shared_ptr<Window>>([&, this]() -> Result<std::shared_ptr<Window>> {
        {
            std::lock_guard lock(m_registry_mutex);
            // A window and its own web view share one label, so it must be free in both maps.
            if (m_windows.contains(config.label) || m_webviews.contains(config.label)) {
                return fail("a window labelled " + config.label + " already exists");
            }
        }
        WindowSpec spec{config, spec_of(webview, ipc)};
        // The window's configuration overrides whatever label and size the web view options
        // carried.
        spec.webview.label = config.label;
        spec.webview.size = config.inner_size;
        auto native = m_backend->create_window(spec);
        if (!native) return fail(native.error());
        auto handle = std::make_shared<Window>(*this, config.label);
        std::lock_guard lock(m_registry_mutex);
        WebViewEntry view;
        view.window_label = config.label;
        // `owned` stays null for this view, which is how `close_webview` recognises it. The
        // pointer remains valid when the window's unique_ptr is moved into its entry below, as the
        // object itself does not move.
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
        // Window labels are covered too, since each window's own view is registered in the same
        // map.
        if (has_webview(options.label)) return fail("a webview labelled " + options.label + " already exists");
        auto native = window->add_child_webview(spec_of(options, IpcHandler::absent));
        if (!native) return fail(native.error());
        auto handle = std::make_shared<WebView>(*this, options.label, window_label);
        std::lock_guard lock(m_registry_mutex);
        WebViewEntry entry;
        entry.window_label = window_label;
        // Read before the next line moves the pointer away.
        entry.native = native->get();
        entry.owned = std::move(*native);
        entry.options = std::move(options);
        entry.handle = handle;
        // The key comes from the handle because `options`, with its label, has just been moved
        // into the entry.
        m_webviews.insert_or_assign(handle->label(), std::move(entry));
        return handle;
    });
}

// A handler for a label that is not registered is dropped silently.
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
        // Declared outside the locked block so that the native view is destroyed after the lock is
        // released.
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

Result<Json> AppCore::eval_with_result(const std::string& label, const std::string& script, ScriptForm form) {
    // The operation has to run on the UI thread, so waiting there would block the very answer
    // awaited.
    if (on_ui_thread()) return fail("cannot wait for a script's value on the UI thread");
    // The 60 seconds include the time spent in the UI queue. A script that settles after 70
    // seconds has already been reported as timed out; it is not stopped, and its late value is
    // discarded.
    return wait_webview_answer<Json>(
        label,
        [script, form](NativeWebView& view, std::function<void(Result<Json>)> done) {
            if (form == ScriptForm::async_function_body)
                view.call_async_function(script, std::move(done));
            else
                view.evaluate(script, std::move(done));
        },
        std::chrono::seconds(60), "script evaluation timed out");
}

} // namespace halvo::platform
