#include "platform/files/private_files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t k_private_directory_mode = 0700;
constexpr mode_t k_private_file_mode = 0600;
constexpr mode_t k_others_bits = 077; // group and other users

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

std::unexpected<DirectoryError> refuse(DirectoryProblem problem, std::string text) {
    return std::unexpected(DirectoryError{problem, std::move(text)});
}

std::string errno_text() { return std::strerror(errno); }

// Takes group and other bits off an open regular file of this user.
void narrow_open_file(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
    if ((info.st_mode & k_others_bits) != 0) (void)::fchmod(fd, info.st_mode & 07700 & ~k_others_bits);
}

} // namespace

std::expected<DirectoryChange, DirectoryError> ensure_private_directory(const fs::path& dir) {
    const std::string name = dir.string();
    if (!dir.is_absolute()) return refuse(DirectoryProblem::unavailable, "the directory " + name + " is not an absolute path");

    // Missing parents first, each 0700; existing ones are not ours to change.
    fs::path partial;
    for (const auto& part : dir.parent_path()) {
        partial /= part;
        (void)::mkdir(partial.c_str(), k_private_directory_mode);
    }
    bool created = ::mkdir(dir.c_str(), k_private_directory_mode) == 0;
    if (!created && errno != EEXIST) {
        return refuse(DirectoryProblem::unavailable, "the directory " + name + " cannot be created: " + errno_text());
    }

    struct stat link {};
    if (::lstat(dir.c_str(), &link) != 0)
        return refuse(DirectoryProblem::unavailable, "the directory " + name + " cannot be read: " + errno_text());
    if (S_ISLNK(link.st_mode)) {
        return refuse(DirectoryProblem::unsafe,
                      "the directory " + name + " is a symbolic link; the counter keeps its data only in a directory of its own user");
    }
    if (!S_ISDIR(link.st_mode)) return refuse(DirectoryProblem::unavailable, name + " is not a directory");
    if (link.st_uid != ::geteuid()) {
        return refuse(DirectoryProblem::unsafe, "the directory " + name + " belongs to another user (uid " + std::to_string(link.st_uid) +
                                                    "); the counter keeps its data only in a directory of its own user");
    }
    // A directory of this user without read permission cannot be opened to be changed through a
    // descriptor; give it its mode by name first (it is this user's, as just seen).
    if ((link.st_mode & S_IRUSR) == 0) (void)::chmod(dir.c_str(), k_private_directory_mode);

    // From here on through a descriptor opened without following links, so that a link swapped
    // in after the checks above is never changed or trusted.
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) {
            return refuse(DirectoryProblem::unsafe, "the directory " + name + " was replaced while the counter started; it is not used");
        }
        return refuse(DirectoryProblem::unavailable, "the directory " + name + " cannot be opened: " + errno_text());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return refuse(DirectoryProblem::unavailable, "the directory " + name + " cannot be read: " + errno_text());
    if (info.st_dev != link.st_dev || info.st_ino != link.st_ino || info.st_uid != ::geteuid()) {
        return refuse(DirectoryProblem::unsafe, "the directory " + name + " was replaced while the counter started; it is not used");
    }
    const mode_t mode = info.st_mode & 07777;
    if (mode == k_private_directory_mode) return created ? DirectoryChange::created : DirectoryChange::unchanged;
    if (::fchmod(fd.get(), k_private_directory_mode) != 0) {
        return refuse(DirectoryProblem::unavailable, "the directory " + name + " cannot be made private: " + errno_text());
    }
    if (created) return DirectoryChange::created; // the umask took bits off; now exactly 0700
    return (mode & k_others_bits) != 0 ? DirectoryChange::narrowed : DirectoryChange::unchanged;
}

std::expected<void, std::string> make_private_file(const fs::path& file) {
    FileDescriptor created(::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_private_file_mode));
    if (created) {
        // The umask may have taken more than group and other bits off.
        if (::fchmod(created.get(), k_private_file_mode) != 0)
            return std::unexpected("cannot set the mode of " + file.string() + ": " + errno_text());
        return {};
    }
    if (errno != EEXIST) return std::unexpected("cannot create " + file.string() + ": " + errno_text());
    FileDescriptor existing(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (existing) narrow_open_file(existing.get());
    // A link, or a file this user cannot read: left to the caller's own open to judge.
    return {};
}

void narrow_private_file(const fs::path& file) {
    FileDescriptor existing(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (existing) narrow_open_file(existing.get());
}

} // namespace halvo::platform
