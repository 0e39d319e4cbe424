/*
 * Decides whether a caller may run the shell's commands or a service's operations. Every decision
 * starts with the caller's window label and origin, which must both match the pair the table was
 * built for. Commands need nothing more, while an operation must also be listed in one of two
 * grant tables. Those tables are filled at construction, and anything not listed is refused.
 */
#include "shell/permissions.h"

#include "platform/context.h"
#include "shell/app_context.h"

namespace halvo::shell {

PermissionTable::PermissionTable(std::string window_label, std::string origin, Grants grants, Grants shell_defaults)
    : m_window_label(std::move(window_label)), m_origin(std::move(origin)), m_grants(std::move(grants)),
      m_shell_defaults(std::move(shell_defaults)) {}

// Builds the table for the counter UI, bound to the main window and the local origin. An operation
// missing from both lists below is refused even to that caller, so a new one has to be added here
// before the UI can use it.
PermissionTable PermissionTable::counter_grants() {
    Grants grants{
        {"sql", {"load", "execute", "select", "close", "execute_batch"}},
        {"updater", {"check", "download", "install", "download_and_install"}},
        {"process", {"exit", "restart"}},
        {"printers", {"list"}},
        {"app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows", "register_listener",
          "remove_listener"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
    };
    Grants shell_defaults{
        {"resources", {"close"}},
        // Read-only window queries and the internal maximise toggle; nothing that moves, resizes,
        // creates or closes a window.
        {"window", {"title",           "inner_size",      "outer_size",      "inner_position",     "outer_position",
                    "scale_factor",    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                    "cursor_position", "theme",           "is_visible",      "is_maximized",       "is_minimized",
                    "is_fullscreen",   "is_focused",      "is_decorated",    "is_resizable",       "is_maximizable",
                    "is_minimizable",  "is_closable",     "is_enabled",      "is_always_on_top",   "internal_toggle_maximize"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
          "set_icon_as_template", "set_show_menu_on_left_click"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    };
    return PermissionTable(std::string(k_main_label), std::string(platform::k_local_origin), std::move(grants), std::move(shell_defaults));
}

// Both parts are compared exactly. A foreign page in the main window fails on its origin, and the
// local page in another window fails on its label.
bool PermissionTable::is_granted_caller(const platform::Caller& caller) const {
    return caller.window_label == m_window_label && caller.origin == m_origin;
}

// The command's name is ignored, so a newly added command is open to the counter UI without an
// entry in any list.
bool PermissionTable::allows_command(const platform::Caller& caller, std::string_view) const {
    // The shell's own commands are answered only for the counter UI's local origin.
    return is_granted_caller(caller);
}

namespace {

// An unknown service gives false, because the end iterator is checked before the operation set is
// read.
bool holds(const PermissionTable::Grants& grants, std::string_view service, std::string_view operation) {
    const auto it = grants.find(service);
    return it != grants.end() && it->second.contains(operation);
}

} // namespace

bool PermissionTable::allows_operation(const platform::Caller& caller, std::string_view service, std::string_view operation) const {
    return is_granted_caller(caller) && (holds(m_grants, service, operation) || holds(m_shell_defaults, service, operation));
}

// Flattens both tables into service and operation pairs, whoever the caller is. An operation
// listed in both would appear twice.
std::vector<platform::PermissionPolicy::Grant> PermissionTable::granted_operations() const {
    std::vector<Grant> out;
    // Loops over pointers so that neither table is copied.
    for (const auto* table : {&m_grants, &m_shell_defaults}) {
        for (const auto& [service, operations] : *table) {
            for (const auto& operation : operations) out.push_back({service, operation});
        }
    }
    return out;
}

// Looks at the second table only: "resources" with "close" gives true, while "sql" with "load"
// gives false although it is granted.
bool PermissionTable::is_shell_default(std::string_view service, std::string_view operation) const {
    return holds(m_shell_defaults, service, operation);
}

} // namespace halvo::shell
