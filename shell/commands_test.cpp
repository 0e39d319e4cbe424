#include "shell/commands.h"

#include <gtest/gtest.h>

#include "platform/services/process_service.h"
#include "platform/services/updater_service.h"
#include "platform/testing/running_app.h"
#include "shell/app_context.h"
#include "shell/permissions.h"
#include "shell/sql_service.h"

namespace halvo::shell {
namespace {

using platform::Json;
using platform::Result;

platform::AppContext counter_context() {
    auto context = platform::testing::basic_context();
    context.permissions = std::make_shared<PermissionTable>(PermissionTable::counter_grants());
    return context;
}

TEST(CommandTable, HoldsExactlyTheFiveCommands) {
    const auto table = make_command_table();
    EXPECT_EQ(table.names(), (std::vector<std::string>{"close_back_office", "hide_back_office", "prepare_back_office", "print_page", "show_back_office"}));
}

TEST(CommandTable, CommandsAnswerNotAvailableYetAndUnknownNamesAreRejected) {
    platform::Builder builder;
    // The services the counter's permission table grants operations of.
    builder.service(platform::make_updater_service());
    builder.service(platform::make_process_service());
    builder.service(make_sql_service(platform::fail("no directory in this test")));
    builder.commands(make_command_table());
    platform::testing::RunningApp running(std::move(builder), counter_context());
    const std::string local = "halvo://localhost/index.html";
    for (const auto name : k_command_names) {
        const Json call{{"cmd", name}, {"args", {{"url", "https://localhost:5443/en/dashboard"}}}};
        EXPECT_EQ(running.call("main", local, call), Result<Json>(platform::fail(std::string(name) + " is not available yet")));
        // The identical call from a page of another origin is refused before any command runs.
        EXPECT_EQ(running.call("main", "https://localhost:5443/en/dashboard", call), Result<Json>(platform::fail(std::string(name) + " not allowed")));
    }
    for (const char* unknown : {"open_file", "print_page ", "PRINT_PAGE", "show-back-office"}) {
        EXPECT_EQ(running.call("main", local, {{"cmd", unknown}}), Result<Json>(platform::fail(std::string("command ") + unknown + " not found")));
    }
}

} // namespace
} // namespace halvo::shell
