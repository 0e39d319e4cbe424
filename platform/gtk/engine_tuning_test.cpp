#include "platform/gtk/engine_tuning.h"

#include <gtest/gtest.h>

namespace halvo::platform::gtk {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool cache_model;
    bool memory_pressure;
};

TEST(EngineTuning, OptionChoosesTheSettings) {
    const Case cases[] = {
        {"no option: every setting", {"--automation"}, true, true},
        {"none", {"--engine-tuning=none"}, false, false},
        {"empty list: none", {"--engine-tuning="}, false, false},
        {"one setting", {"--engine-tuning=cache-model"}, true, false},
        {"the other", {"--engine-tuning=memory-pressure"}, false, true},
        {"both", {"--engine-tuning=memory-pressure,cache-model"}, true, true},
        {"the last option counts", {"--engine-tuning=none", "--engine-tuning=cache-model"}, true, false},
    };
    for (const auto& c : cases) {
        const auto tuning = engine_tuning(c.arguments);
        ASSERT_TRUE(tuning) << c.name << ": " << tuning.error();
        EXPECT_EQ(tuning->cache_model, c.cache_model) << c.name;
        EXPECT_EQ(tuning->memory_pressure, c.memory_pressure) << c.name;
    }
}

TEST(EngineTuning, UnknownSettingIsRefusedByName) {
    for (const auto* argument : {"--engine-tuning=page-cache", "--engine-tuning=cache-model,", "--engine-tuning=cache-model,,memory-pressure"}) {
        const auto tuning = engine_tuning({argument});
        ASSERT_FALSE(tuning) << argument;
        EXPECT_NE(tuning.error().find("unknown engine setting"), std::string::npos) << argument;
    }
}

} // namespace
} // namespace halvo::platform::gtk
