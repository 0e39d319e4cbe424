// The floor for the counter's start and IPC: a bare GTK 3 + WebKitGTK program with none of the
// counter's code. It opens one window of the counter's size with one web view, serves the built
// counter page (ui/dist, read from disk) from a custom scheme, and measures the same two things
// bench/shell measures in the real counter, the same way:
//
//   halvo_bare_webkit start DIST   process start -> the page's first paint (paint timing)
//   halvo_bare_webkit ipc DIST N   round trip of a script message with reply to a handler that
//                                  answers at once, N calls one after another; then 20 calls
//                                  carrying a catalogue write's worth of JSON text (~4 MB); then
//                                  the same 20 texts each as the body of a POST to the custom
//                                  scheme, read on a worker thread and answered with "null"
//   halvo_bare_webkit answer DIST N  N calls shaped like the counter's product search, each
//                                  answered at once with 200 rows of JSON text (a search's
//                                  answer, about 52 kB) that the page parses: what carrying a
//                                  search's answer costs with no query and no shell at all
//   halvo_bare_webkit answer-compact DIST N
//                                  the same rows in the compact form (column names once, each
//                                  row an array), parsed and rebuilt into objects by the page
//   halvo_bare_webkit keys DIST    a text box that takes a scanner's bursts from the display
//                                  server and adds a line at each Enter, printing each burst's
//                                  key times as a line of JSON (bench/counter sends the keys):
//                                  the least any WebKit window does with a real scan
//
// The page asks its "halvo" handler for the counter's services and gets "not available" at once,
// so it shows what it shows without a shell; the paint it records is that page's first paint.
// Figures are printed; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace {

// Milliseconds since the epoch at which this process started (as bench/shell reads it).
double process_start_epoch_ms() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 19; ++i) rest >> field;
    unsigned long long start_ticks = 0;
    rest >> start_ticks;
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double since_boot_ms = boot.tv_sec * 1000.0 + boot.tv_nsec / 1e6;
    const double started_since_boot_ms = start_ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double now_epoch_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now_epoch_ms - (since_boot_ms - started_since_boot_ms);
}

double now_epoch_ms() { return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count(); }

struct Bench {
    std::string mode;
    std::string dist;
    int calls = 10000;
    double process_start_ms = 0;
    WebKitWebView* view = nullptr;
    GMainLoop* loop = nullptr;
    int polls = 0;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    int exit_code = 0;
    GBytes* answer = nullptr; // the "answer" mode's reply text
};

std::string content_type_of(const std::string& path) {
    auto ends = [&](const char* suffix) {
        const std::string s(suffix);
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

// The "keys" mode's page. Each key's time as the display server took it in (the event's time
// stamp) and as the page handled it, the end of its input's handling, the start of the page's
// next task, and the frame after the Enter's new line, recorded as bench/counter/realScan.ts
// records them in the counter.
constexpr const char* k_keys_path = "/__keys.html";
constexpr const char* k_keys_page = R"(<!doctype html><html><head><meta charset="utf-8"><title>keys</title></head>
<body><input id="box" type="text" autocomplete="off"><div id="lines"></div><script>
const box = document.getElementById("box");
const lines = document.getElementById("lines");
let keys = [];
window.addEventListener("keydown", (e) => {
  keys.push({ key: e.key, sent: e.timeStamp, handled: performance.now(), typed: -1, settled: -1 });
  if (e.key !== "Enter") return;
  const burst = keys;
  keys = [];
  const row = document.createElement("div");
  row.textContent = box.value;
  box.value = "";
  lines.prepend(row);
  while (lines.childElementCount > 20) lines.lastElementChild.remove();
  requestAnimationFrame(() => window.webkit.messageHandlers.keys.postMessage(JSON.stringify({ keys: burst, painted: performance.now() })));
}, true);
const channel = new MessageChannel();
window.addEventListener("input", () => {
  const last = keys[keys.length - 1];
  if (!last || last.typed >= 0) return;
  last.typed = performance.now();
  channel.port1.onmessage = () => { last.settled = performance.now(); };
  channel.port2.postMessage(0);
});
box.focus();
window.webkit.messageHandlers.keys.postMessage("ready");
</script></body></html>)";

// A call carried as the body of a POST to halvo://localhost/__call: WebKit hands the body over as
// a stream, taken on the main thread; it is read to its end on a worker thread, and the request
// is finished on the main thread (where WebKit's objects live) with the answer "null".
constexpr const char* k_call_path = "/__call";

struct BodyCall {
    WebKitURISchemeRequest* request;
    GInputStream* body;
    std::string text;
};

void read_call_body(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* call = static_cast<BodyCall*>(data);
    char chunk[64 * 1024];
    for (;;) {
        const gssize got = g_input_stream_read(call->body, chunk, sizeof chunk, nullptr, nullptr);
        if (got <= 0) break;
        call->text.append(chunk, static_cast<std::size_t>(got));
    }
    g_task_return_boolean(task, TRUE);
}

void finish_call(GObject*, GAsyncResult*, gpointer data) {
    auto* call = static_cast<BodyCall*>(data);
    static constexpr char k_answer[] = "null";
    GInputStream* stream = g_memory_input_stream_new_from_data(k_answer, 4, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 4);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    webkit_uri_scheme_request_finish_with_response(call->request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_object_unref(call->body);
    g_object_unref(call->request);
    delete call;
}

void on_call_request(WebKitURISchemeRequest* request) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "no body");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* call = new BodyCall{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), body, {}};
    GTask* task = g_task_new(nullptr, nullptr, finish_call, call);
    g_task_set_task_data(task, call, nullptr);
    g_task_run_in_thread(task, read_call_body);
    g_object_unref(task);
}

