// Runs the shared bridge conformance cases (tests/conformance/bridge_cases.json) against the
// real bridge. The UI tests' bridge double runs the same file, so the two cannot drift.
//
// Each case: {"name", "setup": [SQL, ...], "steps": [step, ...]} in a fresh database. A step:
//   {"op": "execute" | "select", "query": SQL, "values": [...]}  or  {"op", "args": {...}} to
//   send the arguments as given (the database name is filled in), with one expectation:
//   "rows": [...] (select), "result": {...} (execute), "error": exact text, or
//   "errorContains": part of the text (SQLite's wording may vary slightly between versions).
// A select step runs twice, on two databases set up alike: once for the answer as a value tree,
// once for the answer as the JSON text the shell hands the page (call_sql_select_text), which must
// read as the same value.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/ipc_message.h"
#include "sql_operations.h"
#include "test_support.h"

namespace halvo::sql {
namespace {

constexpr const char* conformance_db = "sqlite:conformance.db";

Json load_cases() {
    std::ifstream file(HALVO_BRIDGE_CASES);
    return Json::parse(file);
}

// How the arguments reach the bridge: as the JSON value given, or as the shell's call reader reads
// the same arguments from a call's text (lists of plain values packed, bound straight from there).
enum class Arguments { as_given, read_from_text };

TEST(BridgeConformance, EveryCaseOfTheSharedFile) {
    const Json cases = load_cases()["cases"];
    ASSERT_GT(cases.size(), 20u);
    for (const auto arguments : {Arguments::as_given, Arguments::read_from_text})
        for (const auto& test_case : cases) {
            std::string const name = test_case["name"];
            SCOPED_TRACE(name);
            SCOPED_TRACE(arguments == Arguments::as_given ? "arguments as given" : "arguments read from the call's text");
            testing::TempDir dir;
            SqlBridge bridge(dir.path(), MigrationRegistry{{conformance_db, {}}});
            ASSERT_TRUE(bridge.load(conformance_db).has_value());
            for (const auto& setup : test_case.value("setup", Json::array())) {
                auto done = bridge.execute(conformance_db, setup.get<std::string>(), Json::array());
                ASSERT_TRUE(done.has_value()) << setup << ": " << done.error();
            }
            // The text answer's twin: the same setup and steps, each select answered as text.
            testing::TempDir text_dir;
            SqlBridge text_bridge(text_dir.path(), MigrationRegistry{{conformance_db, {}}});
            ASSERT_TRUE(text_bridge.load(conformance_db).has_value());
            for (const auto& setup : test_case.value("setup", Json::array()))
                ASSERT_TRUE(text_bridge.execute(conformance_db, setup.get<std::string>(), Json::array()).has_value());
            int index = 0;
            for (const auto& step : test_case["steps"]) {
                SCOPED_TRACE("step " + std::to_string(index++));
                Json args = step.contains("args") ? step["args"] : Json::object();
                if (!step.contains("args")) {
                    args["query"] = step["query"];
                    if (step.contains("values")) args["values"] = step["values"];
                }
                args["db"] = conformance_db;
                if (arguments == Arguments::read_from_text) args = platform::read_message(args.dump());
                std::string const op = step["op"].get<std::string>();
                const auto result = call_sql_operation(bridge, op, args);
                std::vector<JsonResult> answers{result};
                if (op == "select") {
                    const auto text = call_sql_select_text(text_bridge, args);
                    answers.push_back(text ? JsonResult(Json::parse(*text)) : JsonResult(std::unexpected(text.error())));
                } else {
                    (void)call_sql_operation(text_bridge, op, args);
                }
                for (const auto& answer : answers) {
                    SCOPED_TRACE(&answer == &answers.front() ? "answer as a value" : "answer as text");
                    if (step.contains("rows") || step.contains("result")) {
                        ASSERT_TRUE(answer.has_value()) << answer.error();
                        const Json& expected = step.contains("rows") ? step["rows"] : step["result"];
                        // Ordered JSON: equal only when the columns come in the same order too.
                        EXPECT_EQ(*answer, expected) << answer->dump();
                    } else if (step.contains("error")) {
                        ASSERT_FALSE(answer.has_value()) << answer->dump();
                        EXPECT_EQ(answer.error(), step["error"].get<std::string>());
                    } else {
                        ASSERT_TRUE(step.contains("errorContains")) << "step without expectation";
                        ASSERT_FALSE(answer.has_value()) << answer->dump();
                        EXPECT_NE(answer.error().find(step["errorContains"].get<std::string>()), std::string::npos) << answer.error();
                    }
                }
            }
        }
}

} // namespace
} // namespace halvo::sql
