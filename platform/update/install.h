#pragma once
// Installing an update archive: a .tar.gz of the installed program's directory (the executable
// and whatever lies beside it). The archive is checked as a whole before anything is written:
// entries that would escape the directory (absolute paths, "..", hard links, links pointing out
// or through other links), special files, a name given to two entries, an archive without the program or one that unpacks to
// more than the limit are refused with nothing written. It is then unpacked into a private
// staging directory beside the program (same file system) and each top-level entry is renamed
// into place, the program last, so that a process killed mid-way leaves the old program runnable.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "platform/result.h"

namespace halvo::platform::update {

// Names of staging directories; leftovers of an interrupted install are removed by the next one.
inline constexpr std::string_view k_staging_prefix = ".halvo-update-";

struct InstallLimits {
    // Sum of the sizes of the archive's files once unpacked.
    std::size_t max_unpacked_bytes = std::size_t{2} << 30;
};

// Refusals and the archive's files, without writing anything.
struct ArchiveCheck {
    std::size_t files = 0;
    std::size_t unpacked_bytes = 0;
};
Result<ArchiveCheck> check_archive(std::span<const unsigned char> archive, std::string_view program_name, const InstallLimits& limits = {});

// Installs `archive` over the directory of `program` (the installed executable).
Status install_archive(std::span<const unsigned char> archive, const std::filesystem::path& program, const InstallLimits& limits = {});

} // namespace halvo::platform::update
