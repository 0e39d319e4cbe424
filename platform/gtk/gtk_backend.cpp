// The GTK 3 + WebKitGTK 4.1 backend. Every function here runs on the GTK main thread unless it
// says otherwise; the core marshals calls from other threads before they arrive.
#include "platform/gtk/gtk_backend.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/url.h"

namespace halvo::platform::gtk {
namespace {

constexpr const char* k_ipc_handler = "halvo";
constexpr const char* k_geometry_key = "halvo-geometry";
constexpr const char* k_app_icon_path = "/brand/halvo-appicon-128.png";

// WebKit copies a message by structured clone, object by object, and rebuilds it on the other
// side: a 500-value upsert or a 200-row answer costs milliseconds each way, while one text of the
// same JSON crosses in one piece and JSON.parse on either side is quick. Installed at document
// start in every web view with the IPC handler, this makes the handler's postMessage send the call
// as JSON text marked to ask for the answer as text (the mark below), and parse the answer, so
// callers still get the same value and the same rejections. Anything but a plain object goes
// through untouched. A text message is read as the JSON of the call; it goes through the same
// shape and permission checks as an object.
constexpr const char* k_reply_as_text_mark = "halvoReplyAsText";
constexpr const char* k_reply_as_text_script = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvo;
  if (!handler) return;
  const post = handler.postMessage;
  const plain = (m) => m !== null && typeof m === "object" && Object.getPrototypeOf(m) === Object.prototype;
  Object.defineProperty(handler, "postMessage", {
    value(message) {
      if (!plain(message) || "halvoReplyAsText" in message) return post.call(handler, message);
      return post.call(handler, JSON.stringify({ ...message, halvoReplyAsText: true })).then((text) => JSON.parse(text));
    },
    writable: false,
    configurable: false,
  });
})();)JS";

// ---- helpers ----

