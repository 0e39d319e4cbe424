// The back-office pane's commands and hand-off on the fake platform (no display).
#include "shell/panes/back_office.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "platform/testing/running_app.h"
#include "shell/commands.h"
#include "shell/lifecycle.h"
#include "shell/panes/layout.h"
#include "shell/panes/print.h"

namespace halvo::shell::panes {
namespace {

using platform::Json;
using platform::LogicalPosition;
using platform::LogicalSize;
using platform::Result;

constexpr const char* k_local_page = "halvo://localhost/index.html";
const std::string k_pane(k_backoffice_pane_label);
const std::string k_site = "https://backoffice.example";
// The path makes this a bridge address for is_bridge. Everything after "#" is fragment, so
// url_target would drop it, and a full load with the whole text is what carries it to the page.
const std::string k_bridge = k_site + "/en/desktop-bridge#access_token=a&refresh_token=r&next=%2Fen%2Fdashboard";

// Runs the real command table and startup hook on the fake platform. Tests send commands as the
// counter's page would, play the site's part with page_loaded, and read what the fake recorded.
// `state` and `visible` are the same objects the commands work on, so a test can inspect them or
// set up a situation directly.
class BackOfficeTest : public ::testing::Test {
protected:
    BackOfficeTest() : running(builder(), platform::testing::basic_context()) {
        state = running.app().state<PaneState>();
        visible = running.app().state<BackOfficeVisible>();
    }
    static platform::Builder builder() {
        platform::Builder b;
        b.manage(std::make_shared<BackOfficeVisible>());
        b.manage(std::make_shared<PaneState>("backoffice.example"));
        b.setup(startup_hook);
        b.commands(make_command_table());
        return b;
    }
    // Without a url the message carries no "args" at all, which is how hide and close are called
    // here.
    Result<Json> command(const std::string& name, std::optional<std::string> url = std::nullopt) {
        Json message{{"cmd", name}};
        if (url) message["args"] = {{"url", *url}};
        return running.call("main", k_local_page, message);
    }
    // Keeps a started load open until the test reports it with page_loaded; otherwise a hand-off
    // could land before the test had a chance to look at it.
    void loads_wait_for_the_test() {
        std::lock_guard lock(running.world->mutex);
        running.world->loads_finish_at_once = false;
    }
    // Returns a copy taken under the lock. It does not follow later changes, so a test calls this
    // again after each step it wants to observe.
    platform::fake::WebViewRecord pane() {
        running.app().run_on_ui_and_wait([] {}); // let queued operations run
        std::lock_guard lock(running.world->mutex);
        return running.world->webviews[k_pane];
    }
    bool pane_exists() { return static_cast<bool>(running.app().get_webview(k_pane)); }
    // The callback gets a web view or window label and the name of an operation. A returned text
    // makes that operation fail with it, nullopt lets it go on, and a null function removes the
    // fault.
    void set_fault(std::function<std::optional<std::string>(const std::string&, const std::string&)> fault) {
        std::lock_guard lock(running.world->mutex);
        running.world->fault = std::move(fault);
    }
    // Turns the evaluated scripts back into short texts, in the order they ran. "__halvoNavigate"
    // occurs in the navigation script and not in the hint script, so it tells the two apart.
    // Scripts without the argument call are skipped.
    static std::vector<std::string> hints_and_navigations(const platform::fake::WebViewRecord& record) {
        std::vector<std::string> out;
        for (const auto& script : record.evaluated) {
            const auto open = script.rfind("})(\"");
            const std::string kind = script.find("__halvoNavigate") != std::string::npos ? "navigate " : "hint ";
            // `open` is the position of the brace in })(" and the target starts 4 characters
            // later. The length leaves out those 4 and the closing "); which is 3 more, hence 7.
            // So })("/en/account"); gives /en/account.
            if (open != std::string::npos) out.push_back(kind + script.substr(open + 4, script.size() - open - 7));
        }
        return out;
    }

