// The shell's SQL bridge behind standard input and output, for benchmarks that drive the counter
// UI's own TypeScript (the bill save) through the real bridge without a window.
//
//   bridge_pipe <config-dir>
//
// One request per line on stdin, one reply per line on stdout, in order:
//   {"id": 7, "cmd": "sql|execute", "args": {"db": ..., "query": ..., "values": [...]}}
//   {"id": 7, "ok": true, "result": ...}   or   {"id": 7, "ok": false, "error": "..."}
// The bridge is the same code the shell registers (platform/sql), with the same migrations;
// only the page-to-shell hop (WebKit's script message) is left out, and timed separately by the
// harness when the real shell is available.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sql/sql_operations.h"
#include "tavrinos_migrations.h"

namespace {

constexpr std::string_view sql_prefix = "sql|";

std::string dump(const halvo::sql::Json& value) { return value.dump(-1, ' ', false, halvo::sql::Json::error_handler_t::replace); }

// A select is answered as the shell answers the page: its rows written straight to JSON text.
std::optional<std::string> select_reply(halvo::sql::SqlBridge& bridge, const halvo::sql::Json& request) {
    if (request.value("cmd", std::string()) != "sql|select") return std::nullopt;
    const auto args = request.contains("args") ? request["args"] : halvo::sql::Json::object();
    auto rows = halvo::sql::call_sql_select_text(bridge, args);
    const auto id = request.contains("id") ? request["id"] : halvo::sql::Json();
    if (!rows) return dump({{"id", id}, {"ok", false}, {"error", rows.error()}});
    return "{\"id\":" + dump(id) + ",\"ok\":true,\"result\":" + *rows + "}";
}

halvo::sql::Json reply_for(halvo::sql::SqlBridge& bridge, const halvo::sql::Json& request) {
    halvo::sql::Json reply = halvo::sql::Json::object();
    reply["id"] = request.contains("id") ? request["id"] : halvo::sql::Json();
    const auto cmd = request.value("cmd", std::string());
    if (!std::string_view(cmd).starts_with(sql_prefix)) {
        reply["ok"] = false;
        reply["error"] = "bridge_pipe serves only sql operations, not \"" + cmd + "\"";
        return reply;
    }
    const auto args = request.contains("args") ? request["args"] : halvo::sql::Json::object();
    auto result = halvo::sql::call_sql_operation(bridge, std::string_view(cmd).substr(sql_prefix.size()), args);
    reply["ok"] = result.has_value();
    if (result)
        reply["result"] = std::move(*result);
    else
        reply["error"] = result.error();
    return reply;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bridge_pipe <config-dir>\n";
        return 2;
    }
    std::ios::sync_with_stdio(false);
    halvo::sql::SqlBridge bridge(argv[1], halvo::migrations::migration_registry());
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        halvo::sql::Json reply;
        try {
            const auto request = halvo::sql::Json::parse(line);
            if (const auto text = select_reply(bridge, request)) {
                std::cout << *text << '\n' << std::flush;
                continue;
            }
            reply = reply_for(bridge, request);
        } catch (const std::exception& error) {
            reply = {{"id", nullptr}, {"ok", false}, {"error", std::string("bad request: ") + error.what()}};
        }
        std::cout << dump(reply) << '\n' << std::flush;
    }
    return 0;
}
