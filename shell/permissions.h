#pragma once
// The permission table: one grant set, for pages of the local origin shown in the window "main".
// It grants nothing to any other window or origin, so the back-office pane and the print-preview
// window (remote pages) can call neither a service operation nor a shell command.
#include <map>
#include <set>
#include <string>

#include "platform/caller.h"

namespace halvo::shell {

class PermissionTable final : public platform::PermissionPolicy {
public:
    using Grants = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

    PermissionTable(std::string window_label, std::string origin, Grants grants);
    // The counter's table: window "main", origin "halvo://localhost".
    static PermissionTable counter_grants();

    bool allows_command(const platform::Caller& caller, std::string_view command) const override;
    bool allows_operation(const platform::Caller& caller, std::string_view service, std::string_view operation) const override;
    const Grants& grants() const { return m_grants; }

private:
    bool is_granted_caller(const platform::Caller& caller) const;
    std::string m_window_label;
    std::string m_origin;
    Grants m_grants;
};

} // namespace halvo::shell
