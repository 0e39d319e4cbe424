// The shell's real window: GTK + WebKitGTK under Xvfb, driven from a thread of the test while the
// event loop runs on the main thread.
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "counter_driver.h"
#include "platform/app.h"
#include "shell/app_context.h"
#include "shell/run.h"
#include "support.h"

namespace halvo::tests {
namespace {

using platform::Json;

// The driver body runs on a thread of its own while the event loop handles the window, so a size
// asked for takes effect some time later. That is why sizes are polled with wait_until. A failed
// ASSERT only returns from this lambda; the run then ends as usual.
TEST(MainWindow, OpensTitledAtItsSizeAndRefusesToShrinkBelowTheMinimum) {
    drive_counter([](platform::App& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        EXPECT_EQ(window->title(), platform::Result<std::string>("Halvo Counter"));
        ASSERT_TRUE(loaded_counter_pane(app));
        // An unreadable scale becomes 0 and stops the test at the next line, before anything is
        // divided by it.
        const auto scale = window->scale_factor().value_or(0);
        ASSERT_GT(scale, 0);
        // Sizes are read in physical pixels and compared in logical ones: at scale 2, 2200x1500
        // pixels count as 1100x750. A failed read falls back to a default size, which lets the
        // polling go on instead of ending the test at the first miss.
        auto logical = [&] {
            const auto size = window->inner_size().value_or(platform::PhysicalSize{});
            return platform::LogicalSize{size.width / scale, size.height / scale};
        };
        // The comparison is exact in both dimensions. The size in the failure message is read
        // again after the wait, so it shows where the window ended up.
        EXPECT_TRUE(wait_until([&] {
            return logical() == platform::LogicalSize{1100, 750};
        })) << logical().width
            << "x" << logical().height;

        // Growing comes before shrinking: 1300x900 lies above the minimum in both directions, so
        // reaching it shows that the size held in the next step comes from the minimum and not
        // from a window of fixed size.
        ASSERT_TRUE(window->set_inner_size({1300, 900}));
        EXPECT_TRUE(wait_until([&] { return logical() == platform::LogicalSize{1300, 900}; })) << "the window is resizable";

        // The request itself must succeed; the minimum shows only in the size that results.
        // 500x400 is too small in both directions, so width and height are each raised, to 960 and
        // 640.
        ASSERT_TRUE(window->set_inner_size({500, 400}));
        EXPECT_TRUE(wait_until([&] {
            return logical() == platform::LogicalSize{960, 640};
        })) << "asked for 500x400, got "
            << logical().width << "x" << logical().height;
        // The wait above ends at the first matching sample, which could be a size the window only
        // passes through. A short pause and a second reading catch a shrink that arrives late.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_GE(logical().width, 960);
        EXPECT_GE(logical().height, 640);
    });
}

// The requests are made by the page itself, so they take the same road as the UI's own loads: one
// for a file that exists and one for a path that does not.
TEST(CounterPage, IsServedFromTheCompiledInFilesWithThePolicyHeader) {
    drive_counter([](platform::App& app) {
        auto view = loaded_counter_pane(app);
        ASSERT_TRUE(view);
        // The expected header comes from the running application's configuration, so a change of
        // the policy needs no change here.
        const auto policy = app.context().content_security_policy;
        // The script is the body of an async function: it may await, and the object it returns
        // arrives as JSON. The unknown path's text is compared with a fresh copy of the index
        // inside the page, so only a boolean has to travel back. The storage entry writes a value
        // and reads it back, which fails if local storage is not available to this scheme.
        const auto page = view->call_async_function(R"(
            const index = await fetch('/index.html');
            const miss = await fetch('/en/no/such/page');
            const missText = await miss.text();
            return {
              title: document.title,
              roots: document.querySelectorAll('#root').length,
              url: location.href,
              indexPolicy: index.headers.get('content-security-policy'),
              indexType: index.headers.get('content-type'),
              missPolicy: miss.headers.get('content-security-policy'),
              missIsIndex: missText === await (await fetch('/index.html')).text(),
              secure: window.isSecureContext,
              storage: (() => { localStorage.setItem('halvo-probe', '1'); return localStorage.getItem('halvo-probe'); })(),
            };)");
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ((*page)["title"], "Halvo Counter");
        EXPECT_EQ((*page)["roots"], 1);
        EXPECT_EQ((*page)["url"], "halvo://localhost/index.html");
        EXPECT_EQ((*page)["indexPolicy"], policy);
        EXPECT_EQ((*page)["indexType"], "text/html");
        EXPECT_EQ((*page)["missPolicy"], policy);
        // An unknown path is answered with the index page, under the same policy header, and not
        // with an error page. A deep address such as /en/no/such/page therefore still opens the
        // UI.
        EXPECT_EQ((*page)["missIsIndex"], true);
        EXPECT_EQ((*page)["secure"], true);
        EXPECT_EQ((*page)["storage"], "1");

        // The policy is in force: a connection to a host it does not name is blocked.
        const auto violation = view->call_async_function(R"(
            const seen = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
              (e) => resolve(e.effectiveDirective || e.violatedDirective), {once: true}));
            fetch('https://not-allowed.invalid/').catch(() => {});
            return await Promise.race([seen, new Promise((resolve) => setTimeout(() => resolve('none'), 5000))]);)");
        ASSERT_TRUE(violation) << violation.error();
        // The fetch would fail in any case, because names under .invalid never resolve. Only the
        // violation event tells a block by the policy from a network failure. The listener is
        // added before the fetch so that the event cannot be missed, and "none" would mean that
        // five seconds passed without one.
        EXPECT_EQ(*violation, "connect-src");
    });
}