// Runs `task` on the main thread: at once when called there, queued otherwise. Any thread.
void invoke_on_main(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string take_gerror(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

Result<Json> json_of(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return Json();
    char* text = jsc_value_to_json(value, 0);
    if (!text) return fail("the value cannot be read as JSON");
    auto parsed = Json::parse(text, nullptr, false);
    g_free(text);
    if (parsed.is_discarded()) return fail("the value cannot be read as JSON");
    return parsed;
}

// A pane's place inside its window's overlay, in logical pixels.
struct Geometry {
    LogicalPosition position;
    LogicalSize size;
};

class GtkBackendImpl;

// ---- a reply to one script message, sent on the main thread ----

// The answer as the page will get it: JSON text, or the error text unchanged. Written on the
// thread that settles the call (a worker for service operations), so that neither the writing
// nor freeing the answer's values takes time on the main thread.
using ReplyText = Result<std::string>;

ReplyText reply_text(const Result<Json>& outcome) noexcept {
    if (!outcome) return fail(outcome.error());
    try {
        return outcome->dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        // The page is always answered, also when the answer cannot be written.
        return fail("the shell's answer cannot be given to the page");
    }
}

enum class ReplyForm { value, json_text };

// Whether the page's side of the handler asked for the answer as JSON text.
ReplyForm reply_form_of(JSCValue* message) {
    if (jsc_value_is_string(message)) return ReplyForm::json_text;
    if (!jsc_value_is_object(message)) return ReplyForm::value;
    JSCValue* mark = jsc_value_object_get_property(message, k_reply_as_text_mark);
    const bool as_text = mark && jsc_value_is_boolean(mark) && jsc_value_to_boolean(mark);
    if (mark) g_object_unref(mark);
    return as_text ? ReplyForm::json_text : ReplyForm::value;
}

class ScriptReply {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, ReplyForm form)
        : m_reply(webkit_script_message_reply_ref(reply)), m_form(form) {
        g_object_ref(context);
        m_context = context;
    }
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;
    ~ScriptReply() {
        // The last holder may be a worker thread; WebKit objects are released on the main thread.
        invoke_on_main([reply = m_reply, context = m_context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    void send(const ReplyText& text) { // main thread
        if (!text) {
            webkit_script_message_reply_return_error_message(m_reply, text.error().c_str());
            return;
        }
        JSCValue* value = m_form == ReplyForm::json_text ? jsc_value_new_string(m_context, text->c_str())
                                                         : jsc_value_new_from_json(m_context, text->c_str());
        if (!value) {
            webkit_script_message_reply_return_error_message(m_reply, "the shell's answer cannot be given to the page");
            return;
        }
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* m_reply;
    ReplyForm m_form;
    JSCContext* m_context;
};

// ---- web view ----

class GtkWebViewNative final : public NativeWebView {
public:
    GtkWebViewNative(GtkBackendImpl& backend, const WebViewSpec& spec, bool child, bool automation);
    ~GtkWebViewNative() override;

    GtkWidget* widget() const { return GTK_WIDGET(m_view); }

    Result<std::string> url() override;
    Status load_url(const std::string& url) override;
    void evaluate(const std::string& script, std::function<void(Result<Json>)> done) override;
    void call_async_function(const std::string& body, std::function<void(Result<Json>)> done) override;
    Status set_position(LogicalPosition position) override;
    Status set_size(LogicalSize size) override;
    Status set_visible(bool visible) override;
    Status focus() override;
    Status print() override;
    Status close() override;

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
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
    bool m_child;
    GObjectPtr<WebKitUserContentManager> m_content;
    WebKitWebView* m_view = nullptr; // one reference of ours, dropped in the destructor
    std::string m_committed_uri;
    bool m_destroyed = false;
    std::unique_ptr<SignalScope> m_view_signals;
    std::unique_ptr<SignalScope> m_content_signals;
};

// ---- window ----

class GtkWindowNative final : public NativeWindow {
public:
    GtkWindowNative(GtkBackendImpl& backend, const WindowSpec& spec);
    ~GtkWindowNative() override;

    NativeWebView& own_webview() override { return *m_own; }
    Result<std::string> title() override;
    Result<double> scale_factor() override;
    Result<PhysicalSize> inner_size() override;
    Status set_inner_size(LogicalSize size) override;
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Status minimize() override;
    Status unminimize() override;
    Result<bool> is_minimized() override;
    Result<bool> is_visible() override;
    Status close() override;
    Result<std::unique_ptr<NativeWebView>> add_child_webview(const WebViewSpec& spec) override;

private:
    static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    void report(const WindowEvent& event);
    Status alive() const;

    GtkBackendImpl& m_backend;
    std::string m_label;
    GtkWidget* m_window = nullptr;  // one reference of ours
    GtkWidget* m_overlay = nullptr;
    std::unique_ptr<GtkWebViewNative> m_own;
    bool m_destroyed = false;
    bool m_minimized = false;
    PhysicalSize m_last_size;
    LogicalPosition m_last_position;
    std::unique_ptr<SignalScope> m_signals;
    std::unique_ptr<SignalScope> m_overlay_signals;
};

// ---- backend ----

class GtkBackendImpl final : public Backend {
public:
    ~GtkBackendImpl() override;
    Status initialize(const AppContext& context, const BackendOptions& options, BackendHost& host) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec) override;
    void post(std::function<void()> task) override;
    bool on_ui_thread() const override { return std::this_thread::get_id() == m_ui_thread; }
    void run_loop(std::function<void()> on_ready) override;
    void quit_loop() override;

    BackendHost& host() { return *m_host; }
    WebKitWebContext* web_context() const { return m_context.get(); }
    bool automation() const { return m_automation; }
    void set_automation_view(WebKitWebView* view) { m_automation_view = view; }
    void forget_automation_view(WebKitWebView* view) {
        if (m_automation_view == view) m_automation_view = nullptr;
    }
    GdkPixbuf* app_icon() const { return m_icon.get(); }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
    static gboolean on_unix_signal(gpointer self);
    void load_icon();

    BackendHost* m_host = nullptr;
    const AppContext* m_app_context = nullptr;
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<GdkPixbuf> m_icon;
    GMainLoop* m_loop = nullptr;
    bool m_quit_requested = false;
    bool m_automation = false;
    WebKitWebView* m_automation_view = nullptr;
    std::thread::id m_ui_thread;
    std::vector<guint> m_signal_sources;
};

// ======== GtkWebViewNative ========

GtkWebViewNative::GtkWebViewNative(GtkBackendImpl& backend, const WebViewSpec& spec, bool child, bool automation)
    : m_backend(backend), m_label(spec.label), m_child(child), m_content(GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())) {
    for (const auto& source : spec.init_scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
    }
    if (spec.ipc) {
        WebKitUserScript* script = webkit_user_script_new(k_reply_as_text_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
        // Connect before registering so that no message can arrive unheard.
        g_signal_connect(m_content.get(), "script-message-with-reply-received::halvo", G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), k_ipc_handler, nullptr);
    }
    m_content_signals = std::make_unique<SignalScope>(m_content.get(), this);

    // One user content manager per web view: the handler's signal then names the calling view.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.web_context(), "user-content-manager",
                                          m_content.get(), "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_ref_sink(m_view);
    if (automation) backend.set_automation_view(m_view);

    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
    if (spec.background) {
        const GdkRGBA colour{spec.background->red / 255.0, spec.background->green / 255.0, spec.background->blue / 255.0,
                             spec.background->alpha / 255.0};
        webkit_web_view_set_background_color(m_view, &colour);
    }
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    g_signal_connect(m_view, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_view, "close", G_CALLBACK(on_close_request), this);
    m_view_signals = std::make_unique<SignalScope>(m_view, this);

    if (child) {
        g_object_set_data_full(G_OBJECT(m_view), k_geometry_key, new Geometry{spec.position, spec.size},
                               [](gpointer data) { delete static_cast<Geometry*>(data); });
    }
}

GtkWebViewNative::~GtkWebViewNative() {
    m_view_signals.reset();
    m_content_signals.reset();
    m_backend.forget_automation_view(m_view);
    if (m_child && !m_destroyed) gtk_widget_destroy(GTK_WIDGET(m_view));
    g_object_unref(m_view);
}

Status GtkWebViewNative::alive() const {
    if (m_destroyed) return fail("webview " + m_label + " is closed");
    return {};
}

Geometry* GtkWebViewNative::geometry() const { return static_cast<Geometry*>(g_object_get_data(G_OBJECT(m_view), k_geometry_key)); }

Result<std::string> GtkWebViewNative::url() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    const char* uri = webkit_web_view_get_uri(m_view);
    return std::string(uri ? uri : "");
}

Status GtkWebViewNative::load_url(const std::string& url) {
    if (auto ok = alive(); !ok) return ok;
    if (!parse_url(url)) return fail("invalid url");
    webkit_web_view_load_uri(m_view, url.c_str());
    return {};
}

namespace {
struct EvalJob {
    std::function<void(Result<Json>)> done;
    bool async_function;
};

void finish_eval(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
    GError* error = nullptr;
    JSCValue* value = job->async_function ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
                                          : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        job->done(fail(take_gerror(error)));
        return;
    }
    job->done(json_of(value));
    g_object_unref(value);
}
} // namespace

void GtkWebViewNative::evaluate(const std::string& script, std::function<void(Result<Json>)> done) {
    if (auto ok = alive(); !ok) return done(fail(ok.error()));
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, finish_eval,
                                        new EvalJob{std::move(done), false});
}

