/*
 * Drives one WebKitGTK web view for the core. The constructor builds a content manager with its
 * scripts and call handler, then the view on top of it, then connects the signals; the signal
 * handlers turn WebKit's events into calls on the backend's host. Page calls arrive as script
 * messages or as POST requests of the local scheme, and both go on with the label, the committed
 * address and the frame token. Once the widget is destroyed, a flag makes the public operations
 * fail instead of touching it.
 */
#include "platform/gtk/web_view.h"

#include <cstdio>
#include <vector>

#include "platform/gtk/backend_impl.h"
#include "platform/gtk/cookies.h"
#include "platform/gtk/heap_trim.h"
#include "platform/gtk/ipc_reply.h"
#include "platform/gtk/print.h"
#include "platform/url.h"

namespace halvo::platform::gtk {
namespace {

// Turns a script's result into the core's JSON. A missing or undefined value becomes JSON null,
// since undefined has no JSON text and a script that returns nothing would otherwise count as
// failed.
Result<Json> json_of(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return Json();
    const auto text = GText::adopt(jsc_value_to_json(value, 0));
    if (!text) return fail("the value cannot be read as JSON");
    // With exceptions turned off, bad text gives a discarded value, which the next line tests. An
    // exception must not escape here, because finish_eval is called from GLib's C code.
    auto parsed = Json::parse(text.get(), nullptr, false);
    if (parsed.is_discarded()) return fail("the value cannot be read as JSON");
    return parsed;
}

// One pending evaluation, passed through WebKit as the callback's data. The flag records which of
// the two calls started it, since each has its own finish function.
struct EvalJob {
    std::function<void(Result<Json>)> done;
    bool async_function;
};

// Ends both kinds of evaluation. The job is owned from the first line, so it is freed on either
// way out, and its callback runs once, with the error or with the value.
void finish_eval(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
    GError* error = nullptr;
    auto value = GObjectPtr<JSCValue>::adopt(
        job->async_function ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
                            : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
    if (!value) return job->done(fail(take_error(error)));
    job->done(json_of(value.get()));
}

// The GtkWebViewNative that a WebKitWebView is, kept on the view.
constexpr const char* k_native_key = "halvo-native-webview";

} // namespace

// Finds the object behind a WebKit view through the key set in the constructor. A null view, or
// one that did not come from this class, gives null, which the local scheme's handler relies on to
// refuse a caller.
GtkWebViewNative* GtkWebViewNative::of(WebKitWebView* view) {
    return view ? static_cast<GtkWebViewNative*>(g_object_get_data(G_OBJECT(view), k_native_key)) : nullptr;
}

// The content manager gets its scripts and handler before the view exists, so the first document
// loaded already has them. The view's signals are connected last, when the members their handlers
// use are set.
GtkWebViewNative::GtkWebViewNative(GtkBackendImpl& backend, const WebViewSpec& spec, WebViewRole role, bool automation)
    : m_backend(backend), m_label(spec.label), m_role(role),
      m_content(GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())) {
    for (const auto& source : spec.init_scripts) {
        const auto script = UserScript::adopt(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(m_content.get(), script.get());
    }
    // Without this the token stays empty, and on_call_request takes an empty token to mean that
    // the view accepts no calls.
    if (spec.ipc) {
        m_frame_token = new_frame_token();
        install_ipc_handler(m_content.get(), G_CALLBACK(on_script_message), this, m_frame_token);
    }
    m_content_signals = std::make_unique<SignalScope>(m_content.get(), this);

    // One user content manager per web view: the handler's signal then names the calling view.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.web_context(), "user-content-manager",
                                              m_content.get(), "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    // A new widget has a floating reference. Sinking it gives a real one for the handle to own, so
    // the object stays valid after a container drops it or GTK destroys the widget.
    m_view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    g_object_set_data(G_OBJECT(m_view.get()), k_native_key, this);
    if (automation) backend.automation().set_view(m_view.get());

    if (!spec.cors_exempt.empty()) {
        std::vector<const gchar*> patterns;
        for (const auto& pattern : spec.cors_exempt) patterns.push_back(pattern.c_str());
        // WebKit reads the list up to a null entry. The entries before it point into the spec's
        // strings, which live through this call.
        patterns.push_back(nullptr);
        webkit_web_view_set_cors_allowlist(m_view.get(), patterns.data());
    }

    WebKitSettings* settings = webkit_web_view_get_settings(m_view.get());
    if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
    if (spec.background) {
        // GDK takes channels from 0 to 1, so 51 becomes 51 / 255.0 = 0.2. The divisor must stay a
        // floating-point number: with whole numbers, 51 / 255 would be 0.
        const GdkRGBA colour{spec.background->red / 255.0, spec.background->green / 255.0, spec.background->blue / 255.0,
                             spec.background->alpha / 255.0};
        webkit_web_view_set_background_color(m_view.get(), &colour);
    }
    // The handlers get a bare pointer to this object, so none of them may run once it is gone.
    g_signal_connect(m_view.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view.get(), "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view.get(), "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view.get(), "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    g_signal_connect(m_view.get(), "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_view.get(), "close", G_CALLBACK(on_close_request), this);
    m_view_signals = std::make_unique<SignalScope>(m_view.get(), this);

    // A child view carries its place as data on the widget, which deletes it when replaced or
    // finalized. A view that fills its window has none, and its absence is what makes set_position
    // and set_size refuse.
    if (m_role == WebViewRole::child) {
        g_object_set_data_full(G_OBJECT(m_view.get()), k_geometry_key, new Geometry{spec.position, spec.size},
                               [](gpointer data) { delete static_cast<Geometry*>(data); });
    }
}

GtkWebViewNative::~GtkWebViewNative() {
    // Cleared first, because another holder of a reference can keep the WebKit view alive longer
    // than this object; of() then gives null and not a dangling pointer.
    g_object_set_data(G_OBJECT(m_view.get()), k_native_key, nullptr);
    m_view_signals.reset();
    m_content_signals.reset();
    m_backend.automation().forget_view(m_view.get());
    // A child that was already destroyed, by close() or along with its window, is left alone, and
    // a window's own view is left to its window.
    if (m_role == WebViewRole::child && !m_destroyed) gtk_widget_destroy(widget());
}

// The check that the public operations make first. The handle still holds the view after GTK
// destroys it, so a non-null pointer does not tell whether the widget can be used.
Status GtkWebViewNative::alive() const {
    if (m_destroyed) return fail("webview " + m_label + " is closed");
    return {};
}

Geometry* GtkWebViewNative::geometry() const { return static_cast<Geometry*>(g_object_get_data(G_OBJECT(m_view.get()), k_geometry_key)); }

Result<std::string> GtkWebViewNative::url() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    const char* uri = webkit_web_view_get_uri(m_view.get());
    return std::string(uri ? uri : "");
}

Status GtkWebViewNative::load_url(const std::string& url) {
    if (auto ok = alive(); !ok) return ok;
    // Parsing serves as a check here; WebKit is given the text as it came, not a rebuilt address.
    if (!parse_url(url)) return fail("invalid url");
    webkit_web_view_load_uri(m_view.get(), url.c_str());
    return {};
}

Status GtkWebViewNative::stop_loading() {
    if (auto ok = alive(); !ok) return ok;
    webkit_web_view_stop_loading(m_view.get());
    return {};
}

// On a closed view the callback runs before this returns; otherwise it runs later from the main
// loop, through finish_eval. Callers must cope with both orders.
void GtkWebViewNative::evaluate(const std::string& script, std::function<void(Result<Json>)> done) {
    if (auto ok = alive(); !ok) return done(fail(ok.error()));
    webkit_web_view_evaluate_javascript(m_view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        finish_eval, new EvalJob{std::move(done), false});
}

// The text is the body of an async function: it returns its result with a return statement, and
// WebKit waits for a promise before finishing. The job's true flag picks the matching finish
// function.
void GtkWebViewNative::call_async_function(const std::string& body, std::function<void(Result<Json>)> done) {
    if (auto ok = alive(); !ok) return done(fail(ok.error()));
    webkit_web_view_call_async_javascript_function(m_view.get(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
                                                   nullptr, finish_eval, new EvalJob{std::move(done), true});
}

Status GtkWebViewNative::set_position(LogicalPosition position) {
    if (auto ok = alive(); !ok) return ok;
    auto* place = geometry();
    if (!place) return fail("webview " + m_label + " fills its window and cannot be moved");
    place->position = position;
    // The new place is just recorded on the widget; the queued resize makes the parent lay out its
    // children again. A view without a parent keeps the value until it is laid out.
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
    if (visible)
        gtk_widget_show(widget());
    else
        gtk_widget_hide(widget());
    return {};
}

Result<LogicalBounds> GtkWebViewNative::bounds() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    GtkAllocation allocation{};
    gtk_widget_get_allocation(widget(), &allocation);
    // An overlay child's allocation is relative to a window of its own: ask where its origin
    // lies in the content area (the parent overlay).
    int x = allocation.x;
    int y = allocation.y;
    // The view's own corner (0, 0) is expressed in the parent's coordinates. If there is no
    // parent, or GTK cannot translate because a widget is not realized, x and y keep the
    // allocation's values.
    if (auto* parent = gtk_widget_get_parent(widget())) gtk_widget_translate_coordinates(widget(), parent, 0, 0, &x, &y);
    return LogicalBounds{{static_cast<double>(x), static_cast<double>(y)},
                         {static_cast<double>(allocation.width), static_cast<double>(allocation.height)}};
}

Status GtkWebViewNative::focus() {
    if (auto ok = alive(); !ok) return ok;
    gtk_widget_grab_focus(widget());
    return {};
}

Status GtkWebViewNative::print(const PrintRequest& request) {
    if (auto ok = alive(); !ok) return ok;
    GtkWidget* top = gtk_widget_get_toplevel(widget());
    // For a widget outside a window GTK returns the topmost ancestor, or the widget itself, and
    // not null, so the type has to be tested before the cast.
    if (!GTK_IS_WINDOW(top)) return fail("webview " + m_label + " is not in a window");
    return start_print(m_view.get(), GTK_WINDOW(top), request, m_backend.print_to_pdf_dir());
}

void GtkWebViewNative::read_cookies(std::function<void(Result<std::vector<Cookie>>)> done) {
    if (auto ok = alive(); !ok) return done(fail(ok.error()));
    // The namespace is spelled out because the method of the same name hides the free function
    // inside the class.
    gtk::read_cookies(m_view.get(), std::move(done));
}

Status GtkWebViewNative::delete_cookie(const Cookie& cookie) {
    if (auto ok = alive(); !ok) return ok;
    return gtk::delete_cookie(m_view.get(), cookie);
}

Status GtkWebViewNative::close() {
    if (auto ok = alive(); !ok) return ok;
    if (m_role != WebViewRole::child) return fail("webview " + m_label + " belongs to its window; close the window");
    // This emits "destroy" at once, so on_destroy marks the view closed and tells the host before
    // the call returns. Nothing of this object is used afterwards, and a second close fails in
    // alive().
    gtk_widget_destroy(widget());
    return {};
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
// handling.
gboolean GtkWebViewNative::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    // Response decisions are of another type, so this must come before the cast to a navigation
    // decision below.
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
    // A refusal is the one answer that stops the load; with another answer the navigation goes on
    // by WebKit's default.
    if (self->m_backend.host().on_navigation(self->m_label, address) == NavigationDecision::refuse) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Reports the start and end of a load to the host and notes the committed address between them.
// Until the commit, calls still carry the previous page's address. Redirects are passed over.
void GtkWebViewNative::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string address = uri ? uri : "";
    switch (event) {
    case WEBKIT_LOAD_STARTED: self->m_backend.host().on_page_load(self->m_label, address, PageLoadPhase::started); break;
    case WEBKIT_LOAD_COMMITTED:
        // Calls are attributed to the page that is actually shown, not to one still loading.
        self->m_committed_uri = address;
        break;
    case WEBKIT_LOAD_FINISHED: self->m_backend.host().on_page_load(self->m_label, address, PageLoadPhase::finished); break;
    default: break;
    }
}

void GtkWebViewNative::on_close_request(WebKitWebView* view, gpointer) {
    // Pages cannot close the counter's windows; a WebDriver session ending can (it closes the
    // browsing context it drove).
    if (!webkit_web_view_is_controlled_by_automation(view)) return;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) gtk_window_close(GTK_WINDOW(top));
}