    // The payloads of the hand-off's failure event, as the counter receives them.
    struct Failures {
        // Guards `payloads`, which the listener fills while the test thread may be waiting.
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Json> payloads;
    };
    // The listener holds its own share of the record, so an event that arrives after the test has
    // let go of it still has somewhere to go. Call this before the hand-off whose failure is
    // awaited.
    std::shared_ptr<Failures> listen_for_failures() {
        auto failures = std::make_shared<Failures>();
        running.app().listen(std::string(k_handoff_failed_event), [failures](const Json& payload) {
            std::lock_guard lock(failures->mutex);
            failures->payloads.push_back(payload);
            failures->arrived.notify_all();
        });
        return failures;
    }
    static std::vector<Json> wait_for_failures(Failures& failures, std::size_t count) {
        std::unique_lock lock(failures.mutex);
        // The predicate also covers events that came before the wait. When the 30 seconds run out
        // the method returns what there is, so the caller's comparison fails instead of the test
        // hanging.
        failures.arrived.wait_for(lock, std::chrono::seconds(30), [&] { return failures.payloads.size() >= count; });
        return failures.payloads;
    }
    // Runs the limit of hand-off `number` as its timeout would, on the UI thread.
    void limit_runs_out(std::uint64_t number) {
        // Capturing by reference is fine because the call waits until the task has run.
        running.app().run_on_ui_and_wait([&] { on_handoff_limit(running.app(), *state, *visible, number); });
    }
    // Whether a limit waits for the running hand-off (taking it out to look).
    bool limit_waiting() {
        // Looking means taking the timer out and putting it back. In between the state holds none,
        // so a landing at that moment would find nothing to cancel; use this while nothing else is
        // moving the hand-off.
        const auto timer = state->replace_handoff_timer(std::nullopt);
        if (timer) (void)state->replace_handoff_timer(timer);
        return timer.has_value();
    }