// One web view sends its calls first from the counter's page and then from another origin. View,
// label and messages stay the same, so a different answer can only come from the page that asked.
TEST(CounterPage, ARemotePageIsRefusedWhereTheCounterPanesIdenticalCallPasses) {
    // The web server and the PDF directory live outside the driver because both are needed until
    // the run has ended; the server answers only until it is destroyed.
    LoopbackPage remote("<!doctype html><title>elsewhere</title><p>another origin</p>");
    const PrivatePdfDir pdfs;
    drive_counter(
        [&](platform::App& app) {
            auto view = loaded_counter_pane(app);
            ASSERT_TRUE(view);
            const Json version{{"cmd", "app|version"}};
            const Json print{{"cmd", "print_page"}};
            const Json unknown{{"cmd", "open_everything"}};
            // Comparing the whole object also rules out an "error" member beside "ok".
            EXPECT_EQ(post_from_page(*view, version), (Unordered{{"ok", "0.3.23"}}));
            // The counter's print rules put only a held receipt on paper; with none (signed out)
            // the page would print nothing at all, so the test gives it one.
            ASSERT_TRUE(view->eval_with_result(
                "document.body.insertAdjacentHTML('beforeend', '<div class=\"receipt-print\">receipt</div>'); true"));
            // The null answer says only that the command was accepted. The page is printed in its
            // own time, so the next check waits for the PDF to appear.
            EXPECT_EQ(post_from_page(*view, print), (Unordered{{"ok", nullptr}}));
            EXPECT_TRUE(pdfs.wait_for_printed(1)) << "print_page printed the counter pane (to a PDF under the test option)";
            // "not found" differs from the "not allowed" seen further down: the counter's page
            // gets past the check of who is asking and fails only on the name of the command.
            EXPECT_EQ(post_from_page(*view, unknown),
                      (Unordered{{"error", "command open_everything not found"}, {"is_error_object", true}}));
            // The update service answers the counter pane (an install without a checked update is refused).
            EXPECT_EQ(post_from_page(*view, Json{{"cmd", "updater|install"}, {"args", {{"rid", 0}}}}),
                      (Unordered{{"error", "no update with rid 0"}, {"is_error_object", true}}));

            // Navigating keeps the web view and its label "main"; only the document inside it
            // changes.
            ASSERT_TRUE(view->navigate(remote.url()));
            // The helper takes the remote address as its prefix here. Without this wait the next
            // messages could still be posted from the counter's page and be accepted.
            ASSERT_TRUE(loaded_counter_pane(app, remote.url()));
            // The identical message was answered with the version a few lines above.
            EXPECT_EQ(post_from_page(*view, version), (Unordered{{"error", "app|version not allowed"}, {"is_error_object", true}}));
            EXPECT_EQ(post_from_page(*view, print), (Unordered{{"error", "print_page not allowed"}, {"is_error_object", true}}));
            EXPECT_EQ(post_from_page(*view, Json{{"cmd", "sql|load"}, {"args", {{"db", "sqlite:tavrinos.db"}}}}),
                      (Unordered{{"error", "sql|load not allowed"}, {"is_error_object", true}}));
            // A large call from the remote page is refused alike.
            EXPECT_EQ(
                post_from_page(
                    *view, Json{{"cmd", "sql|select"},
                                {"args", {{"db", "sqlite:tavrinos.db"}, {"query", "SELECT 1"}, {"values", {std::string(300000, 'x')}}}}}),
                (Unordered{{"error", "sql|select not allowed"}, {"is_error_object", true}}));
            // From the counter's page this call reached the update service and got "no update with
            // rid 0". The other text here shows that the call is turned away before the service
            // sees it.
            EXPECT_EQ(post_from_page(*view, Json{{"cmd", "updater|install"}, {"args", {{"rid", 0}}}}),
                      (Unordered{{"error", "updater|install not allowed"}, {"is_error_object", true}}));
            EXPECT_EQ(post_from_page(*view, Json{{"cmd", "process|restart"}}),
                      (Unordered{{"error", "process|restart not allowed"}, {"is_error_object", true}}));
            // The single PDF is the one the counter's page asked for. An error answer alone would
            // not prove that the refused print_page left the printer alone.
            EXPECT_EQ(pdfs.count(), 1u) << "nothing more was printed";
        },
        {pdfs.option()});
}

