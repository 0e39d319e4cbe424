// The handles the shell holds (App, Window, WebView), the command table and the texts of refusals.
// Each handle carries its calls over to the UI thread through the core.
#include "platform/app.h"

#include "platform/app_core.h"

namespace halvo::platform {

// ---- texts ----

std::string not_allowed_text(std::string_view cmd) { return std::string(cmd) + " not allowed"; }
std::string unknown_command_text(std::string_view cmd) { return "command " + std::string(cmd) + " not found"; }

// Adds the slash only when the path lacks one: "index.html" and "/index.html" give the same URL,
// and an empty path gives the origin followed by "/".
std::string local_url(std::string_view content_path) {
    std::string url(k_local_origin);
    if (!content_path.starts_with('/')) url += '/';
    url += content_path;
    return url;
}

// ---- CommandTable ----

CommandTable& CommandTable::add(std::string name, CommandHandler handler) {
    // A second add under the same name replaces the earlier handler without an error. Returning
    // the table lets calls be chained.
    m_handlers.insert_or_assign(std::move(name), std::move(handler));
    return *this;
}

// The pointer refers to the table's own entry, so it must not outlive the table. Null means no
// such command, which dispatch_command turns into the unknown-command refusal.
const CommandHandler* CommandTable::find(std::string_view name) const {
    const auto it = m_handlers.find(name);
    return it == m_handlers.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, handler] : m_handlers) out.push_back(name);
    return out;
}

// ---- WebView ----

WebView::WebView(AppCore& core, std::string label, std::string window_label)
    : m_core(&core), m_label(std::move(label)), m_window_label(std::move(window_label)) {}

// The handle holds labels and a core pointer, not the native view, so the question is put to the
// core afresh on each call.
bool WebView::is_open() const { return m_core->has_webview(m_label); }

Result<std::string> WebView::url() {
    return m_core->wait_webview<std::string>(m_label, [](NativeWebView& view) { return view.url(); });
}

Result<LogicalBounds> WebView::bounds() {
    return m_core->wait_webview<LogicalBounds>(m_label, [](NativeWebView& view) { return view.bounds(); });
}

// The closure copies the url and does not capture `this`, so it depends neither on the caller's
// string nor on this handle. The other closures here follow the same rule, which matters most for
// queued ones.
Status WebView::navigate(const std::string& url) {
    return m_core->wait_webview<void>(m_label, [url](NativeWebView& view) { return view.load_url(url); });
}

Status WebView::stop_loading() {
    return m_core->queue_webview(m_label, [](NativeWebView& view) { return view.stop_loading(); });
}

// The script's outcome is thrown away by the empty callback, and the closure reports success
// whatever the script does. Use eval_with_result when a value or a script error matters.
Status WebView::eval(const std::string& script) {
    return m_core->queue_webview(m_label, [script](NativeWebView& view) -> Status {
        view.evaluate(script, [](Result<Json>) {});
        return {};
    });
}

Result<Json> WebView::eval_with_result(const std::string& script) {
    return m_core->eval_with_result(m_label, script, ScriptForm::expression);
}
// Differs from eval_with_result only in the form: the text is taken as the body of an async
// function, not as an expression.
Result<Json> WebView::call_async_function(const std::string& body) {
    return m_core->eval_with_result(m_label, body, ScriptForm::async_function_body);
}

Status WebView::set_position(LogicalPosition position) {
    return m_core->queue_webview(m_label, [position](NativeWebView& view) { return view.set_position(position); });
}

Status WebView::set_size(LogicalSize size) {
    return m_core->queue_webview(m_label, [size](NativeWebView& view) { return view.set_size(size); });
}

Status WebView::show() {
    return m_core->queue_webview(m_label, [](NativeWebView& view) { return view.set_visible(true); });
}

Status WebView::hide() {
    return m_core->queue_webview(m_label, [](NativeWebView& view) { return view.set_visible(false); });
}

// The request is moved into the closure, which then owns it; print gets it as const because the
// lambda is not mutable.
Status WebView::print(PrintRequest request) {
    return m_core->wait_webview<void>(m_label, [request = std::move(request)](NativeWebView& view) { return view.print(request); });
}

Status WebView::close() { return m_core->close_webview(m_label); }

// read_cookies answers through a callback and not by its return value, so the closure passes
// `done` on and the result is whatever that callback receives.
Result<std::vector<Cookie>> WebView::cookies() {
    return m_core->wait_webview_answer<std::vector<Cookie>>(
        m_label, [](NativeWebView& view, std::function<void(Result<std::vector<Cookie>>)> done) { view.read_cookies(std::move(done)); });
}

Status WebView::delete_cookie(Cookie cookie) {
    return m_core->queue_webview(m_label, [cookie = std::move(cookie)](NativeWebView& view) { return view.delete_cookie(cookie); });
}

// ---- Window ----

Window::Window(AppCore& core, std::string label) : m_core(&core), m_label(std::move(label)) {}

