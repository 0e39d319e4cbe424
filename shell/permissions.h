#pragma once
// The permission table: one grant set, for pages of the local origin shown in the window "main".
// It grants nothing to any other window or origin, so the back-office pane and the print-preview
// window (remote pages) can call neither a service operation nor a shell command.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/caller.h"

namespace halvo::shell {

class PermissionTable final : public platform::PermissionPolicy {
public:
    using Grants = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

    // `grants`: operations of the shell's services. `shell_defaults`: the desktop webview shell's
    // own default permission sets (windows, panes, menus, …), granted although no service of
    // this program implements them.
    PermissionTable(std::string window_label, std::string origin, Grants grants, Grants shell_defaults = {});
    // The counter's table: window "main", origin "halvo://localhost".
    static PermissionTable counter_grants();

    bool allows_command(const platform::Caller& caller, std::string_view command) const override;
    bool allows_operation(const platform::Caller& caller, std::string_view service, std::string_view operation) const override;
    std::vector<Grant> granted_operations() const override;
    bool is_shell_default(std::string_view service, std::string_view operation) const override;
    const Grants& grants() const { return m_grants; }
    const Grants& shell_defaults() const { return m_shell_defaults; }

private:
    bool is_granted_caller(const platform::Caller& caller) const;
    std::string m_window_label;
    std::string m_origin;
    Grants m_grants;
    Grants m_shell_defaults;
};

} // namespace halvo::shell
