#include "platform/async_runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halvo::platform {
namespace {

TEST(AsyncRuntime, LaneTasksRunOneAtATimeInSpawnOrder) {
    AsyncRuntime runtime(4);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    constexpr int count = 200;
    std::latch done(count);
    for (int i = 0; i < count; ++i) {
        runtime.spawn_on_lane("sqlite:a.db", [&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            running.fetch_sub(1);
            done.count_down();
        });
    }
    done.wait();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(order[i], i);
}

TEST(AsyncRuntime, DifferentLanesAndPlainTasksRunInParallel) {
    AsyncRuntime runtime(3);
    // Two lanes each wait for the other: this only finishes when both run at the same time.
    std::latch both(2);
    std::atomic<int> finished{0};
    runtime.spawn_on_lane("a", [&] {
        both.arrive_and_wait();
        ++finished;
    });
    runtime.spawn_on_lane("b", [&] {
        both.arrive_and_wait();
        ++finished;
    });
    std::latch plain(1);
    runtime.spawn([&] { plain.count_down(); });
    plain.wait();
    runtime.shutdown();
    EXPECT_EQ(finished.load(), 2);
}

TEST(AsyncRuntime, ThrowingTaskDoesNotStopTheWorker) {
    // One worker: the task after the throwing one can only run if that worker lives on.
    AsyncRuntime runtime(1);
    std::promise<std::thread::id> thrower;
    std::promise<std::thread::id> next;
    auto thrower_ran = thrower.get_future();
    auto next_ran = next.get_future();
    ::testing::internal::CaptureStderr();
    runtime.spawn([&] {
        thrower.set_value(std::this_thread::get_id());
        throw std::runtime_error("boom");
    });
    runtime.spawn([&] { next.set_value(std::this_thread::get_id()); });
    // A bound on a hang, not on speed: a stopped worker fails here instead of at the script's time-out.
    const auto status = next_ran.wait_for(std::chrono::seconds(30));
    runtime.shutdown();
    const std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, std::future_status::ready) << "the task after the throwing one never ran";
    EXPECT_EQ(next_ran.get(), thrower_ran.get()) << "the same worker ran both";
    EXPECT_EQ(written, "async task failed: boom\n");
}

} // namespace
} // namespace halvo::platform
