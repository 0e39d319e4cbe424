#include "sql_operations.h"

#include "platform/packed_list.h"

namespace halvo::sql {
namespace {

// A reference into `args`, not a copy: a 50-row upsert's text is several kilobytes.
std::expected<const std::string*, std::string> text_argument(const Json& args, const char* name) {
    auto found = args.find(name);
    if (found == args.end() || !found->is_string()) return std::unexpected(std::string("sql call needs \"") + name + "\" as text");
    return &found->get_ref<const std::string&>();
}

std::expected<const Json*, std::string> values_argument(const Json& args) {
    static const Json no_values = Json::array();
    auto found = args.find("values");
    if (found == args.end() || found->is_null()) return &no_values;
    // A packed list (platform/packed_list.h) is a list read straight from the call's text.
    if (!found->is_array() && !platform::packed::is_packed(*found))
        return std::unexpected(std::string("sql call needs \"values\" as a list"));
    return &*found;
}

// Every element of a batch is checked before any of it runs.
std::expected<const Json*, std::string> statements_argument(const Json& args) {
    auto found = args.find("statements");
    if (found == args.end() || !found->is_array()) return std::unexpected(std::string("sql call needs \"statements\" as a list"));
    std::size_t number = 0;
    for (const auto& element : *found) {
        ++number;
        const auto where = "statement " + std::to_string(number) + " of the batch";
        if (!element.is_object()) return std::unexpected(where + " needs to be an object {query, values}");
        // After the first, "query" may be left out: the statement repeats the text before it.
        if (number > 1 && !element.contains("query")) {
        } else if (auto query = text_argument(element, "query"); !query) {
            return std::unexpected(where + ": " + query.error());
        }
        if (auto values = values_argument(element); !values) return std::unexpected(where + ": " + values.error());
    }
    return &*found;
}

// The "db" of a call, whose arguments must be an object.
std::expected<const std::string*, std::string> database_argument(const Json& args) {
    if (!args.is_object()) return std::unexpected(std::string("sql call needs an object of arguments"));
    return text_argument(args, "db");
}

struct StatementArgs {
    const std::string* query;
    const Json* values;
};

// A select's "compact": true for the compact form of its rows; false, null or left out for
// objects.
std::expected<RowForm, std::string> row_form_argument(const Json& args) {
    auto found = args.find("compact");
    if (found == args.end() || found->is_null()) return RowForm::objects;
    if (!found->is_boolean()) return std::unexpected(std::string("sql call needs \"compact\" as true or false"));
    return found->get<bool>() ? RowForm::columns : RowForm::objects;
}

// The "query" and "values" of a call that runs one statement.
std::expected<StatementArgs, std::string> statement_argument(const Json& args) {
    auto query = text_argument(args, "query");
    if (!query) return std::unexpected(query.error());
    auto values = values_argument(args);
    if (!values) return std::unexpected(values.error());
    return StatementArgs{*query, *values};
}

} // namespace

std::expected<std::string, std::string> call_sql_select_text(SqlBridge& bridge, const Json& args) {
    auto db = database_argument(args);
    if (!db) return std::unexpected(db.error());
    auto statement = statement_argument(args);
    if (!statement) return std::unexpected(statement.error());
    auto form = row_form_argument(args);
    if (!form) return std::unexpected(form.error());
    return bridge.select_text(**db, *statement->query, *statement->values, *form);
}

JsonResult call_sql_operation(SqlBridge& bridge, std::string_view operation, const Json& args) {
    auto db = database_argument(args);
    if (!db) return std::unexpected(db.error());
    if (operation == "load") return bridge.load(**db);
    if (operation == "close") return bridge.close(**db);
    if (operation == "execute_batch") {
        auto statements = statements_argument(args);
        if (!statements) return std::unexpected(statements.error());
        return bridge.execute_batch(**db, **statements);
    }
    if (operation != "execute" && operation != "select") return std::unexpected("unknown sql operation \"" + std::string(operation) + "\"");

    auto statement = statement_argument(args);
    if (!statement) return std::unexpected(statement.error());
    const auto& [query, values] = *statement;
    if (operation == "execute") return bridge.execute(**db, *query, *values);
    auto form = row_form_argument(args);
    if (!form) return std::unexpected(form.error());
    return bridge.select(**db, *query, *values, *form);
}

} // namespace halvo::sql
