/*
 * Plays the part of a display by turning calls on windows and web views into changes of records in
 * a shared world, which a test reads back by label. Shell code calls the natives directly, while
 * events from outside are posted as tasks that the run loop takes up one at a time on its own
 * thread. The world and the task queues have a mutex each, and neither is held while the host, the
 * fault function, the evaluator or a task runs, so those may call back in. The backend must be
 * given its host by initialize before it creates windows, since each native keeps that pointer.
 */
#include "platform/fake/fake_backend.h"

#include <future>

namespace halvo::platform::fake {
namespace {

// The error the test's fault function gives for `operation` of `label`, if any. World unlocked.
std::optional<std::string> fault_of(const std::shared_ptr<FakeWorld>& world, const std::string& label, const std::string& operation) {
    std::function<std::optional<std::string>(const std::string&, const std::string&)> fault;
    {
        // The function is copied under the lock and called after it: the mutex is not recursive,
        // so a fault function that reads the world under its lock would otherwise block itself.
        std::lock_guard lock(world->mutex);
        fault = world->fault;
    }
    return fault ? fault(label, operation) : std::nullopt;
}

// Shortens the six decimals of std::to_string so that recorded operations read plainly: 12.5 gives
// "12.500000" and then "12.5"; 800 gives "800.000000", then "800.", then "800". The point stops
// the erasing, so zeros of the whole part stay.
std::string number(double value) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
    return text;
}

// Holds no state of its own beyond its label: what it is asked goes into the world's record of
// that label, which outlives the view and can still be read after it is closed.
class FakeWebView final : public NativeWebView {
public:
    FakeWebView(std::shared_ptr<FakeWorld> world, BackendHost* host, std::string label)
        : m_world(std::move(world)), m_host(host), m_label(std::move(label)) {}

