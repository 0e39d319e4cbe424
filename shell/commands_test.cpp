/*
 * Runs the shell's command table inside a running test application and checks the answers a page
 * would get. counter_app assembles the permission table, services, managed state and commands, and
 * running.call then sends a call under a web view label and a page address. A call has to pass the
 * permission table before its handler runs, so the tests tell the two stages apart by the error
 * text. Side effects are read afterwards from the shared test world, under its mutex.
 */
#include "shell/commands.h"

#include <gtest/gtest.h>

#include "platform/printers/printers.h"
#include "platform/services/process_service.h"
#include "platform/services/updater_service.h"
#include "platform/testing/running_app.h"
#include "shell/app_context.h"
#include "shell/panes/pane_state.h"
#include "shell/panes/print.h"
#include "shell/permissions.h"
#include "shell/sql_service.h"
#include "shell/state.h"

namespace halvo::shell {
namespace {

using platform::Json;
using platform::Result;

// The counter's permission table, with the services it grants registered.
platform::testing::RunningApp counter_app(bool with_pane_state = true, std::shared_ptr<panes::ReceiptPrinters> printers = nullptr) {
    auto context = platform::testing::basic_context();
    // The basic context's permissions are replaced by the counter's own grants, so calls are
    // judged by the rules the shell defines.
    context.permissions = std::make_shared<PermissionTable>(PermissionTable::counter_grants());
    platform::Builder builder;
    builder.service(platform::make_updater_service());
    builder.service(platform::make_process_service());
    // The service is registered with a failed directory result in place of a path; no test here
    // opens a database.
    builder.service(make_sql_service(platform::fail("no directory in this test")));
    builder.service(platform::printers::make_printers_service());
    builder.manage(std::make_shared<BackOfficeVisible>());
    if (printers) builder.manage(std::move(printers));
    // Leaving this state out is how a test reaches the "not set up" answer, because the pane
    // handlers look it up on each call.
    if (with_pane_state) builder.manage(std::make_shared<panes::PaneState>("backoffice.example"));
    builder.commands(make_command_table());
    return platform::testing::RunningApp(std::move(builder), std::move(context));
}

TEST(CommandTable, HoldsExactlyTheFiveCommands) {
    const auto table = make_command_table();
    // The names come back in alphabetical order, not in the order of registration, where
    // print_page is first.
    EXPECT_EQ(table.names(),
              (std::vector<std::string>{"close_back_office", "hide_back_office", "prepare_back_office", "print_page", "show_back_office"}));
}

TEST(CommandTable, OnlyTheCounterPagesCallsReachTheCommandsAndUnknownNamesAreRejected) {
    auto running = counter_app();
    ASSERT_TRUE(running.running()) << running.build_error.value_or("");
    const std::string local = "halvo://localhost/index.html";
    // The host is the name counter_app gives PaneState, but with http. The commands answer it with
    // their own error, which differs from the permission refusal and so proves that the call got
    // through to them.
    const Json bad_url{{"url", "http://backoffice.example/en/dashboard"}};
    const struct {
        const char* name;
        Json args;
        Result<Json> local_answer;
    } cases[] = {
        {"print_page", Json::object(), Json()},
        {"prepare_back_office", bad_url, platform::fail("back office url not allowed")},
        {"show_back_office", bad_url, platform::fail("back office url not allowed")},
        {"hide_back_office", Json::object(), Json()},
        {"close_back_office", Json::object(), Json()},
    };
    for (const auto& c : cases) {
        const Json call{{"cmd", c.name}, {"args", c.args}};
        // A successful command answers with a null Json. Hiding and closing must succeed even
        // though no pane was opened before.
        EXPECT_EQ(running.call("main", local, call), c.local_answer) << c.name;
        // The identical call from a page of another origin is refused before any command runs.
        EXPECT_EQ(running.call("main", "https://backoffice.example/en/dashboard", call),
                  Result<Json>(platform::fail(std::string(c.name) + " not allowed")));
        // And so is one from the back-office pane, whatever its page.
        EXPECT_EQ(running.call("main", "null", call), Result<Json>(platform::fail(std::string(c.name) + " not allowed")));
    }
    // Waiting for an empty job on the UI thread lets work queued ahead of it finish before the
    // print count is read.
    running.app().run_on_ui_and_wait([] {});
    {
        std::lock_guard lock(running.world->mutex);
        EXPECT_EQ(running.world->webviews["main"].prints, 1) << "print_page printed the calling web view, once";
    }
    // Names are matched exactly: a trailing space, other letter case or hyphens make another name.
    // The calls come from the allowed page, yet the answer is "not found" and not "not allowed".
    for (const char* unknown : {"open_file", "print_page ", "PRINT_PAGE", "show-back-office"}) {
        EXPECT_EQ(running.call("main", local, {{"cmd", unknown}}),
                  Result<Json>(platform::fail(std::string("command ") + unknown + " not found")));
    }
}

TEST(CommandTable, PrintPageToAPrinterReadsItsStateFirstAndPrintsOnlyWhenItCanTakeTheJob) {
    // Both locals are captured by reference in the check, which runs on the async runtime. They
    // are declared before the running app so that they are destroyed after it, and the mutex
    // guards the list between the threads.
    std::mutex mutex;
    std::vector<std::string> asked;
    auto printers = std::make_shared<panes::ReceiptPrinters>();
    printers->check = [&](const std::string& name) -> platform::Status {
        std::lock_guard lock(mutex);
        asked.push_back(name);
        if (name == "Receipts") return {};
        return platform::fail("printer-stopped: " + name);
    };
    auto running = counter_app(true, printers);
    ASSERT_TRUE(running.running()) << running.build_error.value_or("");
    const std::string local = "halvo://localhost/index.html";
    auto print = [&](Json args) { return running.call("main", local, {{"cmd", "print_page"}, {"args", std::move(args)}}); };

    EXPECT_EQ(print({{"printer", "Receipts"}, {"widthMm", 58}, {"heightMm", 140.5}}), Result<Json>(Json()));
    EXPECT_EQ(print({{"printer", "Kitchen"}, {"widthMm", 80}, {"heightMm", 90}}), Result<Json>(platform::fail("printer-stopped: Kitchen")));
    // The height is missing, so the arguments are refused before a runtime task is spawned and the
    // check is not called. That is why the list below holds two names after three calls.
    EXPECT_EQ(print({{"printer", "Receipts"}, {"widthMm", 58}}),
              Result<Json>(platform::fail("print_page: widthMm and heightMm must give the page's size in millimetres")));
    running.app().run_on_ui_and_wait([] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, (std::vector<std::string>{"Receipts", "Kitchen"})) << "a refused request asks nothing";
    }
    std::lock_guard lock(running.world->mutex);
    // The fractional height of 140.5 must arrive unrounded.
    EXPECT_EQ(running.world->webviews["main"].print_requests, (std::vector<platform::PrintRequest>{{"Receipts", 58, 140.5}}))
        << "only the printer that can take the job printed, on the roll-sized page";
}

TEST(CommandTable, PaneCommandsWithoutThePaneStateAnswerSo) {
    // BackOfficeVisible is still managed here, so the missing PaneState alone causes the
    // rejection.
    auto running = counter_app(false);
    EXPECT_EQ(running.call("main", "halvo://localhost/index.html", {{"cmd", "hide_back_office"}}),
              Result<Json>(platform::fail("the back-office pane is not set up")));
}

} // namespace
} // namespace halvo::shell
