/*
 * Runs on_second_launch against a fake application and checks what reaches the main window, then
 * checks the thread and the failure exit used for building the application context. The launch
 * tests call the function from the test thread, then wait for an empty UI task so that operations
 * queued before it have run. They read the recorded windows under world->mutex.
 */
#include "shell/lifecycle.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include "platform/testing/running_app.h"
#include "shell/app_context.h"

namespace halvo::shell {
namespace {

TEST(SecondLaunch, BringsTheMainWindowForwardInOrder) {
    platform::testing::RunningApp running(platform::Builder{}, platform::testing::basic_context());
    ASSERT_TRUE(running.app().get_window("main")->minimize());
    on_second_launch(running.app(), {"--ignored"}, "/ignored");
    running.app().run_on_ui_and_wait([] {});
    std::lock_guard lock(running.world->mutex);
    const auto& window = running.world->windows["main"];
    EXPECT_EQ(window.operations, (std::vector<std::string>{"minimize", "unminimize", "show", "set_focus"}));
    EXPECT_FALSE(window.minimized);
}

TEST(SecondLaunch, DoesNothingOnceTheMainWindowIsClosed) {
    auto context = platform::testing::basic_context();
    platform::WindowConfig preview;
    preview.label = "print-preview";
    preview.title = "Halvo";
    preview.inner_size = {480, 760};
    platform::testing::RunningApp running(platform::Builder{}, context);
    // A print-preview window keeps the process alive after "main" is closed.
    ASSERT_TRUE(running.app().create_window(preview, platform::WebViewOptions{}));
    running.backend().user_closes_window("main");
    running.app().run_on_ui_and_wait([] {});
    ASSERT_FALSE(running.app().get_window("main"));
    on_second_launch(running.app(), {}, "");
    running.app().run_on_ui_and_wait([] {});
    // A zero wait just polls: a ready future would mean that the application had already ended.
    EXPECT_TRUE(running.outcome.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) << "the process goes on";
    std::lock_guard lock(running.world->mutex);
    EXPECT_TRUE(running.world->windows["print-preview"].operations.empty());
}

TEST(ContextThread, RunsTheBuildOnAnEightMebibyteStack) {
    std::size_t stack_size = 0;
    const auto context = build_on_large_stack([&]() -> platform::Result<platform::AppContext> {
        pthread_attr_t attributes;
        // The callback asks for the attributes of the thread it runs on; the size comes back
        // through the captured reference.
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        return build_app_context(compiled_host_settings(), {});
    });
    ASSERT_TRUE(context);
    EXPECT_GE(stack_size, k_context_stack_size);
    EXPECT_EQ(context->windows.at(0).title, "Halvo Counter");
}

TEST(ContextThreadDeathTest, AFailedBuildEndsTheProcessWithStatus101) {
    // The threadsafe style starts the test binary anew for each death test instead of running the
    // statement right after a fork, which matters once earlier tests have used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(context_or_exit([]() -> platform::Result<platform::AppContext> { return platform::fail("bad feed"); }),
                ::testing::ExitedWithCode(101), "^the generated application context failed during creation: bad feed\n$");
    // A thrown exception must end the process the same way as a returned failure.
    EXPECT_EXIT(context_or_exit([]() -> platform::Result<platform::AppContext> { throw std::runtime_error("thrown"); }),
                ::testing::ExitedWithCode(101), "the generated application context failed during creation: thrown");
}

} // namespace
} // namespace halvo::shell
