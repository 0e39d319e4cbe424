#pragma once
// Process-wide state of the back-office pane: the pane lock, the pending target and the hand-off
// flag, with the back-office domain the address rule compares against.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "shell/panes/addresses.h"

namespace halvo::shell::panes {

// How long a hand-off may take before the shell gives it up. The bridge page signs in and moves
// on to a site page in a second or two; a hand-off still running after 15 s has lost its network
// or its site, and until it ends every show of the back office only queues behind it.
inline constexpr std::chrono::milliseconds k_handoff_limit{15'000};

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

    // The hand-off's time limit. Each hand-off has a number; a limit that runs out gives up only
    // the hand-off it was set for, and only while it is still running.
    std::chrono::milliseconds handoff_limit() const { return std::chrono::milliseconds(m_handoff_limit_ms.load()); }
    // Tests shorten the limit, so that they need not wait 15 s.
    void set_handoff_limit(std::chrono::milliseconds limit) { m_handoff_limit_ms.store(limit.count()); }

    // A bridge address goes to the pane: the hand-off runs; gives its number.
    std::uint64_t start_handoff() {
        std::lock_guard lock(m_handoff_lock);
        set_handoff_running(true);
        return ++m_handoff_number;
    }
    // The number a limit must carry to give up the hand-off now; it moves on with every start
    // and every end of a hand-off.
    std::uint64_t handoff_number() {
        std::lock_guard lock(m_handoff_lock);
        return m_handoff_number;
    }
    // The hand-off ended (landed, or the pane was closed): no limit set earlier applies any more.
    // Gives back the limit's waiting task, for the caller to cancel.
    std::optional<std::uint64_t> end_handoff() {
        std::lock_guard lock(m_handoff_lock);
        set_handoff_running(false);
        ++m_handoff_number;
        return std::exchange(m_handoff_timer, std::nullopt);
    }
    // The limit of hand-off `number` ran out: when that hand-off still runs, it ends and the queued
    // target is dropped, and the answer is yes.
    bool give_up_handoff(std::uint64_t number) {
        std::lock_guard lock(m_handoff_lock);
        if (number != m_handoff_number || !handoff_running()) return false;
        set_handoff_running(false);
        ++m_handoff_number;
        m_handoff_timer.reset(); // the task that ran out
        clear_pending();
        return true;
    }
    // The waiting task of the running hand-off's limit (an id of App::queue_on_ui_after); gives
    // back the one it replaces.
    std::optional<std::uint64_t> replace_handoff_timer(std::optional<std::uint64_t> timer) {
        std::lock_guard lock(m_handoff_lock);
        return std::exchange(m_handoff_timer, timer);
    }

private:
    const std::string m_domain;
    // Guards the hand-off's number and timer; taken after the pane lock and before the
    // pending-target lock, never in another order.
    std::mutex m_handoff_lock;
    std::uint64_t m_handoff_number = 0;
    std::optional<std::uint64_t> m_handoff_timer;
    std::atomic<std::chrono::milliseconds::rep> m_handoff_limit_ms{k_handoff_limit.count()};
    std::mutex m_pane_lock;
    std::mutex m_pending_lock;
    std::optional<Address> m_pending;
    std::atomic<bool> m_handoff_running{false};
};

} // namespace halvo::shell::panes
