/*
 * Gives the update tests real files, processes and sockets to work with. Commands run in a forked
 * child whose output is collected, archives are built in memory, and a directory can be listed as
 * sorted text for comparison. HttpsServer builds on the other helpers: it makes its certificate
 * with run_command in a TempDir, takes a port from free_port and polls until the server accepts.
 */
#include "platform/update/test_support.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::platform::update::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/halvo-update-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

// Gives the owner full rights on the top directory first, so one that a test made read-only can
// still be emptied. The error_code overloads keep a failed cleanup from throwing out of the
// destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

// Runs argv[0], looked up in PATH, with both output streams in one pipe, and waits for it to end.
// argv must not be empty. A failed pipe gives the default result, status -1 with no output.
CommandResult run_command(const std::vector<std::string>& argv, const fs::path& cwd) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program; the copies that
    // dup2 makes on 1 and 2 stay open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // _exit ends the child without running the parent's exit handlers or flushing its copied
        // buffers.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    CommandResult result;
    std::array<char, 4096> buffer{};
    // Reads to end of file before waiting: a child with more output than the pipe holds would
    // otherwise block while the parent waits for it.
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0) result.output.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, std::string_view content, unsigned mode) {
    fs::create_directories(path.parent_path());
    {
        // The scope closes and flushes the file before the mode is set; chmod then gives the exact
        // mode, whatever the umask or an existing file's mode.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod(path.c_str(), mode);
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_filter_option(writer, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
            // user is the out string given to archive_write_open, so the archive grows in memory;
            // returning size reports the whole block as written.
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, 1765843200, 0);
        switch (e.kind) {
        case EntryKind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size stands in the tar header, so it must be set before the header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case EntryKind::directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case EntryKind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.c_str());
            break;
        case EntryKind::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.link.c_str());
            break;
        case EntryKind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(writer, entry);
        if (e.kind == EntryKind::file && !e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const auto relative = it->path().lexically_relative(root).string();
        // Links are tested first because is_directory follows them and would list a link to a
        // directory as a directory.
        if (it->is_symlink())
            out.push_back(relative + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            out.push_back(relative + "/");
        else
            out.push_back(relative + " = " + read_file(it->path()));
    }
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back. The
// socket is closed on return, so nothing reserves the port.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

namespace {

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

// Makes a key and certificate, starts the server and returns once it accepts connections. On
// failure m_pid stays or becomes -1, which running() reports as false, so callers must ask it.
HttpsServer::HttpsServer(fs::path root) {
    const auto cert = m_tls.path() / "cert.pem";
    const auto key = m_tls.path() / "key.pem";
    const auto made =
        run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                     "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key.string(), "-out", cert.string()});
    if (made.status != 0) return;
    m_pem = read_file(cert);
    m_port = free_port();
    m_pid = ::fork();
    if (m_pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // s_server -WWW serves files relative to its working directory.
        if (::chdir(root.c_str()) != 0) ::_exit(127);
        const auto accept = "127.0.0.1:" + std::to_string(m_port);
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key", key.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(m_port)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            // The child is already reaped; -1 keeps the destructor from signalling a process id
            // that may be reused.
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waits for the server to end before m_tls, destroyed after this body, removes its certificate
// files.
HttpsServer::~HttpsServer() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

std::string HttpsServer::url(std::string_view file) const {
    return "https://localhost:" + std::to_string(m_port) + "/" + std::string(file);
}

} // namespace halvo::platform::update::testing
