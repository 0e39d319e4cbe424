/*
 * Pins the counter's grant table from two sides. One test asks the table directly, crossing
 * operations and commands with one caller that may use them and several that may not. The other
 * hands the table to the application builder along with the services themselves, where a grant
 * naming an operation that no service offers must fail the build. Both start from
 * counter_grants(), so a change to the grants shows up here.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_backend.h"
#include "platform/printers/printers.h"
#include "platform/services/process_service.h"
#include "platform/services/updater_service.h"
#include "platform/testing/running_app.h"
#include "shell/sql_service.h"

namespace halvo::shell {
namespace {

using platform::Caller;

TEST(PermissionTable, DecisionsAcrossServicesOperationsLabelsAndOrigins) {
    const auto table = PermissionTable::counter_grants();
    const Caller counter{"main", "main", "halvo://localhost"};
    // Shares the second value, "main", with the counter; its webview label and its origin are what
    // set it apart.
    const Caller backoffice_pane{"backoffice-pane", "main", "https://localhost:5443"};
    const Caller print_preview{"print-preview", "print-preview", "https://localhost:5443"};
    // From here on each caller is nearly right: this one has the granted origin in another window,
    // the next three have the counter's labels with another origin. "null" is how an opaque origin
    // is written, and the last adds a port, so comparing origins by prefix would let it through.
    const Caller local_in_other_window{"print-preview", "print-preview", "halvo://localhost"};
    const Caller remote_in_main{"main", "main", "https://evil.example"};
    const Caller opaque{"main", "main", "null"};
    const Caller lookalike{"main", "main", "halvo://localhost:8080"};

    // The flag is the counter's answer only; the other callers are refused whatever it says. False
    // rows cover operations held back from a service that has other grants (window|close), names
    // such as fs|write_file, the empty pair, and a service name carrying the "|" that messages put
    // between the two names.
    const struct {
        const char* service;
        const char* operation;
        bool counter_allowed;
    } operations[] = {
        {"sql", "load", true},
        {"sql", "execute", true},
        {"sql", "select", true},
        {"sql", "close", true},
        {"sql", "execute_batch", true},
        {"sql", "drop", false},
        {"updater", "check", true},
        {"updater", "download", true},
        {"updater", "install", true},
        {"updater", "download_and_install", true},
        {"process", "exit", true},
        {"process", "restart", true},
        {"process", "spawn", false},
        {"printers", "list", true},
        {"printers", "print", false},
        {"app", "version", true},
        {"app", "name", true},
        {"app", "shell_version", true},
        {"app", "identifier", true},
        {"app", "bundle_type", true},
        {"app", "register_listener", true},
        {"event", "listen", true},
        {"event", "unlisten", true},
        {"event", "emit", true},
        {"event", "emit_to", true},
        {"resources", "close", true},
        {"window", "title", true},
        {"window", "scale_factor", true},
        {"window", "internal_toggle_maximize", true},
        {"window", "set_size", false},
        {"window", "close", false},
        {"window", "create", false},
        {"webview", "get_all_webviews", true},
        {"webview", "create_webview", false},
        {"webview", "set_webview_position", false},
        {"fs", "write_file", false},
        {"shell", "open", false},
        {"", "", false},
        {"sql|", "load", false},
    };
    for (const auto& op : operations) {
        EXPECT_EQ(table.allows_operation(counter, op.service, op.operation), op.counter_allowed) << op.service << "|" << op.operation;
        // For sql|load the counter gets true and these six get false; for sql|drop all seven get
        // false.
        for (const auto* caller : {&backoffice_pane, &print_preview, &local_in_other_window, &remote_in_main, &opaque, &lookalike}) {
            EXPECT_FALSE(table.allows_operation(*caller, op.service, op.operation))
                << caller->webview_label << " " << caller->origin << " " << op.service << "|" << op.operation;
        }
    }
    // Commands are asked for by name alone, through allows_command, so the operation rows above
    // say nothing about them.
    for (const char* command : {"print_page", "prepare_back_office", "show_back_office", "hide_back_office", "close_back_office"}) {
        EXPECT_TRUE(table.allows_command(counter, command)) << command;
        for (const auto* caller : {&backoffice_pane, &print_preview, &local_in_other_window, &remote_in_main, &opaque, &lookalike}) {
            EXPECT_FALSE(table.allows_command(*caller, command)) << caller->webview_label << " " << caller->origin << " " << command;
        }
    }
}

TEST(PermissionTable, EveryServiceGrantNamesAnOperationOfTheShellsServices) {
    const auto table = PermissionTable::counter_grants();
    // Shell defaults stand for services this program does not implement, so a name in both maps
    // would contradict itself.
    for (const auto& [service, operations] : table.shell_defaults()) {
        EXPECT_FALSE(table.grants().contains(service)) << service << " is both a service grant and a shell default";
    }
    // Builds the application without running it, on a fake backend, so the policy can be checked
    // against what the registered services declare. A service that gains grants in the table has
    // to be registered here too.
    auto build_with = [](std::shared_ptr<const platform::PermissionPolicy> policy) {
        auto context = platform::testing::basic_context();
        context.permissions = std::move(policy);
        platform::Builder builder;
        builder.service(platform::make_updater_service());
        builder.service(platform::make_process_service());
        // The SQL service declares its operations even when it is given an error; only the calls
        // answer with it. The grants can therefore be checked without a database directory.
        builder.service(make_sql_service(platform::fail("no directory in this test")));
        builder.service(platform::printers::make_printers_service());
        return builder.build(std::move(context), std::make_unique<platform::fake::FakeBackend>(), {});
    };
    const auto built = build_with(std::make_shared<PermissionTable>(table));
    EXPECT_TRUE(built) << built.error();

    // A copy with one extra name; window, origin and defaults stay the same, so only sql|vacuum
    // can account for a different result.
    auto grants = table.grants();
    grants["sql"].insert("vacuum");
    const auto misspelt = build_with(std::make_shared<PermissionTable>("main", "halvo://localhost", grants, table.shell_defaults()));
    // A build that wrongly succeeds gives "built" here and fails as a text mismatch, without
    // asking a successful result for its error.
    EXPECT_EQ(misspelt ? std::string("built") : misspelt.error(), "the permission table grants sql|vacuum, which no service offers");
}

} // namespace
} // namespace halvo::shell
