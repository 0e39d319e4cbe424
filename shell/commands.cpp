#include "shell/commands.h"

#include <memory>

#include "shell/panes/back_office.h"
#include "shell/panes/print.h"

namespace halvo::shell {

namespace {

using platform::Json;

using PaneBody = std::function<platform::Status(const panes::PaneCommand&, const platform::CommandCall&)>;

platform::Result<Json> as_result(const platform::Status& status) {
    if (!status) return platform::fail(status.error());
    return Json();
}

// The pane commands run as tasks on the async runtime, never on the UI thread.
platform::CommandHandler on_runtime(PaneBody body) {
    return [body = std::move(body)](platform::CommandCall call, platform::IpcReply reply) {
        auto shared = std::make_shared<platform::IpcReply>(std::move(reply));
        auto& app = call.app;
        app.runtime().spawn([body, shared, call = std::move(call)]() mutable {
            auto state = call.app.state<panes::PaneState>();
            auto visible = call.app.state<BackOfficeVisible>();
            if (!state || !visible) return shared->reject("the back-office pane is not set up");
            auto window = call.webview ? call.app.get_window(call.webview->window_label()) : nullptr;
            const panes::PaneCommand command{call.app, std::move(window), std::move(state), std::move(visible)};
            shared->settle(as_result(body(command, call)));
        });
    };
}

// The `url` argument as text; anything else is not an address.
std::string url_argument(const platform::CommandCall& call) {
    const auto it = call.args.find("url");
    return it != call.args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

platform::CommandTable make_command_table() {
    platform::CommandTable table;
    // print_page prints the web view that called. Through the print dialog it is answered in the
    // handler itself; straight to a printer, on the async runtime, for the print server is asked
    // about the printer first.
    table.add("print_page", [](platform::CommandCall call, platform::IpcReply reply) {
        if (!call.webview) return reply.reject("the calling webview is closed");
        auto request = panes::print_request_of(call.args);
        if (!request) return reply.reject(request.error());
        if (!request->printer) return reply.settle(as_result(panes::print_page(call.app, *call.webview, *request)));
        auto shared = std::make_shared<platform::IpcReply>(std::move(reply));
        auto& app = call.app;
        app.runtime().spawn([&app, webview = call.webview, request = std::move(*request), shared] {
            shared->settle(as_result(panes::print_page(app, *webview, request)));
        });
    });
    table.add("prepare_back_office", on_runtime([](const panes::PaneCommand& command, const platform::CommandCall& call) {
                  return panes::prepare_back_office(command, url_argument(call));
              }));
    table.add("show_back_office", on_runtime([](const panes::PaneCommand& command, const platform::CommandCall& call) {
                  return panes::show_back_office(command, url_argument(call));
              }));
    table.add("hide_back_office",
              on_runtime([](const panes::PaneCommand& command, const platform::CommandCall&) { return panes::hide_back_office(command); }));
    table.add("close_back_office", on_runtime([](const panes::PaneCommand& command, const platform::CommandCall& call) {
                  panes::close_back_office(command, call.webview);
                  return platform::Status{};
              }));
    return table;
}

} // namespace halvo::shell
