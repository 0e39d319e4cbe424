/*
 * Checks the pane arithmetic on plain numbers and the resize behaviour through a running app with
 * a fake backend. The fixture starts the app with startup_hook and a BackOfficeVisible state; no
 * test calls make_resize_handler itself. Each resize test sets up the pane, the flag or both,
 * resizes "main" and looks at what became of the pane.
 */
#include "shell/panes/layout.h"

#include <gtest/gtest.h>

#include "platform/testing/running_app.h"
#include "shell/lifecycle.h"

namespace halvo::shell::panes {
namespace {

using platform::LogicalPosition;
using platform::LogicalSize;
using platform::PhysicalSize;

TEST(PaneGeometry, FromScaleAndPhysicalInnerSize) {
    const struct {
        double scale;
        PhysicalSize inner;
        LogicalSize expected;
    } cases[] = {
        {2.0, {2560, 1600}, {1032, 800}}, {1.0, {1100, 750}, {852, 750}},  {1.0, {200, 300}, {0, 300}}, // never a negative width
        {1.0, {248, 10}, {0, 10}},        {2.0, {497, 641}, {0.5, 320.5}},                              // no rounding
        {1.5, {1650, 1125}, {852, 750}},
    };
    // The scale and the inner width are printed on failure, to tell which row of the table it was.
    for (const auto& c : cases) EXPECT_EQ(pane_geometry_from(c.scale, c.inner), c.expected) << c.scale << " " << c.inner.width;
}

class ResizeHandlerTest : public ::testing::Test {
protected:
    ResizeHandlerTest() : running(builder(), platform::testing::basic_context()) {}
    static platform::Builder builder() {
        platform::Builder b;
        b.manage(std::make_shared<BackOfficeVisible>());
        b.setup(startup_hook);
        return b;
    }
    std::shared_ptr<platform::WebView> add_pane() {
        platform::WebViewOptions pane;
        pane.label = std::string(k_backoffice_pane_label);
        pane.url = "https://localhost:5443/en/dashboard";
        pane.position = {k_sidebar_width, 0};
        // The size that a 1100 by 750 window leaves at scale 1. It differs from the size expected
        // after the resize, so a pane that was not touched can be told apart.
        pane.size = {852, 750};
        return running.app().get_window("main")->add_child_webview(pane).value();
    }
    platform::fake::WebViewRecord pane_record() {
        // The empty task makes the test wait for its turn on the UI thread before it reads the
        // record, which is then copied under the world's lock.
        running.app().run_on_ui_and_wait([] {});
        std::lock_guard lock(running.world->mutex);
        return running.world->webviews[std::string(k_backoffice_pane_label)];
    }
    platform::testing::RunningApp running;
};

TEST_F(ResizeHandlerTest, KeepsAShownPaneFlushWithTheWindowEdges) {
    add_pane();
    running.app().state<BackOfficeVisible>()->set(true);
    running.backend().resize_window("main", {1400, 900});
    const auto pane = pane_record();
    EXPECT_EQ(pane.position, (LogicalPosition{248, 0}));
    // 1400 - 248 = 1152 at scale 1; the height is taken whole.
    EXPECT_EQ(pane.size, (LogicalSize{1152, 900}));
}

TEST_F(ResizeHandlerTest, LeavesAHiddenPaneAlone) {
    add_pane();
    // The flag is not set in this test. The parked x is far from 248, so a handler that ignored
    // the flag would visibly move the pane.
    ASSERT_TRUE(running.app().get_webview(std::string(k_backoffice_pane_label))->set_position({k_parked_x, 0}));
    running.backend().resize_window("main", {1400, 900});
    const auto pane = pane_record();
    EXPECT_EQ(pane.position, (LogicalPosition{k_parked_x, 0}));
    EXPECT_EQ(pane.size, (LogicalSize{852, 750}));
}

TEST_F(ResizeHandlerTest, DoesNothingWithoutAPane) {
    // With the flag set, the missing pane is what has to stop the handler, not the visibility
    // test.
    running.app().state<BackOfficeVisible>()->set(true);
    running.backend().resize_window("main", {1400, 900});
    running.app().run_on_ui_and_wait([] {});
    EXPECT_FALSE(running.app().get_webview(std::string(k_backoffice_pane_label)));
}

} // namespace
} // namespace halvo::shell::panes
