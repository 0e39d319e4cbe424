/*
 * Puts a GtkWindow behind the NativeWindow interface, which the shell's Window handle calls by
 * label. The public methods act on the widget, while the static callbacks hear from GTK and get
 * their object back through the trailing `self` pointer, since a C callback has no `this`. Flags
 * and last geometry are members because they must outlast any single callback.
 */
#pragma once
// A top-level window: a GtkWindow holding an overlay, whose main child is the window's own web
// view and whose overlays are child panes placed by their geometry. Main thread only.
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "platform/backend.h"
#include "platform/gtk/handle.h"
#include "platform/gtk/web_view.h"

namespace halvo::platform::gtk {

class GtkBackendImpl;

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
    // GTK asks this for an overlay child's place: TRUE means the rectangle was filled in, FALSE
    // leaves GTK's default placement.
    static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer);
    // For a delete event, TRUE stops GTK's default of destroying the window.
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
    GtkWindow* window() const { return GTK_WINDOW(m_window.get()); }

    GtkBackendImpl& m_backend;
    std::string m_label;
    GObjectPtr<GtkWidget> m_window;
    GtkWidget* m_overlay = nullptr; // owned by the window
    std::unique_ptr<GtkWebViewNative> m_own;
    bool m_destroyed = false;
    bool m_minimized = false;
    // Size is physical and position logical, so the two cannot be combined without the scale
    // factor.
    PhysicalSize m_last_size;
    LogicalPosition m_last_position;
    // Members are destroyed in reverse order, so both signal scopes go before m_own and m_window.
    std::unique_ptr<SignalScope> m_signals;
    std::unique_ptr<SignalScope> m_overlay_signals;
};

} // namespace halvo::platform::gtk
