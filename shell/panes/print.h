#pragma once
// Printing from the back office and the preference links: the navigation hook of the back-office
// pane and the print-preview window, the pane's new-window hook, the print-preview window, and
// the command print_page.
#include <string>
#include <string_view>

#include "platform/app.h"

namespace halvo::shell::panes {

// The user agent of the back-office pane and the print-preview window (replaces WebKit's own).
inline constexpr std::string_view k_backoffice_user_agent =
    "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) TavrinOSDesktopShell/0.2 HalvoPrefs/1";
// Run at document start in every page of the pane and the print-preview window: the site's
// window.print becomes a navigation to the print link, which the navigation hook turns into the
// platform's print operation.
inline constexpr std::string_view k_print_override_script = "window.print = function () { window.location.href = 'halvo-print://now'; };";
inline constexpr std::string_view k_print_scheme = "halvo-print";
inline constexpr std::string_view k_print_preview_label = "print-preview";
inline constexpr std::string_view k_print_preview_title = "Halvo";
inline constexpr platform::LogicalSize k_print_preview_size{480, 760};

// The navigation hook of the web view labelled `label` (UI thread): preference links become
// events, the print link prints that web view; both are refused, as is any other "halvo-pref"
// link. Every other navigation is allowed.
platform::NavigationDecision navigation_hook(platform::App& app, const std::string& label, const std::string& address);

// The back-office pane's new-window hook (UI thread): an address of the back-office site opens in
// the print-preview window, from a thread of its own; anything else opens nothing. The platform
// refuses the request itself in every case.
void new_window_hook(platform::App& app, const std::string& address, const std::string& back_office_domain);

// Loads `address` in the print-preview window and brings it to the front, or builds the window
// when there is none. Not on the UI thread. Calls run one at a time, so that two quick requests
// find, or build, one window between them.
platform::Status open_print_window(platform::App& app, const std::string& address);

// The receipt printers' state as the print server tells it: `check` fails, with a text naming the
// printer, when the printer is missing, stopped or not accepting jobs. Managed state; without it
// (the fake platform) no check is made.
struct ReceiptPrinters {
    std::function<platform::Status(const std::string& printer)> check;
};

// The arguments of `print_page`: none (the print dialog), or {printer, widthMm, heightMm}: that
// printer, without a dialog, on a page the roll's width wide and the receipt's length long.
platform::Result<platform::PrintRequest> print_request_of(const platform::Json& args);

// `print_page`: starts the platform's print operation for the calling web view. With a printer
// named, first reads the printer's state (not on the UI thread: the print server is asked) and
// prints nothing when it cannot take the job.
platform::Status print_page(platform::App& app, platform::WebView& caller, const platform::PrintRequest& request = {});

// Starts `task` on a new thread of its own (joined when the application ends); the process ends
// with "failed to spawn thread" when no thread can be started.
void spawn_thread(platform::App& app, std::function<void()> task);

} // namespace halvo::shell::panes