// The frame cannot return a value to the test directly, so it posts its collected answers to the
// page around it, which resolves with them or with "no answer" after ten seconds.
TEST(CounterPage, ASubFrameInsideTheCounterPageIsRefused) {
    drive_counter([](platform::App& app) {
        auto view = loaded_counter_pane(app);
        ASSERT_TRUE(view);
        // A sandboxed frame has an origin of its own (an opaque one) although the page around it
        // is the counter's: it reaches WebKit's handler, but its calls are not the counter's.
        const auto answers = view->call_async_function(R"(
            const frame = document.createElement('iframe');
            frame.setAttribute('sandbox', 'allow-scripts');
            frame.srcdoc = `<script>
              const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvo;
              const ask = (message) => h ? h.postMessage(message).then((v) => ({ok: v}), (e) => ({error: String(e && e.message || e)}))
                                         : Promise.resolve({error: 'no handler'});
              Promise.all([
                ask({cmd: 'app|version'}),
                ask({cmd: 'sql|load', args: {db: 'sqlite:tavrinos.db'}}),
                ask({cmd: 'print_page'}),
                ask({cmd: 'show_back_office', args: {url: 'https://localhost:5443/en/dashboard'}}),
                ask(JSON.stringify({cmd: 'app|version', halvoReplyAsText: true})),
                // The call address, as the counter's page sends a large call: the frame has no
                // token, so the call is refused (and, from another origin, not even read back).
                fetch('halvo://localhost/__halvo/call', {method: 'POST', body: JSON.stringify({cmd: 'show_back_office',
                    args: {url: 'https://localhost:5443/en/dashboard', pad: 'x'.repeat(300000)}, halvoReplyAsText: true})})
                  .then((r) => r.text().then((text) => ({error: r.status === 200 ? 'answered: ' + text : text})), () => ({error: 'unread'})),
              ]).then((all) => parent.postMessage({all, origin: String(self.origin)}, '*'));
            </script>`;
            const heard = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), {once: true}));
            document.body.appendChild(frame);
            return await Promise.race([heard, new Promise((resolve) => setTimeout(() => resolve('no answer'), 10000))]);)");
        ASSERT_TRUE(answers) << answers.error();
        // The answer is dumped and parsed again into the type that ignores key order. The array
        // does keep an order: Promise.all lists results in the order the calls were made, not the
        // order they settled. An opaque origin is written as "null". The fifth call is the first
        // one sent as JSON text, and it is refused alike. "unread" is the fetch, whose response a
        // foreign origin may not read.
        EXPECT_EQ(Unordered::parse(answers->dump()), (Unordered{{"origin", "null"},
                                                                {"all",
                                                                 {{{"error", "app|version not allowed"}},
                                                                  {{"error", "sql|load not allowed"}},
                                                                  {{"error", "print_page not allowed"}},
                                                                  {{"error", "show_back_office not allowed"}},
                                                                  {{"error", "app|version not allowed"}},
                                                                  {{"error", "unread"}}}}}));
        // The frame could not read the answer to its request, so "unread" leaves open whether the
        // command ran. The missing pane settles it, for the small message and for the request of
        // more than 300000 characters.
        EXPECT_FALSE(app.get_webview("backoffice-pane")) << "neither the script message nor the request showed the pane";
        // The counter page's own call still passes, both ways.
        EXPECT_EQ(post_from_page(*view, Json{{"cmd", "app|version"}}), (Unordered{{"ok", "0.3.23"}}));
        // This comes after the frame's refusals on purpose: they belong to the frame's calls and
        // must not shut out the page that contains it.
        EXPECT_EQ(post_from_page(*view, Json{{"cmd", "app|version"}}, PostWay::handler_prototype), (Unordered{{"ok", "0.3.23"}}));
    });
}

