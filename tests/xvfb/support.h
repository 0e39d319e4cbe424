#pragma once
// Helpers of the real-window tests: a private set of user directories, a tiny loopback web server
// for pages of another origin, and waiting with a time limit.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace halvo::tests {

// Points XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR at a fresh directory
// so that a test never touches the user's own data and its counter has a single-instance socket
// of its own (no other run on the machine can meet it); removed again by the destructor.
class PrivateUserDirs {
public:
    PrivateUserDirs();
    ~PrivateUserDirs();
    const std::string& root() const { return m_root; }
    // $XDG_<name> as set here ("DATA_HOME", "CACHE_HOME", "CONFIG_HOME", "RUNTIME_DIR").
    std::string dir(const std::string& name) const { return m_root + "/XDG_" + name; }

private:
    std::string m_root;
};

// Serves `body` as text/html to every request on 127.0.0.1 until destroyed.
class LoopbackPage {
public:
    explicit LoopbackPage(std::string body);
    ~LoopbackPage();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    void serve();
    std::string m_body;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Polls `done` every 50 ms until it holds or `limit` passes; tells which.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace halvo::tests
