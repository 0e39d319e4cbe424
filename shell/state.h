#pragma once
// Process-wide state the shell registers with the application.
#include <atomic>

namespace halvo::shell {

// `back_office_visible`: true while the user wants the back-office pane on screen. Shared by
// reference with every command and callback that needs it; plain loads and stores suffice
// (nothing else is derived from it), and the resize handler reads it without a lock.
struct BackOfficeVisible {
    std::atomic<bool> value{false};
    bool get() const { return value.load(std::memory_order_relaxed); }
    void set(bool visible) { value.store(visible, std::memory_order_relaxed); }
};

} // namespace halvo::shell