    Result<std::string> url() override {
        if (auto error = fault_of(m_world, m_label, "url")) return fail(*error);
        std::lock_guard lock(m_world->mutex);
        return record().url;
    }
    // With a fault set for "load" the record keeps its old address and no load is reported.
    // Otherwise the host hears of both phases before this call returns, unless the test has turned
    // loads_finish_at_once off.
    Status load_url(const std::string& url) override {
        bool at_once = true;
        if (auto status = update("load",
                                 [&](WebViewRecord& r) {
                                     r.operations.back() += " " + url;
                                     r.url = url;
                                     at_once = m_world->loads_finish_at_once;
                                 });
            !status) {
            return status;
        }
        // Reported only after update has released the world, because the host may answer a page
        // load with further calls on this view, which take the same lock.
        if (at_once) {
            m_host->on_page_load(m_label, url, PageLoadPhase::started);
            m_host->on_page_load(m_label, url, PageLoadPhase::finished);
        }
        return {};
    }
    Status stop_loading() override {
        return update("stop", [](WebViewRecord&) {});
    }
    // Calls `done` before returning, on the caller's thread. A script stopped by an "eval" fault
    // is not listed in `evaluated`; with no evaluator set, the result is a default-constructed
    // Json.
    void evaluate(const std::string& script, std::function<void(Result<Json>)> done) override {
        if (auto error = fault_of(m_world, m_label, "eval")) return done(fail(*error));
        std::function<Result<Json>(const std::string&, const std::string&)> evaluator;
        {
            std::lock_guard lock(m_world->mutex);
            record().evaluated.push_back(script);
            evaluator = m_world->evaluator;
        }
        done(evaluator ? evaluator(m_label, script) : Result<Json>(Json()));
    }
    // Shares evaluate's path, so its bodies also appear in `evaluated` and fail under the same
    // "eval" fault.
    void call_async_function(const std::string& body, std::function<void(Result<Json>)> done) override { evaluate(body, std::move(done)); }
    Status set_position(LogicalPosition position) override {
        return update("position", [&](WebViewRecord& r) {
            r.operations.back() += " " + number(position.x) + "," + number(position.y);
            r.position = position;
        });
    }
    Status set_size(LogicalSize size) override {
        return update("size", [&](WebViewRecord& r) {
            r.operations.back() += " " + number(size.width) + "x" + number(size.height);
            r.size = size;
        });
    }
    Status set_visible(bool visible) override {
        return update(visible ? "show" : "hide", [&](WebViewRecord& r) { r.visible = visible; });
    }
    Status focus() override { return {}; }
    Result<LogicalBounds> bounds() override {
        std::lock_guard lock(m_world->mutex);
        return LogicalBounds{record().position, record().size};
    }
    Status print(const PrintRequest& request) override {
        return update("print", [&](WebViewRecord& r) {
            ++r.prints;
            r.print_requests.push_back(request);
        });
    }
    Status close() override {
        return update("close", [](WebViewRecord& r) { r.closed = true; });
    }
    // Cookies belong to the world, not to one view, so every view reads the same list. `done` gets
    // a copy with the lock released and may delete cookies while it goes through them.
    void read_cookies(std::function<void(Result<std::vector<Cookie>>)> done) override {
        if (auto error = fault_of(m_world, m_label, "read_cookies")) return done(fail(*error));
        std::vector<Cookie> cookies;
        {
            std::lock_guard lock(m_world->mutex);
            cookies = m_world->cookies;
        }
        done(std::move(cookies));
    }
    Status delete_cookie(const Cookie& cookie) override {
        if (auto error = fault_of(m_world, m_label, "delete_cookie")) return fail(*error);
        std::lock_guard lock(m_world->mutex);
        // Removes every cookie equal to the given one; when none matches, the call still succeeds.
        std::erase(m_world->cookies, cookie);
        return {};
    }

private:
    // Call with the world locked. An unknown label gets a new default record rather than an error.
    WebViewRecord& record() { return m_world->webviews[m_label]; }
    // The fault is looked up first, so a failed operation leaves no trace in the record. The bare
    // name is added before `change` runs, which lets the callers append arguments to the last
    // entry: "position" becomes "position 10,20". `change` runs under the lock and must not call
    // the host or anything that locks the world.
    template <typename F>
    Status update(const char* operation, F change) {
        if (auto error = fault_of(m_world, m_label, operation)) return fail(*error);
        std::lock_guard lock(m_world->mutex);
        record().operations.emplace_back(operation);
        change(record());
        return {};
    }
    std::shared_ptr<FakeWorld> m_world;
    BackendHost* m_host;
    std::string m_label;
};

WebViewRecord record_of(const WebViewSpec& spec) {
    WebViewRecord record;
    record.label = spec.label;
    record.url = spec.url;
    record.position = spec.position;
    record.size = spec.size;
    record.visible = spec.visible;
    record.ipc = spec.ipc;
    record.user_agent = spec.user_agent;
    record.background = spec.background;
    record.init_scripts = spec.init_scripts;
    record.cors_exempt = spec.cors_exempt;
    return record;
}

class FakeWindow final : public NativeWindow {
public:
    // The arguments are copied, not moved, because m_own is built last and still needs them. It
    // gets the window's label, so the window and its own web view go by the same name in the two
    // maps.
    FakeWindow(std::shared_ptr<FakeWorld> world, BackendHost* host, std::string label)
        : m_world(world), m_host(host), m_label(label), m_own(world, host, label) {}