// halvo://localhost/<path> -> DIST/<path>, read as it is asked for.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == k_call_path) return on_call_request(request);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.find("..") != std::string::npos) path = "/index.html";
    gchar* body = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (path == k_keys_path) {
        body = g_strdup(k_keys_page);
        length = std::char_traits<char>::length(k_keys_page);
    } else if (!g_file_get_contents((bench->dist + path).c_str(), &body, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type_of(path).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The page's own calls of its shell: refused at once.
gboolean on_halvo_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_error_message(reply, "not available");
    return TRUE;
}

// The "keys" page's reports: "ready", then a line of JSON per burst, each printed as it comes.
void on_keys_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("%s\n", text);
    std::fflush(stdout);
    g_free(text);
}

// The benchmark's handler: answers null at once, noting when each call came.
gboolean on_bench_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    bench->arrivals.push_back(std::chrono::steady_clock::now());
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

// 200 rows with the columns and typical values of the counter's product search, as JSON text:
// an array of objects, or in the compact form {"columns": [...], "rows": [[...], ...]}.
std::string search_answer_text(bool compact) {
    std::string text = compact ? "{\"columns\":[\"id\",\"name\",\"salt\",\"batch_id\",\"batch_no\",\"exp_date\",\"qty_remaining\","
                                 "\"sale_price_minor\",\"currency_code\"],\"rows\":["
                               : "[";
    const char* const object_row = "%s{\"id\":\"6f1c2d4e-0000-4000-8000-%012d\",\"name\":\"Bench Medicine %d 500mg Tablet\","
                                   "\"salt\":\"Salt %d 500mg\",\"batch_id\":\"7a2b3c4d-0000-4000-8000-%012d\",\"batch_no\":\"B%06d\","
                                   "\"exp_date\":\"2027-0%d-15\",\"qty_remaining\":%d,\"sale_price_minor\":%d,\"currency_code\":\"PKR\"}";
    const char* const compact_row = "%s[\"6f1c2d4e-0000-4000-8000-%012d\",\"Bench Medicine %d 500mg Tablet\",\"Salt %d 500mg\","
                                    "\"7a2b3c4d-0000-4000-8000-%012d\",\"B%06d\",\"2027-0%d-15\",%d,%d,\"PKR\"]";
    char row[512];
    for (int i = 0; i < 200; ++i) {
        std::snprintf(row, sizeof(row), compact ? compact_row : object_row, i ? "," : "", i, 1000 + i, i % 40, i, 3 * i, 1 + i % 9,
                      10 + i % 300, 1250 + 25 * i);
        text += row;
    }
    return text + (compact ? "]}" : "]");
}

// The "answer" mode's handler: answers each call at once with the search-sized text.
gboolean on_answer_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    bench->arrivals.push_back(std::chrono::steady_clock::now());
    JSCValue* answer = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bench->answer);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

