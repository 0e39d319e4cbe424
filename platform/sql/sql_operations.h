#pragma once

// The bridge as a service of the shell: one entry point taking the operation name ("load",
// "execute", "select", "close") and the call's JSON arguments as the page sent them. The
// arguments come from a web page, so their shape is checked before anything runs.
//   load {db}  execute {db, query, values}  select {db, query, values, compact}  close {db}
//   execute_batch {db, statements: [{query, values}, ...]}
// `values` may be left out or null for no values. A select's `compact` (true or false, may be
// left out) asks for its rows in the compact form (RowForm::columns).

#include <string_view>

#include "sql_bridge.h"

namespace halvo::sql {

JsonResult call_sql_operation(SqlBridge& bridge, std::string_view operation, const Json& args);

// "select" with its answer written straight to JSON text: the text call_sql_operation's answer
// dumps to (see json_text.h), after the same checks of the arguments, with the same errors.
std::expected<std::string, std::string> call_sql_select_text(SqlBridge& bridge, const Json& args);

} // namespace halvo::sql