    platform::testing::RunningApp running;
    std::shared_ptr<PaneState> state;
    std::shared_ptr<BackOfficeVisible> visible;
    // What a command that succeeds without a value answers.
    const Result<Json> null = Json();
};

TEST_F(BackOfficeTest, TheHandOffParksThePaneUntilTheFirstSitePageHasLoaded) {
    loads_wait_for_the_test();
    ASSERT_EQ(command("show_back_office", k_bridge), null);
    auto record = pane();
    EXPECT_EQ(record.url, k_bridge);
    EXPECT_EQ(record.position, (LogicalPosition{k_parked_x, 0}));
    // The sidebar takes 248 of the width, as the resize tests below show (1400 gives 1152), so 852
    // belongs to a window 1100 wide and 750 high.
    EXPECT_EQ(record.size, (LogicalSize{852, 750}));
    EXPECT_FALSE(record.visible);
    EXPECT_EQ(record.user_agent, std::string(k_backoffice_user_agent));
    EXPECT_EQ(record.background, (platform::Rgba{246, 247, 251, 255}));
    EXPECT_EQ(record.init_scripts, std::vector<std::string>{std::string(k_print_override_script)});
    EXPECT_FALSE(record.ipc) << "the back-office pane gets no IPC handler";
    EXPECT_TRUE(state->handoff_running());
    EXPECT_TRUE(visible->get());

    // The bridge page finishing its own load changes nothing; a page outside the site does not
    // end the hand-off.
    running.backend().page_loaded(k_pane, k_site + "/en/desktop-bridge");
    // A reveal would appear as a "show" operation, so a count of zero proves that the pane was
    // left alone, whatever its visible flag says.
    EXPECT_EQ(std::ranges::count(pane().operations, "show"), 0);
    EXPECT_TRUE(state->handoff_running());
    running.backend().page_loaded(k_pane, "https://elsewhere.example/en/dashboard");
    EXPECT_TRUE(state->handoff_running());

    // The first site page that is not the bridge ends the hand-off. Since the show command set the
    // visible flag, the same handler also moves the pane from the parked x to the sidebar's edge.
    running.backend().page_loaded(k_pane, k_site + "/en/dashboard");
    EXPECT_FALSE(state->handoff_running());
    record = pane();
    EXPECT_EQ(record.position, (LogicalPosition{k_sidebar_width, 0}));
    EXPECT_TRUE(record.visible);
}

TEST_F(BackOfficeTest, ShowsDuringTheHandOffLeaveTheLastTargetPendingAndHinted) {
    loads_wait_for_the_test();
    ASSERT_EQ(command("show_back_office", k_bridge), null);
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/sales"), null);
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/parties?tab=due#x"), null);
    auto record = pane();
    // Each show sends its own hint, so the page holds the latest one. The second hint keeps
    // "?tab=due" and loses "#x", because url_target leaves out the fragment.
    EXPECT_EQ(hints_and_navigations(record), (std::vector<std::string>{"hint /en/dashboard/sales", "hint /en/dashboard/parties?tab=due"}));
    EXPECT_FALSE(record.visible) << "a show during the hand-off never reveals the pane itself";
    EXPECT_EQ(std::ranges::count_if(record.operations, [](const auto& op) { return op.starts_with("load"); }), 0)
        << "no navigation besides the bridge the pane was created with";

    // The bridge went to its own `next`: the pending target follows in place, then the reveal.
    running.backend().page_loaded(k_pane, k_site + "/en/dashboard");
    record = pane();
    // The pane is on the site and the target's path contains "/dashboard", so navigate_pane
    // chooses the script over a full load. The landed page was /en/dashboard, which differs from
    // the pending target.
    EXPECT_EQ(hints_and_navigations(record).back(), "navigate /en/dashboard/parties?tab=due");
    EXPECT_TRUE(record.visible);
    EXPECT_FALSE(state->take_pending()) << "the pending target was taken";
}

TEST_F(BackOfficeTest, NoSecondNavigationWhenTheBridgeLandsOnThePendingTarget) {
    loads_wait_for_the_test();
    ASSERT_EQ(command("show_back_office", k_bridge), null);
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/sales?tab=a"), null);
    // The host and the fragment differ from the queued address, but path and query are both
    // /en/dashboard/sales?tab=a, so the handler finds nothing left to do except the reveal.
    running.backend().page_loaded(k_pane, "https://www.backoffice.example/en/dashboard/sales?tab=a#ignored");
    const auto record = pane();
    EXPECT_EQ(hints_and_navigations(record), std::vector<std::string>{"hint /en/dashboard/sales?tab=a"});
    EXPECT_EQ(std::ranges::count_if(record.operations, [](const auto& op) { return op.starts_with("load"); }), 0);
    EXPECT_TRUE(record.visible);
}

TEST_F(BackOfficeTest, DashboardTargetsChangePageInPlaceOthersLoadInFull) {
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard"), null);
    auto record = pane();
    EXPECT_EQ(record.position, (LogicalPosition{k_sidebar_width, 0})) << "a plain address shows the pane at once";
    EXPECT_TRUE(record.visible);

    const struct {
        std::string address;
        std::string expected; // "navigate <target>" or "load <address>"
    } cases[] = {
        {k_site + "/en/dashboard/sales?tab=a", "navigate /en/dashboard/sales?tab=a"},
        {"https://www.backoffice.example:8443/en/dashboard", "navigate /en/dashboard"},
        {k_site + "/en/account", "load " + k_site + "/en/account"},
        {k_site + "/en/desktop-bridge#next=%2Fen%2Fdashboard", "load " + k_site + "/en/desktop-bridge#next=%2Fen%2Fdashboard"},
    };
    // Each round wipes the record and puts the pane back on a site page, so what is seen
    // afterwards comes from this one command.
    for (const auto& c : cases) {
        {
            std::lock_guard lock(running.world->mutex);
            running.world->webviews[k_pane].evaluated.clear();
            running.world->webviews[k_pane].operations.clear();
            running.world->webviews[k_pane].url = k_site + "/en/dashboard"; // the pane shows a site page
        }
        // A running hand-off would turn a plain show into a hint, so the flag is reset before each
        // command.
        state->set_handoff_running(false);
        ASSERT_EQ(command("show_back_office", c.address), null) << c.address;
        record = pane();
        const auto navigations = hints_and_navigations(record);
        const auto loads = std::ranges::find_if(record.operations, [](const auto& op) { return op.starts_with("load"); });
        // A script counts before a load, and "nothing" makes a command that did neither fail with
        // a readable text.
        const std::string seen = !navigations.empty() ? navigations.front() : loads != record.operations.end() ? *loads : "nothing";
        EXPECT_EQ(seen, c.expected) << c.address;
    }
    // A bridge address in an existing pane starts a hand-off: loaded, not revealed.
    EXPECT_TRUE(state->handoff_running());
    EXPECT_EQ(std::ranges::count(pane().operations, "show"), 0);

    // While the pane shows a page outside the site, a dashboard target loads in full.
    state->set_handoff_running(false);
    {
        std::lock_guard lock(running.world->mutex);
        running.world->webviews[k_pane].url = "https://elsewhere.example/en/dashboard";
        running.world->webviews[k_pane].evaluated.clear();
    }
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/sales"), null);
    // The address shown now is on another host, so no script is evaluated there even though the
    // target is a dashboard page; the pane's own url changes instead.
    EXPECT_TRUE(hints_and_navigations(pane()).empty());
    EXPECT_EQ(pane().url, k_site + "/en/dashboard/sales");
}

TEST_F(BackOfficeTest, PrepareLoadsUnseenAndDoesNothingDuringAHandOff) {
    loads_wait_for_the_test();
    // With no pane yet, prepare creates one parked and hidden, and the bridge starts the hand-off
    // just as a show would.
    ASSERT_EQ(command("prepare_back_office", k_bridge), null);
    auto record = pane();
    EXPECT_EQ(record.position, (LogicalPosition{k_parked_x, 0}));
    EXPECT_FALSE(record.visible);
    EXPECT_TRUE(state->handoff_running());
    EXPECT_FALSE(visible->get()) << "prepare never changes back_office_visible";

    const auto operations = record.operations;
    // Prepare returns success here without queuing: no hint is sent and no target is kept, unlike
    // a show in the same situation.
    ASSERT_EQ(command("prepare_back_office", k_site + "/en/dashboard/sales"), null);
    EXPECT_EQ(pane().operations, operations) << "a plain address during the hand-off changes nothing";

    running.backend().page_loaded(k_pane, k_site + "/en/dashboard");
    EXPECT_FALSE(pane().visible) << "not revealed: the user did not ask to see it";
    ASSERT_EQ(command("prepare_back_office", k_site + "/en/dashboard/sales"), null);
    record = pane();
    // The same target would change page in place after a show. Prepare calls navigate on the pane
    // directly, so it is a load even while a site page is there.
    EXPECT_EQ(record.operations.back(), "load " + k_site + "/en/dashboard/sales") << "a full load, visibility unchanged";
    EXPECT_FALSE(record.visible);
}

TEST_F(BackOfficeTest, AHandOffThatDoesNotLandInTimeIsGivenUpAndTheNextBridgeStartsItAgain) {
    const auto failures = listen_for_failures();
    loads_wait_for_the_test();
    // The limit is read when the hand-off starts, so it has to be set before the show.
    state->set_handoff_limit(std::chrono::milliseconds(20)); // the bridge page never finishes
    ASSERT_EQ(command("show_back_office", k_bridge), null);
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/sales"), null);
    // The event is sent as the last step of giving up, so once it has arrived the state, the flag
    // and the pane can be checked without another wait. "shown" is true because the show commands
    // had set the flag.
    EXPECT_EQ(wait_for_failures(*failures, 1), (std::vector<Json>{Json{{"shown", true}}}));
    EXPECT_FALSE(state->handoff_running());
    EXPECT_FALSE(state->take_pending()) << "the queued show is dropped";
    EXPECT_FALSE(visible->get());
    EXPECT_FALSE(limit_waiting());
    auto record = pane();
    // Creating the parked pane already recorded a "hide". Searching from "stop" onwards makes sure
    // that the one found belongs to giving up the hand-off.
    const auto stop = std::ranges::find(record.operations, "stop");
    ASSERT_NE(stop, record.operations.end()) << "the bridge's load is stopped";
    EXPECT_NE(std::find(stop, record.operations.end(), "hide"), record.operations.end());
    EXPECT_FALSE(record.visible);

    // A plain show now no longer queues behind the hand-off: it shows at once.
    state->set_handoff_limit(k_handoff_limit);
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/sales"), null);
    EXPECT_TRUE(pane().visible);
    ASSERT_EQ(command("hide_back_office"), null);

    // The counter's next show carries the bridge again: the pane loads it, and it lands.
    ASSERT_EQ(command("show_back_office", k_bridge), null);
    record = pane();
    // Giving up hid the pane but did not close it, so the bridge is loaded into the existing pane
    // and recorded as a load.
    EXPECT_EQ(record.operations.back(), "load " + k_bridge);
    EXPECT_TRUE(state->handoff_running());
    EXPECT_TRUE(limit_waiting());
    running.backend().page_loaded(k_pane, k_site + "/en/dashboard");
    EXPECT_FALSE(state->handoff_running());
    EXPECT_TRUE(pane().visible);
    EXPECT_FALSE(limit_waiting()) << "landing cancels the limit";
    // One event was already there, so this returns at once; a size of one shows that the hand-off
    // that landed has not sent another.
    EXPECT_EQ(wait_for_failures(*failures, 1).size(), 1U);
}

TEST_F(BackOfficeTest, TheLimitGivesUpOnlyTheHandOffItWasSetForWhileItRuns) {
    const auto failures = listen_for_failures();
    loads_wait_for_the_test();
    // Three ways in which the first hand-off is no longer the current one when its limit comes. In
    // the last, nothing ends it and the second show simply replaces it.
    const struct {
        const char* name;
        std::function<void()> end; // what happens to the first hand-off before its limit runs out
        bool ended;                // the first hand-off ended before the second started
    } cases[] = {
        {"landed", [&] { running.backend().page_loaded(k_pane, k_site + "/en/dashboard"); }, true},
        {"closed", [&] { ASSERT_EQ(command("close_back_office"), null); }, true},
        {"replaced by a new hand-off", [] {}, false},
    };
    std::size_t events = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(command("show_back_office", k_bridge), null) << c.name;
        const auto first = state->handoff_number();
        EXPECT_TRUE(limit_waiting()) << c.name;
        c.end();
        if (c.ended) {
            EXPECT_FALSE(limit_waiting()) << c.name << ": the limit is cancelled";
        }
        ASSERT_EQ(command("show_back_office", k_bridge), null) << c.name;
        const auto second = state->handoff_number();
        ASSERT_NE(first, second);
        // Called directly although the timer was cancelled: this stands for a limit that was
        // already on its way. Its number no longer matches, so the newer hand-off and the flag are
        // left alone.
        limit_runs_out(first);
        EXPECT_TRUE(state->handoff_running()) << c.name << ": a stale limit changes nothing";
        EXPECT_TRUE(visible->get()) << c.name;
        limit_runs_out(second);
        EXPECT_FALSE(state->handoff_running()) << c.name;
        ++events;
        EXPECT_EQ(wait_for_failures(*failures, events).back(), (Json{{"shown", true}})) << c.name;
        // The same limit once more, now with no hand-off running. No extra event may come of it;
        // the count at the end of the test would show one.
        limit_runs_out(second);
        // Leaves no pane and no hand-off, so the next round starts from the same point as the
        // first.
        ASSERT_EQ(command("close_back_office"), null);
    }
    // A hand-off of the unseen preparation: the counter never asked to see the pane.
    ASSERT_EQ(command("prepare_back_office", k_bridge), null);
    limit_runs_out(state->handoff_number());
    ++events;
    EXPECT_EQ(wait_for_failures(*failures, events).back(), (Json{{"shown", false}}));
    EXPECT_EQ(wait_for_failures(*failures, events).size(), events) << "a limit gives up its hand-off once";
}

TEST_F(BackOfficeTest, HideWithAndWithoutAPane) {
    visible->set(true);
    // Hiding with nothing to hide succeeds and still clears the flag.
    ASSERT_EQ(command("hide_back_office"), null);
    EXPECT_FALSE(visible->get());
    EXPECT_FALSE(pane_exists());

    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard"), null);
    ASSERT_EQ(command("hide_back_office"), null);
    EXPECT_FALSE(pane().visible);
    EXPECT_FALSE(visible->get());
    // A resize while hidden leaves the pane alone; showing again uses the new size.
    running.backend().resize_window("main", {1400, 900});
    EXPECT_EQ(pane().size, (LogicalSize{852, 750}));
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard"), null);
    EXPECT_EQ(pane().size, (LogicalSize{1152, 900}));
    EXPECT_TRUE(pane().visible);
}

TEST_F(BackOfficeTest, CloseForgetsThePaneAndTheHandOffAndAShowCreatesANewPane) {
    loads_wait_for_the_test();
    ASSERT_EQ(command("show_back_office", k_bridge), null);
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/sales"), null);
    ASSERT_EQ(command("close_back_office"), null);
    EXPECT_FALSE(pane_exists());
    // The fake keeps the record of a closed web view under its label, while get_webview no longer
    // finds it.
    EXPECT_TRUE(pane().closed);
    EXPECT_FALSE(state->handoff_running());
    EXPECT_FALSE(state->take_pending());
    EXPECT_FALSE(visible->get());

    // If the close had left the hand-off running, this show would only have queued or parked. It
    // creates a pane in view, under the same label, so the record is a new one.
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard"), null);
    ASSERT_TRUE(pane_exists());
    const auto record = pane();
    EXPECT_FALSE(record.closed);
    EXPECT_EQ(record.url, k_site + "/en/dashboard");
    EXPECT_TRUE(record.visible);
}

TEST_F(BackOfficeTest, RefusalsComeBeforeAnyStateChanges) {
    // Calls go out through running.call because the fixture's helper can send just a text or
    // nothing. A number or missing arguments give the same "invalid url" as a text that does not
    // parse. Scheme "http" and the "shop." subdomain parse well but break the address rule.
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"show_back_office", {{"url", "not an address"}}, "invalid url"},
        {"show_back_office", {{"url", "/en/dashboard"}}, "invalid url"},
        {"show_back_office", {{"url", 42}}, "invalid url"},
        {"show_back_office", Json::object(), "invalid url"},
        {"show_back_office", {{"url", "http://backoffice.example/en/dashboard"}}, "back office url not allowed"},
        {"show_back_office", {{"url", "https://shop.backoffice.example/en/desktop-bridge"}}, "back office url not allowed"},
        {"prepare_back_office", {{"url", "https://evil.example/en/desktop-bridge"}}, "back office url not allowed"},
        {"prepare_back_office", {{"url", ""}}, "invalid url"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(running.call("main", k_local_page, {{"cmd", c.command}, {"args", c.args}}), Result<Json>(platform::fail(c.error)))
            << c.args.dump();
    }
    // Bridge addresses are among the refused ones, so this also shows that no hand-off starts
    // before the check.
    EXPECT_FALSE(pane_exists());
    EXPECT_FALSE(visible->get());
    EXPECT_FALSE(state->handoff_running());
}