void GtkWebViewNative::call_async_function(const std::string& body, std::function<void(Result<Json>)> done) {
    if (auto ok = alive(); !ok) return done(fail(ok.error()));
    webkit_web_view_call_async_javascript_function(m_view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
                                                   finish_eval, new EvalJob{std::move(done), true});
}

Status GtkWebViewNative::set_position(LogicalPosition position) {
    if (auto ok = alive(); !ok) return ok;
    auto* place = geometry();
    if (!place) return fail("webview " + m_label + " fills its window and cannot be moved");
    place->position = position;
    if (auto* parent = gtk_widget_get_parent(widget())) gtk_widget_queue_resize(parent);
    return {};
}

Status GtkWebViewNative::set_size(LogicalSize size) {
    if (auto ok = alive(); !ok) return ok;
    auto* place = geometry();
    if (!place) return fail("webview " + m_label + " fills its window and cannot be resized");
    place->size = size;
    if (auto* parent = gtk_widget_get_parent(widget())) gtk_widget_queue_resize(parent);
    return {};
}

Status GtkWebViewNative::set_visible(bool visible) {
    if (auto ok = alive(); !ok) return ok;
    if (visible) gtk_widget_show(widget());
    else gtk_widget_hide(widget());
    return {};
}

Status GtkWebViewNative::focus() {
    if (auto ok = alive(); !ok) return ok;
    gtk_widget_grab_focus(widget());
    return {};
}

