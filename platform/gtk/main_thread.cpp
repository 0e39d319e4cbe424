/*
 * Each task moves to the heap so that it outlives the posting call; GLib runs it once on the main
 * loop, then frees it through free_task.
 */
#include "platform/gtk/main_thread.h"

#include <algorithm>

#include <glib.h>

namespace halvo::platform::gtk {
namespace {

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

} // namespace

void post_to_main(std::function<void()> task, MainTurn turn) {
    auto* heap = new std::function<void()>(std::move(task));
    if (turn == MainTurn::now_if_on_main)
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, heap, free_task);
    else
        g_idle_add_full(G_PRIORITY_DEFAULT, run_task, heap, free_task);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    // A negative delay becomes 0; without this, -1 ms cast to the unsigned guint would wait
    // 4294967295 ms, about 49 days.
    const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task, heap, free_task);
}

} // namespace halvo::platform::gtk