// Calls of many kilobytes are read off the UI thread; the page sees no difference: the same
// answers, the same refusals for a sub-frame and for text that is no call.
TEST(CounterPage, LargeCallsAreAnsweredAndRefusedAsSmallOnesAre) {
    drive_counter([](platform::App& app) {
        auto view = loaded_counter_pane(app);
        ASSERT_TRUE(view);
        // The selects below name this database, so it is loaded first; a failure here ends the
        // test before the large calls can blur the cause.
        ASSERT_EQ(post_from_page(*view, Json{{"cmd", "sql|load"}, {"args", {{"db", "sqlite:tavrinos.db"}}}}),
                  (Unordered{{"ok", "sqlite:tavrinos.db"}}));
        // The large text is 11 characters repeated 40000 times, 440000 characters, and more bytes
        // than that because é takes two in UTF-8. The frame sends its own large call, and the
        // malformed one is JSON text that breaks off inside a string, so it can never be parsed to
        // the end.
        const auto answers = view->call_async_function(R"(
            const h = window.webkit.messageHandlers.halvo;
            const ask = (message) => h.postMessage(message).then((v) => ({ok: v}), (e) => ({error: String(e && e.message || e)}));
            const big = 'é0123456789'.repeat(40000);
            const echoed = await ask({cmd: 'sql|select', args: {db: 'sqlite:tavrinos.db',
                query: 'SELECT $1 AS text, length($1) AS n, $2 AS last', values: [big, 'value 19999']}});
            const small = await ask({cmd: 'sql|select', args: {db: 'sqlite:tavrinos.db', query: 'SELECT 1 AS one'}});
            const frame = document.createElement('iframe');
            frame.setAttribute('sandbox', 'allow-scripts');
            frame.srcdoc = `<script>
              const h = window.webkit.messageHandlers.halvo;
              h.postMessage({cmd: 'sql|select', args: {db: 'sqlite:tavrinos.db', query: 'SELECT 1', values: ['x'.repeat(300000)]}})
                .then((v) => ({ok: v}), (e) => ({error: String(e && e.message || e)})).then((a) => parent.postMessage(a, '*'));
            </script>`;
            const heard = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), {once: true}));
            document.body.appendChild(frame);
            const fromFrame = await Promise.race([heard, new Promise((resolve) => setTimeout(() => resolve('no answer'), 10000))]);
            const malformed = await ask('{"cmd": "sql|select", "args": {"values": ["' + 'x'.repeat(300000));
            return {same: echoed.ok && echoed.ok[0].text === big, n: echoed.ok && echoed.ok[0].n, last: echoed.ok && echoed.ok[0].last,
                    small, fromFrame, malformed};)");
        ASSERT_TRUE(answers) << answers.error();
        // The length must be 440000, the count of characters and not of bytes. The fields are
        // guarded by echoed.ok, so a failed select shows up as a mismatch here and not as an
        // exception in the script. The cut-off text is reported as an invalid call because no
        // command name could be read from it.
        EXPECT_EQ(Unordered::parse(answers->dump()),
                  (Unordered{{"same", true},
                             {"n", 440000},
                             {"last", "value 19999"},
                             {"small", {{"ok", Unordered::array({Unordered{{"one", 1}}})}}},
                             {"fromFrame", {{"error", "sql|select not allowed"}}},
                             {"malformed", {{"error", "invalid call: expected an object {cmd, args}"}}}}));
    });
}

