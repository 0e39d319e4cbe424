#pragma once
// WebDriver automation: allowed on the web context only when WebKit's driver started the program
// (it passes `--automation`); the driver then drives the main window's own web view.
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/context.h"

namespace halvo::platform::gtk {

class Automation {
public:
    // Allows automation on `context` when `arguments` ask for it. Main thread.
    void enable_if_asked(WebKitWebContext* context, const AppContext& app_context, const std::vector<std::string>& arguments);
    bool enabled() const { return m_enabled; }
    // The web view the driver gets (the main window's own); forgotten when it goes.
    void set_view(WebKitWebView* view) { m_view = view; }
    void forget_view(WebKitWebView* view) {
        if (m_view == view) m_view = nullptr;
    }

private:
    static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer self);

    bool m_enabled = false;
    WebKitWebView* m_view = nullptr;
    std::string m_version;
};

} // namespace halvo::platform::gtk
