#pragma once
// The update service ("updater"), settings from the application context:
//   check {}              -> null when the feed offers nothing newer, else the update object
//                            {rid, version, currentVersion, date, body, rawJson}
//   download {rid}        -> null once the archive is downloaded and its minisign signature
//                            verified; the bytes stay in the service, referred to by rid.
//                            Refused before any download unless the signature's trusted comment
//                            (signed_release.h) names the feed's version, newer than the running
//                            one, for this platform; the error says which
//   install {rid}         -> null once the verified archive is installed over the program;
//                            refused without a verified download. Installed or refused, the
//                            archive's bytes are released
//   download_and_install {rid}
// Any failure is a plain error text; a download whose signature does not verify is discarded.
// A program installed by the system's package manager (the Debian package) is updated by it:
// there check finds nothing and download and install refuse.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/update/fetch.h"
#include "platform/update/install.h"

namespace halvo::platform {

struct UpdaterOptions {
    // The feed's platform key this program reads ("linux-x86_64" on this build).
    std::string platform;
    // A feed is a few hundred bytes: a megabyte is plenty, and a minute is long for it.
    update::FetchLimits feed_limits{std::size_t{1} << 20, std::chrono::seconds(30), 1024, std::chrono::seconds(30),
                                    std::chrono::seconds(60)};
    // The archive is held in memory until installed: 256 MiB is several times the program's size.
    update::FetchLimits archive_limits{std::size_t{256} << 20, std::chrono::seconds(30), 1024, std::chrono::seconds(60),
                                       std::chrono::seconds(1800)};
    update::InstallLimits install_limits;
    // The installed executable; its directory receives the update.
    std::function<std::filesystem::path()> program;
    // Whether the package manager owns the installed program (read at each call).
    std::function<bool()> package_managed;
};

// Where the Debian package installs the program; a program there is the package manager's to update.
inline constexpr std::string_view k_package_install_dir = "/usr/lib/tavrinos-desktop";
bool is_package_install(const std::filesystem::path& program);
// What download and install answer there.
inline constexpr std::string_view k_package_managed_text = "this install is updated by the system's package manager";

// Defaults: this build's platform key and the running program's installed path.
UpdaterOptions default_updater_options();

std::unique_ptr<Service> make_updater_service(UpdaterOptions options = default_updater_options());

} // namespace halvo::platform
