// Messages from web content: any text, from the local page or another origin, is answered (with
// a value or a refusal) and never crashes the dispatcher; another origin is never answered with
// a value. The call reader makes of every text what the general JSON reader makes of it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/ipc_message.h"
#include "platform/testing/running_app.h"

using namespace halvo::platform;

namespace {

Builder builder_with_echo() {
    Builder builder;
    CommandTable table;
    table.add("echo", [](CommandCall call, IpcReply reply) { reply.resolve(call.args); });
    table.add("drop", [](CommandCall, IpcReply) {}); // a handler that never answers
    builder.commands(std::move(table));
    return builder;
}

testing::RunningApp& app() {
    static auto* running = new testing::RunningApp(builder_with_echo(), testing::basic_context());
    return *running;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& running = app();
    if (!running.running()) std::abort();
    // The first byte picks the calling page; the rest is the message.
    static const char* const pages[] = {"halvo://localhost/index.html", "https://localhost:5443/en/dashboard", "data:text/html,x",
                                        "halvo://localhost.evil/"};
    const auto* page = pages[size == 0 ? 0 : data[0] % 4];
    const std::string message(reinterpret_cast<const char*>(data) + (size == 0 ? 0 : 1), size == 0 ? 0 : size - 1);
    auto read = read_message(message);
    const auto general = Json::parse(message, nullptr, false);
    if (read.is_discarded() != general.is_discarded()) std::abort();
    if (!read.is_discarded()) {
        packed::unpack_lists(read);
        if (read.dump() != general.dump()) std::abort();
    }
    const auto answer = running.backend().send_ipc("main", page, message).get();
    if (answer && page != pages[0]) std::abort();
    return 0;
}