// On the counter's page a large call goes as the body of a POST to the local scheme's call address
// instead of a script message: the caller sees the same answers and the same errors as by WebKit's
// own method (a script message), calls sent one after another without waiting are routed in the
// order sent, whichever way each went, and a request that is no call of the page's is answered
// with a clear error, attributed as a script message from there would be.
TEST(CounterPage, LargeCallsByRequestBodyGiveWhatScriptMessagesGive) {
    // Each case is sent twice, through the handler's postMessage and through the method on its
    // prototype, and the two outcomes are compared inside the page. Keys are sorted before
    // comparing, and on a difference the script returns the text around the first unequal
    // character in place of true.
    drive_counter([](platform::App& app) {
        auto view = loaded_counter_pane(app);
        ASSERT_TRUE(view);
        // The table used for the order check is created in this database, so it has to be open
        // before the script starts.
        ASSERT_EQ(post_from_page(*view, Json{{"cmd", "sql|load"}, {"args", {{"db", "sqlite:tavrinos.db"}}}}),
                  (Unordered{{"ok", "sqlite:tavrinos.db"}}));
        // The order of the steps matters. The table is emptied before the writes so that the
        // counts start from zero. The stricter policy comes last, because a policy added to a
        // document can only tighten it and cannot be taken back: every later large call on this
        // page would be blocked.
        const auto answers = view->call_async_function(R"(
            const h = window.webkit.messageHandlers.halvo;
            const byMessage = (m) => Object.getPrototypeOf(h).postMessage.call(h, m);
            const settle = (p) => p.then((v) => ({ok: v}),
              (e) => ({error: e instanceof Error ? e.message : String(e), name: e && e.name, text: String(e), isError: e instanceof Error}));
            const address = 'halvo://localhost/__halvo/call';
            const db = 'sqlite:tavrinos.db';
            const big = 'é0123456789 "quoted" \\ back'.repeat(20000);
            const cases = {
              echo: {cmd: 'sql|select', args: {db, query: 'SELECT $1 AS text, length($1) AS n, $2 AS last', values: [big, -7]}},
              sqlError: {cmd: 'sql|select', args: {db, query: 'SELECT nothing FROM nowhere WHERE $1', values: [big]}},
              unknownCommand: {cmd: 'open_everything', args: {pad: big}},
              badArgs: {cmd: 'sql|select', args: {db, query: 'SELECT 1', values: big}},
              notGranted: {cmd: 'updater|everything', args: {pad: big}},
            };
            // WebKit's own method gives members in an order of its own; the values must be the same.
            const canon = (v) => JSON.stringify(v, (key, value) => value && typeof value === 'object' && !Array.isArray(value)
              ? Object.fromEntries(Object.keys(value).sort().map((k) => [k, value[k]])) : value);
            const same = {};
            let first = null;
            for (const [name, message] of Object.entries(cases)) {
              const body = await settle(h.postMessage(message));
              const old = await settle(byMessage(message));
              const [b, o] = [canon(body), canon(old)];
              let at = 0;
              while (at < b.length && b[at] === o[at]) ++at;
              same[name] = b === o ? true : {at, body: b.slice(Math.max(0, at - 40), at + 40), old: o.slice(Math.max(0, at - 40), at + 40)};
              if (name === 'echo') first = body;
            }

            // A large write, then a small read not waited for, five times: each read sees the writes before it.
            await h.postMessage({cmd: 'sql|execute', args: {db, query: 'CREATE TABLE IF NOT EXISTS road_order (n INTEGER, pad TEXT)'}});
            await h.postMessage({cmd: 'sql|execute', args: {db, query: 'DELETE FROM road_order'}});
            const statements = Array.from({length: 1000}, (_, i) => ({query: 'INSERT INTO road_order VALUES ($1, $2)', values: [i, 'x'.repeat(80)]}));
            const writes = [], reads = [];
            for (let round = 0; round < 5; ++round) {
              writes.push(h.postMessage({cmd: 'sql|execute_batch', args: {db, statements}}));
              reads.push(h.postMessage({cmd: 'sql|select', args: {db, query: 'SELECT count(*) AS n FROM road_order'}}));
            }
            await Promise.all(writes);
            const seen = (await Promise.all(reads)).map((rows) => rows[0].n);

            // Requests that are no call of the page's.
            const raw = async (init) => { try { const r = await fetch(address, init); return {status: r.status, text: await r.text()}; }
                                          catch (e) { return {failed: String(e)}; } };
            const strange = {
              get: await raw({}),
              empty: await raw({method: 'POST'}),
              malformed: await raw({method: 'POST', body: '{"cmd": "sql|select", "args": {"values": ["' + 'x'.repeat(300000)}),
              notUtf8: await raw({method: 'POST', body: new Uint8Array([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x3a, 0x31, 0x7d])}),
              noToken: await raw({method: 'POST', body: JSON.stringify({cmd: 'app|version', args: {pad: big}, halvoReplyAsText: true})}),
              wrongToken: await raw({method: 'POST', body: JSON.stringify({cmd: 'app|version', halvoFrame: '0'.repeat(32)})}),
            };
            const after = await settle(h.postMessage({cmd: 'app|version', args: {pad: big}}));

            // The large calls above went by the call address: once the page's policy forbids
            // connecting anywhere, a large call is blocked there, and a small one still passes.
            const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (e) => resolve(e.blockedURI), {once: true}));
            const policy = document.createElement('meta');
            policy.httpEquiv = 'Content-Security-Policy';
            policy.content = "connect-src 'none'";
            document.head.appendChild(policy);
            const blockedCall = await settle(h.postMessage({cmd: 'app|version', args: {pad: big}}));
            const blocked = await Promise.race([violation, new Promise((resolve) => setTimeout(() => resolve('no violation'), 5000))]);
            const small = await settle(h.postMessage({cmd: 'app|version'}));
            return {same, echoed: first.ok && first.ok[0].text === big, n: first.ok && first.ok[0].n, last: first.ok && first.ok[0].last,
                    columns: first.ok && Object.keys(first.ok[0]).join(),
                    seen, strange, after, blocked, blockedRefused: 'error' in blockedCall, small};)");
        // The set-up statements, the batches and the reads are awaited without a catch, so one
        // refused call among them makes the whole script fail and its reason is printed here.
        ASSERT_TRUE(answers) << answers.error();
        // The text is 27 characters times 20000, hence 540000. Each batch inserts 1000 rows, so
        // the reads must see 1000, 2000 and so on to 5000; a read that overtook its write would
        // show a lower count. Column names are joined in the page because this comparison ignores
        // key order. The blocked address proves that the large call was a connection, while the
        // small one still passes because a script message is not.
        EXPECT_EQ(Unordered::parse(answers->dump()),
                  (Unordered{{"same",
                              {{"echo", true}, {"sqlError", true}, {"unknownCommand", true}, {"badArgs", true}, {"notGranted", true}}},
                             {"echoed", true},
                             {"n", 540000},
                             {"last", -7},
                             {"columns", "text,n,last"},
                             {"seen", {1000, 2000, 3000, 4000, 5000}},
                             {"strange",
                              {{"get", {{"status", 500}, {"text", "invalid call: a call is the body of a POST"}}},
                               {"empty", {{"status", 500}, {"text", "invalid call: expected an object {cmd, args}"}}},
                               {"malformed", {{"status", 500}, {"text", "invalid call: expected an object {cmd, args}"}}},
                               {"notUtf8", {{"status", 500}, {"text", "invalid call: expected an object {cmd, args}"}}},
                               {"noToken", {{"status", 500}, {"text", "app|version not allowed"}}},
                               {"wrongToken", {{"status", 500}, {"text", "app|version not allowed"}}}}},
                             {"after", {{"ok", "0.3.23"}}},
                             {"blocked", "halvo://localhost/__halvo/call"},
                             {"blockedRefused", true},
                             {"small", {{"ok", "0.3.23"}}}}));
    });
}