double percentile(std::vector<double> values, double p) {
    std::ranges::sort(values);
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// ---- start: poll the page's paint entries ----

gboolean poll_paint(gpointer raw);

void on_paint_read(GObject* source, GAsyncResult* result, gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string json;
    if (value) {
        gchar* text = jsc_value_to_json(value, 0);
        if (text) json = text;
        g_free(text);
        g_object_unref(value);
    } else if (error) {
        g_error_free(error);
    }
    // {"origin":..., "paint":[[name, start], ...]} with at least one paint entry.
    if (json.find("\"paint\":[[") == std::string::npos) {
        if (++bench->polls > 1000) {
            std::printf("bare start: the page recorded no paint\n");
            bench->exit_code = 1;
            g_main_loop_quit(bench->loop);
            return;
        }
        g_timeout_add(5, poll_paint, bench);
        return;
    }
    // Read the numbers back with JSC rather than a JSON library: this program has no other code.
    JSCContext* context = jsc_context_new();
    JSCValue* parsed = jsc_value_new_from_json(context, json.c_str());
    JSCValue* origin = jsc_value_object_get_property(parsed, "origin");
    JSCValue* paints = jsc_value_object_get_property(parsed, "paint");
    const double origin_ms = jsc_value_to_double(origin);
    JSCValue* length = jsc_value_object_get_property(paints, "length");
    const int count = jsc_value_to_int32(length);
    for (int i = 0; i < count; ++i) {
        JSCValue* entry = jsc_value_object_get_property_at_index(paints, static_cast<guint>(i));
        JSCValue* name = jsc_value_object_get_property_at_index(entry, 0);
        JSCValue* start = jsc_value_object_get_property_at_index(entry, 1);
        gchar* name_text = jsc_value_to_string(name);
        std::printf("bare cold start to %s: %.0f ms (page navigation began %.0f ms after process start)\n", name_text,
                    origin_ms + jsc_value_to_double(start) - bench->process_start_ms, origin_ms - bench->process_start_ms);
        g_free(name_text);
        g_object_unref(start);
        g_object_unref(name);
        g_object_unref(entry);
    }
    g_object_unref(length);
    g_object_unref(paints);
    g_object_unref(origin);
    g_object_unref(parsed);
    g_object_unref(context);
    g_main_loop_quit(bench->loop);
}

gboolean poll_paint(gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    const char* script = "(() => ({origin: performance.timeOrigin,"
                         " paint: performance.getEntriesByType('paint').map(e => [e.name, e.startTime])}))()";
    webkit_web_view_evaluate_javascript(bench->view, script, -1, nullptr, nullptr, nullptr, on_paint_read, bench);
    return G_SOURCE_REMOVE;
}

// ---- ipc: the page posts N messages one after another ----

void start_large_loop(Bench* bench);
void start_body_loop(Bench* bench);

// A timed page loop's total milliseconds; on failure, says so and ends the run.
std::optional<double> loop_total(Bench* bench, GObject* source, GAsyncResult* result, const char* what) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::printf("%s: %s\n", what, error ? error->message : "the page loop failed");
        if (error) g_error_free(error);
        bench->exit_code = 1;
        g_main_loop_quit(bench->loop);
        return std::nullopt;
    }
    const double total = jsc_value_to_double(value);
    g_object_unref(value);
    return total;
}

// Milliseconds from each of the loop's calls to the next, timed here where they arrive.
std::vector<double> arrival_gaps(const Bench& bench) {
    std::vector<double> gaps;
    const auto& a = bench.arrivals;
    for (std::size_t i = a.size() - static_cast<std::size_t>(bench.calls) + 1; i < a.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(a[i] - a[i - 1]).count());
    }
    return gaps;
}

void on_loop_done(GObject* source, GAsyncResult* result, gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    const auto total = loop_total(bench, source, result, "bare ipc");
    if (!total) return;
    const auto round_trips = arrival_gaps(*bench);
    std::printf("bare ipc round trip, page -> script message handler with reply -> page: %d calls, p50 %.3f ms, p99 %.3f ms "
                "(page-timed mean %.3f ms)\n",
                bench->calls, percentile(round_trips, 0.50), percentile(round_trips, 0.99), *total / bench->calls);
    std::fflush(stdout);
    start_large_loop(bench);
}

// A catalogue write's worth of arguments (the same text as in bench/shell/shell_bench.cpp), sent
// as one JSON text: the cheapest way WebKit carries it.
constexpr const char* k_large_payload_script =
    "const payload = () => { const statements = [];"
    " for (let s = 0; s < 400; ++s) { const values = [];"
    "  for (let r = 0; r < 50; ++r) values.push(crypto.randomUUID(), '00000000-0000-4000-8000-000000000001',"
    "   'Bench Medicine ' + (s * 50 + r) + ' 500mg Tablet', 'Salt 12 500mg', 'Maker 7', '8960000012345', '1 x 10',"
    "   'Category 3', 1, '2026-01-01T08:00:00+00:00');"
    "  statements.push(s === 0 ? {query: 'INSERT OR REPLACE INTO t VALUES (...)', values} : {values}); }"
    " return {db: 'sqlite:tavrinos.db', statements}; };";

