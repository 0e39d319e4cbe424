#include "shell/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <unistd.h>

#include "platform/gtk/gtk_backend.h"
#include "platform/printers/printers.h"
#include "platform/services/instance_lock.h"
#include "platform/services/process_service.h"
#include "platform/services/single_instance.h"
#include "platform/services/updater_service.h"
#include "platform/update/installed_program.h"
#include "shell/app_context.h"
#include "shell/commands.h"
#include "shell/embedded_ui.h"
#include "shell/lifecycle.h"
#include "shell/panes/pane_state.h"
#include "shell/panes/print.h"
#include "shell/sql_service.h"
#include "shell/state.h"
#include "shell/user_dirs.h"

namespace halvo::shell {

namespace {

void log_line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Another counter holds the database's lock: this launch hands over to it, as a second launch
// does, through the socket that counter recorded (its runtime directory may differ from ours);
// when that fails, the start stops, naming the directory, rather than run a second counter on
// the same database.
platform::Result<platform::RunOutcome> hand_over_or_stop(const std::filesystem::path& config_dir, const platform::LockHolder& holder,
                                                         const RunOptions& options) {
    std::string reason = "it does not take later launches";
    if (options.single_instance) {
        const auto socket = holder.socket_path.value_or(platform::default_single_instance_socket_path(k_identifier));
        const auto handed = platform::hand_over_to_running_instance(socket, options.arguments);
        if (handed) return platform::RunOutcome{0, platform::ExitKind::exit};
        reason = handed.error();
    }
    const std::string process = holder.pid ? " (process " + std::to_string(*holder.pid) + ")" : "";
    return platform::fail("the counter cannot start: another counter" + process + " is running on the database in " + config_dir.string() +
                          " and could not be reached (" + reason + "); close it and start again");
}

} // namespace

platform::Result<platform::RunOutcome> run_with(RunOptions options) {
    // Before anything can be written: the per-user directories, the user's alone. A link or
    // another user's directory in their place stops the start.
    const auto dirs = user_dirs(k_identifier);
    if (auto prepared = prepare_user_dirs(dirs, log_line); !prepared) return platform::fail(prepared.error());

    // One counter per database, whatever the environment: the lock is held until this function
    // returns (the end of the process, or the restart after an update).
    std::optional<platform::InstanceLock> database_lock;
    if (dirs.config) {
        auto taken = platform::InstanceLock::acquire(*dirs.config);
        if (taken) {
            database_lock = std::move(*taken);
        } else if (taken.error().held_by) {
            return hand_over_or_stop(*dirs.config, *taken.error().held_by, options);
        } else {
            log_line(taken.error().text); // the database there cannot be opened either; that shows in the counter
        }
    }

    // 1. The shell with its default settings.
    platform::Builder builder;
    // 2. The single-instance guard with the second-launch callback.
    platform::SingleInstanceOptions guard;
    if (options.single_instance) {
        guard.socket_path = platform::default_single_instance_socket_path(k_identifier);
        builder.service(platform::make_single_instance_guard(on_second_launch, guard));
    }
    // 3. The managed flag, false (with the back-office pane's own state beside it).
    builder.manage(std::make_shared<BackOfficeVisible>());
    builder.manage(std::make_shared<panes::PaneState>(panes::back_office_domain_of(compiled_host_settings().back_office_origin)));
    // 4. The start-up hook.
    builder.setup(startup_hook);
    // 5. Update service, process service, SQL bridge with its migrations, in that order.
    builder.service(platform::make_updater_service());
    builder.service(platform::make_process_service());
    builder.service(make_sql_service(dirs.config));
    // The receipt printers: the list the counter chooses from, and each printer's state before a job.
    builder.service(platform::printers::make_printers_service());
    builder.manage(std::make_shared<panes::ReceiptPrinters>(panes::ReceiptPrinters{&platform::printers::check_printer}));
    // 6. The command table.
    auto commands = make_command_table();
    if (options.extra_commands) options.extra_commands(commands);
    builder.commands(std::move(commands));
    if (options.on_ready) builder.on_ready(options.on_ready);

    // 7. The application context, on its own thread with an 8 MiB stack.
    auto context = context_or_exit([] { return build_app_context(compiled_host_settings(), embedded_ui_files()); });
    context.identity.version = std::move(options.version);

    // 8. Build: services start in registration order; a second launch ends here.
    auto backend = options.backend ? std::move(options.backend) : platform::gtk::make_gtk_backend();
    platform::BackendOptions backend_options{std::move(options.arguments)};
    if (dirs.data) backend_options.data_directory = dirs.data->string();
    if (dirs.cache) backend_options.cache_directory = dirs.cache->string();
    auto built = builder.build(std::move(context), std::move(backend), std::move(backend_options));
    if (!built) return platform::fail(built.error());
    if (const auto* code = std::get_if<int>(&*built)) return platform::RunOutcome{*code, platform::ExitKind::exit};
    auto& application = std::get<std::unique_ptr<platform::BuiltApp>>(*built);
    // The guard listens now: a later start with another runtime directory finds it through this.
    if (database_lock) database_lock->record_holder(guard.socket_path);
    // 9–10. The event loop: the declared window, then the start-up hook.
    return application->run();
}

int run(int argc, char** argv, std::string_view version) {
    // Where this program is installed, read before an update can be renamed over it: the restart
    // below starts the program found there then, not the file this process was started from.
    const auto installed = platform::update::installed_program();
    RunOptions options;
    options.version = std::string(version);
    for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
    auto outcome = run_with(std::move(options));
    if (!outcome) fatal(outcome.error());
    if (outcome->kind == platform::ExitKind::restart) {
        // Everything of this run is gone (windows, the single-instance socket, database handles):
        // start the installed program afresh in place of this process, with the same arguments.
        ::execv(installed.empty() ? "/proc/self/exe" : installed.c_str(), argv);
        fatal(std::string("restarting failed: ") + std::strerror(errno));
    }
    return outcome->code;
}

} // namespace halvo::shell