Status GtkWebViewNative::print() {
    if (auto ok = alive(); !ok) return ok;
    GtkWidget* top = gtk_widget_get_toplevel(widget());
    if (!GTK_IS_WINDOW(top)) return fail("webview " + m_label + " is not in a window");
    // The print dialog runs a loop of its own; start it from a fresh main-loop turn so that the
    // caller is answered first.
    auto* operation = webkit_print_operation_new(m_view);
    g_object_ref(top);
    g_object_set_data_full(G_OBJECT(operation), "halvo-parent", top, g_object_unref);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* op = static_cast<WebKitPrintOperation*>(data);
            webkit_print_operation_run_dialog(op, static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(op), "halvo-parent")));
            return G_SOURCE_REMOVE;
        },
        operation, g_object_unref);
    return {};
}

Status GtkWebViewNative::close() {
    if (auto ok = alive(); !ok) return ok;
    if (!m_child) return fail("webview " + m_label + " belongs to its window; close the window");
    gtk_widget_destroy(widget());
    return {};
}

gboolean GtkWebViewNative::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Never a new web view and never the system browser: the hook opens what it wants.
        self->m_backend.host().on_new_window(self->m_label, address);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (self->m_backend.host().on_navigation(self->m_label, address) == NavigationDecision::refuse) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void GtkWebViewNative::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string address = uri ? uri : "";
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        self->m_backend.host().on_page_load(self->m_label, address, PageLoadPhase::started);
        break;
    case WEBKIT_LOAD_COMMITTED:
        // Calls are attributed to the page that is actually shown, not to one still loading.
        self->m_committed_uri = address;
        break;
    case WEBKIT_LOAD_FINISHED:
        self->m_backend.host().on_page_load(self->m_label, address, PageLoadPhase::finished);
        break;
    default:
        break;
    }
}

void GtkWebViewNative::on_close_request(WebKitWebView* view, gpointer) {
    // Pages cannot close the counter's windows; a WebDriver session ending can (it closes the
    // browsing context it drove).
    if (!webkit_web_view_is_controlled_by_automation(view)) return;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) gtk_window_close(GTK_WINDOW(top));
}

void GtkWebViewNative::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    std::fprintf(stderr, "the web process of %s ended (%s)\n", self->m_label.c_str(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "ended");
    self->m_committed_uri.clear();
}

void GtkWebViewNative::on_destroy(GtkWidget*, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    if (self->m_destroyed) return;
    self->m_destroyed = true;
    self->m_committed_uri.clear();
    if (self->m_child) self->m_backend.host().on_webview_destroyed(self->m_label);
}

gboolean GtkWebViewNative::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    auto holder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value), reply_form_of(value));
    // The holder moves on to the main thread with the answer, so the last reference to it (and
    // the release of the WebKit objects) is dropped there without another wake-up of the loop.
    IpcReply answer([holder = std::move(holder)](Result<Json> outcome) mutable {
        invoke_on_main([holder = std::move(holder), text = reply_text(outcome)] { holder->send(text); });
    });
    if (self->m_destroyed) {
        answer.reject("webview " + self->m_label + " is closed");
        return TRUE;
    }
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    if (!text) {
        answer.reject("invalid call: expected an object {cmd, args}");
        return TRUE;
    }
    // Read in place; the core copies nothing it does not keep.
    self->m_backend.host().on_ipc_message(self->m_label, self->m_committed_uri, std::string_view(text), std::move(answer));
    g_free(text);
    return TRUE;
}