bool Window::is_open() const { return m_core->has_window(m_label); }

Result<std::string> Window::title() {
    return m_core->wait_window<std::string>(m_label, [](NativeWindow& w) { return w.title(); });
}
Result<double> Window::scale_factor() {
    return m_core->wait_window<double>(m_label, [](NativeWindow& w) { return w.scale_factor(); });
}
// Physical pixels, whereas set_inner_size takes a logical size: at a scale factor of 2, a logical
// 800 x 600 corresponds to 1600 x 1200 here. Convert before feeding one into the other.
Result<PhysicalSize> Window::inner_size() {
    return m_core->wait_window<PhysicalSize>(m_label, [](NativeWindow& w) { return w.inner_size(); });
}
Result<bool> Window::is_minimized() {
    return m_core->wait_window<bool>(m_label, [](NativeWindow& w) { return w.is_minimized(); });
}
Result<bool> Window::is_visible() {
    return m_core->wait_window<bool>(m_label, [](NativeWindow& w) { return w.is_visible(); });
}
Status Window::set_inner_size(LogicalSize size) {
    return m_core->queue_window(m_label, [size](NativeWindow& w) { return w.set_inner_size(size); });
}
Status Window::show() {
    return m_core->queue_window(m_label, [](NativeWindow& w) { return w.show(); });
}
Status Window::hide() {
    return m_core->queue_window(m_label, [](NativeWindow& w) { return w.hide(); });
}
Status Window::set_focus() {
    return m_core->queue_window(m_label, [](NativeWindow& w) { return w.set_focus(); });
}
Status Window::minimize() {
    return m_core->queue_window(m_label, [](NativeWindow& w) { return w.minimize(); });
}
Status Window::unminimize() {
    return m_core->queue_window(m_label, [](NativeWindow& w) { return w.unminimize(); });
}
// Queued as a call on the native window, unlike WebView::close, which has its own path through the
// core.
Status Window::close() {
    return m_core->queue_window(m_label, [](NativeWindow& w) { return w.close(); });
}

// The handler moves into the core under this window's label; the handle itself keeps nothing of
// it.
void Window::on_window_event(WindowEventHandler handler) { m_core->add_window_event_handler(m_label, std::move(handler)); }

Result<std::shared_ptr<WebView>> Window::add_child_webview(WebViewOptions options) {
    return m_core->add_child_webview(m_label, std::move(options));
}

// A window and its own web view share one label, so the window's label finds the view. Child web
// views have to be looked up by their own labels.
std::shared_ptr<WebView> Window::own_webview() { return m_core->get_webview(m_label); }

// ---- App ----

const AppContext& App::context() const { return m_core->context(); }
std::shared_ptr<Window> App::get_window(const std::string& label) { return m_core->get_window(label); }
std::shared_ptr<WebView> App::get_webview(const std::string& label) { return m_core->get_webview(label); }
// IpcHandler::absent is fixed here, so a caller of this method cannot ask for a window with
// another IPC setting.
Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config, WebViewOptions webview) {
    return m_core->create_window(config, std::move(webview), IpcHandler::absent);
}
void App::emit(const std::string& event, const Json& payload) { m_core->emit(event, payload); }
// Keep the returned id: it is the only thing unlisten accepts, and neither the event name nor the
// listener can stand in for it.
App::ListenerId App::listen(const std::string& event, std::function<void(const Json&)> listener) {
    return m_core->listen(event, std::move(listener));
}
void App::unlisten(ListenerId id) { m_core->unlisten(id); }
AsyncRuntime& App::runtime() { return m_core->runtime(); }
// A loop that has ended drops the task without running it. Anything that must happen either way
// belongs in the destructor of something the task owns, as IpcReply does with its "dropped"
// answer.
void App::queue_on_ui(std::function<void()> task) { m_core->queue_on_ui(std::move(task)); }
bool App::on_ui_thread() const { return m_core->on_ui_thread(); }
App::DelayedId App::queue_on_ui_after(std::chrono::milliseconds delay, std::function<void()> task) {
    return m_core->queue_on_ui_after(delay, std::move(task));
}
bool App::cancel_queued(DelayedId id) { return m_core->cancel_queued(id); }
bool App::spawn_thread(std::function<void()> task) { return m_core->spawn_thread(std::move(task)); }
void App::exit(int code) { m_core->request_exit(code, ExitKind::exit); }
// Takes the same route as exit; only the kind tells them apart, and the code is always 0.
void App::restart() { m_core->request_exit(0, ExitKind::restart); }
const std::vector<std::string>& App::arguments() const { return m_core->options().arguments; }

// The lookup is by exact type, so state stored under a derived type is not found under its base.
// The caller shares ownership, gets null when nothing is stored, and must cast the void pointer
// back to the very type it asked for.
std::shared_ptr<void> App::state_by_type(std::type_index type) const {
    const auto it = m_core->state.find(type);
    return it == m_core->state.end() ? nullptr : it->second;
}

} // namespace halvo::platform
