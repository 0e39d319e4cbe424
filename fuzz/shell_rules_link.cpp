// The pane rules' files also hold the functions that start their work on the shell's threads,
// which reach into the whole shell. The fuzz targets call none of them; this definition only lets
// the rules link without the shell, and ends the run loudly if a target ever starts a thread.
#include <cstdlib>
#include <functional>

#include "platform/app.h"

namespace halvo::shell::panes {

void spawn_thread(platform::App&, std::function<void()>) { std::abort(); }

} // namespace halvo::shell::panes
