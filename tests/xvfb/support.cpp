/*
 * Sets up the surroundings of a window test: directories under /tmp that live as long as the
 * object holding them, a one-thread HTTP server on a loopback port, and a polling wait. The
 * server's constructor starts its thread last, once the listener and port are ready; the
 * destructor raises an atomic flag and joins the thread before closing the listener. Waiting for
 * printed files repeats a fresh count through the polling wait, so slow printing costs time, not a
 * failure.
 */
#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::tests {

PrivateUserDirs::PrivateUserDirs() {
    char pattern[] = "/tmp/halvo-xvfb-XXXXXX";
    if (::mkdtemp(pattern)) m_root = pattern;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
        const auto dir = m_root + "/" + name;
        std::filesystem::create_directories(dir);
        ::setenv(name, dir.c_str(), 1);
    }
    ::chmod((m_root + "/XDG_RUNTIME_DIR").c_str(), 0700); // as a session's runtime directory is
}

PrivateUserDirs::~PrivateUserDirs() {
    std::error_code ignored;
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
}

PrivatePdfDir::PrivatePdfDir() {
    char pattern[] = "/tmp/halvo-print-XXXXXX";
    if (::mkdtemp(pattern)) m_dir = pattern;
}

PrivatePdfDir::~PrivatePdfDir() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
}

std::size_t PrivatePdfDir::count() const {
    std::size_t complete = 0;
    // Files are looked up as print-1.pdf, print-2.pdf and so on, and the first missing number ends
    // the count.
    for (std::size_t n = 1;; ++n) {
        std::ifstream file(m_dir + "/print-" + std::to_string(n) + ".pdf", std::ios::binary);
        if (!file) return complete;
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A PDF still being written has its header but no end marker yet, so it does not count.
        // Only the last 64 bytes are searched: a file of 1000 bytes from offset 936, a shorter one
        // from 0.
        if (text.starts_with("%PDF-") && text.find("%%EOF", text.size() > 64 ? text.size() - 64 : 0) != std::string::npos) ++complete;
    }
}

bool PrivatePdfDir::wait_for_printed(std::size_t n) const {
    return wait_until([&] { return count() >= n; });
}

LoopbackPage::LoopbackPage(std::string body) : m_body(std::move(body)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(m_listener, 16);
    // The zeroed address asked for port 0, so the kernel picked a free one; it is read back here
    // for url().
    socklen_t length = sizeof(address);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackPage::~LoopbackPage() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

void LoopbackPage::serve() {
    while (!m_stop) {
        pollfd entry{m_listener, POLLIN, 0};
        // The short timeout lets an idle thread see m_stop within about 100 ms.
        if (::poll(&entry, 1, 100) <= 0) continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        char buffer[4096];
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 2000) > 0) (void)!::recv(client, buffer, sizeof(buffer), 0);
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(m_body.size()) +
            "\r\nConnection: close\r\n\r\n" + m_body;
        (void)!::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(client);
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A last look after the deadline, for a condition that came true during the final sleep.
    return done();
}

} // namespace halvo::tests
