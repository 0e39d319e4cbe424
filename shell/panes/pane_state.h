#pragma once
// Process-wide state of the back-office pane: the pane lock, the pending target and the hand-off
// flag, with the back-office domain the address rule compares against.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "shell/panes/addresses.h"

namespace halvo::shell::panes {

class PaneState {
public:
    explicit PaneState(std::string back_office_domain) : m_domain(std::move(back_office_domain)) {}

    const std::string& back_office_domain() const { return m_domain; }

    // `PANE_LOCK`: held for the whole body of show_back_office, prepare_back_office and
    // close_back_office, so they never interleave. Taken before the pending-target lock, never
    // after it.
    std::mutex& pane_lock() { return m_pane_lock; }

    // `PENDING_TARGET`: its own lock, taken only for the moment of storing, taking or clearing.
    void set_pending(Address target) {
        std::lock_guard lock(m_pending_lock);
        m_pending = std::move(target);
    }
    std::optional<Address> take_pending() {
        std::lock_guard lock(m_pending_lock);
        return std::exchange(m_pending, std::nullopt);
    }
    void clear_pending() {
        std::lock_guard lock(m_pending_lock);
        m_pending.reset();
    }
    // Tests: whether the pending-target lock is free at this moment.
    bool pending_lock_is_free() {
        std::unique_lock lock(m_pending_lock, std::try_to_lock);
        return lock.owns_lock();
    }

    // `HANDOFF_RUNNING`: sequentially consistent reads and writes.
    bool handoff_running() const { return m_handoff_running.load(std::memory_order_seq_cst); }
    void set_handoff_running(bool running) { m_handoff_running.store(running, std::memory_order_seq_cst); }

private:
    const std::string m_domain;
    std::mutex m_pane_lock;
    std::mutex m_pending_lock;
    std::optional<Address> m_pending;
    std::atomic<bool> m_handoff_running{false};
};

} // namespace halvo::shell::panes
