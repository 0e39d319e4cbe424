#include "platform/gtk/print.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "platform/gtk/handle.h"
#include "platform/gtk/main_thread.h"

namespace halvo::platform::gtk {
namespace {

std::atomic<unsigned> g_printed{0};

void on_failed(WebKitPrintOperation*, GError* error, gpointer) {
    std::fprintf(stderr, "printing failed: %s\n", error && error->message ? error->message : "unknown error");
}

} // namespace

std::optional<std::filesystem::path> print_to_pdf_dir(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument.starts_with(k_print_to_pdf_option) && argument.size() > k_print_to_pdf_option.size()) {
            return std::filesystem::path(argument.substr(k_print_to_pdf_option.size()));
        }
    }
    return std::nullopt;
}

Status start_print(WebKitWebView* view, GtkWindow* parent, const std::optional<std::filesystem::path>& pdf_dir) {
    auto operation = std::make_shared<GObjectPtr<WebKitPrintOperation>>(GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(view)));
    g_signal_connect(operation->get(), "failed", G_CALLBACK(on_failed), nullptr);
    if (pdf_dir) {
        std::error_code ignored;
        std::filesystem::create_directories(*pdf_dir, ignored);
        const auto file = std::filesystem::absolute(*pdf_dir) / ("print-" + std::to_string(++g_printed) + ".pdf");
        const auto settings = GObjectPtr<GtkPrintSettings>::adopt(gtk_print_settings_new());
        gtk_print_settings_set_printer(settings.get(), "Print to File");
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        const auto uri = GText::adopt(g_filename_to_uri(file.c_str(), nullptr, nullptr));
        if (!uri) return fail("cannot name the file " + file.string());
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
        webkit_print_operation_set_print_settings(operation->get(), settings.get());
        // No page margins, as on a receipt printer: what the page puts at its left edge is at the
        // paper's left edge, so a test can measure the printed lines against the roll's width.
        const auto page = GObjectPtr<GtkPageSetup>::adopt(gtk_page_setup_new());
        for (auto set_margin : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin, gtk_page_setup_set_left_margin,
                                gtk_page_setup_set_right_margin}) {
            set_margin(page.get(), 0, GTK_UNIT_MM);
        }
        webkit_print_operation_set_page_setup(operation->get(), page.get());
        post_to_main([operation] { webkit_print_operation_print(operation->get()); });
        return {};
    }
    // The print dialog runs a loop of its own; start it from a fresh main-loop turn so that the
    // caller is answered first.
    auto owner = std::make_shared<GObjectPtr<GtkWindow>>(retain_object(parent));
    post_to_main([operation, owner] { webkit_print_operation_run_dialog(operation->get(), owner->get()); });
    return {};
}

} // namespace halvo::platform::gtk
