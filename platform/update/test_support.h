#pragma once
// Test support of the update service: temporary directories, running the real tools (minisign,
// openssl), building .tar.gz fixtures, and a real https server over a directory.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace halvo::platform::update::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

struct CommandResult {
    int status = -1;    // exit status, -1 when it did not end normally
    std::string output; // standard output and error
};
CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);

enum class EntryKind { file, directory, symlink, hardlink, fifo };
struct TarEntry {
    std::string path;
    EntryKind kind = EntryKind::file;
    std::string content; // files
    unsigned mode = 0644;
    std::string link; // symlink target or hard link source
};
std::string make_tar_gz(const std::vector<TarEntry>& entries);

// Every path below `root` with its content ("dir/" for directories, "-> target" for links).
std::vector<std::string> tree(const std::filesystem::path& root);

// `openssl s_server -WWW` serving `root` on a free loopback port with a certificate for
// "localhost" made for it.
class HttpsServer {
public:
    explicit HttpsServer(std::filesystem::path root);
    ~HttpsServer();
    bool running() const { return m_pid > 0; }
    std::string url(std::string_view file) const;
    const std::string& certificate_pem() const { return m_pem; }

private:
    TempDir m_tls;
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_pem;
};

// A loopback port that nothing listens on right now.
int free_port();

} // namespace halvo::platform::update::testing