// The second view shows the counter's own page, so its origin is the local one. What sets it apart
// is the view it sits in, and the refusals must come from that.
TEST(CounterPage, ASecondWebViewWithAnotherLabelCannotCall) {
    drive_counter([](platform::App& app) {
        auto counter = loaded_counter_pane(app);
        ASSERT_TRUE(counter);
        // This has to happen before the pane is added. The UI's close at start acts on the
        // back-office pane and could otherwise remove the one opened below.
        wait_for_the_counters_first_close(*counter);
        // A second real web view in the main window showing the counter's own page, as the
        // back-office pane would if the site sent it there: it has no IPC handler at all.
        platform::WebViewOptions options;
        // The label is the one the real back-office pane uses, so close_back_office would find
        // this pane if it were obeyed.
        options.label = "backoffice-pane";
        options.url = "halvo://localhost/index.html";
        options.position = {248, 0};
        options.size = {600, 600};
        ASSERT_TRUE(app.get_window("main")->add_child_webview(options));
        auto pane = loaded_page(app, "backoffice-pane");
        ASSERT_TRUE(pane);
        // Only the presence of an error and the absence of "ok" are checked, not the wording: with
        // no handler in this view, the failure arises in the page and not in the shell.
        for (const Json& message : {Json{{"cmd", "app|version"}}, Json{{"cmd", "sql|load"}, {"args", {{"db", "sqlite:tavrinos.db"}}}},
                                    Json{{"cmd", "close_back_office"}}}) {
            const auto answer = post_from_page(*pane, message);
            EXPECT_TRUE(answer.contains("error") && !answer.contains("ok")) << answer.dump();
        }
        // Nor by the call address, which its page (the local origin too) can reach: the request is
        // its web view's, which takes no calls.
        const auto by_request = pane->call_async_function(R"(
            const r = await fetch('halvo://localhost/__halvo/call', {method: 'POST', body: JSON.stringify({cmd: 'sql|load',
                args: {db: 'sqlite:tavrinos.db', pad: 'x'.repeat(300000)}, halvoReplyAsText: true})});
            return {status: r.status, text: await r.text()};)");
        ASSERT_TRUE(by_request) << by_request.error();
        // Unlike the sandboxed frame, this page shares the origin of the call address and can read
        // the response. The text names the web view, not the command: the call is turned away
        // because of the view it came from.
        EXPECT_EQ(Unordered::parse(by_request->dump()), (Unordered{{"status", 500}, {"text", "webview backoffice-pane takes no calls"}}));
        // The chain of && yields undefined at the first missing link, so the expression gives
        // "undefined" without throwing, whether the whole webkit object is absent or only the
        // halvo handler.
        const auto handler =
            pane->eval_with_result("typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvo)");
        EXPECT_EQ(handler, platform::Result<Json>("undefined"));
        const auto database = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "com.tavrinos.desktop" / "tavrinos.db";
        // Loading the database creates this file, as the test of the SQL bridge below checks, so
        // its absence shows that neither load got through.
        EXPECT_FALSE(std::filesystem::exists(database)) << "no SQL call reached the bridge";
        // One of the messages above was close_back_office; had it run, the pane would be gone.
        EXPECT_TRUE(app.get_webview("backoffice-pane")) << "and no pane command ran";
    });
}

