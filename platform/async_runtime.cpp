/*
 * Runs tasks on a pool of threads fed from one queue, with one mutex guarding the queue, the lanes
 * and the stop flag. A plain task goes straight into the queue; a lane task goes into its lane's
 * own list, and a single queued drainer stands for the whole lane. Shutdown sets the flag, wakes
 * the workers and lets them empty the queue before joining them.
 */
#include "platform/async_runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace halvo::platform {

AsyncRuntime::AsyncRuntime(std::size_t worker_count) {
    // A count of 0 becomes 1, since without a worker queued tasks would never run.
    const auto count = std::max<std::size_t>(worker_count, 1);
    m_workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) m_workers.emplace_back([this] { worker_loop(); });
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(Task task) {
    {
        std::lock_guard lock(m_mutex);
        // Once stopping, a new task is dropped without a report to the caller.
        if (m_stopping) return;
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void AsyncRuntime::spawn_on_lane(const std::string& lane, Task task) {
    bool schedule = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        auto& entry = m_lanes[lane];
        entry.pending.push_back(std::move(task));
        if (!entry.scheduled) {
            entry.scheduled = true;
            schedule = true;
            // The lane name is captured by value because the drainer runs after this call has
            // returned. While `scheduled` is set, later tasks just join `pending`.
            m_queue.push_back([this, lane] { drain_lane(lane); });
        }
    }
    if (schedule) m_wake.notify_one();
}

void AsyncRuntime::drain_lane(const std::string& name) {
    // One drainer per lane at a time: it runs the lane's tasks one after another until the lane is
    // empty, so two tasks of a lane never overlap and keep their spawn order.
    for (;;) {
        Task task;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_lanes.find(name);
            if (it == m_lanes.end()) return;
            if (it->second.pending.empty()) {
                // Finding the lane empty and erasing it happen under one lock, so a task spawned
                // afterwards creates a fresh entry and queues a new drainer.
                m_lanes.erase(it);
                return;
            }
            task = std::move(it->second.pending.front());
            it->second.pending.pop_front();
        }
        // The mutex is released by now, so a task may itself spawn more, even on its own lane.
        run_guarded(task);
    }
}

// An exception leaving a thread's function would end the process; one leaving drain_lane would
// strand the lane's remaining tasks with `scheduled` still set.
void AsyncRuntime::run_guarded(Task& task) {
    try {
        task();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "async task failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "async task failed with an unknown exception\n");
    }
}

void AsyncRuntime::worker_loop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // The stop flag alone does not end a worker; it leaves only when the queue is empty
            // too.
            if (m_queue.empty()) return; // stopping and nothing left
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        run_guarded(task);
    }
}

void AsyncRuntime::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        // Makes a repeated call harmless, such as the destructor's after an explicit shutdown.
        if (m_stopping && m_workers.empty()) return;
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& worker : m_workers) {
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
            worker.join();
        else if (worker.joinable())
            worker.detach();
    }
    m_workers.clear();
}

bool AsyncRuntime::on_worker_thread() const {
    const auto self = std::this_thread::get_id();
    return std::ranges::any_of(m_workers, [&](const std::thread& t) { return t.get_id() == self; });
}

} // namespace halvo::platform
