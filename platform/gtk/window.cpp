/*
 * Builds a top-level GTK window around an overlay: the window's own web view fills it, and child
 * panes lie on top at the places stored on their widgets. Requests go to GTK, whose signals come
 * back through the static callbacks, which update the remembered state and pass events to the host
 * through report(). The last position and size are kept so that only real changes are reported.
 * Once "destroy" has arrived, the public operations return an error instead of touching the
 * window.
 */
#include "platform/gtk/window.h"

#include <algorithm>

#include "platform/gtk/backend_impl.h"

namespace halvo::platform::gtk {

GtkWindowNative::GtkWindowNative(GtkBackendImpl& backend, const WindowSpec& spec) : m_backend(backend), m_label(spec.config.label) {
    const auto& config = spec.config;
    // GTK holds its own reference to a top-level window until it is destroyed. This one is in
    // addition, so the pointer stays valid for the handlers and the destructor afterwards.
    m_window = retain_object(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window(), config.title.c_str());
    gtk_window_set_default_size(window(), static_cast<int>(config.inner_size.width), static_cast<int>(config.inner_size.height));
    gtk_window_set_resizable(window(), config.resizable);
    gtk_window_set_decorated(window(), config.decorations);
    if (backend.app_icon()) gtk_window_set_icon(window(), backend.app_icon());

    m_overlay = gtk_overlay_new();
    // The minimum applies to the content (the inner size), whatever the decorations.
    if (config.min_inner_size) {
        gtk_widget_set_size_request(m_overlay, static_cast<int>(config.min_inner_size->width),
                                    static_cast<int>(config.min_inner_size->height));
    }
    if (config.max_inner_size) {
        GdkGeometry hints{};
        hints.max_width = static_cast<int>(config.max_inner_size->width);
        hints.max_height = static_cast<int>(config.max_inner_size->height);
        gtk_window_set_geometry_hints(window(), nullptr, &hints, GDK_HINT_MAX_SIZE);
    }
    // Needs no `this`: the place is read from the child widget itself.
    g_signal_connect(m_overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    g_signal_connect(m_overlay, "size-allocate", G_CALLBACK(on_size_allocate), this);
    m_overlay_signals = std::make_unique<SignalScope>(m_overlay, this);

    // Only a window's own view with ipc can be driven by automation; add_child_webview passes
    // false for panes.
    const bool automation = backend.automation().enabled() && spec.webview.ipc;
    m_own = std::make_unique<GtkWebViewNative>(backend, spec.webview, WebViewRole::window_own, automation);
    // Added as the overlay's main child, the view fills it, whereas panes added with
    // gtk_overlay_add_overlay are placed one by one through on_child_position.
    gtk_container_add(GTK_CONTAINER(m_overlay), m_own->widget());
    gtk_container_add(GTK_CONTAINER(m_window.get()), m_overlay);

    g_signal_connect(m_window.get(), "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window.get(), "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window.get(), "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window.get(), "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(m_window.get(), "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(m_window.get(), "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(m_window.get(), "notify::scale-factor", G_CALLBACK(on_scale), this);
    m_signals = std::make_unique<SignalScope>(m_window.get(), this);

    if (config.visible) {
        gtk_widget_show_all(m_window.get());
        if (config.focus) gtk_window_present(window());
    } else {
        // The window stays hidden but its content is marked visible. show() later shows just the
        // window widget, so without this it would come up empty.
        gtk_widget_show_all(m_overlay);
    }
    if (!spec.webview.url.empty()) (void)m_own->load_url(spec.webview.url);
}

// Destroying the window also destroys the web view's widget inside it, and that widget's "destroy"
// handler writes to the object in m_own. So m_own must outlive gtk_widget_destroy and is released
// last.
GtkWindowNative::~GtkWindowNative() {
    m_signals.reset();
    m_overlay_signals.reset();
    if (!m_destroyed) gtk_widget_destroy(m_window.get());
    m_own.reset();
}

Status GtkWindowNative::alive() const {
    if (m_destroyed) return fail("window " + m_label + " is closed");
    return {};
}

Result<std::string> GtkWindowNative::title() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    const char* text = gtk_window_get_title(window());
    return std::string(text ? text : "");
}

Result<double> GtkWindowNative::scale_factor() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    return static_cast<double>(gtk_widget_get_scale_factor(m_window.get()));
}

// GTK counts in logical pixels, so the size is multiplied by the scale: 800 x 600 at scale 2 gives
// 1600 x 1200. Negative values are raised to 0 before the cast to unsigned.
Result<PhysicalSize> GtkWindowNative::inner_size() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    int width = 0;
    int height = 0;
    gtk_window_get_size(window(), &width, &height);
    const int scale = gtk_widget_get_scale_factor(m_window.get());
    return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale), static_cast<std::uint32_t>(std::max(height, 0) * scale)};
}

