#pragma once
// The seam between the shell's backend-neutral core and a native backend (GTK + WebKitGTK, or the
// in-memory fake used by unit tests). Every method of a native object runs on the UI thread only;
// the core's handles (Window, WebView) carry calls from other threads over to it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assets.h"
#include "platform/context.h"
#include "platform/result.h"

namespace halvo::platform {

enum class PageLoadPhase { started, finished };
enum class NavigationDecision { allow, refuse };

enum class WindowEventKind { resized, moved, focused, unfocused, scale_factor_changed, close_requested, destroyed };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::resized;
    PhysicalSize size;         // resized: the new inner size
    LogicalPosition position;  // moved: the new position
    double scale_factor = 1.0; // scale_factor_changed
};

// How a native web view is built.
struct WebViewSpec {
    std::string label;
    std::string url;
    LogicalPosition position;
    LogicalSize size;
    std::optional<std::string> user_agent;
    std::optional<Rgba> background;
    std::vector<std::string> init_scripts; // document start, top-level document only
    bool ipc = false;                      // the shell's script message handler is installed
    bool visible = true;
    // URL patterns ("https://host/path/*"; WebKit matches the host without its port) whose answers
    // the page reads without the CORS check, so that no request to them waits for a preflight
    // (WebKit's network process keeps every preflight's answer, one per address, for its life).
    std::vector<std::string> cors_exempt;
};

// A cookie of the web data store, as the platform gives it. Only what the shell looks at, and
// what identifies the cookie for deletion, is kept.
struct Cookie {
    std::string name;
    std::string value;
    std::optional<std::string> domain;
    std::string path;
    bool operator==(const Cookie&) const = default;
};

// How a web view is printed: with no printer named, through the platform's print dialog; with one,
// straight to that printer without a dialog, on a page `width_mm` × `height_mm` with no margins.
struct PrintRequest {
    std::optional<std::string> printer;
    double width_mm = 0;
    double height_mm = 0;
    bool operator==(const PrintRequest&) const = default;
};

struct WindowSpec {
    WindowConfig config;
    WebViewSpec webview; // the window's own web view, filling it
};

// Replies to one IPC call exactly once. Thread-safe; a reply dropped unanswered rejects the call,
// so the page's promise never hangs.
class IpcReply {
public:
    using Sink = std::function<void(Result<Json>)>;
    // Takes an answer already written as JSON text; without one, such an answer is read back
    // into a value for `Sink`.
    using TextSink = std::function<void(Result<JsonText>)>;
    IpcReply() = default;
    explicit IpcReply(Sink sink, TextSink text_sink = nullptr);
    IpcReply(IpcReply&&) noexcept = default;
    IpcReply& operator=(IpcReply&&) noexcept;
    IpcReply(const IpcReply&) = delete;
    IpcReply& operator=(const IpcReply&) = delete;
    ~IpcReply();

    void resolve(Json value);
    void reject(std::string text);
    void settle(Result<Json> outcome);
    // `outcome` holds JSON text, as a service writes it (never checked again here).
    void settle_text(Result<JsonText> outcome);
    explicit operator bool() const { return static_cast<bool>(m_sink); }

private:
    Sink m_sink;
    TextSink m_text_sink;
};

class NativeWebView {
public:
    virtual ~NativeWebView() = default;
    virtual Result<std::string> url() = 0;
    virtual Status load_url(const std::string& url) = 0;
    // Stops the page load in progress, if any.
    virtual Status stop_loading() = 0;
    // Starts an evaluation; `done` runs on the UI thread with the script's value as JSON.
    virtual void evaluate(const std::string& script, std::function<void(Result<Json>)> done) = 0;
    // Runs `body` as the body of an async function and gives the value its promise settles with.
    virtual void call_async_function(const std::string& body, std::function<void(Result<Json>)> done) = 0;
    virtual Status set_position(LogicalPosition position) = 0;
    virtual Status set_size(LogicalSize size) = 0;
    virtual Status set_visible(bool visible) = 0;
    virtual Status focus() = 0;
    // Where the web view is placed in its window and how large it is, as laid out.
    virtual Result<LogicalBounds> bounds() = 0;
    // Starts the platform's print operation for this web view; does not wait for it.
    virtual Status print(const PrintRequest& request) = 0;
    virtual Status close() = 0;
    // Every cookie of the web data store this web view uses (shared by all web views); `done`
    // runs on the UI thread.
    virtual void read_cookies(std::function<void(Result<std::vector<Cookie>>)> done) = 0;
    // Hands the deletion of one cookie to the store; fails only when it cannot be handed over.
    virtual Status delete_cookie(const Cookie& cookie) = 0;
};

