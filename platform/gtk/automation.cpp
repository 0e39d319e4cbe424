/*
 * Lets a WebDriver session drive the existing main web view: the start-up argument opens the
 * context to automation, each started session is told the program's name and version, and its
 * request for a view is answered with the one set beforehand.
 */
#include "platform/gtk/automation.h"

#include <algorithm>
#include <cstdio>

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/handle.h"

namespace halvo::platform::gtk {

void Automation::enable_if_asked(WebKitWebContext* context, const AppContext& app_context, const std::vector<std::string>& arguments) {
    m_enabled = std::ranges::find(arguments, std::string(k_automation_argument)) != arguments.end();
    if (!m_enabled) return;
    // Copied because on_started needs it later, when a session begins.
    m_version = app_context.identity.version;
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), this);
}

void Automation::on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer raw) {
    auto* self = static_cast<Automation*>(raw);
    // The handle releases this function's reference on return.
    Handle<WebKitApplicationInfo, &webkit_application_info_unref> owned =
        Handle<WebKitApplicationInfo, &webkit_application_info_unref>::adopt(webkit_application_info_new());
    WebKitApplicationInfo* info = owned.get();
    webkit_application_info_set_name(info, "halvo-counter");
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that cannot be read stay 0: "2.1" gives 2, 1, 0.
    std::sscanf(self->m_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), self);
}

WebKitWebView* Automation::on_create_view(WebKitAutomationSession*, gpointer raw) {
    // The driver drives the counter's own window: hand it the main web view.
    return static_cast<Automation*>(raw)->m_view;
}

} // namespace halvo::platform::gtk
