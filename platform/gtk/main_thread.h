#pragma once
// The one way the backend hands work to the GTK main thread (the UI thread).
#include <functional>

namespace halvo::platform::gtk {

enum class MainTurn {
    next,           // always queued: runs on a later turn of the main loop, after what is queued
    now_if_on_main, // runs at once when already on the main thread, queued otherwise
};

// Any thread. Tasks queued with `MainTurn::next` run in the order they were posted.
void post_to_main(std::function<void()> task, MainTurn turn = MainTurn::next);

} // namespace halvo::platform::gtk
