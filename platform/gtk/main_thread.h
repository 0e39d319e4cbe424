#pragma once
// The one way the backend hands work to the GTK main thread (the UI thread).
#include <chrono>
#include <functional>

namespace halvo::platform::gtk {

enum class MainTurn {
    next,           // always queued: runs on a later turn of the main loop, after what is queued
    now_if_on_main, // runs at once when already on the main thread, queued otherwise
};

// Any thread. Tasks queued with `MainTurn::next` run in the order they were posted.
void post_to_main(std::function<void()> task, MainTurn turn = MainTurn::next);
// Any thread. Runs `task` on the main thread once `delay` has passed (a GLib timeout).
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task);

} // namespace halvo::platform::gtk