class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual NativeWebView& own_webview() = 0;
    virtual Result<std::string> title() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Status set_inner_size(LogicalSize size) = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Status minimize() = 0;
    virtual Status unminimize() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Status close() = 0;
    virtual Result<std::unique_ptr<NativeWebView>> add_child_webview(const WebViewSpec& spec) = 0;
};

// What a backend reports to the core; every call arrives on the UI thread.
class BackendHost {
public:
    virtual ~BackendHost() = default;
    // `page_url` is the address of the page committed in the calling web view. Messages can come
    // from any frame of that page; when `frame_token` is not empty, only a message whose
    // "halvoFrame" member equals it comes from the top-level frame, and any other is treated as
    // coming from a page of no origin. `text_owner`, when given, keeps `message_json` alive after
    // the call returns, so that a large call can be read off the UI thread without a copy.
    virtual void on_ipc_message(const std::string& webview_label, const std::string& page_url, std::string_view frame_token,
                                std::string_view message_json, IpcReply reply, std::shared_ptr<const void> text_owner) = 0;
    // The same for a call whose text is still to be read (a large call that came as the body of a
    // request): `read_text` runs on a worker, in the call's place among its web view's calls, and
    // gives the call's JSON text, or the error text the call is answered with. It is released on
    // the worker too.
    using CallTextReader = std::function<Result<std::string>()>;
    virtual void on_ipc_call_text(const std::string& webview_label, const std::string& page_url, std::string_view frame_token,
                                  CallTextReader read_text, IpcReply reply) = 0;
    virtual NavigationDecision on_navigation(const std::string& webview_label, const std::string& url) = 0;
    virtual void on_new_window(const std::string& webview_label, const std::string& url) = 0;
    virtual void on_page_load(const std::string& webview_label, const std::string& url, PageLoadPhase phase) = 0;
    virtual void on_window_event(const std::string& window_label, const WindowEvent& event) = 0;
    virtual void on_webview_destroyed(const std::string& webview_label) = 0;
    virtual Result<AssetResponse> on_asset_request(const std::string& path) = 0;
    // The system asked the process to end (SIGTERM, SIGINT, SIGHUP): end the loop normally.
    virtual void on_termination_request() = 0;
};

struct BackendOptions {
    std::vector<std::string> arguments; // the process's arguments, program name excluded
    // Where the web views keep their data (local storage, cookies) and their cache. The shell
    // names and prepares them; empty: the user's data and cache directories named after the
    // identifier.
    std::string data_directory;
    std::string cache_directory;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Called once on the thread that becomes the UI thread, before anything else.
    virtual Status initialize(const AppContext& context, const BackendOptions& options, BackendHost& host) = 0;
    virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec) = 0;
    // Any thread: runs `task` on the UI thread; tasks run in the order they were posted.
    virtual void post(std::function<void()> task) = 0;
    // Any thread: runs `task` on the UI thread once `delay` has passed (a main-loop timeout).
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    virtual bool on_ui_thread() const = 0;
    // Runs the event loop on the calling thread; `on_ready` runs first inside the loop. Returns
    // after quit_loop.
    virtual void run_loop(std::function<void()> on_ready) = 0;
    virtual void quit_loop() = 0; // UI thread
};

} // namespace halvo::platform
