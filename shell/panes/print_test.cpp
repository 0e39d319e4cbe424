// The navigation and new-window hooks, the print-preview window and the sign-out cookie clean-up
// on the fake platform.
#include "shell/panes/print.h"

#include <latch>

#include <gtest/gtest.h>

#include "platform/testing/running_app.h"
#include "shell/panes/cookies.h"

namespace halvo::shell::panes {
namespace {

using platform::Cookie;
using platform::Json;
using platform::NavigationDecision;

constexpr const char* k_counter_page = "halvo://localhost/index.html";
// The print-preview label is a string_view; this copy serves as the std::string key for window
// lookups and for the fake world's maps.
const std::string k_preview(k_print_preview_label);

// GoogleTest builds a new fixture for each test, so windows, print counts and cookies never carry
// over from one test to the next. The "main" window and its web view exist from the start, which
// is why window counts below come to 2 once a preview is open.
class HooksTest : public ::testing::Test {
protected:
    HooksTest() : running(platform::Builder{}, platform::testing::basic_context()) {}
    // The hook has to run on the UI thread, so it is posted there and its decision is handed back.
    // The call blocks until then, which keeps the references captured by the lambda valid.
    NavigationDecision navigate(const std::string& label, const std::string& address) {
        return running.app().run_on_ui_and_wait([&] { return navigation_hook(running.app(), label, address); });
    }
    // Returns a copy, so callers can examine it without holding the lock. They must not hold
    // world->mutex when calling, because this waits for the UI thread and then takes the mutex
    // itself.
    platform::fake::WebViewRecord record(const std::string& label) {
        // An empty task flushes the UI queue: work posted earlier, such as a print or a page load,
        // has run before the record is read.
        running.app().run_on_ui_and_wait([] {});
        std::lock_guard lock(running.world->mutex);
        // operator[] adds an empty record for an unknown label, so asking about a web view that
        // was never built reads as zero prints and an empty address.
        return running.world->webviews[label];
    }
    platform::testing::RunningApp running;
};

// Runs the table in order against one web view, then compares every event heard with the expected
// list. Refusal alone does not prove that a link was understood, since malformed preference links
// are refused too; the events tell the two apart.
TEST_F(HooksTest, PreferenceLinksBecomeEventsAndPrintLinksPrintTheirWebView) {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> heard;
    // Four rows deliver an event: on=1&on=0, w=58, x=1&on=0 and w=80. The other preference links
    // are refused silently and must not be counted here.
    std::latch four(4);
    for (const char* event : {"hide-dashboard", "thermal-width"}) {
        // The event name is copied into each listener, because the loop variable is gone by the
        // time the listener runs.
        running.app().listen(event, [&, event = std::string(event)](const Json& payload) {
            std::lock_guard lock(mutex);
            heard.emplace_back(event, payload);
            // Counted down only after the pair is stored, so that when the wait below ends all
            // four entries are in the list.
            four.count_down();
        });
    }
    const struct {
        std::string address;
        NavigationDecision decision;
        // A running total after the row, not the row's own count: the two print links raise it to
        // 1 and then 2, and later rows must leave it at 2.
        int prints;
    } cases[] = {
        {"halvo-pref://hide-dashboard?on=1&on=0", NavigationDecision::refuse, 0},
        {"halvo-pref://thermal-width?w=58", NavigationDecision::refuse, 0},
        {"halvo-pref://thermal-width?w=057", NavigationDecision::refuse, 0}, // malformed: no event
        {"halvo-pref://HIDE-DASHBOARD?on=1", NavigationDecision::refuse, 0},
        {"halvo-pref://somewhere-else?on=1", NavigationDecision::refuse, 0},
        {"halvo-pref://hide-dashboard?x=1&on=0", NavigationDecision::refuse, 0},
        {"halvo-print://now", NavigationDecision::refuse, 1},
        {"halvo-print:anything/at/all", NavigationDecision::refuse, 2},
        {"halvo-pref://thermal-width?w=80", NavigationDecision::refuse, 2},
        {"https://localhost:5443/en/dashboard", NavigationDecision::allow, 2},
        {"https://elsewhere.example/", NavigationDecision::allow, 2},
        {"about:blank", NavigationDecision::allow, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(navigate("main", c.address), c.decision) << c.address;
        EXPECT_EQ(record("main").prints, c.prints) << c.address;
    }
    // A navigation can return before its listeners have run, so the list is compared only after
    // the fourth event has arrived.
    four.wait();
    std::lock_guard lock(mutex);
    // Comparing the whole list checks order and absence as well: an event for w=057 would show up
    // as an extra entry. With on=1&on=0 the first value wins, giving true. The literal 58 is
    // signed and the payload unsigned, yet they compare equal by value, hence the separate type
    // checks.
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, Json>>{
                         {"hide-dashboard", true}, {"thermal-width", 58}, {"hide-dashboard", false}, {"thermal-width", 80}}));
    // The thermal-width payload is a number, the hide-dashboard one a boolean.
    EXPECT_TRUE(heard[1].second.is_number_unsigned());
    EXPECT_TRUE(heard[0].second.is_boolean());
}

// The link is still refused when its label matches no web view, and the print must not fall back
// to the main one.
TEST_F(HooksTest, APrintLinkForAWebViewThatIsGoneDoesNothing) {
    EXPECT_EQ(navigate("no-such-view", "halvo-print://now"), NavigationDecision::refuse);
    EXPECT_EQ(record("main").prints, 0);
}

TEST_F(HooksTest, SiteDocumentsOpenInOnePrintPreviewWindowOthersOpenNothing) {
    const std::string domain = "backoffice.example";
    const std::string first = "https://backoffice.example/en/print/sample";
    const std::string second = "https://www.backoffice.example/en/print/bill/1";
    // This waits for the hook only. The window is opened on a separate thread, so the checks after
    // a call have to poll for the result.
    auto open = [&](const std::string& address) {
        running.app().run_on_ui_and_wait([&] { new_window_hook(running.app(), address, domain); });
    };

    // Two different reasons to open nothing: the right host over plain http, and https on a
    // foreign host.
    open("http://backoffice.example/en/print/sample");
    open("https://elsewhere.example/en/print/sample");
    // There is no event to wait for when nothing should happen, so a wrongly started thread gets
    // 200 ms to build its window before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(running.app().get_window(k_preview)) << "nothing opens for an address outside the site";

    open(first);
    ASSERT_TRUE(platform::testing::wait_until([&] { return static_cast<bool>(running.app().get_window(k_preview)); }));
    auto view = record(k_preview);
    EXPECT_EQ(view.url, first);
    EXPECT_EQ(view.user_agent, std::string(k_backoffice_user_agent));
    EXPECT_EQ(view.init_scripts, std::vector<std::string>{std::string(k_print_override_script)});
    // The preview shows pages of the site, and its web view is expected to be built without ipc.
    EXPECT_FALSE(view.ipc);
    {
        // The block limits the lock to these checks. Holding it across the next open could block
        // UI work that needs the same mutex.
        std::lock_guard lock(running.world->mutex);
        const auto& window = running.world->windows[k_preview];
        EXPECT_EQ(window.config.title, "Halvo");
        // The configured size is logical and this one physical; the two agree at a scale factor of
        // 1.
        EXPECT_EQ(window.inner_size, (platform::PhysicalSize{480, 760}));
    }

    open(second);
    // Waits for the new address and for a recorded window operation, since the load can be visible
    // before the focus call. record() comes before the lock because it takes that mutex itself.
    ASSERT_TRUE(platform::testing::wait_until([&] {
        const bool loaded = record(k_preview).url == second; // flushes the UI queue too
        std::lock_guard lock(running.world->mutex);
        return loaded && !running.world->windows[k_preview].operations.empty();
    }));
    {
        std::lock_guard lock(running.world->mutex);
        EXPECT_EQ(running.world->windows.size(), 2u) << "the window is reused";
        // Exactly one entry: building the window for the first document recorded no operation, and
        // reusing it for the second only brought it to the front.
        EXPECT_EQ(running.world->windows[k_preview].operations, std::vector<std::string>{"set_focus"});
    }
    // The window's own navigation hook prints it.
    EXPECT_EQ(navigate(k_preview, "halvo-print://now"), NavigationDecision::refuse);
    EXPECT_EQ(record(k_preview).prints, 1);
}

// Checks that opening is serialised and that the later request wins, although each runs on its own
// thread. Twenty rounds give a race more chances to appear. The first round has to build the
// window; the later ones find it already open.
TEST_F(HooksTest, TwoQuickDocumentsMakeOneWindowShowingTheSecond) {
    const std::string domain = "backoffice.example";
    for (int round = 0; round < 20; ++round) {
        // The round number makes each address unique, so a page left over from the previous round
        // cannot satisfy the wait.
        const std::string first = "https://backoffice.example/en/print/a/" + std::to_string(round);
        const std::string second = "https://backoffice.example/en/print/b/" + std::to_string(round);
        // Both requests inside one UI turn: neither thread has looked for the window yet.
        running.app().run_on_ui_and_wait([&] {
            new_window_hook(running.app(), first, domain);
            new_window_hook(running.app(), second, domain);
        });
        ASSERT_TRUE(platform::testing::wait_until([&] { return record(k_preview).url == second; })) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a late thread would change it
        const auto view = record(k_preview);
        EXPECT_EQ(view.url, second) << "round " << round;
        std::lock_guard lock(running.world->mutex);
        EXPECT_EQ(running.world->windows.size(), 2u) << "round " << round << ": main and one print-preview window";
        // The map is keyed by label, so its size alone would not reveal a preview window that had
        // been closed.
        EXPECT_FALSE(running.world->windows[k_preview].closed);
    }
}

TEST_F(HooksTest, PrintPageWithoutAPrinterPrintsTheCallingWebViewThroughTheDialog) {
    ASSERT_TRUE(print_page(running.app(), *running.app().get_webview("main")));
    EXPECT_EQ(record("main").prints, 1);
    // The recorded request equals a default-constructed one, meaning that no printer or page size
    // was filled in on the way.
    EXPECT_EQ(record("main").print_requests, std::vector<platform::PrintRequest>{platform::PrintRequest{}});
}

// Needs no running application, because only the argument parser is called. A null printer counts
// as absent and gives the dialog request; a named printer needs both measurements as numbers
// within bounds. A 128-character name is refused, as is an empty one.
TEST(PrintRequest, ArgumentsAreReadStrictly) {
    using platform::PrintRequest;
    const PrintRequest dialog{};
    // The half millimetre shows that the height is kept as a fraction and not rounded.
    const PrintRequest roll{"Receipts", 58, 123.5};
    const struct {
        Json args;
        std::optional<PrintRequest> request; // none: refused
    } cases[] = {
        {Json::object(), dialog},
        {Json{{"printer", nullptr}}, dialog},
        {Json{{"printer", "Receipts"}, {"widthMm", 58}, {"heightMm", 123.5}}, roll},
        {Json{{"printer", "Receipts"}, {"widthMm", 58}}, std::nullopt},
        {Json{{"printer", "Receipts"}, {"widthMm", "58"}, {"heightMm", 100}}, std::nullopt},
        {Json{{"printer", "Receipts"}, {"widthMm", 0}, {"heightMm", 100}}, std::nullopt},
        {Json{{"printer", "Receipts"}, {"widthMm", 58}, {"heightMm", 1e9}}, std::nullopt},
        {Json{{"printer", ""}, {"widthMm", 58}, {"heightMm", 100}}, std::nullopt},
        {Json{{"printer", 7}, {"widthMm", 58}, {"heightMm", 100}}, std::nullopt},
        {Json{{"printer", std::string(128, 'p')}, {"widthMm", 58}, {"heightMm", 100}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = print_request_of(c.args);
        if (c.request) {
            // Must stop the test on failure, since the next line dereferences the result.
            ASSERT_TRUE(read) << c.args.dump() << ": " << read.error();
            EXPECT_EQ(*read, *c.request) << c.args.dump();
        } else {
            EXPECT_FALSE(read) << c.args.dump();
        }
    }
}

class CookieCleanUpTest : public HooksTest {
protected:
    void set_cookies(std::vector<Cookie> cookies) {
        std::lock_guard lock(running.world->mutex);
        running.world->cookies = std::move(cookies);
    }
    // Flushes the UI queue first, so that deletions handed to the UI thread have taken effect
    // before the store is copied.
    std::vector<Cookie> cookies() {
        running.app().run_on_ui_and_wait([] {});
        std::lock_guard lock(running.world->mutex);
        return running.world->cookies;
    }
    // Runs the clean-up through the main web view and returns its log lines. An empty result means
    // that no step reported a failure.
    std::vector<std::string> clean_up() {
        std::vector<std::string> log;
        clean_up_backoffice_cookies(*running.app().get_webview("main"), "backoffice.example",
                                    [&](const std::string& line) { log.push_back(line); });
        return log;
    }
};

// Value and path are fixed, so cookies built here differ only by name and domain when compared.
Cookie cookie(std::string name, std::optional<std::string> domain) { return Cookie{std::move(name), "v", std::move(domain), "/"}; }

// Of 13 cookies, 6 go: the four session cookies, the parent-domain one, and
// "Halvo_hide_dashboard", whose capital letter keeps it from matching the preference's name. The
// preference survives on either host, with or without a leading dot.
TEST_F(CookieCleanUpTest, DeletesTheSitesCookiesForBothHostsExceptTheHideDashboardPreference) {
    set_cookies({
        cookie("site_session", "backoffice.example"),
        cookie("site_session", ".backoffice.example"),
        cookie("www_session", "www.backoffice.example"),
        cookie("www_session", ".www.backoffice.example"),
        cookie("parent", ".example"),
        cookie("halvo_hide_dashboard", "backoffice.example"),
        cookie("halvo_hide_dashboard", ".www.backoffice.example"),
        cookie("Halvo_hide_dashboard", "backoffice.example"),
        cookie("sibling", "shop.backoffice.example"),
        cookie("suffix", "evilbackoffice.example"),
        cookie("backend", "halvodev.supabase.localhost"),
        cookie("other", "elsewhere.test"),
        cookie("no_domain", std::nullopt),
    });
    EXPECT_TRUE(clean_up().empty());
    EXPECT_EQ(cookies(), (std::vector<Cookie>{
                             cookie("halvo_hide_dashboard", "backoffice.example"),
                             cookie("halvo_hide_dashboard", ".www.backoffice.example"),
                             cookie("sibling", "shop.backoffice.example"),
                             cookie("suffix", "evilbackoffice.example"),
                             cookie("backend", "halvodev.supabase.localhost"),
                             cookie("other", "elsewhere.test"),
                             cookie("no_domain", std::nullopt),
                         }));

    // Nothing of the site left: nothing deleted, nothing logged.
    EXPECT_TRUE(clean_up().empty());
    EXPECT_EQ(cookies().size(), 7u);
}

TEST_F(CookieCleanUpTest, FailuresAreLoggedAndThePassGoesOn) {
    set_cookies({cookie("a", "backoffice.example"), cookie("b", "www.backoffice.example")});
    {
        std::lock_guard lock(running.world->mutex);
        // The fake asks this function before an operation: a returned text makes the operation
        // fail with that text, and nullopt lets it proceed.
        running.world->fault = [](const std::string&, const std::string& op) -> std::optional<std::string> {
            return op == "read_cookies" ? std::optional<std::string>("store unavailable") : std::nullopt;
        };
    }
    // A failed read gives one line for the whole pass, not one per cookie, and leaves both cookies
    // in place.
    EXPECT_EQ(clean_up(), std::vector<std::string>{"[pane] reading cookies at sign-out failed: store unavailable"});
    EXPECT_EQ(cookies().size(), 2u);

    // A deletion that cannot be handed over: the web view is gone by then.
    {
        std::lock_guard lock(running.world->mutex);
        running.world->fault = nullptr;
    }
    platform::WindowConfig other;
    other.label = "other";
    other.inner_size = {10, 10};
    ASSERT_TRUE(running.app().create_window(other, platform::WebViewOptions{}));
    // Fetched while the window is still open, so that the clean-up holds a handle to a web view
    // that closes under it.
    auto view = running.app().get_webview("other");
    {
        std::lock_guard lock(running.world->mutex);
        running.world->fault = [&](const std::string&, const std::string& op) -> std::optional<std::string> {
            // The list is read as the window closes: the deletions cannot be handed over.
            if (op == "read_cookies") running.backend().host()->on_window_event("other", {platform::WindowEventKind::destroyed});
            return std::nullopt;
        };
    }
    std::vector<std::string> log;
    // Called directly because the clean_up() helper is tied to the main web view.
    clean_up_backoffice_cookies(*view, "backoffice.example", [&](const std::string& line) { log.push_back(line); });
    // Two identical lines for two cookies: the first failed deletion does not keep the second from
    // being tried.
    EXPECT_EQ(log, (std::vector<std::string>{"[pane] deleting a back-office cookie failed: webview other is closed",
                                             "[pane] deleting a back-office cookie failed: webview other is closed"}));
}

} // namespace
} // namespace halvo::shell::panes
