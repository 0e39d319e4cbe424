#include "platform/services/updater_service.h"

namespace halvo::platform {
namespace {

class UpdaterService final : public Service {
public:
    UpdaterService() {
        auto not_yet = [](App&, const ServiceCall& call) -> Result<Json> {
            return fail("updater|" + std::string(call.operation) + " is not available yet");
        };
        declare({{"check", not_yet}, {"download", not_yet}, {"install", not_yet}, {"download_and_install", not_yet}});
    }
    std::string_view name() const override { return "updater"; }
};

} // namespace

std::unique_ptr<Service> make_updater_service() { return std::make_unique<UpdaterService>(); }

} // namespace halvo::platform
