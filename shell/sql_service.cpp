#include "shell/sql_service.h"

#include "platform/sql/sql_bridge.h"
#include "platform/sql/sql_service.h"
#include "tavrinos_migrations.h"

namespace halvo::shell {
namespace {

class SqlService final : public platform::Service {
public:
    explicit SqlService(platform::Result<std::filesystem::path> config_dir) {
        if (config_dir) m_bridge = std::make_unique<sql::SqlBridge>(*config_dir, migrations::migration_registry());
        else m_unavailable = config_dir.error();
    }

    std::string_view name() const override { return "sql"; }

    bool has_operation(std::string_view operation) const override {
        return operation == "load" || operation == "execute" || operation == "select" || operation == "close" ||
               operation == "execute_batch";
    }

    // Statements on one database run one at a time in arrival order; other databases do not wait.
    std::string lane(std::string_view, const platform::Json& args) const override {
        const auto db = args.find("db");
        return "sql|" + (db != args.end() && db->is_string() ? db->get<std::string>() : std::string());
    }

    platform::Result<platform::Json> call(platform::App&, const platform::ServiceCall& call) override {
        if (!m_bridge) return platform::fail(m_unavailable);
        return sql::call_sql_operation(*m_bridge, call.operation, call.args);
    }

private:
    std::unique_ptr<sql::SqlBridge> m_bridge;
    std::string m_unavailable;
};

} // namespace

std::unique_ptr<platform::Service> make_sql_service(platform::Result<std::filesystem::path> config_dir) {
    return std::make_unique<SqlService>(std::move(config_dir));
}

} // namespace halvo::shell