void GtkWebViewNative::on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    std::fprintf(stderr, "the web process of %s ended (%s)\n", self->m_label.c_str(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                      : "ended");
    // The page is gone with its process, so its address must not be given to later calls; the next
    // commit sets it again.
    self->m_committed_uri.clear();
    // A crashed page leaves its view blank: it is loaded again (in a new web process), unless it
    // keeps crashing. A process ended on purpose (the shell's own request) stays ended.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->m_destroyed) return;
    const char* uri = webkit_web_view_get_uri(view);
    // A view that has not loaded an address has nothing to load again.
    if (!uri || !*uri) return;
    // Each end that gets this far is counted, running out of memory as well as a crash. A false
    // answer means the limit for the time window is passed, which stops an endless cycle of
    // loading and crashing.
    if (!self->m_crash_reloads.crashed(CrashReloads::Clock::now())) {
        std::fprintf(stderr, "the page of %s crashed %d times within %lld s; not loaded again\n", self->m_label.c_str(), k_crash_reloads,
                     static_cast<long long>(k_crash_window.count()));
        return;
    }
    std::fprintf(stderr, "loading the page of %s again\n", self->m_label.c_str());
    webkit_web_view_reload(view);
}

void GtkWebViewNative::on_destroy(GtkWidget*, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    // GTK may emit "destroy" more than once for a widget; the host must hear of it once.
    if (self->m_destroyed) return;
    // Set before the host is told, so that an operation the host tries on this view from its
    // callback already fails as closed.
    self->m_destroyed = true;
    self->m_committed_uri.clear();
    if (self->m_role == WebViewRole::child) self->m_backend.host().on_webview_destroyed(self->m_label);
}