    NativeWebView& own_webview() override { return m_own; }
    Result<std::string> title() override {
        return read([](WindowRecord& r) { return r.config.title; });
    }
    Result<double> scale_factor() override {
        if (auto error = fault_of(m_world, m_label, "scale_factor")) return fail(*error);
        return read([](WindowRecord& r) { return r.scale_factor; });
    }
    Result<PhysicalSize> inner_size() override {
        if (auto error = fault_of(m_world, m_label, "inner_size")) return fail(*error);
        return read([](WindowRecord& r) { return r.inner_size; });
    }
    Result<bool> is_minimized() override {
        return read([](WindowRecord& r) { return r.minimized; });
    }
    Result<bool> is_visible() override {
        return read([](WindowRecord& r) { return r.visible; });
    }
    // The minimum is applied in logical units and the result scaled afterwards: a width of 640
    // with a minimum of 800 at scale 1.5 is stored as 1200. Fractions of a pixel are cut off.
    Status set_inner_size(LogicalSize size) override {
        return op("set_inner_size", [size](WindowRecord& r) {
            auto width = size.width;
            auto height = size.height;
            if (r.config.min_inner_size) {
                width = std::max(width, r.config.min_inner_size->width);
                height = std::max(height, r.config.min_inner_size->height);
            }
            r.inner_size = {static_cast<std::uint32_t>(width * r.scale_factor), static_cast<std::uint32_t>(height * r.scale_factor)};
        });
    }
    Status show() override {
        return op("show", [](WindowRecord& r) { r.visible = true; });
    }
    Status hide() override {
        return op("hide", [](WindowRecord& r) { r.visible = false; });
    }
    Status set_focus() override {
        return op("set_focus", [](WindowRecord&) {});
    }
    Status minimize() override {
        return op("minimize", [](WindowRecord& r) { r.minimized = true; });
    }
    Status unminimize() override {
        return op("unminimize", [](WindowRecord& r) { r.minimized = false; });
    }
    // Sends only `destroyed`, without the `close_requested` that a user's closing brings first.
    // The event goes out after op has released the world.
    Status close() override {
        auto status = op("close", [](WindowRecord& r) { r.closed = true; });
        m_host->on_window_event(m_label, WindowEvent{WindowEventKind::destroyed});
        return status;
    }
    // The fault is looked up under the child's label, not the window's. A view created again under
    // a used label starts with a fresh record, its earlier operations gone.
    Result<std::unique_ptr<NativeWebView>> add_child_webview(const WebViewSpec& spec) override {
        if (auto error = fault_of(m_world, spec.label, "create")) return fail(*error);
        std::lock_guard lock(m_world->mutex);
        m_world->webviews[spec.label] = record_of(spec);
        return std::unique_ptr<NativeWebView>(std::make_unique<FakeWebView>(m_world, m_host, spec.label));
    }

private:
    // The getter's result is a copy made under the lock. Callers that allow faults ask fault_of
    // beforehand, as it takes the same mutex.
    template <typename F>
    auto read(F getter) -> Result<decltype(getter(std::declval<WindowRecord&>()))> {
        std::lock_guard lock(m_world->mutex);
        return getter(m_world->windows[m_label]);
    }
    // Unlike the web view's update, it asks for no fault, so these window operations succeed.
    template <typename F>
    Status op(const char* name, F change) {
        std::lock_guard lock(m_world->mutex);
        auto& record = m_world->windows[m_label];
        record.operations.emplace_back(name);
        change(record);
        return {};
    }
    std::shared_ptr<FakeWorld> m_world;
    BackendHost* m_host;
    std::string m_label;
    FakeWebView m_own;
};

} // namespace

FakeBackend::FakeBackend(std::shared_ptr<FakeWorld> world) : m_world(std::move(world)) {}

Status FakeBackend::initialize(const AppContext&, const BackendOptions&, BackendHost& host) {
    // Kept before the failure is answered, so host() is set even when initialize fails.
    m_host = &host;
    if (m_world->fail_initialize) return fail(*m_world->fail_initialize);
    return {};
}

Result<std::unique_ptr<NativeWindow>> FakeBackend::create_window(const WindowSpec& spec) {
    if (auto error = fault_of(m_world, spec.config.label, "create")) return fail(*error);
    std::lock_guard lock(m_world->mutex);
    if (m_world->fail_window_creation) return fail(*m_world->fail_window_creation);
    WindowRecord record;
    record.config = spec.config;
    // Logical size is taken as physical because a new record has scale 1.0.
    record.inner_size = {static_cast<std::uint32_t>(spec.config.inner_size.width),
                         static_cast<std::uint32_t>(spec.config.inner_size.height)};
    m_world->windows[spec.config.label] = record;
    m_world->webviews[spec.webview.label] = record_of(spec.webview);
    return std::unique_ptr<NativeWindow>(std::make_unique<FakeWindow>(m_world, m_host, spec.config.label));
}

void FakeBackend::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

// The loop is woken even though nothing is due yet: if it sleeps until a task 500 ms away, one
// added for 50 ms must shorten that sleep. Tasks with the same due time keep the order they were
// added in.
void FakeBackend::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_timed.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    m_wake.notify_one();
}

