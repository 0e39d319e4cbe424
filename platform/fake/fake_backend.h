#pragma once
// An in-memory backend for unit tests of shell logic without a display. Windows and web views
// record what was asked of them; the "UI thread" is the thread that runs run_loop, and tasks
// posted to it run there in order.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/backend.h"

namespace halvo::platform::fake {

struct WebViewRecord {
    std::string label;
    std::string url;
    LogicalPosition position;
    LogicalSize size;
    bool visible = true;
    bool closed = false;
    bool ipc = false;
    std::optional<std::string> user_agent;
    std::optional<Rgba> background;
    std::vector<std::string> init_scripts;
    std::vector<std::string> cors_exempt;
    std::vector<std::string> evaluated;
    // What was asked of the web view, in order: "load <url>", "position <x>,<y>",
    // "size <w>x<h>", "show", "hide", "print", "close".
    std::vector<std::string> operations;
    int prints = 0;
    std::vector<PrintRequest> print_requests; // one per print, in order
};

struct WindowRecord {
    WindowConfig config;
    PhysicalSize inner_size;
    double scale_factor = 1.0;
    bool visible = true;
    bool minimized = false;
    bool closed = false;
    std::vector<std::string> operations; // "show", "hide", "set_focus", "minimize", "unminimize", …
};

// Shared between the backend, its natives and the test; lock `mutex` to read.
struct FakeWorld {
    std::mutex mutex;
    std::map<std::string, WindowRecord> windows;
    std::map<std::string, WebViewRecord> webviews;
    std::optional<std::string> fail_window_creation; // the error create_window answers
    std::optional<std::string> fail_initialize;      // the error initialize answers (no display)
    // Value given by evaluate() to scripts; tests set it. Runs on the UI thread.
    std::function<Result<Json>(const std::string& label, const std::string& script)> evaluator;
    // Faults: the error an operation answers, looked up by "<label> <operation>" with the
    // operation names of WebViewRecord::operations (without arguments) plus "create" (a child
    // web view or window), "scale_factor", "inner_size", "url", "eval", "read_cookies" and
    // "delete_cookie". Runs on the UI thread with the world unlocked.
    std::function<std::optional<std::string>(const std::string& label, const std::string& operation)> fault;
    // The shared web data store's cookies.
    std::vector<Cookie> cookies;
    // Whether load_url reports the page's load (started, finished) at once; tests of the
    // back-office hand-off turn it off and report loads with FakeBackend::page_loaded.
    bool loads_finish_at_once = true;
};

class FakeBackend final : public Backend {
public:
    explicit FakeBackend(std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>());

    Status initialize(const AppContext& context, const BackendOptions& options, BackendHost& host) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec) override;
    void post(std::function<void()> task) override;
    // Due tasks join the queue in the order they fall due.
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    bool on_ui_thread() const override;
    void run_loop(std::function<void()> on_ready) override;
    void quit_loop() override;

    const std::shared_ptr<FakeWorld>& world() const { return m_world; }
    BackendHost* host() const { return m_host; }

    // Test helpers (any thread but the UI thread): they run on the UI thread like the real
    // backend's signals and return once delivered.
    void user_closes_window(const std::string& label);
    void resize_window(const std::string& label, PhysicalSize size);
    // The web view's page at `url` finished loading (started, then finished), as after a
    // redirect or a page's own navigation.
    void page_loaded(const std::string& label, const std::string& url);
    // Delivers a message from web content as the named web view's page at `page_url` would, and
    // gives the reply back.
    // `frame_token`: the top-level frame's token the real backend would expect (none by default).
    std::future<Result<Json>> send_ipc(const std::string& webview_label, const std::string& page_url, const std::string& message_json,
                                       const std::string& frame_token = "");

private:
    std::shared_ptr<FakeWorld> m_world;
    BackendHost* m_host = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_timed;
    bool m_quit = false;
    std::thread::id m_ui_thread;
};

} // namespace halvo::platform::fake
