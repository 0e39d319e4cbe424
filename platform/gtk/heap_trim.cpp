#include "platform/gtk/heap_trim.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <glib.h>
#include <malloc.h>

#include "platform/gtk/main_thread.h"

namespace halvo::platform::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// Quiet time after the last large call before the trim: a download sends its pages back to back,
// so the trim runs once, after the last one.
constexpr auto k_quiet = std::chrono::seconds(2);

std::atomic<Clock::rep> g_last_large{0};
std::atomic<bool> g_scheduled{false};
// Bytes of the calls and answers since the last trim was scheduled: many small ones (a day of
// scans, saves and sync runs) free as much as one large one, a little at a time.
std::atomic<std::size_t> g_since_trim{0};

gboolean trim_when_quiet(gpointer) {
    const auto last = Clock::time_point(Clock::duration(g_last_large.load()));
    if (Clock::now() - last < k_quiet) return G_SOURCE_CONTINUE; // calls still coming: look again later
    g_scheduled = false;
    g_since_trim = 0;
    // The trim walks every arena of the process; it runs beside the UI, not on it.
    std::thread([] { ::malloc_trim(0); }).detach();
    return G_SOURCE_REMOVE;
}

} // namespace

void note_call_size(std::size_t bytes) {
    if (g_since_trim.fetch_add(bytes) + bytes < k_large_call_bytes) return;
    g_last_large = Clock::now().time_since_epoch().count();
    if (g_scheduled.exchange(true)) return;
    g_since_trim = 0;
    post_to_main([] { g_timeout_add_seconds(1, trim_when_quiet, nullptr); });
}

} // namespace halvo::platform::gtk
