#pragma once
// What the counter changes in WebKit's defaults to keep its memory small. The counter pane shows
// one compiled-in page for hours and keeps it alive; left to WebKit's defaults its web process
// would release nothing until it passed a gigabyte. All of it is done in make_web_context;
// `make bench` measures what each setting saves by leaving it out.
//
// Tried and left out because they saved nothing measurable on the counter's page: the "document
// viewer" cache model (it also turns off the HTTP disk cache, which the back-office site's pages
// need on a slow connection). Not tried: turning off hardware acceleration (the benchmark's
// display has none to turn off) and sharing one web process between the panes (the back-office
// site must not run in the process that holds the counter's bridge).
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/gtk/handle.h"
#include "platform/result.h"

namespace halvo::platform::gtk {

struct EngineTuning {
    // Memory-pressure limits for the web and network processes: they release caches and collect
    // garbage once past a share of the limit, instead of waiting for the default limit (the
    // machine's memory, up to 3 GB) that a counter never reaches.
    bool memory_pressure = true;
};

// Benchmarks only: started with `--engine-tuning=LIST`, the program applies only the settings
// LIST names (comma-separated: "memory-pressure"; "none" for none), so that the
// saving of each can be measured. Without the option every setting is applied.
inline constexpr std::string_view k_engine_tuning_option = "--engine-tuning=";

// The tuning the arguments ask for, or an error naming a setting it does not know.
Result<EngineTuning> engine_tuning(const std::vector<std::string>& arguments);

// The web context every web view shares, over `manager`, with `tuning` applied. Call before any
// web view exists: the network process reads its limits when it starts.
GObjectPtr<WebKitWebContext> make_web_context(WebKitWebsiteDataManager* manager, const EngineTuning& tuning);

} // namespace halvo::platform::gtk
