// Shell benchmarks, one measurement per process so that every start is a cold one:
//   halvo_shell_bench ipc [calls]   round trips page script -> shell -> page, p50/p99
//   halvo_shell_bench start         process start to the counter page's first paint, and the
//                                   resident memory of the process tree once idle
// Figures are printed; nothing is asserted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/app.h"
#include "shell/run.h"

namespace {

using halvo::platform::Json;
namespace fs = std::filesystem;

// Milliseconds since the epoch at which this process started.
double process_start_epoch_ms() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 19; ++i) rest >> field; // fields 3..21
    unsigned long long start_ticks = 0;
    rest >> start_ticks; // field 22: start time in clock ticks since boot
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double since_boot_ms = boot.tv_sec * 1000.0 + boot.tv_nsec / 1e6;
    const double started_since_boot_ms = start_ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double now_epoch_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now_epoch_ms - (since_boot_ms - started_since_boot_ms);
}

struct Memory {
    long rss_kib = 0;
    long pss_kib = 0;
    int processes = 0;
};

// Resident memory of this process and all its descendants (WebKit's web and network processes).
Memory process_tree_memory() {
    std::map<pid_t, pid_t> parent_of;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        parent_of[std::stoi(name)] = parent;
    }
    std::vector<pid_t> tree{::getpid()};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parent_of) {
            if (parent == tree[i]) tree.push_back(pid);
        }
    }
    Memory total;
    for (pid_t pid : tree) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string header;
        std::getline(rollup, header); // the address range line
        std::string key;
        long value;
        std::string unit;
        bool counted = false;
        while (rollup >> key >> value >> unit) {
            if (key == "Rss:") total.rss_kib += value, counted = true;
            if (key == "Pss:") total.pss_kib += value;
        }
        if (counted) ++total.processes;
    }
    return total;
}

