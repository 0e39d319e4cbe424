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

namespace {

// A page of the request's size (when it gives one) with no margins, as on a receipt printer: what
// the page puts at its left edge is at the paper's left edge.
GObjectPtr<GtkPageSetup> roll_page(const PrintRequest& request) {
    auto page = GObjectPtr<GtkPageSetup>::adopt(gtk_page_setup_new());
    if (request.width_mm > 0 && request.height_mm > 0) {
        GtkPaperSize* paper = gtk_paper_size_new_custom("halvo-receipt", "Receipt", request.width_mm, request.height_mm, GTK_UNIT_MM);
        gtk_page_setup_set_paper_size(page.get(), paper);
        gtk_page_setup_set_orientation(page.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
        gtk_paper_size_free(paper);
    }
    for (auto set_margin : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin, gtk_page_setup_set_left_margin,
                            gtk_page_setup_set_right_margin}) {
        set_margin(page.get(), 0, GTK_UNIT_MM);
    }
    return page;
}

} // namespace

Status start_print(WebKitWebView* view, GtkWindow* parent, const PrintRequest& request,
                   const std::optional<std::filesystem::path>& pdf_dir) {
    auto operation =
        std::make_shared<GObjectPtr<WebKitPrintOperation>>(GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(view)));
    g_signal_connect(operation->get(), "failed", G_CALLBACK(on_failed), nullptr);
    if (request.printer) {
        // The chosen printer, with no dialog: the settings name it and the page is the roll's.
        const auto settings = GObjectPtr<GtkPrintSettings>::adopt(gtk_print_settings_new());
        gtk_print_settings_set_printer(settings.get(), request.printer->c_str());
        gtk_print_settings_set_n_copies(settings.get(), 1);
        const auto page = roll_page(request);
        gtk_print_settings_set_paper_size(settings.get(), gtk_page_setup_get_paper_size(page.get()));
        webkit_print_operation_set_print_settings(operation->get(), settings.get());
        webkit_print_operation_set_page_setup(operation->get(), page.get());
        post_to_main([operation] { webkit_print_operation_print(operation->get()); });
        return {};
    }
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
        // No page margins, so that a test can measure the printed lines against the roll's width.
        const auto page = roll_page(request);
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
