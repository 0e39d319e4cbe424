// What the backend reports to the core (UI thread): navigation, new-window and page-load requests,
// each given to the web view's own hook; window events, given to the window's handlers; natives
// destroyed; the request to end; requests for compiled-in files. The page's calls arrive in
// ipc_dispatch.cpp.
#include "platform/app_core.h"

namespace halvo::platform {

template <typename Hook>
Hook AppCore::webview_hook(const std::string& label, Hook WebViewOptions::*hook) {
    std::lock_guard lock(m_registry_mutex);
    const auto it = m_webviews.find(label);
    return it == m_webviews.end() ? Hook{} : it->second.options.*hook;
}

NavigationDecision AppCore::on_navigation(const std::string& webview_label, const std::string& url) {
    auto decision = NavigationDecision::allow;
    if (auto hook = webview_hook(webview_label, &WebViewOptions::on_navigation)) {
        call_guarded("navigation hook", [&] { decision = hook(m_handle, url); });
    }
    return decision;
}

void AppCore::on_new_window(const std::string& webview_label, const std::string& url) {
    if (auto hook = webview_hook(webview_label, &WebViewOptions::on_new_window))
        call_guarded("new-window hook", [&] { hook(m_handle, url); });
}

void AppCore::on_page_load(const std::string& webview_label, const std::string& url, PageLoadPhase phase) {
    if (phase == PageLoadPhase::started) {
        // A new page starts with no event subscriptions; it makes its own.
        std::lock_guard lock(m_registry_mutex);
        if (const auto it = m_webviews.find(webview_label); it != m_webviews.end()) it->second.listening.clear();
    }
    if (auto hook = webview_hook(webview_label, &WebViewOptions::on_page_load)) {
        call_guarded("page-load hook", [&] { hook(m_handle, url, phase); });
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
    for (auto& handler : handlers) call_guarded("window-event handler", [&] { handler(event); });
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