// ======== GtkWindowNative ========

GtkWindowNative::GtkWindowNative(GtkBackendImpl& backend, const WindowSpec& spec) : m_backend(backend), m_label(spec.config.label) {
    const auto& config = spec.config;
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(m_window);
    gtk_window_set_title(GTK_WINDOW(m_window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), static_cast<int>(config.inner_size.width), static_cast<int>(config.inner_size.height));
    gtk_window_set_resizable(GTK_WINDOW(m_window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(m_window), config.decorations);
    if (backend.app_icon()) gtk_window_set_icon(GTK_WINDOW(m_window), backend.app_icon());

    m_overlay = gtk_overlay_new();
    // The minimum applies to the content (the inner size), whatever the decorations.
    if (config.min_inner_size) {
        gtk_widget_set_size_request(m_overlay, static_cast<int>(config.min_inner_size->width), static_cast<int>(config.min_inner_size->height));
    }
    if (config.max_inner_size) {
        GdkGeometry hints{};
        hints.max_width = static_cast<int>(config.max_inner_size->width);
        hints.max_height = static_cast<int>(config.max_inner_size->height);
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MAX_SIZE);
    }
    g_signal_connect(m_overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    g_signal_connect(m_overlay, "size-allocate", G_CALLBACK(on_size_allocate), this);
    m_overlay_signals = std::make_unique<SignalScope>(m_overlay, this);

    const bool automation = backend.automation() && spec.webview.ipc;
    m_own = std::make_unique<GtkWebViewNative>(backend, spec.webview, false, automation);
    gtk_container_add(GTK_CONTAINER(m_overlay), m_own->widget());
    gtk_container_add(GTK_CONTAINER(m_window), m_overlay);

    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(m_window, "notify::scale-factor", G_CALLBACK(on_scale), this);
    m_signals = std::make_unique<SignalScope>(m_window, this);

    if (config.visible) {
        gtk_widget_show_all(m_window);
        if (config.focus) gtk_window_present(GTK_WINDOW(m_window));
    } else {
        gtk_widget_show_all(m_overlay);
    }
    if (!spec.webview.url.empty()) (void)m_own->load_url(spec.webview.url);
}

GtkWindowNative::~GtkWindowNative() {
    m_signals.reset();
    m_overlay_signals.reset();
    if (!m_destroyed) gtk_widget_destroy(m_window);
    m_own.reset();
    g_object_unref(m_window);
}

Status GtkWindowNative::alive() const {
    if (m_destroyed) return fail("window " + m_label + " is closed");
    return {};
}

Result<std::string> GtkWindowNative::title() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    const char* text = gtk_window_get_title(GTK_WINDOW(m_window));
    return std::string(text ? text : "");
}

Result<double> GtkWindowNative::scale_factor() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    return static_cast<double>(gtk_widget_get_scale_factor(m_window));
}

Result<PhysicalSize> GtkWindowNative::inner_size() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    const int scale = gtk_widget_get_scale_factor(m_window);
    return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale), static_cast<std::uint32_t>(std::max(height, 0) * scale)};
}

Status GtkWindowNative::set_inner_size(LogicalSize size) {
    if (auto ok = alive(); !ok) return ok;
    // GTK keeps the window at least as large as its content's minimum size.
    gtk_window_resize(GTK_WINDOW(m_window), std::max(1, static_cast<int>(size.width)), std::max(1, static_cast<int>(size.height)));
    return {};
}

Status GtkWindowNative::show() {
    if (auto ok = alive(); !ok) return ok;
    gtk_widget_show(m_window);
    return {};
}

Status GtkWindowNative::hide() {
    if (auto ok = alive(); !ok) return ok;
    gtk_widget_hide(m_window);
    return {};
}

