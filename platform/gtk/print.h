#pragma once
// The platform's print operation of a web view: WebKit's print dialog on the web view's window,
// or, for tests, a PDF file written without a dialog.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/backend.h"
#include "platform/result.h"

namespace halvo::platform::gtk {

// Tests only: started with `--print-to-pdf-dir=DIR`, the program prints to the files
// DIR/print-1.pdf, DIR/print-2.pdf, … (in the order printing starts) instead of showing the
// print dialog.
inline constexpr std::string_view k_print_to_pdf_option = "--print-to-pdf-dir=";

// The directory named by the option, if the arguments hold it.
std::optional<std::filesystem::path> print_to_pdf_dir(const std::vector<std::string>& arguments);

// Starts printing `view` from a fresh main-loop turn (the caller is answered first) and does not
// wait for it. Without a printer in `request`: the print dialog on `parent` (or, for tests, the
// next PDF file of `pdf_dir`). With one: straight to that printer, no dialog, on a page of the
// request's size without margins.
Status start_print(WebKitWebView* view, GtkWindow* parent, const PrintRequest& request,
                   const std::optional<std::filesystem::path>& pdf_dir);

} // namespace halvo::platform::gtk
