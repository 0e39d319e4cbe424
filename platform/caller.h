#pragma once
// Who sent a call from web content: the calling web view, its window and its page's origin.
#include <string>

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
};

} // namespace halvo::platform
