#pragma once
// Who sent a call from web content: the calling web view, its window and its page's origin.
#include <string>
#include <string_view>
#include <vector>

namespace halvo::platform {

struct Caller {
    std::string webview_label;
    std::string window_label;
    std::string origin; // "scheme://host[:port]" of the page that sent the call, or "null"
};

// The permission check every call from web content passes before anything runs.
class PermissionPolicy {
public:
    virtual ~PermissionPolicy() = default;
    virtual bool allows_command(const Caller& caller, std::string_view command) const = 0;
    virtual bool allows_operation(const Caller& caller, std::string_view service, std::string_view operation) const = 0;

    struct Grant {
        std::string service;
        std::string operation;
    };
    // Every service operation the policy grants to anyone. Building the application refuses a
    // grant that no registered service offers, unless `is_shell_default` names it.
    virtual std::vector<Grant> granted_operations() const { return {}; }
    // Grants of the shell's own default permission sets (windows, panes, menus, …), which no
    // service of this program implements; they are answered "not available".
    virtual bool is_shell_default(std::string_view /*service*/, std::string_view /*operation*/) const { return false; }
};

} // namespace halvo::platform
