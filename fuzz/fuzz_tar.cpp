// Update archives (tar entries, plain or gzip-compressed). Input: the archive. An archive the
// check refuses installs nothing: the program's directory stays exactly as it was. One it accepts
// installs only inside the program's directory: nothing appears beside it, every link there
// resolves inside it, and the program is an executable file afterwards.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <unistd.h>

#include "platform/update/install.h"

namespace fs = std::filesystem;
using namespace halvo::platform::update;

namespace {

constexpr std::string_view k_program = "halvo-counter";

// A scratch tree on a memory file system when there is one (installing flushes every file):
//   <root>/app/halvo-counter   the installed program
//   <root>/beside/             must stay empty
struct Scratch {
    fs::path root;
    Scratch() {
        std::error_code error;
        const fs::path base = fs::is_directory("/dev/shm", error) ? "/dev/shm" : fs::temp_directory_path();
        std::string pattern = (base / "halvo-fuzz-tar-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
    }
    fs::path app() const { return root / "app"; }
    fs::path beside() const { return root / "beside"; }
    void reset() const {
        std::error_code error;
        fs::remove_all(app(), error);
        fs::remove_all(beside(), error);
        fs::create_directories(app());
        fs::create_directories(beside());
        write(app() / k_program, "old program");
        fs::permissions(app() / k_program, fs::perms::owner_all);
    }
    static void write(const fs::path& path, std::string_view text) {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) std::abort();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
};

// Every entry under `dir` by its path relative to it, with its kind and (for links) its target.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        std::string kind = fs::is_symlink(status)     ? "link:" + fs::read_symlink(it->path()).string()
                           : fs::is_directory(status) ? "dir"
                                                      : "file";
        out[fs::relative(it->path(), dir).string()] = kind;
    }
    return out;
}

bool inside(const fs::path& path, const fs::path& root) {
    const auto rel = fs::relative(path, root);
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch;
    const std::span<const unsigned char> archive(data, size);
    InstallLimits limits;
    limits.max_unpacked_bytes = 1 << 20;

    const auto checked = check_archive(archive, k_program, limits);
    scratch.reset();
    const auto before = listing(scratch.app());
    const auto installed = install_archive(archive, scratch.app() / k_program, limits);
    if (static_cast<bool>(installed) && !checked) std::abort(); // installing checks first
    if (!listing(scratch.beside()).empty()) std::abort();
    if (!fs::is_empty(scratch.root / "beside") || std::distance(fs::directory_iterator(scratch.root), fs::directory_iterator()) != 2)
        std::abort();
    if (!installed) {
        if (!checked && listing(scratch.app()) != before) std::abort();
        return 0;
    }
    const auto app = fs::canonical(scratch.app());
    for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) {
        if (fs::is_symlink(it->symlink_status())) {
            std::error_code error;
            const auto resolved = fs::weakly_canonical(it->path(), error);
            if (error || !inside(resolved, app)) std::abort();
        }
        if (std::string_view(it->path().filename().c_str()).starts_with(k_staging_prefix)) std::abort(); // no staging left behind
    }
    const auto program = fs::symlink_status(app / k_program);
    if (!fs::is_regular_file(program) || (program.permissions() & fs::perms::owner_exec) == fs::perms::none) std::abort();
    return 0;
}
