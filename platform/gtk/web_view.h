#pragma once
// A WebKit web view: the main window's own (filling it) or a child pane placed in the window's
// overlay. Main thread only.
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/backend.h"
#include "platform/crash_reload.h"
#include "platform/gtk/handle.h"

namespace halvo::platform::gtk {

class GtkBackendImpl;

// A pane's place inside its window's overlay, in logical pixels; kept on the widget.
struct Geometry {
    LogicalPosition position;
    LogicalSize size;
};
// The object-data key shared with GtkWindowNative::on_child_position, which has only the bare
// widget and finds the place through it.
inline constexpr const char* k_geometry_key = "halvo-geometry";

// A `window_own` view lives and dies with its window and has no Geometry, so moving, resizing or
// closing it by itself is an error; a `child` can do all three.
enum class WebViewRole { window_own, child };

class GtkWebViewNative final : public NativeWebView {
public:
    GtkWebViewNative(GtkBackendImpl& backend, const WebViewSpec& spec, WebViewRole role, bool automation);
    ~GtkWebViewNative() override;

    // The shell's web view that `view` is, or null for one of WebKit's own (such as a web
    // inspector's).
    static GtkWebViewNative* of(WebKitWebView* view);

    GtkWidget* widget() const { return GTK_WIDGET(m_view.get()); }
    WebKitWebView* view() const { return m_view.get(); }

    Result<std::string> url() override;
    Status load_url(const std::string& url) override;
    Status stop_loading() override;
    void evaluate(const std::string& script, std::function<void(Result<Json>)> done) override;
    void call_async_function(const std::string& body, std::function<void(Result<Json>)> done) override;
    Status set_position(LogicalPosition position) override;
    Status set_size(LogicalSize size) override;
    Status set_visible(bool visible) override;
    Status focus() override;
    Result<LogicalBounds> bounds() override;
    Status print(const PrintRequest& request) override;
    Status close() override;
    void read_cookies(std::function<void(Result<std::vector<Cookie>>)> done) override;
    Status delete_cookie(const Cookie& cookie) override;

    // A request of the local scheme's call address made by this web view's page or one of its
    // frames: answered as a script message from there is (main thread).
    void on_call_request(WebKitURISchemeRequest* request);

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
    // Null tells WebKit that no view was made, so window.open() gets no new window from here.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_close_request(WebKitWebView* view, gpointer);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    Status alive() const;
    Geometry* geometry() const;

    GtkBackendImpl& m_backend;
    std::string m_label;
    WebViewRole m_role;
    GObjectPtr<WebKitUserContentManager> m_content;
    GObjectPtr<WebKitWebView> m_view;
    std::string m_committed_uri;
    std::string m_frame_token; // carried by calls from the top-level frame only (see ipc_reply.h)
    bool m_destroyed = false;
    CrashReloads m_crash_reloads;
    std::unique_ptr<SignalScope> m_view_signals;
    std::unique_ptr<SignalScope> m_content_signals;
};

} // namespace halvo::platform::gtk
