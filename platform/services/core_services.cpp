#include "platform/services/core_services.h"

#include <array>
#include <algorithm>

#include "platform/app_core.h"

namespace halvo::platform {
namespace {

class AppInfoService final : public Service {
public:
    std::string_view name() const override { return "app"; }

    bool has_operation(std::string_view operation) const override {
        static constexpr std::array<std::string_view, 8> operations{
            "version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows", "register_listener", "remove_listener"};
        return std::ranges::find(operations, operation) != operations.end();
    }

    Result<Json> call(App& app, const ServiceCall& call) override {
        const auto& identity = app.context().identity;
        if (call.operation == "version") return identity.version;
        if (call.operation == "name") return identity.product_name;
        if (call.operation == "identifier") return identity.identifier;
        if (call.operation == "shell_version") return std::string(k_shell_version);
        // The program runs from a plain build tree or a distribution package; neither is a bundle.
        if (call.operation == "bundle_type") return nullptr;
        if (call.operation == "supports_multiple_windows") return true;
        // Application-level listeners exist only on mobile platforms.
        return fail("app|" + std::string(call.operation) + " is not available on this platform");
    }
};

class EventService final : public Service {
public:
    explicit EventService(AppCore& core) : m_core(core) {}
    std::string_view name() const override { return "event"; }

    bool has_operation(std::string_view operation) const override {
        return operation == "listen" || operation == "unlisten" || operation == "emit" || operation == "emit_to";
    }

    Result<Json> call(App& app, const ServiceCall& call) override {
        const auto event = call.args.find("event");
        if (event == call.args.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
            return fail("event|" + std::string(call.operation) + ": event must be a non-empty text");
        }
        const auto& name = event->get_ref<const std::string&>();
        const auto payload = call.args.value("payload", Json());
        if (call.operation == "listen") {
            m_core.set_listening(call.caller.webview_label, name, true);
        } else if (call.operation == "unlisten") {
            m_core.set_listening(call.caller.webview_label, name, false);
        } else if (call.operation == "emit") {
            app.emit(name, payload);
        } else {
            const auto target = call.args.find("target");
            if (target == call.args.end() || !target->is_string()) return fail("event|emit_to: target must be a text");
            m_core.emit_to(target->get<std::string>(), name, payload);
        }
        return nullptr;
    }

private:
    AppCore& m_core;
};

} // namespace

std::unique_ptr<Service> make_app_info_service() { return std::make_unique<AppInfoService>(); }
std::unique_ptr<Service> make_event_service(AppCore& core) { return std::make_unique<EventService>(core); }

} // namespace halvo::platform
