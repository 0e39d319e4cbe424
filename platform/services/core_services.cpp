/*
 * Implements two built-in services as tables of named operations, filled in their constructors.
 * The application one answers from the app's identity and from fixed values, and refuses the
 * listener operations. The event one checks the event name through one shared helper, then changes
 * a webview's listening state or sends a payload, partly through the `App` handed to the call and
 * partly through the `AppCore` it was built with.
 */
#include "platform/services/core_services.h"

#include "platform/app_core.h"

namespace halvo::platform {
namespace {

class AppInfoService final : public Service {
public:
    AppInfoService() {
        // Makes one handler per identity field from a pointer to member. The field is read from
        // the app's context at each call, not when the table is built.
        auto identity = [](auto field) {
            return [field](App& app, const ServiceCall&) -> Result<Json> { return app.context().identity.*field; };
        };
        // Application-level listeners exist only on mobile platforms.
        auto mobile_only = [](App&, const ServiceCall& call) -> Result<Json> {
            // The operation comes from the call, so one handler serves both names: the text reads
            // "app|register_listener is not available on this platform" for the first.
            return fail("app|" + std::string(call.operation) + " is not available on this platform");
        };
        declare({
            {"version", identity(&Identity::version)},
            {"name", identity(&Identity::product_name)},
            {"identifier", identity(&Identity::identifier)},
            {"shell_version", [](App&, const ServiceCall&) -> Result<Json> { return std::string(k_shell_version); }},
            // The program runs from a plain build tree or a distribution package; neither is a bundle.
            {"bundle_type", [](App&, const ServiceCall&) -> Result<Json> { return nullptr; }},
            {"supports_multiple_windows", [](App&, const ServiceCall&) -> Result<Json> { return true; }},
            {"register_listener", mobile_only},
            {"remove_listener", mobile_only},
        });
    }
    std::string_view name() const override { return "app"; }
};

// Keeps a reference to the core, which must therefore outlive the service. Handlers that use it
// capture `this`, so they depend on the service staying where it was built.
class EventService final : public Service {
public:
    explicit EventService(AppCore& core) : m_core(core) {
        declare({
            {"listen",
             [this](App&, const ServiceCall& call) {
                 return with_event(call, [&](const std::string& event) -> Result<Json> {
                     // Listening is recorded under the calling webview's own label, so a caller
                     // can start or stop it only for itself.
                     m_core.set_listening(call.caller.webview_label, event, true);
                     return nullptr;
                 });
             }},
            {"unlisten",
             [this](App&, const ServiceCall& call) {
                 return with_event(call, [&](const std::string& event) -> Result<Json> {
                     m_core.set_listening(call.caller.webview_label, event, false);
                     return nullptr;
                 });
             }},
            {"emit",
             [](App& app, const ServiceCall& call) {
                 return with_event(call, [&](const std::string& event) -> Result<Json> {
                     // A call without a payload sends JSON null. value() needs an object, which is
                     // certain here: with_event has already found "event" in the arguments.
                     app.emit(event, call.args.value("payload", Json()));
                     return nullptr;
                 });
             }},
            {"emit_to",
             [this](App&, const ServiceCall& call) {
                 return with_event(call, [&](const std::string& event) -> Result<Json> {
                     const auto target = call.args.find("target");
                     // Only the type is checked: unlike the event name, an empty target passes and
                     // goes on to the core.
                     if (target == call.args.end() || !target->is_string()) return fail("event|emit_to: target must be a text");
                     m_core.emit_to(target->get<std::string>(), event, call.args.value("payload", Json()));
                     return nullptr;
                 });
             }},
        });
    }
    std::string_view name() const override { return "event"; }

private:
    // Every operation names its event first.
    template <typename F>
    static Result<Json> with_event(const ServiceCall& call, F&& body) {
        // On arguments that are not an object, find() gives end(), so they get the same refusal as
        // a missing name instead of an exception.
        const auto event = call.args.find("event");
        if (event == call.args.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
            return fail("event|" + std::string(call.operation) + ": event must be a non-empty text");
        }
        // The body gets a reference into the call's arguments and runs before this returns, which
        // is why the handlers' lambdas may capture by reference.
        return body(event->get_ref<const std::string&>());
    }

    AppCore& m_core;
};

} // namespace

std::unique_ptr<Service> make_app_info_service() { return std::make_unique<AppInfoService>(); }
std::unique_ptr<Service> make_event_service(AppCore& core) { return std::make_unique<EventService>(core); }

} // namespace halvo::platform
