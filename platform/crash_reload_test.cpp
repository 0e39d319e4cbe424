#include "platform/crash_reload.h"

#include <gtest/gtest.h>

namespace halvo::platform {
namespace {

using namespace std::chrono_literals;

TEST(CrashReloads, ReloadsUntilTheLimitWithinTheWindowThenAgainOnceItHasPassed) {
    CrashReloads reloads;
    const auto t0 = CrashReloads::Clock::time_point{} + 1h;
    EXPECT_TRUE(reloads.crashed(t0));
    EXPECT_TRUE(reloads.crashed(t0 + 10s));
    EXPECT_TRUE(reloads.crashed(t0 + 20s));
    // A fourth crash inside the minute: the page keeps crashing, the view stays as it is.
    EXPECT_FALSE(reloads.crashed(t0 + 30s));
    EXPECT_FALSE(reloads.crashed(t0 + 59s));
    // The first reload has left the window: one more is allowed, and only one.
    EXPECT_TRUE(reloads.crashed(t0 + 60s));
    EXPECT_FALSE(reloads.crashed(t0 + 61s));
    // A crash long after the others reloads again.
    EXPECT_TRUE(reloads.crashed(t0 + 1h));
}

} // namespace
} // namespace halvo::platform
