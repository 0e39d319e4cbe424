#pragma once
// What the counter changes in WebKit's defaults to keep its memory small. The counter pane shows
// one compiled-in page for hours, and the back-office pane a handful of pages: neither needs a
// browser's caches. All of it is done in make_web_context; `make bench` measures what each
// setting saves by turning them off one at a time.
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/gtk/handle.h"
#include "platform/result.h"

namespace halvo::platform::gtk {

struct EngineTuning {
    // WebKit's "document viewer" cache model: no back/forward page cache and small memory caches
    // for decoded resources, in place of the browser model that keeps pages and images around.
    bool cache_model = true;
    // Memory-pressure limits for the web and network processes: they release caches and collect
    // garbage once past a share of the limit, instead of waiting for the default limit (the
    // machine's memory, up to 3 GB) that a counter never reaches.
    bool memory_pressure = true;
};

// Benchmarks only: started with `--engine-tuning=LIST`, the program applies only the settings
// LIST names (comma-separated: "cache-model", "memory-pressure"; "none" for none), so that the
// saving of each can be measured. Without the option every setting is applied.
inline constexpr std::string_view k_engine_tuning_option = "--engine-tuning=";

// The tuning the arguments ask for, or an error naming a setting it does not know.
Result<EngineTuning> engine_tuning(const std::vector<std::string>& arguments);

// The web context every web view shares, over `manager`, with `tuning` applied. Call before any
// web view exists: the network process reads its limits when it starts.
GObjectPtr<WebKitWebContext> make_web_context(WebKitWebsiteDataManager* manager, const EngineTuning& tuning);

} // namespace halvo::platform::gtk
