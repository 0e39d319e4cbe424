#pragma once
// The GTK backend object: the web context shared by every web view (one web data store), the
// main loop, and what the web views and windows ask of it. Main thread unless a method says
// otherwise.
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/backend.h"
#include "platform/gtk/automation.h"
#include "platform/gtk/handle.h"

namespace halvo::platform::gtk {

class GtkBackendImpl final : public Backend {
public:
    ~GtkBackendImpl() override;
    Status initialize(const AppContext& context, const BackendOptions& options, BackendHost& host) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec) override;
    void post(std::function<void()> task) override;                                        // any thread
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override; // any thread
    bool on_ui_thread() const override { return std::this_thread::get_id() == m_ui_thread; }
    void run_loop(std::function<void()> on_ready) override;
    void quit_loop() override;

    BackendHost& host() { return *m_host; }
    WebKitWebContext* web_context() const { return m_context.get(); }
    Automation& automation() { return m_automation; }
    GdkPixbuf* app_icon() const { return m_icon.get(); }
    // Set by the tests' start-up option: print to PDF files there instead of the dialog.
    const std::optional<std::filesystem::path>& print_to_pdf_dir() const { return m_print_to_pdf_dir; }

private:
    static gboolean on_unix_signal(gpointer self);
    void load_icon();

    BackendHost* m_host = nullptr;
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<GdkPixbuf> m_icon;
    Handle<GMainLoop, &g_main_loop_unref> m_loop;
    bool m_quit_requested = false;
    Automation m_automation;
    std::thread::id m_ui_thread;
    std::vector<guint> m_signal_sources;
    std::optional<std::filesystem::path> m_print_to_pdf_dir;
};

} // namespace halvo::platform::gtk