std::shared_ptr<halvo::platform::WebView> wait_for_counter_page(halvo::platform::App& app) {
    auto view = app.get_webview("main");
    for (int i = 0; view && i < 600; ++i) {
        const auto state = view->eval_with_result("[location.href, document.readyState]");
        if (state && (*state)[0] == "halvo://localhost/index.html" && (*state)[1] == "complete") return view;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

double percentile(std::vector<double> values, double p) {
    std::ranges::sort(values);
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Arrival times of the probe command, taken on the UI thread as each call comes in.
std::mutex g_probe_mutex;
std::vector<std::chrono::steady_clock::time_point> g_probe_arrivals;

void add_probe(halvo::platform::CommandTable& table) {
    table.add("bench_probe", [](halvo::platform::CommandCall, halvo::platform::IpcReply reply) {
        {
            std::lock_guard lock(g_probe_mutex);
            g_probe_arrivals.push_back(std::chrono::steady_clock::now());
        }
        reply.resolve(nullptr);
    });
}

// A catalogue write's worth of arguments, made afresh for each call (as the sync makes them).
// The same text is in bench/bare/bare_webkit.cpp.
constexpr const char* k_large_payload_script =
    "const payload = () => { const statements = [];"
    " for (let s = 0; s < 400; ++s) { const values = [];"
    "  for (let r = 0; r < 50; ++r) values.push(crypto.randomUUID(), '00000000-0000-4000-8000-000000000001',"
    "   'Bench Medicine ' + (s * 50 + r) + ' 500mg Tablet', 'Salt 12 500mg', 'Maker 7', '8960000012345', '1 x 10',"
    "   'Category 3', 1, '2026-01-01T08:00:00+00:00');"
    "  statements.push(s === 0 ? {query: 'INSERT OR REPLACE INTO t VALUES (...)', values} : {values}); }"
    " return {db: 'sqlite:tavrinos.db', statements}; };";

// The page posts `calls` messages one after another, each waiting for the answer to the one
// before, and times them with its own clock.
halvo::platform::Result<Json> page_loop(halvo::platform::WebView& view, const std::string& cmd, int calls) {
    const std::string body = "const calls = " + std::to_string(calls) + "; const cmd = '" + cmd +
                             "'; const post = (m) => window.webkit.messageHandlers.halvo.postMessage(m);"
                             "for (let i = 0; i < 200; ++i) { try { await post({cmd}); } catch {} }"
                             "const t0 = performance.now();"
                             "for (let i = 0; i < calls; ++i) { try { await post({cmd}); } catch {} }"
                             "return {total: performance.now() - t0};";
    return view.call_async_function(body);
}

void bench_ipc(halvo::platform::App& app, int calls) {
    auto view = wait_for_counter_page(app);
    if (!view) return void(std::printf("ipc: the counter page did not load\n"));

    // Page script -> C++ command -> page. The page's clock ticks in whole milliseconds, too coarse
    // for one call, so each round trip is timed in the shell: with the calls strictly one after
    // another, the time between two arrivals is one full round trip (answer to the page, promise
    // settled, next message posted and delivered).
    {
        std::lock_guard lock(g_probe_mutex);
        g_probe_arrivals.clear();
        g_probe_arrivals.reserve(static_cast<std::size_t>(calls) + 256);
    }
    const auto result = page_loop(*view, "bench_probe", calls);
    if (!result) return void(std::printf("ipc: %s\n", result.error().c_str()));
    std::vector<double> round_trips;
    {
        std::lock_guard lock(g_probe_mutex);
        const auto& arrivals = g_probe_arrivals;
        for (std::size_t i = arrivals.size() - static_cast<std::size_t>(calls) + 1; i < arrivals.size(); ++i) {
            round_trips.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
        }
    }
    std::printf("ipc round trip, page -> C++ command -> page: %d calls, p50 %.3f ms, p99 %.3f ms (page-timed mean %.3f ms)\n", calls,
                percentile(round_trips, 0.50), percentile(round_trips, 0.99), (*result)["total"].get<double>() / calls);

    // A large call: the size of one catalogue write of the sync (20,000 rows of 10 values as a
    // batch of 400 statements), sent 20 times, timed by the page: to the probe command (handled
    // on the UI thread), to a service operation that takes plain JSON (app|version, on a worker),
    // and to the SQL bridge's sql|execute_batch, which takes the lists packed as the sync's
    // writes do (on the database's lane; the benchmark loads no database, so the bridge answers
    // at once that it is not loaded, and the figure is the road's alone).
    // Meanwhile a thread asks the UI thread for a turn every millisecond: the longest wait for one
    // is the longest the UI thread was held (the calls are meant to be read off it).
    for (const auto& [cmd, road] : {std::pair{"bench_probe", "C++ command"}, std::pair{"app|version", "a service operation on a worker"},
                                    std::pair{"sql|execute_batch", "sql|execute_batch reading packed lists (database not loaded)"}}) {
        std::atomic<bool> probing{true};
        std::vector<double> ui_waits;
        std::thread ui_probe([&] {
            while (probing.load()) {
                const auto asked = std::chrono::steady_clock::now();
                app.run_on_ui_and_wait([] { return 0; });
                ui_waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Answered or refused alike: the loop times the call's way there and back.
        const std::string post = std::string("const post = () => window.webkit.messageHandlers.halvo.postMessage({cmd: '") + cmd +
                                 "', args: payload()}).then(() => 'answered', (error) => String(error && error.message || error));";
        const auto large = view->call_async_function(std::string(k_large_payload_script) + post +
                                                     "const first = await post();"
                                                     "const t0 = performance.now();"
                                                     "for (let i = 0; i < 20; ++i) await post();"
                                                     "return {total: performance.now() - t0, bytes: JSON.stringify(payload()).length, first};");
        probing = false;
        ui_probe.join();
        if (!large) {
            std::printf("ipc large call to %s: %s\n", road, large.error().c_str());
            continue;
        }
        std::printf("ipc large call (%.1f MB of JSON), page -> %s -> page: 20 calls, page-timed mean %.1f ms; "
                    "ui thread: longest wait for a turn %.1f ms, p99 %.1f ms (%s)\n",
                    (*large)["bytes"].get<double>() / 1e6, road, (*large)["total"].get<double>() / 20, percentile(ui_waits, 1.0),
                    percentile(ui_waits, 0.99), (*large)["first"].get<std::string>().c_str());
    }

    // The same through a service operation, which runs on the async runtime's workers.
    const auto service = page_loop(*view, "app|version", calls);
    if (service)
        std::printf("ipc round trip, page -> app|version on the async runtime -> page: %d calls, page-timed mean %.3f ms\n", calls,
                    (*service)["total"].get<double>() / calls);
}

void bench_start(halvo::platform::App& app, double process_start_ms) {
    auto view = wait_for_counter_page(app);
    if (!view) return void(std::printf("start: the counter page did not load\n"));
    // First paint as the page records it (paint timing), relative to the process's start.
    Json paint;
    for (int i = 0; i < 300; ++i) {
        const auto entries =
            view->eval_with_result("(() => { const p = performance.getEntriesByType('paint').map(e => [e.name, e.startTime]);"
                                   "  const n = performance.getEntriesByType('navigation')[0];"
                                   "  return {origin: performance.timeOrigin, paint: p, load: n ? n.loadEventEnd : null}; })()");
        if (entries && !(*entries)["paint"].empty()) {
            paint = *entries;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (paint.is_null()) {
        std::printf("start: the page recorded no paint\n");
    } else {
        const double origin = paint["origin"].get<double>();
        for (const auto& entry : paint["paint"]) {
            std::printf("cold start to %s: %.0f ms (page navigation began %.0f ms after process start)\n",
                        entry[0].get<std::string>().c_str(), origin + entry[1].get<double>() - process_start_ms, origin - process_start_ms);
        }
        if (paint["load"].is_number())
            std::printf("cold start to load event end: %.0f ms\n", origin + paint["load"].get<double>() - process_start_ms);
    }
    std::this_thread::sleep_for(std::chrono::seconds(5)); // idle
    const auto memory = process_tree_memory();
    std::printf("idle memory of the process tree (%d processes): RSS %.1f MiB, PSS %.1f MiB\n", memory.processes, memory.rss_kib / 1024.0,
                memory.pss_kib / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    const double process_start_ms = process_start_epoch_ms();
    const std::string mode = argc > 1 ? argv[1] : "start";
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
    char pattern[] = "/tmp/halvo-bench-XXXXXX";
    const std::string home = ::mkdtemp(pattern) ? pattern : "/tmp";
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::setenv(name, (home + "/" + name).c_str(), 1);

    halvo::shell::RunOptions options;
    options.single_instance = false;
    if (mode == "ipc") options.extra_commands = add_probe;
    std::thread driver;
    options.on_ready = [&](halvo::platform::App& app) {
        if (mode == "start") {
            const double now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
            std::printf("cold start to the window's creation: %.0f ms\n", now - process_start_ms);
        }
        driver = std::thread([&app, &mode, calls, process_start_ms] {
            if (mode == "ipc")
                bench_ipc(app, calls);
            else
                bench_start(app, process_start_ms);
            std::fflush(stdout);
            app.exit(0);
        });
    };
    const auto outcome = halvo::shell::run_with(std::move(options));
    if (driver.joinable()) driver.join();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().c_str());
        return 1;
    }
    return 0;
}
