#include "platform/gtk/engine_tuning.h"

#include <algorithm>
#include <array>
#include <utility>

namespace halvo::platform::gtk {
namespace {

using Switch = bool EngineTuning::*;
constexpr std::array<std::pair<std::string_view, Switch>, 1> k_settings{{
    {"memory-pressure", &EngineTuning::memory_pressure},
}};

// The memory-pressure limits. A process releases non-critical memory (decoded images, the
// memory cache, a full garbage collection) past the conservative share of its limit, and
// critical memory past the strict share, checked every poll interval. The counter pane's web
// process sits near 95 MB idle and 130 MB after a hundred bills, most of it garbage that
// WebKit's default limit (the machine's memory, up to 3 GB) lets pile up all day; with 256 MB
// it is collected from about 85 MB on, and caches go at 128 MB. The network process holds less.
using Memory = Handle<WebKitMemoryPressureSettings, &webkit_memory_pressure_settings_free>;
constexpr guint k_web_process_limit_mb = 256;
constexpr guint k_network_process_limit_mb = 128;
constexpr double k_conservative_share = 0.33; // WebKit's own default share
constexpr double k_strict_share = 0.5;        // WebKit's own default share
constexpr double k_poll_seconds = 10;         // WebKit's default is 30 s

Memory memory_limits(guint limit_mb) {
    auto settings = Memory::adopt(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), limit_mb);
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), k_conservative_share);
    webkit_memory_pressure_settings_set_strict_threshold(settings.get(), k_strict_share);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), k_poll_seconds);
    return settings;
}

} // namespace

Result<EngineTuning> engine_tuning(const std::vector<std::string>& arguments) {
    EngineTuning tuning;
    for (const auto& argument : arguments) {
        if (!argument.starts_with(k_engine_tuning_option)) continue;
        for (auto& [name, on] : k_settings) tuning.*on = false;
        std::string_view list = std::string_view(argument).substr(k_engine_tuning_option.size());
        if (list.empty() || list == "none") continue;
        for (std::size_t start = 0;;) {
            const auto comma = list.find(',', start);
            const auto name = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            const auto* found = std::ranges::find_if(k_settings, [&](const auto& setting) { return setting.first == name; });
            if (found == k_settings.end()) return fail("unknown engine setting \"" + std::string(name) + "\"");
            tuning.*(found->second) = true;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return tuning;
}

GObjectPtr<WebKitWebContext> make_web_context(WebKitWebsiteDataManager* manager, const EngineTuning& tuning) {
    GObjectPtr<WebKitWebContext> context;
    if (tuning.memory_pressure) {
        // The network process's limits are process-wide and read when it starts.
        const auto network = memory_limits(k_network_process_limit_mb);
        webkit_website_data_manager_set_memory_pressure_settings(network.get());
        const auto web = memory_limits(k_web_process_limit_mb);
        context = GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings", web.get(), nullptr)));
    } else {
        context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
    }
    return context;
}

} // namespace halvo::platform::gtk
