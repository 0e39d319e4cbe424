/*
 * Lets a starting process either pass its arguments and directory to an instance that already
 * listens on a Unix socket, or become that listener itself. Initialization connects first: success
 * leads to the client side, while a missing or refusing socket leads to binding, listening and a
 * worker that polls the socket together with a stop pipe. Shutdown writes to the pipe, waits for
 * the worker, and then closes the listener and removes the socket file. When a step of the setup
 * reports a failure, it is logged and the application starts without the guard.
 */
#include "platform/services/single_instance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvo::platform {

// Identifiers that differ only in these characters share a path: `a.b` and `a-b` both become
// `a_b_si.sock`.
std::string single_instance_socket_path(std::string_view identifier, std::optional<std::string_view> runtime_dir) {
    std::string name(identifier);
    for (auto& c : name) {
        if (c == '.' || c == '-') c = '_';
    }
    std::string dir(runtime_dir.value_or("/tmp"));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trailing slashes are gone by now except for a lone "/", which gets no second one: "/" with
    // `app` gives `/app_si.sock`, and "/run//" gives `/run/app_si.sock`.
    return dir + (dir == "/" ? "" : "/") + name + "_si.sock";
}

Result<std::string> usable_runtime_dir(std::string_view xdg_runtime_dir) {
    const std::string dir(xdg_runtime_dir);
    if (dir.empty() || dir.front() != '/') return fail("XDG_RUNTIME_DIR is not an absolute path");
    // stat follows a symbolic link, so the type, owner and mode checked below are those of the
    // directory it leads to.
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return fail("XDG_RUNTIME_DIR " + dir + " cannot be read: " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return fail("XDG_RUNTIME_DIR " + dir + " is not a directory");
    if (info.st_uid != ::geteuid()) return fail("XDG_RUNTIME_DIR " + dir + " belongs to another user");
    // Anyone who may write in it could put a file of their own at the socket's path.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("XDG_RUNTIME_DIR " + dir + " may be written by other users");
    return dir;
}

namespace {

// The wire between two launches: the later one sends one JSON line {"args": [...], "cwd": "..."};
// the running instance answers "ok\n" once it has taken the notification.
constexpr std::size_t k_max_message = 64 * 1024;
// Bounds each wait for more bytes, not the whole line: the time starts again after every chunk
// received.
constexpr int k_io_timeout_ms = 3000;
constexpr std::string_view k_ack = "ok\n";

void log_line(const std::string& text) { std::fprintf(stderr, "single-instance: %s\n", text.c_str()); }

} // namespace

std::string default_single_instance_socket_path(std::string_view identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return single_instance_socket_path(identifier);
    auto dir = usable_runtime_dir(runtime);
    if (!dir) {
        log_line(dir.error() + "; the socket goes under /tmp");
        return single_instance_socket_path(identifier);
    }
    return single_instance_socket_path(identifier, *dir);
}

namespace {

// Reads errno as it stands, so call it before anything else that may change errno.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns one descriptor and closes it on destruction or reset; -1 stands for none. It can be moved
// but not copied, and a move leaves -1 behind, so the same number is not closed twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // The number is taken out before reset runs, so a self-move finds -1, closes nothing and
        // puts the same number back.
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

Result<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero needs a byte too: with the 108 bytes Linux
    // gives sun_path, the longest path that passes is 107 characters.
    if (path.size() >= sizeof(address.sun_path)) return fail("socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The user id comes from the kernel, which noted it when the peer connected or began to listen, so
// it does not depend on anything the peer sends.
Result<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return fail(errno_text("reading the peer's credentials"));
    return credentials.uid;
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout and a poll error both give false. A hang-up counts as readable, which lets the
    // following recv see the end of the stream.
    return ::poll(&entry, 1, timeout_ms) > 0;
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an EPIPE error; without it SIGPIPE would by default end the process.
        const auto written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text("writing to the running instance"));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Reads until a newline, end of stream, the size limit or the time limit.
std::string read_line(int fd) {
    std::string out;
    char buffer[4096];
    // The size is tested before each chunk of up to 4096 bytes, so the result can exceed the limit
    // by at most 4095. Bytes after the newline in the same chunk are kept, and a line cut short is
    // returned as it is, so callers have to judge the content.
    while (out.size() < k_max_message && out.find('\n') == std::string::npos) {
        if (!wait_readable(fd, k_io_timeout_ms)) break;
        const auto got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// Gives an empty string when getcwd fails, for instance because the directory was deleted or its
// path does not fit the buffer. The handover goes ahead with that empty value.
std::string current_directory() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

// Hands this launch to the instance at the other end of `fd` (connected to `path`).
Status notify(int fd, const std::string& path, const std::vector<std::string>& arguments) {
    // Only an instance of the same user may take over this launch.
    const auto uid = peer_uid(fd);
    if (!uid) return fail(uid.error());
    if (*uid != ::getuid()) return fail("the socket at " + path + " belongs to another user; carrying on without it");
    const Json message{{"args", arguments}, {"cwd", current_directory()}};
    // JSON escapes newlines inside arguments, so the one added here is the only raw newline and
    // marks the end of the message.
    if (auto sent = write_all(fd, message.dump() + "\n"); !sent) return fail(sent.error());
    // The whole reply has to equal the acknowledgement. An instance that turns the launch down
    // closes without answering, which gives an empty string here, as does a timeout.
    if (read_line(fd) != k_ack) return fail("the running instance did not take the notification");
    return {};
}

// Two threads use this object: the caller of initialize and shutdown, and the worker in
// listen_loop. They share the descriptors without a lock, which works because these are set before
// the worker is spawned and the listener is closed only after it has finished. The worker keeps a
// plain `this`, so the guard has to outlive it.
class SingleInstanceGuard final : public Service {
public:
    SingleInstanceGuard(SecondLaunchCallback callback, SingleInstanceOptions options)
        : m_callback(std::move(callback)), m_path(std::move(options.socket_path)) {}

    std::string_view name() const override { return "single-instance"; }

    Result<ServiceStart> initialize(App& app) override {
        // The derived path is stored, since binding and the later removal of the file use the same
        // member.
        if (m_path.empty()) m_path = default_single_instance_socket_path(app.context().identity.identifier);
        auto address = address_of(m_path);
        if (!address) {
            log_line(address.error());
            return ServiceStart{};
        }
        Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!client) {
            log_line(errno_text("creating a socket"));
            return ServiceStart{};
        }
        // A successful connect means that somebody listens there, even if the handover then fails.
        // This branch therefore returns in both cases and does not go on to replace a live socket.
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
            if (auto notified = notify(client.get(), m_path, app.arguments()); notified)
                return ServiceStart{StartDecision::exit_now, 0};
            else
                log_line(notified.error());
            return ServiceStart{}; // notifying failed: carry on without listening
        }
        // ENOENT means no file at the path, ECONNREFUSED a file with no listener behind it. Linux
        // also reports ECONNREFUSED for a file that is no socket, which start_listening sorts out.
        // Other errors leave open whether an instance is running, so the path is left alone.
        if (errno != ECONNREFUSED && errno != ENOENT) {
            log_line(errno_text("reaching a running instance at " + m_path));
            return ServiceStart{};
        }
        if (auto listening = start_listening(*address); !listening) {
            log_line("not listening for later launches: " + listening.error());
            return ServiceStart{};
        }
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            log_line(errno_text("creating the stop pipe"));
            return ServiceStart{};
        }
        m_stop_read.reset(pipe_fds[0]);
        m_stop_write.reset(pipe_fds[1]);
        // The pipe, promise and future must be in place before the spawn, because the worker may
        // use the first two at once.
        m_listener_done = std::make_shared<std::promise<void>>();
        m_listener_finished = m_listener_done->get_future();
        app.runtime().spawn([this, &app] { listen_loop(app); });
        return ServiceStart{};
    }

    void shutdown(App&) override {
        // The write end is set only on the way to spawning the worker. A guard that did not get
        // that far skips the wait, which nothing would end.
        if (m_stop_write) {
            const char byte = 'x';
            (void)!::write(m_stop_write.get(), &byte, 1);
            // The worker polls and accepts on the listener's number, so closing it earlier could
            // leave the worker using a number the system has reused. The wait also lasts through a
            // connection or callback still being handled.
            if (m_listener_finished.valid()) m_listener_finished.wait();
        }
        m_listener.reset();
        remove_own_socket_file();
    }

private:
    Status start_listening(const sockaddr_un& address) {
        // A socket file nobody listens on is left over by an instance that crashed: replace it.
        // Anything else at that path (a regular file, a directory) is not ours to remove.
        struct stat info {};
        // lstat looks at the link itself, so a symbolic link at the path counts as something other
        // than a socket and is refused.
        if (::lstat(m_path.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode)) return fail(m_path + " exists and is not a socket");
        }
        // Bind under a private name and move it into place only once it listens, so that a
        // launch racing with this one never finds a bound socket that refuses connections.
        const auto temporary = m_path + "." + std::to_string(::getpid()) + ".tmp";
        // The temporary name is longer than the final one, so a path that passed the first length
        // check can fail here. With pid 12345 the suffix adds 10 characters, which leaves 97 of
        // the 107 for the path itself.
        auto temporary_address = address_of(temporary);
        if (!temporary_address) return fail(temporary_address.error());
        ::unlink(temporary.c_str());
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener) return fail(errno_text("creating a socket"));
        // bind creates the file with 0777 less the mask, so 0177 gives 0600. The mask belongs to
        // the whole process, so it is put back right after the bind.
        const auto old_mask = ::umask(0177); // the socket file is the user's alone
        const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*temporary_address), sizeof(*temporary_address));
        ::umask(old_mask);
        if (bound != 0) return fail(errno_text("binding " + temporary));
        // rename replaces a leftover socket in one step, so the path does not go missing in
        // between.
        if (::listen(listener.get(), 8) != 0 || ::rename(temporary.c_str(), m_path.c_str()) != 0) {
            // The text is built before the unlink, which could overwrite errno.
            const auto text = errno_text("listening on " + m_path);
            ::unlink(temporary.c_str());
            return fail(text);
        }
        (void)address;
        // The rename kept the inode, so this is the identity of the socket bound above. If stat
        // fails, m_inode stays 0 and the file is not removed at shutdown.
        if (::stat(m_path.c_str(), &info) == 0) {
            m_device = info.st_dev;
            m_inode = info.st_ino;
        }
        m_listener = std::move(listener);
        return {};
    }

    void listen_loop(App& app) {
        for (;;) {
            pollfd entries[2] = {{m_listener.get(), POLLIN, 0}, {m_stop_read.get(), POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                log_line(errno_text("waiting for later launches"));
                break;
            }
            // The stop pipe is looked at first, so a launch that arrives together with the stop
            // request is not accepted.
            if (entries[1].revents != 0) break;
            if (entries[0].revents == 0) continue;
            Fd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            // Connections are handled one after another on this worker; later ones wait in the
            // listen queue until this call returns.
            handle_connection(app, connection.get());
        }
        // Reached after a poll failure as well as after a stop request, so shutdown does not wait
        // for a worker that has already given up.
        m_listener_done->set_value();
    }

    void handle_connection(App& app, int fd) {
        const auto uid = peer_uid(fd);
        if (!uid || *uid != ::getuid()) return; // notifications come only from the same user
        const auto line = read_line(fd);
        // With exceptions turned off, empty, truncated or malformed text gives a discarded value,
        // and the connection closes without an answer.
        const auto message = Json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object()) return;
        std::vector<std::string> arguments;
        if (const auto args = message.find("args"); args != message.end() && args->is_array()) {
            for (const auto& argument : *args) {
                if (argument.is_string()) arguments.push_back(argument.get<std::string>());
            }
        }
        const auto cwd = message.value("cwd", std::string());
        // The answer goes out before the callback, so a slow callback does not use up the
        // launching process's time limit. If it cannot be sent, the callback is skipped, because
        // the other side then treats the handover as failed and starts on its own.
        if (!write_all(fd, k_ack)) return;
        try {
            // An exception derived from std::exception ends here, so a failing callback does not
            // end the loop for later launches.
            if (m_callback) m_callback(app, std::move(arguments), cwd);
        } catch (const std::exception& error) {
            log_line(std::string("second-launch callback failed: ") + error.what());
        }
    }

    void remove_own_socket_file() {
        if (m_inode == 0) return;
        // Remove the file only while it is still the socket this process created.
        struct stat info {};
        if (::lstat(m_path.c_str(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode) ::unlink(m_path.c_str());
        m_inode = 0;
    }

    SecondLaunchCallback m_callback;
    std::string m_path;
    Fd m_listener;
    Fd m_stop_read;
    Fd m_stop_write;
    std::shared_ptr<std::promise<void>> m_listener_done;
    std::future<void> m_listener_finished;
    // Device and inode of the socket file this process put in place. An inode of 0 means there is
    // none to remove, which also makes a second removal do nothing.
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

} // namespace

// Takes the client half of the guard alone: a missing or refusing socket is an error for the
// caller here, not a reason to start listening.
Status hand_over_to_running_instance(const std::string& socket_path, const std::vector<std::string>& arguments) {
    auto address = address_of(socket_path);
    if (!address) return fail(address.error());
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return fail(errno_text("creating a socket"));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        return fail(errno_text("reaching it at " + socket_path));
    }
    return notify(client.get(), socket_path, arguments);
}

std::unique_ptr<Service> make_single_instance_guard(SecondLaunchCallback callback, SingleInstanceOptions options) {
    return std::make_unique<SingleInstanceGuard>(std::move(callback), std::move(options));
}

} // namespace halvo::platform
