/*
 * Checks a .tar.gz held in memory and installs it over a program's directory. The archive is read
 * twice: check_archive walks it without writing and refuses unsuitable entries, then unpack walks
 * it again into a fresh staging directory. install_archive runs these steps, flushes the staging
 * tree to disk, and moves each top-level entry into place with the program last. Both passes build
 * names through entry_parts, so what was checked and what is written have the same spelling.
 * Failures travel up as texts, and once the staging directory exists each failure path tries to
 * remove it.
 */
#include "platform/update/install.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::platform::update {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

// libarchive's text for its last error; it has none for some damaged archives (a pax header cut
// short gives a failure without one), and a null text must not reach a std::string.
std::string error_text(archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? text : "unknown error";
}

// Only gzip and tar are enabled, so other formats that libarchive knows are not recognized. The
// reader works directly on `bytes`, which must outlive it.
Result<Reader> open_archive(std::span<const unsigned char> bytes) {
    Reader reader(archive_read_new());
    if (!reader) return fail("the archive reader could not start");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail("the update is not a .tar.gz archive: " + error_text(reader.get()));
    }
    return reader;
}

// Empty parts are dropped, so "share//a/" gives "share" and "a", and an empty path gives no parts.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // With "a/" the start reaches path.size() after the slash; the loop then takes one last empty
    // part, which is dropped, and ends.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty()) parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Joins the first `count` parts, so callers can also ask for a parent path; `count` must not
// exceed the number of parts.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// The entry's path without "./" parts and without a trailing "/"; an error for absolute paths,
// "..", or nothing at all.
Result<std::vector<std::string>> entry_parts(const char* raw) {
    if (!raw || !*raw) return fail("the archive holds an entry without a name");
    const std::string_view path(raw);
    if (path.front() == '/') return fail("the archive holds an absolute path: " + std::string(path));
    std::vector<std::string> parts;
    for (auto& part : split_path(path)) {
        if (part == ".") continue;
        // Refused even where the path would stay inside, as in "a/../b": no name is ever resolved,
        // only compared.
        if (part == "..") return fail("the archive holds a path that leaves its directory: " + std::string(path));
        parts.push_back(std::move(part));
    }
    // Reached by names made only of dots and slashes, such as "./".
    if (parts.empty()) return fail("the archive holds an entry without a name");
    return parts;
}

// `parts` is the cleaned name from entry_parts; `target` is the raw text from the archive.
struct Link {
    std::vector<std::string> parts;
    std::string target;
};

// A link must point inside the directory, and its target must not pass through another link of
// the archive (a chain of links could otherwise climb out step by step).
Status check_link(const Link& link, const std::set<std::string>& links) {
    const auto name = join(link.parts, link.parts.size());
    if (link.target.empty() || link.target.front() == '/')
        return fail("the archive holds a link that points outside: " + name + " -> " + link.target);
    // A relative target starts from the link's own directory, hence all parts but the last.
    // entry_parts never returns an empty list, so end() - 1 is valid. For "share/up" ->
    // "../../outside" this starts as "share"; the first ".." empties it and the second is refused.
    std::vector<std::string> resolved(link.parts.begin(), link.parts.end() - 1);
    const auto target = split_path(link.target);
    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto& part = target[i];
        if (part == ".") continue;
        if (part == "..") {
            if (resolved.empty()) return fail("the archive holds a link that points outside: " + name + " -> " + link.target);
            resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
        // Only parts before the last are tested: a link may point at another link, which is
        // checked on its own. For "a/b/c/out" -> "up/../../..", the first part resolves to
        // "a/b/c/up"; if that is a link, the ".." after it would start from wherever it leads, not
        // from "a/b/c", so the link is refused.
        if (i + 1 < target.size() && links.contains(join(resolved, resolved.size()))) {
            return fail("the archive holds a link that points through another link: " + name + " -> " + link.target);
        }
    }
    return {};
}

Status fsync_path(const fs::path& path, bool directory) {
    // O_NOFOLLOW makes a symlink in the last position an error instead of flushing its target. A
    // read-only descriptor is enough for fsync.
    const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("cannot open " + path.string() + ": " + std::strerror(errno));
    const int result = ::fsync(fd);
    // close() may overwrite errno, so it is kept for the message.
    const int saved = errno;
    ::close(fd);
    if (result != 0) return fail("cannot write " + path.string() + " to disk: " + std::strerror(saved));
    return {};
}

