// The builder: services, managed state, the start-up hook and the command table handed to the
// application core (app_core.cpp), after the check of the permission table against the services'
// operations.
#include "platform/app.h"

#include <algorithm>

#include "platform/app_core.h"

namespace halvo::platform {

namespace {

// A grant for an operation that no service offers is a mistake in the permission table (a
// misspelt name, an operation removed from its service): the table would promise what nothing
// answers. The shell's own default permission sets are the one exception.
Status check_grants(const AppContext& context, const std::vector<std::unique_ptr<Service>>& services) {
    if (!context.permissions) return {};
    for (const auto& grant : context.permissions->granted_operations()) {
        const bool offered = std::ranges::any_of(
            services, [&](const auto& service) { return service->name() == grant.service && service->has_operation(grant.operation); });
        if (!offered && !context.permissions->is_shell_default(grant.service, grant.operation)) {
            return fail("the permission table grants " + grant.service + "|" + grant.operation + ", which no service offers");
        }
    }
    return {};
}

} // namespace

Builder::Builder() : m_workers(std::max(4u, std::thread::hardware_concurrency())) {}

Builder& Builder::service(std::unique_ptr<Service> service) {
    m_services.push_back(std::move(service));
    return *this;
}
Builder& Builder::setup(StartupHook hook) {
    m_setup = std::move(hook);
    return *this;
}
Builder& Builder::commands(CommandTable table) {
    m_commands = std::move(table);
    return *this;
}
Builder& Builder::on_ready(std::function<void(App&)> hook) {
    m_on_ready = std::move(hook);
    return *this;
}
Builder& Builder::worker_threads(std::size_t count) {
    m_workers = count;
    return *this;
}

Result<std::variant<std::unique_ptr<BuiltApp>, int>> Builder::build(AppContext context, std::unique_ptr<Backend> backend,
                                                                    BackendOptions options) {
    auto core = std::make_unique<AppCore>(std::move(context), std::move(backend), std::move(options));
    core->services = std::move(m_services);
    core->add_core_services();
    core->state = std::move(m_state);
    core->setup_hook = std::move(m_setup);
    core->commands = std::move(m_commands);
    core->ready_hook = std::move(m_on_ready);
    if (auto grants = check_grants(core->context(), core->services); !grants) return fail(grants.error());
    core->start_runtime(m_workers);
    // A refusal or a failure part-way destroys the core, which shuts down the services that had
    // already started (the single-instance guard stops listening and removes its socket).
    for (auto& service : core->services) {
        auto start = service->initialize(core->handle());
        if (!start) return fail("service " + std::string(service->name()) + " failed to start: " + start.error());
        ++core->initialized_services;
        if (start->decision == StartDecision::exit_now) return start->exit_code;
    }
    return std::make_unique<BuiltApp>(std::move(core));
}

BuiltApp::BuiltApp(std::unique_ptr<AppCore> core) : m_core(std::move(core)) {}
BuiltApp::~BuiltApp() = default;
App& BuiltApp::handle() { return m_core->handle(); }
Result<RunOutcome> BuiltApp::run() { return m_core->run(); }

} // namespace halvo::platform