void on_large_done(GObject* source, GAsyncResult* result, gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::printf("bare ipc large: %s\n", error ? error->message : "the page loop failed");
        if (error) g_error_free(error);
    } else {
        JSCValue* total = jsc_value_object_get_property(value, "total");
        JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
        std::printf("bare ipc large call (%.1f MB of JSON text), page -> script message handler with reply -> page: 20 calls, "
                    "page-timed mean %.1f ms\n",
                    jsc_value_to_double(bytes) / 1e6, jsc_value_to_double(total) / 20);
        g_object_unref(total);
        g_object_unref(bytes);
        g_object_unref(value);
    }
    start_body_loop(bench);
}

void on_body_done(GObject* source, GAsyncResult* result, gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::printf("bare large call by request body: %s\n", error ? error->message : "the page loop failed");
        if (error) g_error_free(error);
    } else {
        JSCValue* total = jsc_value_object_get_property(value, "total");
        JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
        std::printf("bare large call by request body (%.1f MB of JSON text), page -> POST to the custom scheme, body read on a "
                    "worker -> page: 20 calls, page-timed mean %.1f ms\n",
                    jsc_value_to_double(bytes) / 1e6, jsc_value_to_double(total) / 20);
        g_object_unref(total);
        g_object_unref(bytes);
        g_object_unref(value);
    }
    g_main_loop_quit(bench->loop);
}

// The same calls as the large loop's, each text sent as the body of a POST instead of a message.
void start_body_loop(Bench* bench) {
    const std::string body = std::string(k_large_payload_script) +
                             "const post = async (m) => JSON.parse(await (await fetch('halvo://localhost/__call',"
                             " {method: 'POST', body: JSON.stringify(m)})).text());"
                             "await post({cmd: 'bench_probe', args: payload()});"
                             "const t0 = performance.now();"
                             "for (let i = 0; i < 20; ++i) await post({cmd: 'bench_probe', args: payload()});"
                             "return {total: performance.now() - t0, bytes: JSON.stringify(payload()).length};";
    webkit_web_view_call_async_javascript_function(bench->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_body_done, bench);
}

void start_large_loop(Bench* bench) {
    const std::string body = std::string(k_large_payload_script) +
                             "const post = (m) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(m));"
                             "await post({cmd: 'bench_probe', args: payload()});"
                             "const t0 = performance.now();"
                             "for (let i = 0; i < 20; ++i) await post({cmd: 'bench_probe', args: payload()});"
                             "return {total: performance.now() - t0, bytes: JSON.stringify(payload()).length};";
    webkit_web_view_call_async_javascript_function(bench->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_large_done, bench);
}

void start_ipc_loop(Bench* bench) {
    bench->arrivals.reserve(static_cast<std::size_t>(bench->calls) + 256);
    const std::string body = "const post = (m) => window.webkit.messageHandlers.bench.postMessage(m);"
                             "for (let i = 0; i < 200; ++i) await post({cmd: 'bench_probe'});"
                             "const t0 = performance.now();"
                             "for (let i = 0; i < calls; ++i) await post({cmd: 'bench_probe'});"
                             "return performance.now() - t0;";
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "calls", g_variant_new_int32(bench->calls));
    webkit_web_view_call_async_javascript_function(bench->view, body.c_str(), -1, g_variant_builder_end(&arguments), nullptr, nullptr,
                                                   nullptr, on_loop_done, bench);
}

// ---- answer: search-shaped calls, each answered with a search's worth of rows ----

void on_answer_loop_done(GObject* source, GAsyncResult* result, gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    const auto total = loop_total(bench, source, result, "bare ipc answer");
    if (!total) return;
    // From one call's arrival to the next: the answer's way to the page, its parse, and the next
    // call's way here; timed here, since the page's clock ticks in whole milliseconds.
    const auto gaps = arrival_gaps(*bench);
    std::printf("bare ipc search-sized answer (%.1f kB of JSON text, 200 rows, %s): %d calls, p50 %.3f ms, "
                "p95 %.3f ms (page-timed mean %.3f ms)\n",
                static_cast<double>(g_bytes_get_size(bench->answer)) / 1000,
                bench->mode == "answer" ? "parsed by the page" : "compact, parsed and rebuilt into objects by the page", bench->calls,
                percentile(gaps, 0.50), percentile(gaps, 0.95), *total / bench->calls);
    g_main_loop_quit(bench->loop);
}

