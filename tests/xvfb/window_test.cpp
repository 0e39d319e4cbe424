// The shell's real window: GTK + WebKitGTK under Xvfb, driven from a thread of the test while the
// event loop runs on the main thread.
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/app.h"
#include "shell/app_context.h"
#include "shell/run.h"
#include "support.h"

namespace halvo::tests {
namespace {

using platform::Json;

// Runs the counter (without the single-instance guard, which has tests of its own) and hands the
// application to `driver` on another thread once the window exists; the run ends after it.
void drive_counter(const std::function<void(platform::App&)>& driver) {
    PrivateUserDirs dirs;
    shell::RunOptions options;
    options.single_instance = false;
    std::thread driving;
    options.on_ready = [&](platform::App& app) {
        driving = std::thread([&app, &driver] {
            driver(app);
            app.exit(0);
        });
    };
    const auto outcome = shell::run_with(std::move(options));
    if (driving.joinable()) driving.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 0);
}

std::shared_ptr<platform::WebView> loaded_counter_pane(platform::App& app, const std::string& expected_url_prefix = "halvo://localhost/") {
    auto view = app.get_webview("main");
    if (!view) return nullptr;
    // The web view names the address it is loading before the page is there; ask the page itself.
    const bool loaded = wait_until([&] {
        const auto state = view->eval_with_result("[location.href, document.readyState]");
        return state && state->is_array() && (*state)[0].get<std::string>().starts_with(expected_url_prefix) && (*state)[1] == "complete";
    });
    return loaded ? view : nullptr;
}

// Key order does not matter when comparing what the page reports.
using Unordered = nlohmann::json;

enum class PostWay { handler, handler_prototype };

// Posts one message to the shell from the page and reports how the promise settled: through the
// handler as pages call it, or through WebKit's own method, past what the shell installs on it.
Unordered post_from_page(platform::WebView& view, const Json& message, PostWay way = PostWay::handler) {
    const std::string post = way == PostWay::handler
                                 ? "window.webkit.messageHandlers.halvo.postMessage("
                                 : "Object.getPrototypeOf(window.webkit.messageHandlers.halvo).postMessage.call(window.webkit.messageHandlers.halvo, ";
    const auto body = "try { return {ok: await " + post + message.dump() +
                      ")}; } catch (e) { return {error: e instanceof Error ? e.message : String(e), is_error_object: e instanceof Error}; }";
    const auto result = view.call_async_function(body);
    return Unordered::parse(result ? result->dump() : Json{{"script_failed", result.error()}}.dump());
}

TEST(MainWindow, OpensTitledAtItsSizeAndRefusesToShrinkBelowTheMinimum) {
    drive_counter([](platform::App& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        EXPECT_EQ(window->title(), platform::Result<std::string>("Halvo Counter"));
        ASSERT_TRUE(loaded_counter_pane(app));
        const auto scale = window->scale_factor().value_or(0);
        ASSERT_GT(scale, 0);
        auto logical = [&] {
            const auto size = window->inner_size().value_or(platform::PhysicalSize{});
            return platform::LogicalSize{size.width / scale, size.height / scale};
        };
        EXPECT_TRUE(wait_until([&] { return logical() == platform::LogicalSize{1100, 750}; })) << logical().width << "x" << logical().height;

        ASSERT_TRUE(window->set_inner_size({1300, 900}));
        EXPECT_TRUE(wait_until([&] { return logical() == platform::LogicalSize{1300, 900}; })) << "the window is resizable";

        ASSERT_TRUE(window->set_inner_size({500, 400}));
        EXPECT_TRUE(wait_until([&] { return logical() == platform::LogicalSize{960, 640}; }))
            << "asked for 500x400, got " << logical().width << "x" << logical().height;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_GE(logical().width, 960);
        EXPECT_GE(logical().height, 640);
    });
}

TEST(CounterPage, IsServedFromTheCompiledInFilesWithThePolicyHeader) {
    drive_counter([](platform::App& app) {
        auto view = loaded_counter_pane(app);
        ASSERT_TRUE(view);
        const auto policy = app.context().content_security_policy;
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
        EXPECT_EQ(*violation, "connect-src");
    });
}

TEST(CounterPage, ARemotePageIsRefusedWhereTheCounterPanesIdenticalCallPasses) {
    LoopbackPage remote("<!doctype html><title>elsewhere</title><p>another origin</p>");
    drive_counter([&](platform::App& app) {
        auto view = loaded_counter_pane(app);
        ASSERT_TRUE(view);
        const Json version{{"cmd", "app|version"}};
        const Json print{{"cmd", "print_page"}};
        const Json unknown{{"cmd", "open_everything"}};
        EXPECT_EQ(post_from_page(*view, version), (Unordered{{"ok", "0.3.23"}}));
        EXPECT_EQ(post_from_page(*view, print), (Unordered{{"error", "print_page is not available yet"}, {"is_error_object", true}}));
        EXPECT_EQ(post_from_page(*view, unknown), (Unordered{{"error", "command open_everything not found"}, {"is_error_object", true}}));
        // The update service answers the counter pane (an install without a checked update is refused).
        EXPECT_EQ(post_from_page(*view, Json{{"cmd", "updater|install"}, {"args", {{"rid", 0}}}}),
                  (Unordered{{"error", "no update with rid 0"}, {"is_error_object", true}}));

        ASSERT_TRUE(view->navigate(remote.url()));
        ASSERT_TRUE(loaded_counter_pane(app, remote.url()));
        EXPECT_EQ(post_from_page(*view, version), (Unordered{{"error", "app|version not allowed"}, {"is_error_object", true}}));
        EXPECT_EQ(post_from_page(*view, print), (Unordered{{"error", "print_page not allowed"}, {"is_error_object", true}}));
        EXPECT_EQ(post_from_page(*view, Json{{"cmd", "sql|load"}, {"args", {{"db", "sqlite:tavrinos.db"}}}}),
                  (Unordered{{"error", "sql|load not allowed"}, {"is_error_object", true}}));
        EXPECT_EQ(post_from_page(*view, Json{{"cmd", "updater|install"}, {"args", {{"rid", 0}}}}),
                  (Unordered{{"error", "updater|install not allowed"}, {"is_error_object", true}}));
        EXPECT_EQ(post_from_page(*view, Json{{"cmd", "process|restart"}}),
                  (Unordered{{"error", "process|restart not allowed"}, {"is_error_object", true}}));
    });
}

TEST(CounterPage, ReachesTheSqlBridgeAndHearsApplicationEvents) {
    drive_counter([](platform::App& app) {
        auto view = loaded_counter_pane(app);
        ASSERT_TRUE(view);
        EXPECT_EQ(post_from_page(*view, Json{{"cmd", "sql|load"}, {"args", {{"db", "sqlite:tavrinos.db"}}}}), (Unordered{{"ok", "sqlite:tavrinos.db"}}));
        const auto rows = post_from_page(*view, Json{{"cmd", "sql|select"},
                                                     {"args", {{"db", "sqlite:tavrinos.db"}, {"query", "SELECT $1 + 1 AS two, 'x' AS label"}, {"values", {1}}}}});
        EXPECT_EQ(rows, (Unordered{{"ok", Unordered::array({Unordered{{"two", 2}, {"label", "x"}}})}}));
        // Answers travel to the handler's callers as JSON text and are parsed in the page; a
        // caller of WebKit's own method gets the value itself. Both see the same values and errors.
        const Json same_either_way[] = {
            {{"cmd", "sql|select"},
             {"args", {{"db", "sqlite:tavrinos.db"},
                       {"query", "SELECT $1 AS text, NULL AS nothing, 2.5 AS half, -7 AS negative, '' AS empty"},
                       {"values", {"qu\"ote \u00e9 \u2603 line\nbreak"}}}}},
            {{"cmd", "sql|select"}, {"args", {{"db", "sqlite:tavrinos.db"}, {"query", "SELECT 1 AS one WHERE 0"}}}},
            {{"cmd", "sql|select"}, {"args", {{"db", "sqlite:tavrinos.db"}, {"query", "SELECT nothing FROM nowhere"}}}},
            {{"cmd", "sql|close"}, {"args", {{"db", "sqlite:nothing.db"}}}},
        };
        for (const auto& message : same_either_way) {
            const auto handler = post_from_page(*view, message);
            EXPECT_EQ(handler, post_from_page(*view, message, PostWay::handler_prototype)) << message.dump();
            EXPECT_FALSE(handler.contains("script_failed")) << handler.dump();
        }
        // The per-user configuration directory was created for the database.
        const auto database = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "com.tavrinos.desktop" / "tavrinos.db";
        EXPECT_TRUE(std::filesystem::is_regular_file(database)) << database;

        const auto heard = view->call_async_function(R"(
            window.__heard = new Promise((resolve) => window.addEventListener('halvo:event',
              (e) => resolve(e.detail), {once: true}));
            await window.webkit.messageHandlers.halvo.postMessage({cmd: 'event|listen', args: {event: 'thermal-width'}});
            return true;)");
        ASSERT_TRUE(heard) << heard.error();
        app.emit("thermal-width", 58);
        const auto detail = view->call_async_function("return await window.__heard;");
        ASSERT_TRUE(detail) << detail.error();
        EXPECT_EQ(Unordered::parse(detail->dump()), (Unordered{{"event", "thermal-width"}, {"payload", 58}}));
    });
}

TEST(MainWindow, ClosingItEndsTheRunNormally) {
    PrivateUserDirs dirs;
    std::promise<void> ended;
    auto ended_future = ended.get_future();
    std::atomic<bool> ended_by_itself{false};
    std::thread driving;
    shell::RunOptions options;
    options.single_instance = false;
    options.on_ready = [&](platform::App& app) {
        driving = std::thread([&app, &ended_future, &ended_by_itself] {
            if (!loaded_counter_pane(app)) return app.exit(1);
            ASSERT_TRUE(app.get_window("main")->close());
            ended_by_itself = ended_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            if (!ended_by_itself) app.exit(2);
        });
    };
    const auto outcome = shell::run_with(std::move(options));
    ended.set_value();
    driving.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 0);
    EXPECT_TRUE(ended_by_itself) << "closing the only window did not end the event loop";
}

