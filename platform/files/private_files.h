#pragma once
// Directories and files that only the current user may read: the counter keeps the shop's bills,
// customers and the backend session in them, and a shop computer often has several accounts.
#include <expected>
#include <filesystem>
#include <string>

namespace halvo::platform {

enum class DirectoryChange {
    unchanged, // it was already a private directory of this user
    created,   // it was missing and was made, mode 0700
    narrowed,  // it was this user's but others could enter or read it; now 0700
};

enum class DirectoryProblem {
    // A symbolic link in its place, or a directory of another user: another account could read or
    // swap what is written there. Never used.
    unsafe,
    // It cannot be made or used (no permission up the path, a file in its place, a read-only
    // file system): writing there fails later with its own error.
    unavailable,
};

struct DirectoryError {
    DirectoryProblem problem;
    std::string text; // one sentence naming the directory
};

// Makes `dir` (an absolute path) a directory that only this user can enter: missing directories
// along the way and `dir` itself are created with mode 0700 (the base directory rules' mode for
// the directories an application creates), and an existing `dir` owned by this user is set to 0700.
// Only `dir` itself is judged: parents may be links (a home on another disk) and keep their modes.
std::expected<DirectoryChange, DirectoryError> ensure_private_directory(const std::filesystem::path& dir);

// Creates `file` with mode 0600 whatever the umask when it is missing; an existing regular file of
// this user that others may read is narrowed to 0600. A symbolic link or another user's file is
// left alone. An error text when the file can be neither created nor opened.
std::expected<void, std::string> make_private_file(const std::filesystem::path& file);

// Narrows `file` to 0600 when it exists, is a regular file of this user and others may read it;
// otherwise does nothing. For files that another program creates beside a private one.
void narrow_private_file(const std::filesystem::path& file);

} // namespace halvo::platform