void start_answer_loop(Bench* bench) {
    bench->arrivals.reserve(static_cast<std::size_t>(bench->calls) + 256);
    // The compact form is rebuilt as the counter's page rebuilds it (ui/ipc.ts, rowsFromColumns).
    const std::string read = bench->mode == "answer"
                                 ? "const read = (text) => JSON.parse(text);"
                                 : "const read = (text) => { const { columns, rows } = JSON.parse(text); const width = columns.length;"
                                   "  const out = new Array(rows.length);"
                                   "  for (let r = 0; r < rows.length; r += 1) { const cells = rows[r]; const row = {};"
                                   "    for (let c = 0; c < width; c += 1) row[columns[c]] = cells[c]; out[r] = row; }"
                                   "  return out; };";
    const std::string body =
        read +
        "const post = (m) => window.webkit.messageHandlers.answer.postMessage(JSON.stringify(m));"
        "const call = () => ({cmd: 'sql|select', args: {db: 'sqlite:tavrinos.db', query: 'SELECT ...', values: ['%pa%', 'pa', '\"pa\"']}});"
        "let rows = 0;"
        "for (let i = 0; i < 100; ++i) rows += read(await post(call())).length;"
        "const t0 = performance.now();"
        "for (let i = 0; i < calls; ++i) rows += read(await post(call())).length;"
        "if (rows !== 200 * (calls + 100)) throw new Error('short answer');"
        "return performance.now() - t0;";
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "calls", g_variant_new_int32(bench->calls));
    webkit_web_view_call_async_javascript_function(bench->view, body.c_str(), -1, g_variant_builder_end(&arguments), nullptr, nullptr,
                                                   nullptr, on_answer_loop_done, bench);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer raw) {
    auto* bench = static_cast<Bench*>(raw);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (bench->mode == "ipc") start_ipc_loop(bench);
    if (bench->mode == "answer" || bench->mode == "answer-compact") start_answer_loop(bench);
}

} // namespace

int main(int argc, char** argv) {
    Bench bench;
    bench.process_start_ms = process_start_epoch_ms();
    if (argc < 3) {
        std::fprintf(stderr, "usage: halvo_bare_webkit start|ipc|answer|answer-compact|keys DIST [calls]\n");
        return 2;
    }
    bench.mode = argv[1];
    bench.dist = argv[2];
    if (argc > 3) bench.calls = std::max(2, std::atoi(argv[3]));

    // Its own throwaway data and cache directories, like the counter's benchmark.
    char pattern[] = "/tmp/halvo-bare-XXXXXX";
    const std::string home = ::mkdtemp(pattern) ? pattern : "/tmp";

    gtk_init(&argc, &argv);
    auto* manager = webkit_website_data_manager_new("base-data-directory", (home + "/data").c_str(), "base-cache-directory",
                                                    (home + "/cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, "halvo", on_scheme_request, &bench, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "halvo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "halvo");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::halvo", G_CALLBACK(on_halvo_message), &bench);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "halvo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_bench_message), &bench);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    const std::string answer = search_answer_text(bench.mode == "answer-compact");
    bench.answer = g_bytes_new(answer.data(), answer.size());
    g_signal_connect(content, "script-message-with-reply-received::answer", G_CALLBACK(on_answer_message), &bench);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "answer", nullptr);
    g_signal_connect(content, "script-message-received::keys", G_CALLBACK(on_keys_message), &bench);
    webkit_user_content_manager_register_script_message_handler(content, "keys");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 750);
    bench.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
    g_signal_connect(bench.view, "load-changed", G_CALLBACK(on_load_changed), &bench);
    // The key floor's window is found on the display by its title.
    if (bench.mode == "keys") gtk_window_set_title(GTK_WINDOW(window), "Halvo bare keys");
    webkit_web_view_load_uri(bench.view, bench.mode == "keys" ? "halvo://localhost/__keys.html" : "halvo://localhost/index.html");
    gtk_widget_show_all(window);
    if (bench.mode == "start") {
        std::printf("bare cold start to the window's creation: %.0f ms\n", now_epoch_ms() - bench.process_start_ms);
        g_timeout_add(5, poll_paint, &bench);
    }

    bench.loop = g_main_loop_new(nullptr, FALSE);
    // The key floor runs until its driver is done with it, then cleans up like the other modes.
    if (bench.mode == "keys") {
        g_unix_signal_add(
            SIGTERM,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            bench.loop);
    }
    g_main_loop_run(bench.loop);
    std::fflush(stdout);
    gtk_widget_destroy(window);
    g_main_loop_unref(bench.loop);
    g_object_unref(content);
    g_object_unref(context);
    g_bytes_unref(bench.answer);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return bench.exit_code;
}
