#pragma once
// The async runtime: a fixed pool of worker threads. Tasks run in any order across workers,
// except tasks given the same lane, which run one at a time in the order they were spawned
// (the SQL bridge uses one lane per database so that its statements keep their arrival order).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvo::platform {

class AsyncRuntime {
public:
    using Task = std::function<void()>;

    explicit AsyncRuntime(std::size_t worker_count);
    ~AsyncRuntime(); // finishes the queued tasks, then joins the workers
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Thread-safe. A task that throws is caught and written to standard error; it never takes a
    // worker down.
    void spawn(Task task);
    void spawn_on_lane(const std::string& lane, Task task);

    // Stops accepting tasks and waits for the running and queued ones to finish.
    void shutdown();

    std::size_t worker_count() const { return m_workers.size(); }
    bool on_worker_thread() const;

private:
    struct Lane {
        std::deque<Task> pending;
        bool scheduled = false;
    };

    void worker_loop();
    void drain_lane(const std::string& name);
    static void run_guarded(Task& task);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;
    std::map<std::string, Lane> m_lanes;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

} // namespace halvo::platform
