// The GTK 3 + WebKitGTK 4.1 backend: the web context shared by every web view, the main loop and
// the hand-over of work to it. The web views, windows, local-scheme serving, IPC reply and
// automation each have a file of their own beside this one.
#include "platform/gtk/gtk_backend.h"

#include <csignal>

#include <glib-unix.h>

#include "platform/gtk/backend_impl.h"
#include "platform/gtk/engine_tuning.h"
#include "platform/gtk/local_scheme.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/print.h"
#include "platform/gtk/window.h"

namespace halvo::platform::gtk {
namespace {
constexpr const char* k_app_icon_path = "/brand/halvo-appicon-128.png";
} // namespace

GtkBackendImpl::~GtkBackendImpl() {
    for (auto source : m_signal_sources) g_source_remove(source);
}

Status GtkBackendImpl::initialize(const AppContext& context, const BackendOptions& options, BackendHost& host) {
    m_host = &host;
    m_ui_thread = std::this_thread::get_id();
    // A termination request ends the loop normally (and so removes the single-instance socket).
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) m_signal_sources.push_back(g_unix_signal_add(signal, on_unix_signal, this));
    g_set_prgname("halvo-counter");
    g_set_application_name(context.identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

    // The application's own web data store (cookies, local storage, cache), shared by every web
    // view, under the user's data and cache directories named after the identifier.
    const auto data_dir =
        !options.data_directory.empty() ? options.data_directory : std::string(g_get_user_data_dir()) + "/" + context.identity.identifier;
    const auto cache_dir = !options.cache_directory.empty() ? options.cache_directory
                                                            : std::string(g_get_user_cache_dir()) + "/" + context.identity.identifier;
    const auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    const auto tuning = engine_tuning(options.arguments);
    if (!tuning) return fail(tuning.error());
    m_context = make_web_context(manager.get(), *tuning);

    register_local_scheme(m_context.get(), host);

    // Trust exactly one certificate for exactly one host; TLS errors are never turned off.
    if (context.trusted_certificate) {
        GError* error = nullptr;
        const auto certificate =
            GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(context.trusted_certificate->pem.c_str(), -1, &error));
        if (!certificate) return fail("the compiled-in certificate cannot be read: " + take_error(error));
        webkit_web_context_allow_tls_certificate_for_host(m_context.get(), certificate.get(), context.trusted_certificate->host.c_str());
    }

    m_automation.enable_if_asked(m_context.get(), context, options.arguments);
    m_print_to_pdf_dir = gtk::print_to_pdf_dir(options.arguments);
    load_icon();
    return {};
}

void GtkBackendImpl::load_icon() {
    auto icon = m_host->on_asset_request(k_app_icon_path);
    if (!icon || icon->path != k_app_icon_path) return;
    const auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    const bool read = gdk_pixbuf_loader_write(loader.get(), icon->body.data(), icon->body.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader.get(), nullptr) && read) {
        if (auto* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) m_icon = retain_object(pixbuf);
    }
}

gboolean GtkBackendImpl::on_unix_signal(gpointer raw) {
    static_cast<GtkBackendImpl*>(raw)->m_host->on_termination_request();
    return G_SOURCE_CONTINUE;
}

Result<std::unique_ptr<NativeWindow>> GtkBackendImpl::create_window(const WindowSpec& spec) {
    if (!m_context) return fail("the window system is not initialised");
    return std::unique_ptr<NativeWindow>(std::make_unique<GtkWindowNative>(*this, spec));
}

void GtkBackendImpl::post(std::function<void()> task) { post_to_main(std::move(task)); }
void GtkBackendImpl::post_after(std::chrono::milliseconds delay, std::function<void()> task) { post_to_main_after(delay, std::move(task)); }

void GtkBackendImpl::run_loop(std::function<void()> on_ready) {
    m_loop = decltype(m_loop)::adopt(g_main_loop_new(nullptr, FALSE));
    on_ready();
    if (!m_quit_requested) g_main_loop_run(m_loop.get());
}

void GtkBackendImpl::quit_loop() {
    m_quit_requested = true;
    if (m_loop) g_main_loop_quit(m_loop.get());
}

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackendImpl>(); }

} // namespace halvo::platform::gtk
