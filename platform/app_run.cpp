// The run and its end: the declared windows and the start-up hook once the event loop runs, exit
// requests, the application's own threads, and the teardown that ends them and the services.
#include "platform/app_core.h"

namespace halvo::platform {

void AppCore::request_exit(int code, ExitKind kind) {
    queue_on_ui([this, code, kind] {
        m_outcome = RunOutcome{code, kind};
        if (m_loop_running) m_backend->quit_loop();
    });
}

void AppCore::create_declared_windows() {
    for (const auto& config : m_context.windows) {
        WebViewOptions view;
        view.label = config.label;
        view.url = local_url(config.content);
        view.size = config.inner_size;
        view.cors_exempt = config.cors_exempt;
        auto window = create_window(config, std::move(view), IpcHandler::installed);
        if (!window) {
            m_fatal = "Failed to setup app: " + window.error();
            return;
        }
    }
    if (setup_hook) {
        if (auto setup = setup_hook(m_handle); !setup) {
            m_fatal = "Failed to setup app: " + setup.error();
            return;
        }
    }
    if (ready_hook) ready_hook(m_handle);
}

Result<RunOutcome> AppCore::run() {
    if (auto init = m_backend->initialize(m_context, m_options, *this); !init) {
        m_fatal = "the window system could not start: " + init.error();
    } else {
        m_loop_running = true;
        m_backend->run_loop([this] {
            create_declared_windows();
            if (m_fatal) m_backend->quit_loop();
        });
        m_loop_running = false;
    }
    tear_down();
    if (m_fatal) return fail(*m_fatal);
    return m_outcome;
}

bool AppCore::spawn_thread(std::function<void()> task) {
    std::lock_guard lock(m_threads_mutex);
    if (m_threads_closed) return false;
    // Forget threads that have finished, so that the list stays short.
    std::erase_if(m_threads, [](auto& entry) {
        if (!entry.second->load()) return false;
        entry.first.join();
        return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        m_threads.emplace_back(std::thread([task = std::move(task), finished] {
                                   call_guarded("thread", task);
                                   finished->store(true);
                               }),
                               finished);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void AppCore::tear_down() {
    if (m_torn_down) return;
    m_torn_down = true;
    // Tasks still queued for the UI thread will never run: refuse new ones and drop the rest, so
    // that waiting callers get an error instead of waiting for ever.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_queue_mutex);
        m_ui_closed = true;
        dropped.swap(m_ui_queue);
    }
    dropped.clear();
    std::map<std::uint64_t, std::function<void()>> delayed;
    {
        std::lock_guard lock(m_delayed->mutex);
        m_delayed->closed = true;
        delayed.swap(m_delayed->tasks);
    }
    delayed.clear();
    // Threads of the application's own end now: their waits for the UI thread fail from here on.
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
    {
        std::lock_guard lock(m_threads_mutex);
        m_threads_closed = true;
        threads.swap(m_threads);
    }
    for (auto& [thread, finished] : threads) {
        if (thread.joinable()) thread.join();
    }
    for (auto i = initialized_services; i-- > 0;) services[i]->shutdown(m_handle);
    if (m_runtime) m_runtime->shutdown();
}

} // namespace halvo::platform