// The test goes both ways across the border between page and shell: SQL calls from the page and
// their answers first, then an event sent by the application and heard in the page.
TEST(CounterPage, ReachesTheSqlBridgeAndHearsApplicationEvents) {
    drive_counter([](platform::App& app) {
        auto view = loaded_counter_pane(app);
        ASSERT_TRUE(view);
        EXPECT_EQ(post_from_page(*view, Json{{"cmd", "sql|load"}, {"args", {{"db", "sqlite:tavrinos.db"}}}}),
                  (Unordered{{"ok", "sqlite:tavrinos.db"}}));
        const auto rows = post_from_page(
            *view, Json{{"cmd", "sql|select"},
                        {"args", {{"db", "sqlite:tavrinos.db"}, {"query", "SELECT $1 + 1 AS two, 'x' AS label"}, {"values", {1}}}}});
        // The bound 1 takes part in the addition as a number, and the result comes back as the
        // JSON number 2, not as text.
        EXPECT_EQ(rows, (Unordered{{"ok", Unordered::array({Unordered{{"two", 2}, {"label", "x"}}})}}));
        // Texts reach the page whole: escapes, non-ASCII of every length, ill-formed UTF-8 as U+FFFD.
        const auto texts = post_from_page(*view, Json{{"cmd", "sql|select"},
                                                      {"args",
                                                       {{"db", "sqlite:tavrinos.db"},
                                                        {"query", "SELECT $1 AS given, CAST(x'41ff42' AS TEXT) AS repaired"},
                                                        {"values", {"q\"\\ \t\u0001 \u00e9 \u0926 \u2603 \U0001F600"}}}}});
        // In the blob, 41 and 42 are A and B, and ff can never occur in valid UTF-8. That single
        // byte becomes one U+FFFD, and the letters around it survive.
        EXPECT_EQ(texts, (Unordered{{"ok", Unordered::array({Unordered{{"given", "q\"\\ \t\u0001 \u00e9 \u0926 \u2603 \U0001F600"},
                                                                       {"repaired", "A\uFFFDB"}}})}}));
        // Answers travel to the handler's callers as JSON text and are parsed in the page; a
        // caller of WebKit's own method gets the value itself. Both see the same values and errors.
        const Json same_either_way[] = {
            {{"cmd", "sql|select"},
             {"args",
              {{"db", "sqlite:tavrinos.db"},
               {"query", "SELECT $1 AS text, NULL AS nothing, 2.5 AS half, -7 AS negative, '' AS empty"},
               {"values", {"qu\"ote \u00e9 \u2603 line\nbreak"}}}}},
            {{"cmd", "sql|select"}, {"args", {{"db", "sqlite:tavrinos.db"}, {"query", "SELECT 1 AS one WHERE 0"}}}},
            {{"cmd", "sql|select"}, {"args", {{"db", "sqlite:tavrinos.db"}, {"query", "SELECT nothing FROM nowhere"}}}},
            {{"cmd", "sql|close"}, {"args", {{"db", "sqlite:nothing.db"}}}},
        };
        // The messages cover a row of mixed values with NULL and an empty text, a result without
        // rows, a failing statement, and closing a database this test never loaded.
        for (const auto& message : same_either_way) {
            const auto handler = post_from_page(*view, message);
            EXPECT_EQ(handler, post_from_page(*view, message, PostWay::handler_prototype)) << message.dump();
            // Two calls that broke in the script in the same way would compare as equal, so that
            // case is ruled out separately.
            EXPECT_FALSE(handler.contains("script_failed")) << handler.dump();
        }
        // The per-user configuration directory was created for the database.
        const auto database = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "com.tavrinos.desktop" / "tavrinos.db";
        EXPECT_TRUE(std::filesystem::is_regular_file(database)) << database;

        // The promise is kept on window because this script has to return before the event is
        // sent; awaiting it here would block the very thread that sends it. The event|listen call
        // is awaited, so the subscription stands before the emit below.
        const auto heard = view->call_async_function(R"(
            window.__heard = new Promise((resolve) => window.addEventListener('halvo:event',
              (e) => resolve(e.detail), {once: true}));
            await window.webkit.messageHandlers.halvo.postMessage({cmd: 'event|listen', args: {event: 'thermal-width'}});
            return true;)");
        ASSERT_TRUE(heard) << heard.error();
        app.emit("thermal-width", 58);
        // It does not matter whether the event has already arrived: a promise that is settled
        // gives its value at once, and one that is not is waited for.
        const auto detail = view->call_async_function("return await window.__heard;");
        ASSERT_TRUE(detail) << detail.error();
        EXPECT_EQ(Unordered::parse(detail->dump()), (Unordered{{"event", "thermal-width"}, {"payload", 58}}));
    });
}