TEST_F(BackOfficeTest, PlatformFailuresAreReturnedAndEarlierChangesStay) {
    // The geometry read fails before anything changes.
    set_fault([](const std::string& label, const std::string& op) -> std::optional<std::string> {
        if (label == "main" && op == "scale_factor") return "no scale";
        return std::nullopt;
    });
    EXPECT_EQ(command("show_back_office", k_site + "/en/dashboard"), Result<Json>(platform::fail("no scale")));
    EXPECT_FALSE(visible->get());

    // A failed creation leaves no pane; the flag set before it stays; the next show creates it.
    set_fault([](const std::string& label, const std::string& op) -> std::optional<std::string> {
        if (label == k_pane && op == "create") return "cannot build a web view";
        return std::nullopt;
    });
    EXPECT_EQ(command("show_back_office", k_bridge), Result<Json>(platform::fail("cannot build a web view")));
    EXPECT_FALSE(pane_exists());
    EXPECT_TRUE(visible->get());
    // The flag and the hand-off are set before the pane is created, and a failed creation does not
    // take them back.
    EXPECT_TRUE(state->handoff_running());
    set_fault(nullptr);
    // Ends the hand-off left over from the failed creation; without this the plain show below
    // would count as made during it.
    ASSERT_EQ(command("close_back_office"), null);
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard"), null);
    ASSERT_TRUE(pane_exists());

    // The in-place navigation runs, then the reveal's geometry read fails: its text comes back
    // and back_office_visible stays true.
    visible->set(false);
    // A show reads the window's size twice: first for its own geometry, then for the reveal.
    // Failing the second read lets the navigation go through and stops the command at the reveal.
    // The counter grows for "inner_size" on "main" alone.
    auto reads = std::make_shared<std::atomic<int>>(0);
    set_fault([reads](const std::string& label, const std::string& op) -> std::optional<std::string> {
        if (label == "main" && op == "inner_size" && ++*reads == 2) return "no size";
        return std::nullopt;
    });
    EXPECT_EQ(command("show_back_office", k_site + "/en/dashboard/sales"), Result<Json>(platform::fail("no size")));
    EXPECT_TRUE(visible->get());
    EXPECT_EQ(hints_and_navigations(pane()).back(), "navigate /en/dashboard/sales");

    // A failed full load is returned; nothing is revealed after it.
    set_fault([](const std::string& label, const std::string& op) -> std::optional<std::string> {
        if (label == k_pane && op == "load") return "cannot load";
        return std::nullopt;
    });
    // Earlier reveals are in the record too, so the count is compared with its value before the
    // failing load.
    const auto shows = std::ranges::count(pane().operations, "show");
    EXPECT_EQ(command("show_back_office", k_site + "/en/account"), Result<Json>(platform::fail("cannot load")));
    EXPECT_EQ(std::ranges::count(pane().operations, "show"), shows);
}