Status GtkWindowNative::set_focus() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_present(GTK_WINDOW(m_window));
    return {};
}

Status GtkWindowNative::minimize() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_iconify(GTK_WINDOW(m_window));
    return {};
}

Status GtkWindowNative::unminimize() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_deiconify(GTK_WINDOW(m_window));
    return {};
}

Result<bool> GtkWindowNative::is_minimized() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    return m_minimized;
}

Result<bool> GtkWindowNative::is_visible() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    return static_cast<bool>(gtk_widget_get_visible(m_window));
}

Status GtkWindowNative::close() {
    if (auto ok = alive(); !ok) return ok;
    // The same path as the user's close button: a delete event, then destruction.
    gtk_window_close(GTK_WINDOW(m_window));
    return {};
}

Result<std::unique_ptr<NativeWebView>> GtkWindowNative::add_child_webview(const WebViewSpec& spec) {
    if (auto ok = alive(); !ok) return fail(ok.error());
    auto view = std::make_unique<GtkWebViewNative>(m_backend, spec, true, false);
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), view->widget());
    if (spec.visible) gtk_widget_show(view->widget());
    if (!spec.url.empty()) {
        if (auto loaded = view->load_url(spec.url); !loaded) return fail(loaded.error());
    }
    return std::unique_ptr<NativeWebView>(std::move(view));
}

gboolean GtkWindowNative::on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
    const auto* place = static_cast<Geometry*>(g_object_get_data(G_OBJECT(child), k_geometry_key));
    if (!place) return FALSE;
    allocation->x = static_cast<int>(place->position.x);
    allocation->y = static_cast<int>(place->position.y);
    allocation->width = std::max(0, static_cast<int>(place->size.width));
    allocation->height = std::max(0, static_cast<int>(place->size.height));
    return TRUE;
}

void GtkWindowNative::report(const WindowEvent& event) { m_backend.host().on_window_event(m_label, event); }

gboolean GtkWindowNative::on_delete(GtkWidget*, GdkEvent*, gpointer raw) {
    static_cast<GtkWindowNative*>(raw)->report(WindowEvent{WindowEventKind::close_requested});
    return FALSE; // never vetoed
}

void GtkWindowNative::on_destroy(GtkWidget*, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    if (self->m_destroyed) return;
    self->m_destroyed = true;
    self->report(WindowEvent{WindowEventKind::destroyed});
}

gboolean GtkWindowNative::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    const LogicalPosition position{static_cast<double>(event->x), static_cast<double>(event->y)};
    if (position != self->m_last_position) {
        self->m_last_position = position;
        WindowEvent moved{WindowEventKind::moved};
        moved.position = position;
        self->report(moved);
    }
    return FALSE;
}

void GtkWindowNative::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    const auto size = self->inner_size();
    if (!size || *size == self->m_last_size) return;
    self->m_last_size = *size;
    self->report(WindowEvent{WindowEventKind::resized, *size});
}

