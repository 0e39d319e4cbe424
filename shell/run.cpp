#include "shell/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "platform/gtk/gtk_backend.h"
#include "platform/printers/printers.h"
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

} // namespace

platform::Result<platform::RunOutcome> run_with(RunOptions options) {
    // Before anything can be written: the per-user directories, the user's alone. A link or
    // another user's directory in their place stops the start.
    const auto dirs = user_dirs(k_identifier);
    if (auto prepared = prepare_user_dirs(dirs, log_line); !prepared) return platform::fail(prepared.error());

    // 1. The shell with its default settings.
    platform::Builder builder;
    // 2. The single-instance guard with the second-launch callback.
    if (options.single_instance) builder.service(platform::make_single_instance_guard(on_second_launch));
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
    auto& application = std::get<std::unique_ptr<platform::Application>>(*built);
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
