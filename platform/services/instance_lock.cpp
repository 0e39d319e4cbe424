/*
 * Takes and holds a file lock that admits one process per directory, and keeps a short note in the
 * same file about who holds it. A start that finds the lock taken reads that note and returns it
 * with the refusal. The winner owns the descriptor, and with it the lock, and should call
 * `record_holder` after acquiring so that later starts have something to read.
 */
#include "platform/services/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace halvo::platform {

namespace {

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    // Stops asking once 64 KiB are in hand, so an oversized file cannot fill memory. A read error
    // ends the loop with what was read so far.
    while (text.size() < 64 * 1024) {
        const auto got = ::pread(fd, buffer, sizeof(buffer), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}

} // namespace

LockHolder parse_lock_holder(const std::string& text) {
    LockHolder holder;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("pid ")) {
            // stol throws on text without a number or one out of range; the pid then stays as it
            // was, and the remaining lines are still read.
            try {
                const long pid = std::stol(line.substr(4));
                if (pid > 0) holder.pid = pid;
            } catch (const std::exception&) {}
        } else if (line.starts_with("socket ") && line.size() > 7 && line[7] == '/') {
            holder.socket_path = line.substr(7);
        }
    }
    return holder;
}

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(const std::filesystem::path& dir) {
    const auto path = dir / file_name;
    // There is no O_TRUNC, because the lock is not yet ours and truncating would wipe the holder's
    // note. O_NOFOLLOW makes the open fail if the file name is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(InstanceLockError{std::nullopt, "cannot open " + path.string() + ": " + std::strerror(errno)});
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Saved at once, since the calls below may change errno.
        const int error = errno;
        InstanceLockError refusal;
        if (error == EWOULDBLOCK) {
            refusal.held_by = parse_lock_holder(read_all(fd));
            refusal.text = "another counter is running on the database in " + dir.string();
        } else {
            refusal.text = "cannot lock " + path.string() + ": " + std::strerror(error);
        }
        ::close(fd);
        return std::unexpected(std::move(refusal));
    }
    return InstanceLock(fd, path);
}

// Leaves -1 behind, so the moved-from object's destructor does not close the descriptor and drop
// the lock.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) ::close(m_fd); // closing the only descriptor releases the lock
}

void InstanceLock::record_holder(const std::string& socket_path) {
    if (m_fd < 0) return;
    std::string text = "pid " + std::to_string(::getpid()) + "\n";
    if (!socket_path.empty()) text += "socket " + socket_path + "\n";
    // Best effort: a later start that cannot read it still finds the lock held and says so.
    if (::ftruncate(m_fd, 0) != 0) return;
    (void)!::pwrite(m_fd, text.data(), text.size(), 0);
}

} // namespace halvo::platform