// The run is started here directly and not through drive_counter, because the point is that
// closing the window ends it without help from the driver.
TEST(MainWindow, ClosingItEndsTheRunNormally) {
    PrivateUserDirs dirs;
    // The promise, the flag and the thread are declared outside the callback because the driving
    // thread uses the first two by reference until it is joined.
    std::promise<void> ended;
    auto ended_future = ended.get_future();
    std::atomic<bool> ended_by_itself{false};
    std::thread driving;
    shell::RunOptions options;
    options.single_instance = false;
    options.on_ready = [&](platform::App& app) {
        // The driver gets its own thread because run_with keeps this one busy with the event loop;
        // waiting inside the callback would hold up the loop that has to load the page.
        driving = std::thread([&app, &ended_future, &ended_by_itself] {
            // The exit codes tell the failures apart: 1 means the page never loaded, 2 that the
            // run was still going 30 seconds after the close. Only 0 passes.
            if (!loaded_counter_pane(app)) return app.exit(1);
            ASSERT_TRUE(app.get_window("main")->close());
            ended_by_itself = ended_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            // Without this forced exit run_with would not return, and the test would hang instead
            // of failing.
            if (!ended_by_itself) app.exit(2);
        });
    };
    const auto outcome = shell::run_with(std::move(options));
    // This must come between the return of run_with and the join: the driving thread is waiting
    // for it, and would otherwise sit out its 30 seconds and record that the run had not ended by
    // itself.
    ended.set_value();
    // The join comes before the flag is read and before the variables the thread refers to go out
    // of scope.
    driving.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 0);
    EXPECT_TRUE(ended_by_itself) << "closing the only window did not end the event loop";
}

TEST(Tls, TheDevelopmentCertificateIsTrustedForTheBackOfficeHostOnly) {
    const std::string cert = HALVO_DEV_TLS_CERT_FILE;
    if (cert.empty()) GTEST_SKIP() << "this build trusts no development certificate";
    // The key is expected beside the certificate under the name key.pem.
    const std::string key = std::filesystem::path(cert).parent_path() / "key.pem";
    // The process id spreads the port over 20000 to 39999, so that runs side by side rarely meet:
    // process 45123 gives 5123 and so port 25123.
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    // A page over TLS with the development certificate, on every loopback address.
    const std::string script =
        "const fs=require('fs');require('https').createServer({cert:fs.readFileSync(process.argv[1]),key:fs.readFileSync(process.argv[2])},"
        "(q,r)=>{r.setHeader('content-type','text/html');r.end('<title>tls-ok</title>');}).listen(" +
        std::to_string(port) + ",'::');";
    // With -e, node puts the extra arguments directly after its own path, so argv[1] is the
    // certificate and argv[2] the key, in the order execlp passes them.
    const pid_t server = ::fork();
    // The child leaves with _exit when node cannot be started, so that the test program's exit
    // handlers and buffered output do not run a second time. The page then never loads, and the
    // check on loaded fails.
    if (server == 0) {
        ::execlp("node", "node", "-e", script.c_str(), cert.c_str(), key.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(server, 0);
    drive_counter([&](platform::App& app) {
        auto view = loaded_counter_pane(app);
        ASSERT_TRUE(view);
        const auto localhost = "https://localhost:" + std::to_string(port) + "/";
        bool loaded = false;
        // The server may still be starting: try a few times.
        for (int attempt = 0; attempt < 10 && !loaded; ++attempt) {
            // Each attempt navigates again, because a load that failed while the server was
            // starting does not repeat itself. Ten attempts of three seconds allow about half a
            // minute.
            ASSERT_TRUE(view->navigate(localhost));
            // The title is set only by the test's server, so neither the counter's page nor an
            // error page can pass for a successful load.
            loaded = wait_until([&] { return view->eval_with_result("document.title") == platform::Result<Json>("tls-ok"); },
                                std::chrono::seconds(3));
        }
        EXPECT_TRUE(loaded) << "the back-office host with the development certificate did not load";

        // The same certificate for another host name (its own subject names 127.0.0.1 too) is not trusted.
        ASSERT_TRUE(view->navigate("https://127.0.0.1:" + std::to_string(port) + "/"));
        // Here the wait is expected to run out, so a passing test spends the full five seconds
        // watching that the page does not appear.
        EXPECT_FALSE(wait_until(
            [&] {
                // The title alone is not enough: the localhost page loaded before has the same one
                // and may still be showing. The host, port included, must also be the new address
                // before the load counts as having gone through.
                return view->eval_with_result("document.title") == platform::Result<Json>("tls-ok") &&
                       view->eval_with_result("location.host").value_or(Json()) == "127.0.0.1:" + std::to_string(port);
            },
            std::chrono::seconds(5)));
    });
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

} // namespace
} // namespace halvo::tests