// Takes a call posted by a page. The reply is wrapped first so that every way out can answer the
// page, and TRUE tells WebKit that the reply is handled here, even when the host settles it later.
gboolean GtkWebViewNative::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer raw) {
    auto* self = static_cast<GtkWebViewNative*>(raw);
    auto answer = make_ipc_reply(reply, value);
    if (self->m_destroyed) {
        answer.reject("webview " + self->m_label + " is closed");
        return TRUE;
    }
    auto text = message_text(value);
    if (!text) {
        answer.reject("invalid call: expected an object {cmd, args}");
        return TRUE;
    }
    // Read in place; the core copies nothing it does not keep. The text goes with its owner, so
    // that a large call is read on a worker without a copy.
    const std::string_view call(text.get());
    note_call_size(call.size());
    // Releasing the text hands over the same buffer, so the view in call stays valid for as long
    // as a copy of owner lives. The buffer comes from GLib, so g_free releases it and not delete.
    std::shared_ptr<const void> owner(text.release(), [](const void* bytes) { g_free(const_cast<void*>(bytes)); });
    self->m_backend.host().on_ipc_message(self->m_label, self->m_committed_uri, self->m_frame_token, call, std::move(answer),
                                          std::move(owner));
    return TRUE;
}

// The second road for calls, reached from the local scheme's handler. A rejection is sent as a
// response with the error text, so the page gets a reason and not a failed load.
void GtkWebViewNative::on_call_request(WebKitURISchemeRequest* request) {
    auto answer = make_call_request_reply(request);
    if (m_destroyed) return answer.reject("webview " + m_label + " is closed");
    // Only a web view with the handler takes calls, by either road; and the request's web view is
    // the caller: its label, its committed page and its token, as for its script messages.
    if (m_frame_token.empty()) return answer.reject("webview " + m_label + " takes no calls");
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // The method is tested before the body is fetched, so a GET of the call address is told what
    // was expected.
    if (!method || std::string_view(method) != "POST") return answer.reject("invalid call: a call is the body of a POST");
    auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!body) return answer.reject("invalid call: expected an object {cmd, args}");
    // The stream is taken from the request here, on the main thread, but read by the worker that
    // runs the call, so a large body does not hold up the interface.
    m_backend.host().on_ipc_call_text(m_label, m_committed_uri, m_frame_token, call_body_reader(body.get()), std::move(answer));
}

} // namespace halvo::platform::gtk