Status GtkWindowNative::set_inner_size(LogicalSize size) {
    if (auto ok = alive(); !ok) return ok;
    // GTK keeps the window at least as large as its content's minimum size.
    gtk_window_resize(window(), std::max(1, static_cast<int>(size.width)), std::max(1, static_cast<int>(size.height)));
    return {};
}

Status GtkWindowNative::show() {
    if (auto ok = alive(); !ok) return ok;
    gtk_widget_show(m_window.get());
    return {};
}

Status GtkWindowNative::hide() {
    if (auto ok = alive(); !ok) return ok;
    gtk_widget_hide(m_window.get());
    return {};
}

Status GtkWindowNative::set_focus() {
    if (auto ok = alive(); !ok) return ok;
    // Presenting does more than focus: it also shows a hidden window and restores a minimized one.
    gtk_window_present(window());
    return {};
}

Status GtkWindowNative::minimize() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_iconify(window());
    return {};
}

Status GtkWindowNative::unminimize() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_deiconify(window());
    return {};
}

Result<bool> GtkWindowNative::is_minimized() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    // The state last reported by the window manager through on_state, so right after minimize()
    // this can still be false.
    return m_minimized;
}

Result<bool> GtkWindowNative::is_visible() {
    if (auto ok = alive(); !ok) return fail(ok.error());
    return static_cast<bool>(gtk_widget_get_visible(m_window.get()));
}

Status GtkWindowNative::close() {
    if (auto ok = alive(); !ok) return ok;
    // The same path as the user's close button: a delete event, then destruction.
    gtk_window_close(window());
    return {};
}

Result<std::unique_ptr<NativeWebView>> GtkWindowNative::add_child_webview(const WebViewSpec& spec) {
    if (auto ok = alive(); !ok) return fail(ok.error());
    auto view = std::make_unique<GtkWebViewNative>(m_backend, spec, WebViewRole::child, false);
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), view->widget());
    if (spec.visible) gtk_widget_show(view->widget());
    if (!spec.url.empty()) {
        // On failure `view` goes out of scope, and its destructor destroys the widget, which takes
        // the pane out of the overlay again.
        if (auto loaded = view->load_url(spec.url); !loaded) return fail(loaded.error());
    }
    return std::unique_ptr<NativeWebView>(std::move(view));
}

// TRUE means that `allocation` has been filled in; FALSE leaves the placing to the overlay's
// default. Fractions are cut, so x = 300.7 becomes 300, and a negative width or height becomes 0.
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
    // FALSE lets GTK go on to destroy the window, which leads to on_destroy; the host hears
    // close_requested first and destroyed after it.
    return FALSE; // never vetoed
}

void GtkWindowNative::on_destroy(GtkWidget*, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    if (self->m_destroyed) return;
    // Set before the report, so that a host calling back into this window gets the "is closed"
    // error. It also stops a repeated "destroy" from being reported twice.
    self->m_destroyed = true;
    self->report(WindowEvent{WindowEventKind::destroyed});
}

gboolean GtkWindowNative::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    const LogicalPosition position{static_cast<double>(event->x), static_cast<double>(event->y)};
    // Configure events also come for a pure resize, where the position is unchanged; those are
    // dropped here.
    if (position != self->m_last_position) {
        self->m_last_position = position;
        WindowEvent moved{WindowEventKind::moved};
        moved.position = position;
        self->report(moved);
    }
    return FALSE;
}

// Runs on each layout of the overlay, including those queued by moving a pane, so an unchanged
// size is dropped. The comparison is in physical pixels: 800 x 600 going from scale 1 to 2 counts
// as a resize to 1600 x 1200.
void GtkWindowNative::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    const auto size = self->inner_size();
    if (!size || *size == self->m_last_size) return;
    self->m_last_size = *size;
    self->report(WindowEvent{WindowEventKind::resized, *size});
}

gboolean GtkWindowNative::on_state(GtkWidget*, GdkEventWindowState* event, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    // new_window_state holds the full set of state bits, not just the changed ones, so the flag
    // can be overwritten each time.
    self->m_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

gboolean GtkWindowNative::on_focus_in(GtkWidget*, GdkEvent*, gpointer raw) {
    static_cast<GtkWindowNative*>(raw)->report(WindowEvent{WindowEventKind::focused});
    // FALSE lets GTK's own handler run too, which passes the focus on to the widget inside the
    // window; on_focus_out does likewise.
    return FALSE;
}

gboolean GtkWindowNative::on_focus_out(GtkWidget*, GdkEvent*, gpointer raw) {
    static_cast<GtkWindowNative*>(raw)->report(WindowEvent{WindowEventKind::unfocused});
    return FALSE;
}

void GtkWindowNative::on_scale(GObject*, GParamSpec*, gpointer raw) {
    auto* self = static_cast<GtkWindowNative*>(raw);
    WindowEvent event{WindowEventKind::scale_factor_changed};
    event.scale_factor = static_cast<double>(gtk_widget_get_scale_factor(self->m_window.get()));
    self->report(event);
}

} // namespace halvo::platform::gtk