TEST(Tls, TheDevelopmentCertificateIsTrustedForTheBackOfficeHostOnly) {
    const std::string cert = HALVO_DEV_TLS_CERT_FILE;
    if (cert.empty()) GTEST_SKIP() << "this build trusts no development certificate";
    const std::string key = std::filesystem::path(cert).parent_path() / "key.pem";
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    // A page over TLS with the development certificate, on every loopback address.
    const std::string script = "const fs=require('fs');require('https').createServer({cert:fs.readFileSync(process.argv[1]),key:fs.readFileSync(process.argv[2])},"
                               "(q,r)=>{r.setHeader('content-type','text/html');r.end('<title>tls-ok</title>');}).listen(" +
                               std::to_string(port) + ",'::');";
    const pid_t server = ::fork();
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
            ASSERT_TRUE(view->navigate(localhost));
            loaded = wait_until([&] { return view->eval_with_result("document.title") == platform::Result<Json>("tls-ok"); }, std::chrono::seconds(3));
        }
        EXPECT_TRUE(loaded) << "the back-office host with the development certificate did not load";

        // The same certificate for another host name (its own subject names 127.0.0.1 too) is not trusted.
        ASSERT_TRUE(view->navigate("https://127.0.0.1:" + std::to_string(port) + "/"));
        EXPECT_FALSE(wait_until([&] { return view->eval_with_result("document.title") == platform::Result<Json>("tls-ok") &&
                                            view->eval_with_result("location.host").value_or(Json()) == "127.0.0.1:" + std::to_string(port); },
                                std::chrono::seconds(5)));
    });
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

} // namespace
} // namespace halvo::tests
