#include "shell/commands.h"

#include <memory>

namespace halvo::shell {

std::string not_available_yet_text(std::string_view name) { return std::string(name) + " is not available yet"; }

namespace {

// The pane commands run as tasks on the async runtime, never on the UI thread.
platform::CommandHandler on_runtime(std::string_view name) {
    return [text = not_available_yet_text(name)](platform::CommandCall call, platform::IpcReply reply) {
        auto shared = std::make_shared<platform::IpcReply>(std::move(reply));
        call.app.runtime().spawn([shared, text] { shared->reject(text); });
    };
}

} // namespace

platform::CommandTable make_command_table() {
    platform::CommandTable table;
    // print_page is answered in the handler itself.
    table.add("print_page", [](platform::CommandCall, platform::IpcReply reply) { reply.reject(not_available_yet_text("print_page")); });
    table.add("prepare_back_office", on_runtime("prepare_back_office"));
    table.add("show_back_office", on_runtime("show_back_office"));
    table.add("hide_back_office", on_runtime("hide_back_office"));
    table.add("close_back_office", on_runtime("close_back_office"));
    return table;
}

} // namespace halvo::shell
