#pragma once
// When a page's web process crashes, its view is left blank; the counter loads the page again so
// that the cashier is not left in front of an empty window (the bills are in the database; only
// the bill being built is lost). A page that crashes again and again as it loads would reload
// without end: after `k_crash_reloads` reloads within `k_crash_window` the view stays as it is.
#include <chrono>
#include <deque>

namespace halvo::platform {

inline constexpr int k_crash_reloads = 3;
inline constexpr std::chrono::seconds k_crash_window{60};

class CrashReloads {
public:
    using Clock = std::chrono::steady_clock;

    /** A crash at `now`: whether the page is to be loaded again (and, if so, counts the reload). */
    bool crashed(Clock::time_point now) {
        while (!m_reloads.empty() && now - m_reloads.front() >= k_crash_window) m_reloads.pop_front();
        if (static_cast<int>(m_reloads.size()) >= k_crash_reloads) return false;
        m_reloads.push_back(now);
        return true;
    }

private:
    std::deque<Clock::time_point> m_reloads;
};

} // namespace halvo::platform
