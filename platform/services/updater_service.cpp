#include "platform/services/updater_service.h"

namespace halvo::platform {
namespace {

class UpdaterService final : public Service {
public:
    std::string_view name() const override { return "updater"; }
    bool has_operation(std::string_view operation) const override {
        return operation == "check" || operation == "download" || operation == "install" || operation == "download_and_install";
    }
    Result<Json> call(App&, const ServiceCall& call) override {
        return fail("updater|" + std::string(call.operation) + " is not available yet");
    }
};

} // namespace

std::unique_ptr<Service> make_updater_service() { return std::make_unique<UpdaterService>(); }

} // namespace halvo::platform
