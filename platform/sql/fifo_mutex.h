#pragma once

// A mutex that hands itself out in the order the lockers arrived. Calls on one database
// must run in arrival order; std::mutex makes no such promise, a ticket lock does.
// Meets BasicLockable, so std::lock_guard / std::unique_lock work with it.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace halvo::sql {

class FifoMutex {
public:
    void lock() {
        std::unique_lock guard(m_state_lock);
        std::uint64_t const ticket = m_next_ticket++;
        m_turn_changed.wait(guard, [&] { return m_now_serving == ticket; });
    }

    void unlock() {
        {
            std::lock_guard guard(m_state_lock);
            ++m_now_serving;
        }
        m_turn_changed.notify_all();
    }

    // Lockers so far, including the holder and the waiters (for tests of the ordering).
    std::uint64_t tickets_issued() {
        std::lock_guard guard(m_state_lock);
        return m_next_ticket;
    }

private:
    std::mutex m_state_lock;
    std::condition_variable m_turn_changed;
    std::uint64_t m_next_ticket = 0;
    std::uint64_t m_now_serving = 0;
};

} // namespace halvo::sql