gboolean GtkWindowNative::on_state(GtkWidget*, GdkEventWindowState* event, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    self->m_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

gboolean GtkWindowNative::on_focus_in(GtkWidget*, GdkEvent*, gpointer raw) {
    static_cast<GtkWindowNative*>(raw)->report(WindowEvent{WindowEventKind::focused});
    return FALSE;
}

gboolean GtkWindowNative::on_focus_out(GtkWidget*, GdkEvent*, gpointer raw) {
    static_cast<GtkWindowNative*>(raw)->report(WindowEvent{WindowEventKind::unfocused});
    return FALSE;
}

void GtkWindowNative::on_scale(GObject*, GParamSpec*, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    WindowEvent event{WindowEventKind::scale_factor_changed};
    event.scale_factor = static_cast<double>(gtk_widget_get_scale_factor(self->m_window));
    self->report(event);
}

// ======== GtkBackendImpl ========

GtkBackendImpl::~GtkBackendImpl() {
    for (auto source : m_signal_sources) g_source_remove(source);
    if (m_loop) g_main_loop_unref(m_loop);
}

Status GtkBackendImpl::initialize(const AppContext& context, const BackendOptions& options, BackendHost& host) {
    m_host = &host;
    m_app_context = &context;
    m_ui_thread = std::this_thread::get_id();
    // A termination request ends the loop normally (and so removes the single-instance socket).
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) m_signal_sources.push_back(g_unix_signal_add(signal, on_unix_signal, this));
    g_set_prgname("halvo-counter");
    g_set_application_name(context.identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

    // The application's own web data store (cookies, local storage, cache), shared by every web
    // view, under the user's data and cache directories named after the identifier.
    const auto data_dir = !options.data_directory.empty() ? options.data_directory : std::string(g_get_user_data_dir()) + "/" + context.identity.identifier;
    const auto cache_dir = !options.cache_directory.empty() ? options.cache_directory : std::string(g_get_user_cache_dir()) + "/" + context.identity.identifier;
    auto* manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    m_context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
    g_object_unref(manager);

    // The compiled-in UI under halvo://localhost: secure (local storage, fetch and the rest of a
    // secure context work) and allowed as a CORS origin.
    webkit_web_context_register_uri_scheme(m_context.get(), std::string(k_local_scheme).c_str(), on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(k_local_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(k_local_scheme).c_str());

    // Trust exactly one certificate for exactly one host; TLS errors are never turned off.
    if (context.trusted_certificate) {
        GError* error = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_pem(context.trusted_certificate->pem.c_str(), -1, &error);
        if (!certificate) return fail("the compiled-in certificate cannot be read: " + take_gerror(error));
        webkit_web_context_allow_tls_certificate_for_host(m_context.get(), certificate, context.trusted_certificate->host.c_str());
        g_object_unref(certificate);
    }

    // WebDriver automation only when the driver started this process for it.
    m_automation = std::ranges::find(options.arguments, std::string(k_automation_argument)) != options.arguments.end();
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
        g_signal_connect(m_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }
    load_icon();
    return {};
}

void GtkBackendImpl::load_icon() {
    auto icon = m_host->on_asset_request(k_app_icon_path);
    if (!icon || icon->path != k_app_icon_path) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, icon->body.data(), icon->body.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        if (auto* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) m_icon = GObjectPtr<GdkPixbuf>::retain(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

void GtkBackendImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer raw) {
    auto* self = static_cast<GtkBackendImpl*>(raw);
    const auto address = parse_url(webkit_uri_scheme_request_get_uri(request));
    if (!address || address->origin() != k_local_origin) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto answer = self->m_host->on_asset_request(address->path);
    if (!answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
    for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkBackendImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer raw) {
    auto* self = static_cast<GtkBackendImpl*>(raw);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "halvo-counter");
    const auto& version = self->m_app_context->identity.version;
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* GtkBackendImpl::on_automation_create_view(WebKitAutomationSession*, gpointer raw) {
    // The driver drives the counter's own window: hand it the main web view.
    return static_cast<GtkBackendImpl*>(raw)->m_automation_view;
}

gboolean GtkBackendImpl::on_unix_signal(gpointer raw) {
    static_cast<GtkBackendImpl*>(raw)->m_host->on_termination_request();
    return G_SOURCE_CONTINUE;
}

Result<std::unique_ptr<NativeWindow>> GtkBackendImpl::create_window(const WindowSpec& spec) {
    if (!m_context) return fail("the window system is not initialised");
    return std::unique_ptr<NativeWindow>(std::make_unique<GtkWindowNative>(*this, spec));
}

void GtkBackendImpl::post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkBackendImpl::run_loop(std::function<void()> on_ready) {
    m_loop = g_main_loop_new(nullptr, FALSE);
    on_ready();
    if (!m_quit_requested) g_main_loop_run(m_loop);
}

void GtkBackendImpl::quit_loop() {
    m_quit_requested = true;
    if (m_loop) g_main_loop_quit(m_loop);
}

} // namespace

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackendImpl>(); }

} // namespace halvo::platform::gtk