TEST_F(BackOfficeTest, ThePendingTargetLockIsNeverHeldWhileTheUiThreadIsAwaited) {
    // Every UI-thread step a command waits for (or queues) checks the pending-target lock; the
    // page-load handler takes that lock on the UI thread, so holding it there would deadlock.
    auto held = std::make_shared<std::atomic<int>>(0);
    auto checks = std::make_shared<std::atomic<int>>(0);
    // Lets each operation go on and merely counts how often it ran and how often the lock was
    // taken at that moment.
    auto probe = [this, held, checks](const std::string&, const std::string&) -> std::optional<std::string> {
        ++*checks;
        if (!state->pending_lock_is_free()) ++*held;
        return std::nullopt;
    };
    set_fault(probe);
    {
        std::lock_guard lock(running.world->mutex);
        // Scripts are evaluated through a hook of their own, so the probe is attached there as
        // well; hints and in-place navigation would otherwise go unchecked.
        running.world->evaluator = [probe](const std::string& label, const std::string& script) -> Result<Json> {
            (void)probe(label, script);
            return Json();
        };
    }
    // The commands below go through creation, two queued shows, a landing with a pending target,
    // an in-place navigation, a full load, hiding and closing.
    loads_wait_for_the_test();
    ASSERT_EQ(command("show_back_office", k_bridge), null);
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/sales"), null);
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/parties"), null);
    running.backend().page_loaded(k_pane, k_site + "/en/dashboard");
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard/sales"), null);
    ASSERT_EQ(command("prepare_back_office", k_site + "/en/dashboard/expiry"), null);
    ASSERT_EQ(command("hide_back_office"), null);
    ASSERT_EQ(command("close_back_office"), null);
    // Guards the next check: if the probe had hardly run, zero held locks would prove nothing.
    EXPECT_GT(checks->load(), 10);
    EXPECT_EQ(held->load(), 0);
}

TEST_F(BackOfficeTest, TheResizeHandlerFollowsAShownPane) {
    ASSERT_EQ(command("show_back_office", k_site + "/en/dashboard"), null);
    {
        std::lock_guard lock(running.world->mutex);
        running.world->windows["main"].scale_factor = 2.0;
    }
    // Window sizes are given in physical pixels. At scale 2, 2560 by 1600 is 1280 by 800 logical,
    // and 1280 less the sidebar's 248 leaves 1032.
    running.backend().resize_window("main", {2560, 1600});
    EXPECT_EQ(pane().position, (LogicalPosition{k_sidebar_width, 0}));
    EXPECT_EQ(pane().size, (LogicalSize{1032, 800}));
    // 400 at scale 2 is 200, less than the sidebar's 248. The width would come to -48 and is held
    // at 0, while the height is 1300 / 2 = 650.
    running.backend().resize_window("main", {400, 1300});
    EXPECT_EQ(pane().size, (LogicalSize{0, 650})) << "never a negative width";
}

} // namespace
} // namespace halvo::shell::panes
