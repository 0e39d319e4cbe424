// Application events: delivered to the web views that listen (a "halvo:event" DOM event) and to
// native listeners, in emission order.
#include "platform/app_core.h"

namespace halvo::platform {

namespace {

// Builds the statement that raises the DOM event in a page. For event "saved" with payload 3, the
// detail becomes {"event":"saved","payload":3}.
std::string event_dispatch_script(const std::string& event, const Json& payload) {
    // ASCII-only JSON: safe to place inside a script whatever the texts contain.
    const Json detail{{"event", event}, {"payload", payload}};
    return "window.dispatchEvent(new CustomEvent(\"halvo:event\",{detail:" + detail.dump(-1, ' ', true) + "}));";
}

} // namespace

void AppCore::emit(const std::string& event, const Json& payload) {
    const auto script = event_dispatch_script(event, payload);
    // Labels are copied so that the registry lock is released before queue_webview runs. A view
    // may vanish in between; the discarded status lets the remaining targets still get the event.
    std::vector<std::string> targets;
    {
        std::lock_guard lock(m_registry_mutex);
        for (const auto& [label, entry] : m_webviews) {
            if (entry.listening.contains(event)) targets.push_back(label);
        }
    }
    for (const auto& label : targets)
        (void)queue_webview(label, [script](NativeWebView& view) -> Status {
            view.evaluate(script, [](Result<Json>) {});
            return {};
        });
    // Copied for the same reason: a listener may call listen or unlisten itself without meeting a
    // held lock.
    std::vector<std::function<void(const Json&)>> callbacks;
    {
        std::lock_guard lock(m_listener_mutex);
        for (const auto& [id, listener] : m_listeners) {
            if (listener.event == event) callbacks.push_back(listener.callback);
        }
    }
    // One lane keeps events in emission order for native listeners, off the emitting thread.
    for (auto& callback : callbacks) m_runtime->spawn_on_lane("app-events", [callback, payload] { callback(payload); });
}

// Reaches one web view only and never the native listeners. An unknown label or a view that is not
// subscribed is silently skipped.
void AppCore::emit_to(const std::string& webview_label, const std::string& event, const Json& payload) {
    {
        std::lock_guard lock(m_registry_mutex);
        const auto it = m_webviews.find(webview_label);
        if (it == m_webviews.end() || !it->second.listening.contains(event)) return;
    }
    const auto script = event_dispatch_script(event, payload);
    (void)queue_webview(webview_label, [script](NativeWebView& view) -> Status {
        view.evaluate(script, [](Result<Json>) {});
        return {};
    });
}

App::ListenerId AppCore::listen(const std::string& event, std::function<void(const Json&)> listener) {
    std::lock_guard lock(m_listener_mutex);
    const auto id = m_next_listener++;
    m_listeners.emplace(id, NativeListener{event, std::move(listener)});
    return id;
}

// An unknown id is ignored. A callback that emit has already copied or queued still runs after
// this returns, so what it captures must stay valid until then.
void AppCore::unlisten(App::ListenerId id) {
    std::lock_guard lock(m_listener_mutex);
    m_listeners.erase(id);
}

// Subscriptions do not stack: one call with false ends them however often true was given. They
// last until on_page_load clears them at the next page start.
void AppCore::set_listening(const std::string& webview_label, const std::string& event, bool listening) {
    std::lock_guard lock(m_registry_mutex);
    const auto it = m_webviews.find(webview_label);
    if (it == m_webviews.end()) return;
    if (listening)
        it->second.listening.insert(event);
    else
        it->second.listening.erase(event);
}

} // namespace halvo::platform