// Flushes every file and directory of the staging tree, so that what is renamed into place is on
// disk, not only in the page cache.
Status flush_tree(const fs::path& root) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const auto status = it->symlink_status();
        // Links are skipped because fsync_path opens with O_NOFOLLOW and would fail on them.
        if (fs::is_symlink(status)) continue;
        if (auto flushed = fsync_path(it->path(), fs::is_directory(status)); !flushed) return flushed;
    }
    if (error) return fail("cannot read " + root.string() + ": " + error.message());
    // The iterator visits what lies below the root but not the root itself, whose own entries need
    // flushing too.
    return fsync_path(root, true);
}

// Best effort: a leftover that cannot be removed is passed over without an error and does not stop
// the install.
void remove_stale_staging(const fs::path& directory) {
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(k_staging_prefix) && it->is_directory(error)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// Expects bytes that check_archive has accepted; link targets, duplicates and the size limit are
// not looked at again here. On failure the staging directory may be partly filled, and the caller
// removes it.
Status unpack(std::span<const unsigned char> bytes, const fs::path& staging) {
    auto reader = open_archive(bytes);
    if (!reader) return fail(reader.error());
    Writer writer(archive_write_disk_new());
    if (!writer) return fail("the archive writer could not start");
    // No ARCHIVE_EXTRACT_PERM: modes are kept within the umask and never setuid or setgid.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* entry = nullptr;
    while (true) {
        const int next = archive_read_next_header(reader->get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) return fail("the archive is damaged: " + error_text(reader->get()));
        auto parts = entry_parts(archive_entry_pathname(entry));
        if (!parts) return fail(parts.error());
        const auto target = staging / join(*parts, parts->size());
        // The disk writer creates whatever path the entry carries, so the name is rewritten to lie
        // below the staging directory; left alone, it would be taken relative to the working
        // directory.
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail("cannot unpack " + target.string() + ": " + error_text(writer.get()));
        }
        // Directories, links and empty files have no data to copy.
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int read = ARCHIVE_OK;
            while ((read = archive_read_data_block(reader->get(), &block, &size, &offset)) == ARCHIVE_OK) {
                // The offset is passed on because a sparse file's blocks need not follow each
                // other directly.
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return fail("cannot unpack " + target.string() + ": " + error_text(writer.get()));
                }
            }
            // The loop also ends on a read error; only the end-of-data code means the entry is
            // complete.
            if (read != ARCHIVE_EOF) return fail("the archive is damaged: " + error_text(reader->get()));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return fail("cannot unpack " + target.string() + ": " + error_text(writer.get()));
        }
    }
    // libarchive holds back some directory attributes until the close, so this can still fail.
    // Leaving it to the deleter would lose that error.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return fail("cannot unpack the update: " + error_text(writer.get()));
    return {};
}

// Puts one top-level entry of the staging directory in place of its namesake.
Status move_into_place(const fs::path& from, const fs::path& to) {
    struct stat source {};
    struct stat target {};
    // lstat looks at the entry itself, so a symlink counts as a link here even when it leads to a
    // directory.
    if (::lstat(from.c_str(), &source) != 0) return fail("cannot read " + from.string() + ": " + std::strerror(errno));
    const bool target_exists = ::lstat(to.c_str(), &target) == 0;
    // The swap replaces the directory as a whole and merges nothing: a file that only the old one
    // held leaves with it.
    if (target_exists && S_ISDIR(source.st_mode) && S_ISDIR(target.st_mode)) {
        // A directory cannot be renamed over a non-empty one: swap the two atomically, then the
        // old one (now in the staging directory) goes with it.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
            return fail("cannot replace " + to.string() + ": " + std::strerror(errno));
        }
        return {};
    }
    // A change between directory and non-directory is refused in either direction, before anything
    // is moved.
    if (target_exists && S_ISDIR(target.st_mode) != S_ISDIR(source.st_mode)) {
        return fail("cannot replace " + to.string() + ": the update has a " + (S_ISDIR(source.st_mode) ? "directory" : "file") +
                    " in its place");
    }
    // Handles a new name of any kind and a file or link over another. rename replaces an existing
    // target in one step, so the name is never absent in between.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail("cannot replace " + to.string() + ": " + std::strerror(errno));
    return {};
}

} // namespace

