/*
 * Offers two calls to the application, one that restarts it and one that ends it with an optional
 * exit code. Both handlers forward to the App and answer null; an unusable code is refused before
 * the App is touched.
 */
#include "platform/services/process_service.h"

#include <limits>

namespace halvo::platform {
namespace {

class ProcessService final : public Service {
public:
    ProcessService() {
        declare({
            {"restart",
             [](App& app, const ServiceCall&) -> Result<Json> {
                 app.restart();
                 return nullptr;
             }},
            {"exit",
             [](App& app, const ServiceCall& call) -> Result<Json> {
                 int code = 0;
                 if (const auto it = call.args.find("code"); it != call.args.end() && !it->is_null()) {
                     if (!it->is_number_integer()) return fail("process|exit: code must be an integer");
                     const auto value = it->get<long long>();
                     // The value is checked while still a long long: 2147483648 is refused here,
                     // where the cast below would turn it into another number. A missing or null
                     // code skips this and leaves 0.
                     if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
                         return fail("process|exit: code is out of range");
                     }
                     code = static_cast<int>(value);
                 }
                 app.exit(code);
                 return nullptr;
             }},
        });
    }
    std::string_view name() const override { return "process"; }
};

} // namespace

std::unique_ptr<Service> make_process_service() { return std::make_unique<ProcessService>(); }

} // namespace halvo::platform
