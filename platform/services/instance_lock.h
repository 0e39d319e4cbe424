#pragma once
// One counter per database: an exclusive lock (flock) on a file beside the database, held for the
// life of the process. The single-instance socket alone cannot promise that: its path follows
// $XDG_RUNTIME_DIR, so two starts with different environments (a terminal without it, a desktop
// session with it) would each find no socket and run two counters on one database, with repeated
// bill numbers and two sync runs racing.
//
// The kernel drops the lock when the process ends in any way (a crash, SIGKILL), so a stale lock
// file never blocks a start; the file itself stays and is never removed (removing it would let a
// third start lock a new file while the second still holds the old one). The descriptor is not
// inherited by child processes or across exec (a restart after an update takes the lock afresh).
//
// The holder writes its process id and the path of its single-instance socket into the file, so
// that a later start with another runtime directory can still hand over to it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace halvo::platform {

// Who holds the lock, as the holder wrote it (either part may be missing: a holder that has just
// started, or one that runs without a socket).
struct LockHolder {
    std::optional<long> pid;
    std::optional<std::string> socket_path;
};

struct InstanceLockError {
    // Set when another process holds the lock; otherwise the file could not be used at all.
    std::optional<LockHolder> held_by;
    std::string text;
};

class InstanceLock {
public:
    static constexpr const char* file_name = "counter.lock";

    // Takes the lock on `dir`/counter.lock without waiting (the file is made 0600 when missing).
    static std::expected<InstanceLock, InstanceLockError> acquire(const std::filesystem::path& dir);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock(); // releases the lock
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Writes this process's id and `socket_path` (may be empty) into the file for later starts.
    void record_holder(const std::string& socket_path);

    const std::filesystem::path& path() const { return m_path; }

private:
    InstanceLock(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    std::filesystem::path m_path;
};

// What a holder wrote: "pid <n>\nsocket <path>\n" (pure; for the tests too).
LockHolder parse_lock_holder(const std::string& text);

} // namespace halvo::platform