// False for every thread before the loop starts and after it ends, as the empty id matches no
// running thread.
bool FakeBackend::on_ui_thread() const {
    std::lock_guard lock(m_mutex);
    return std::this_thread::get_id() == m_ui_thread;
}

void FakeBackend::run_loop(std::function<void()> on_ready) {
    {
        std::lock_guard lock(m_mutex);
        m_ui_thread = std::this_thread::get_id();
        // Reset before on_ready, so a quit asked for by on_ready ends the loop, while one from
        // before run_loop is forgotten.
        m_quit = false;
    }
    on_ready();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            for (;;) {
                // The map is sorted by due time, so looking at its first entry is enough. Due
                // tasks go behind those already queued.
                while (!m_timed.empty() && m_timed.begin()->first <= std::chrono::steady_clock::now()) {
                    m_tasks.push_back(std::move(m_timed.begin()->second));
                    m_timed.erase(m_timed.begin());
                }
                if (m_quit || !m_tasks.empty()) break;
                // Each wake-up goes back to the top and checks again, so a spurious one does no
                // harm.
                if (m_timed.empty())
                    m_wake.wait(lock);
                else
                    m_wake.wait_until(lock, m_timed.begin()->first);
            }
            // Quitting wins over waiting work: queued tasks stay in m_tasks unrun, and a later
            // run_loop would take them up.
            if (m_quit) break;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Run without the lock, so a task can post others or quit the loop.
        task();
    }
    std::lock_guard lock(m_mutex);
    m_ui_thread = {};
    m_timed.clear(); // never due: the loop has ended
}

void FakeBackend::quit_loop() {
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
}

// Blocks until the loop has run the task, so the loop must be running or about to start. On the UI
// thread it would wait for itself. That wait also keeps `delivered`, captured by reference, alive
// for the task.
void FakeBackend::user_closes_window(const std::string& label) {
    std::promise<void> delivered;
    post([this, label, &delivered] {
        {
            std::lock_guard lock(m_world->mutex);
            m_world->windows[label].closed = true;
        }
        m_host->on_window_event(label, WindowEvent{WindowEventKind::close_requested});
        m_host->on_window_event(label, WindowEvent{WindowEventKind::destroyed});
        delivered.set_value();
    });
    delivered.get_future().wait();
}

// Stores the physical size as given, with neither scale nor minimum applied, and adds nothing to
// the window's operations.
void FakeBackend::resize_window(const std::string& label, PhysicalSize size) {
    std::promise<void> delivered;
    post([this, label, size, &delivered] {
        {
            std::lock_guard lock(m_world->mutex);
            m_world->windows[label].inner_size = size;
        }
        m_host->on_window_event(label, WindowEvent{WindowEventKind::resized, size});
        delivered.set_value();
    });
    delivered.get_future().wait();
}

// Reports the load whatever loads_finish_at_once says and records no "load", so a test can tell
// the page's own navigation from one the shell asked for.
void FakeBackend::page_loaded(const std::string& label, const std::string& url) {
    std::promise<void> delivered;
    post([this, label, url, &delivered] {
        {
            std::lock_guard lock(m_world->mutex);
            m_world->webviews[label].url = url;
        }
        m_host->on_page_load(label, url, PageLoadPhase::started);
        m_host->on_page_load(label, url, PageLoadPhase::finished);
        delivered.set_value();
    });
    delivered.get_future().wait();
}

std::future<Result<Json>> FakeBackend::send_ipc(const std::string& webview_label, const std::string& page_url,
                                                const std::string& message_json, const std::string& frame_token) {
    // Shared because std::function needs a copyable task and the reply may come after the task has
    // ended. A promise takes one outcome, so a message is answered once.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    // The text is handed over with its owner, as the GTK backend hands over the page's.
    post([this, webview_label, page_url, text = std::make_shared<const std::string>(message_json), frame_token, promise] {
        m_host->on_ipc_message(webview_label, page_url, frame_token, *text,
                               IpcReply([promise](Result<Json> outcome) { promise->set_value(std::move(outcome)); }), text);
    });
    return future;
}

} // namespace halvo::platform::fake
