/*
 * Feeds argument lists to engine_tuning and checks the resulting memory_pressure switch, or the
 * error text when a list holds a name the parser does not know.
 */
#include "platform/gtk/engine_tuning.h"

#include <gtest/gtest.h>

namespace halvo::platform::gtk {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool memory_pressure;
};

TEST(EngineTuning, OptionChoosesTheSettings) {
    const Case cases[] = {
        {"no option: every setting", {"--automation"}, true},
        {"none", {"--engine-tuning=none"}, false},
        {"empty list: none", {"--engine-tuning="}, false},
        {"named", {"--engine-tuning=memory-pressure"}, true},
        {"named twice", {"--engine-tuning=memory-pressure,memory-pressure"}, true},
        {"the last option counts", {"--engine-tuning=memory-pressure", "--engine-tuning=none"}, false},
    };
    for (const auto& c : cases) {
        const auto tuning = engine_tuning(c.arguments);
        // Stops the test on an error, as the next line reads the value.
        ASSERT_TRUE(tuning) << c.name << ": " << tuning.error();
        EXPECT_EQ(tuning->memory_pressure, c.memory_pressure) << c.name;
    }
}

TEST(EngineTuning, UnknownSettingIsRefusedByName) {
    // An empty name counts as unknown: in "memory-pressure," the comma is at 15, so the second
    // name starts at 16, the list's end, and matches nothing.
    for (const auto* argument : {"--engine-tuning=cache-model", "--engine-tuning=memory-pressure,", "--engine-tuning=,memory-pressure"}) {
        const auto tuning = engine_tuning({argument});
        ASSERT_FALSE(tuning) << argument;
        EXPECT_NE(tuning.error().find("unknown engine setting"), std::string::npos) << argument;
    }
}

} // namespace
} // namespace halvo::platform::gtk
