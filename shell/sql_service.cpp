#include "shell/sql_service.h"

#include "platform/sql/sql_bridge.h"
#include "platform/sql/sql_operations.h"
#include "tavrinos_migrations.h"

namespace halvo::shell {
namespace {

class SqlService final : public platform::Service {
public:
    explicit SqlService(platform::Result<std::filesystem::path> config_dir) {
        if (config_dir)
            m_bridge = std::make_unique<sql::SqlBridge>(*config_dir, migrations::migration_registry());
        else
            m_unavailable = config_dir.error();
        auto bridge_call = [this](platform::App&, const platform::ServiceCall& call) -> platform::Result<platform::Json> {
            if (!m_bridge) return platform::fail(m_unavailable);
            return sql::call_sql_operation(*m_bridge, call.operation, call.args);
        };
        declare({{"load", bridge_call},
                 {"execute", bridge_call},
                 {"execute_batch", bridge_call},
                 {"select", bridge_call},
                 {"close", bridge_call}});
        // A search answers with a few hundred rows: written on the worker straight to the JSON
        // text the page reads, with no value tree in between.
        declare_text_answers({{"select", [this](platform::App&, const platform::ServiceCall& call) -> platform::Result<platform::JsonText> {
                                   if (!m_bridge) return platform::fail(m_unavailable);
                                   auto text = sql::call_sql_select_text(*m_bridge, call.args);
                                   if (!text) return platform::fail(std::move(text.error()));
                                   return platform::JsonText{std::move(*text)};
                               }}});
    }

    std::string_view name() const override { return "sql"; }

    // Statement values are bound straight from the lists the call reader packed.
    bool reads_packed_lists() const override { return true; }

    // Statements on one database run one at a time in arrival order; other databases do not wait.
    std::string lane(std::string_view, const platform::Json& args) const override {
        const auto db = args.find("db");
        return "sql|" + (db != args.end() && db->is_string() ? db->get<std::string>() : std::string());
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