Result<ArchiveCheck> check_archive(std::span<const unsigned char> bytes, std::string_view program_name, const InstallLimits& limits) {
    auto reader = open_archive(bytes);
    if (!reader) return fail(reader.error());
    ArchiveCheck check;
    std::vector<Link> links;
    // Links are gathered first and judged after the loop, because an entry may come before the
    // link it passes through.
    std::set<std::string> link_names;
    std::vector<std::vector<std::string>> names;
    std::set<std::string> seen;
    bool has_program = false;
    archive_entry* entry = nullptr;
    while (true) {
        const int next = archive_read_next_header(reader->get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) return fail("the archive is damaged: " + error_text(reader->get()));
        auto parts = entry_parts(archive_entry_pathname(entry));
        if (!parts) return fail(parts.error());
        const auto name = join(*parts, parts->size());
        // Entries are unpacked in order: a second one of the same name would replace the one
        // checked here (the program by a link, say).
        if (!seen.insert(name).second) return fail("the archive holds an entry twice: " + name);
        names.push_back(*parts);
        // Such a name would be taken for a leftover and deleted by the next install.
        if (parts->front().starts_with(k_staging_prefix)) return fail("the archive holds a reserved name: " + name);
        if (archive_entry_hardlink(entry)) return fail("the archive holds a hard link: " + name);
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // A missing target becomes an empty one, which check_link refuses.
            links.push_back(Link{*parts, target ? target : ""});
            link_names.insert(name);
        } else if (type == AE_IFREG) {
            const auto size = archive_entry_size(entry);
            // Subtracting from the limit avoids a sum that could overflow, and unpacked_bytes
            // never exceeds the limit, so the difference cannot wrap. With a limit of 1000 and 600
            // counted, a file of 500 is refused because 500 > 400.
            if (size < 0 || static_cast<std::size_t>(size) > limits.max_unpacked_bytes - check.unpacked_bytes) {
                return fail("the archive unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes");
            }
            check.unpacked_bytes += static_cast<std::size_t>(size);
            ++check.files;
            // The program counts only as a regular file at the top level; "bin/halvo-counter" does
            // not satisfy this.
            if (parts->size() == 1 && name == program_name) {
                if ((archive_entry_perm(entry) & S_IXUSR) == 0) return fail("the archive's " + name + " is not executable");
                has_program = true;
            }
        } else if (type != AE_IFDIR) {
            return fail("the archive holds a special file: " + name);
        }
        // Reading the data also checks it against the gzip and tar checksums.
        if (archive_read_data_skip(reader->get()) != ARCHIVE_OK) {
            return fail("the archive is damaged: " + error_text(reader->get()));
        }
    }
    for (const auto& link : links) {
        if (auto checked = check_link(link, link_names); !checked) return fail(checked.error());
    }
    // An entry below a link would be written through it.
    for (const auto& parts : names) {
        // Tests each parent but not the entry itself: for "a/b/c" the names "a" and "a/b". A link
        // is thus allowed as an entry, but nothing may lie below it.
        for (std::size_t depth = 1; depth < parts.size(); ++depth) {
            if (link_names.contains(join(parts, depth))) return fail("the archive writes through a link: " + join(parts, parts.size()));
        }
    }
    if (!has_program) return fail("the archive does not hold the program " + std::string(program_name));
    return check;
}

Status install_archive(std::span<const unsigned char> archive, const fs::path& program, const InstallLimits& limits) {
    const auto directory = program.parent_path();
    const auto program_name = program.filename().string();
    if (auto checked = check_archive(archive, program_name, limits); !checked) return fail(checked.error());

    // Comes before mkdtemp because it goes by the prefix and would remove the new staging
    // directory as well.
    remove_stale_staging(directory);
    // mkdtemp replaces the six X characters in this string, so it must be writable, and `staging`
    // can be taken from it only afterwards.
    auto pattern = (directory / (std::string(k_staging_prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail("cannot install the update in " + directory.string() + ": " + std::strerror(errno));
    }
    const fs::path staging = pattern;
    const auto clean_up = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    if (auto unpacked = unpack(archive, staging); !unpacked) {
        clean_up();
        return unpacked;
    }
    // Flushing comes before the first rename; otherwise a power loss could leave a new name in
    // place whose contents never reached the disk.
    if (auto flushed = flush_tree(staging); !flushed) {
        clean_up();
        return flushed;
    }

    // Everything beside the program first, the program last: until its rename, the old program
    // is the one that starts.
    std::vector<fs::path> names;
    std::error_code error;
    for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        // The names are collected before any move, since moving entries out would change the
        // directory while it is being iterated.
        if (it->path().filename() != program_name) names.push_back(it->path().filename());
    }
    if (error) {
        clean_up();
        return fail("cannot read " + staging.string() + ": " + error.message());
    }
    names.push_back(program_name);
    for (const auto& name : names) {
        // A failure stops the loop with the program still the old one, since its move is the last;
        // entries moved earlier stay replaced.
        if (auto moved = move_into_place(staging / name, directory / name); !moved) {
            clean_up();
            return moved;
        }
    }
    // On success this removes the old directories that were swapped into staging.
    clean_up();
    // The renames are entries of this directory and need their own flush. If it fails, an error is
    // returned although the new files are already in place.
    return fsync_path(directory, true);
}

} // namespace halvo::platform::update
