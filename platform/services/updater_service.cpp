/*
 * Offers the update feed's newer release and installs it in stages, each a named operation. check
 * stores an offer under a fresh rid; download looks that rid up, judges the release by its
 * signature, fetches and verifies the archive and stores it beside the offer; install takes it
 * from there and then drops it. The calls share one map of offers, and its mutex is held for map
 * access but not during network or disk work. Where the package manager owns the program, check
 * answers null and the later stages refuse.
 */
#include "platform/services/updater_service.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <span>

#include "platform/update/feed.h"
#include "platform/update/installed_program.h"
#include "platform/update/minisign.h"
#include "platform/update/signed_release.h"

namespace halvo::platform {
namespace {

// What one rid refers to. Copies share the archive's bytes through the pointer, so taking a copy
// out of the map stays cheap even with a large archive.
struct UpdateObject {
    update::UpdateOffer offer;
    // The archive, present only once its signature verified.
    std::shared_ptr<const std::string> archive;
};

class UpdaterService final : public Service {
public:
    explicit UpdaterService(UpdaterOptions options) : m_options(std::move(options)) {
        declare({
            {"check", [this](App& app, const ServiceCall&) { return check(app); }},
            {"download",
             [this](App& app, const ServiceCall& call) { return with_rid(call, [&](std::int64_t rid) { return download(app, rid); }); }},
            {"install", [this](App&, const ServiceCall& call) { return with_rid(call, [&](std::int64_t rid) { return install(rid); }); }},
            {"download_and_install",
             [this](App& app, const ServiceCall& call) {
                 // A failed download ends the call with its own error, so install runs only on an
                 // archive stored under this rid.
                 return with_rid(call, [&](std::int64_t rid) -> Result<Json> {
                     if (auto downloaded = download(app, rid); !downloaded) return downloaded;
                     return install(rid);
                 });
             }},
        });
    }

    std::string_view name() const override { return "updater"; }
    // Installs replace files on disk: one at a time.
    std::string lane(std::string_view operation, const Json&) const override {
        return operation == "install" || operation == "download_and_install" ? "install" : "";
    }

private:
    // Runs the operation only when args holds a JSON integer under "rid": a missing key, the text
    // "3" or the number 3.0 gets the error instead, which names the operation called.
    template <typename F>
    static Result<Json> with_rid(const ServiceCall& call, F operation) {
        const auto it = call.args.find("rid");
        if (it == call.args.end() || !it->is_number_integer()) {
            return fail("updater|" + std::string(call.operation) + ": rid must be the number check gave");
        }
        return operation(it->get<std::int64_t>());
    }

    // Returns a copy so that callers can work for minutes without the lock. The mutex is not
    // recursive: call this before taking it, never while holding it.
    Result<UpdateObject> object(std::int64_t rid) {
        std::lock_guard lock(m_mutex);
        const auto it = m_objects.find(rid);
        if (it == m_objects.end()) return fail("no update with rid " + std::to_string(rid));
        return it->second;
    }

    // An unset callback counts as not package managed.
    bool package_managed() const { return m_options.package_managed && m_options.package_managed(); }

    Result<Json> check(App& app) {
        // The package manager brings this install's updates: nothing is offered here.
        if (package_managed()) return nullptr;
        const auto& settings = app.context().updater;
        if (settings.endpoints.empty()) return fail("updater|check: no update feed address is configured");
        update::FetchOptions fetch{m_options.feed_limits, app.context().trusted_certificate};
        std::string last_error;
        // Endpoints are tried in order, and only a failed fetch moves on to the next. A body that
        // arrives but can't be read ends the check with an error, and one offering nothing ends it
        // with null.
        for (const auto& endpoint : settings.endpoints) {
            auto body = update::fetch_https(endpoint, fetch);
            if (!body) {
                last_error = body.error();
                continue;
            }
            auto offer = update::read_feed(*body, app.context().identity.version, m_options.platform);
            if (!offer) return fail(offer.error());
            // Two layers: the outer result tells whether the feed could be read, the inner
            // optional whether it offers an update.
            if (!*offer) return nullptr;
            // Built before the offer is moved into the map below, which would leave these fields
            // emptied. An empty date or body becomes JSON null.
            Json result = {{"version", (*offer)->version},
                           {"currentVersion", (*offer)->current_version},
                           {"date", (*offer)->date.empty() ? Json() : Json((*offer)->date)},
                           {"body", (*offer)->notes.empty() ? Json() : Json((*offer)->notes)},
                           {"rawJson", (*offer)->raw_json}};
            std::lock_guard lock(m_mutex);
            // Numbers count up from 1 and are not reused, so a second check gives a new rid while
            // the earlier one still finds its own offer.
            const auto rid = m_next_rid++;
            m_objects.emplace(rid, UpdateObject{std::move(**offer), nullptr});
            result["rid"] = rid;
            return result;
        }
        // Reached when every endpoint failed to answer; the error is that of the last one tried.
        return fail(last_error);
    }

    Result<Json> download(App& app, std::int64_t rid) {
        if (package_managed()) return fail(std::string(k_package_managed_text));
        auto update = object(rid);
        if (!update) return fail(update.error());
        const auto key = update::parse_minisign_public_key(app.context().updater.pubkey);
        if (!key) return fail(key.error());
        const auto signature = update::parse_feed_signature(update->offer.signature);
        if (!signature) return fail(signature.error());
        // What the signature says was released, before anything is downloaded.
        auto refused = [&](const std::string& reason) { return fail("the update " + update->offer.version + " was refused: " + reason); };
        // The trusted comment has to be proven genuine before it is parsed, because the release
        // checks below rest on what it says.
        if (auto authentic = update::verify_trusted_comment(*key, *signature); !authentic) return refused(authentic.error());
        const auto release = update::parse_signed_release(signature->trusted_comment);
        if (!release) return refused(release.error());
        // Compares with the versions recorded when check ran, not with a feed read again now.
        if (auto fits = update::check_signed_release(*release, update->offer.version, update->offer.current_version, m_options.platform);
            !fits) {
            return refused(fits.error());
        }
        auto archive = update::fetch_https(update->offer.url, {m_options.archive_limits, app.context().trusted_certificate});
        if (!archive) return fail(archive.error());
        // A view into the archive's own buffer, without a copy, so verification has to finish
        // before the archive is moved into the map.
        const std::span bytes(reinterpret_cast<const unsigned char*>(archive->data()), archive->size());
        if (auto verified = update::verify_minisign(*key, *signature, bytes); !verified) {
            return fail("the downloaded update " + update->offer.version + " was discarded: " + verified.error());
        }
        std::lock_guard lock(m_mutex);
        // Looked up again because the copy taken above is separate from the map's entry: storing
        // the archive in that copy would not make it visible to install.
        if (const auto it = m_objects.find(rid); it != m_objects.end()) {
            it->second.archive = std::make_shared<const std::string>(std::move(*archive));
        }
        return nullptr;
    }

    Result<Json> install(std::int64_t rid) {
        if (package_managed()) return fail(std::string(k_package_managed_text));
        auto update = object(rid);
        if (!update) return fail(update.error());
        // Only download sets this pointer, and only after the signature verified, so a null here
        // stops unverified bytes from being installed.
        if (!update->archive) return fail("the update " + update->offer.version + " has not been downloaded and verified");
        const auto program = m_options.program ? m_options.program() : std::filesystem::path();
        if (program.empty()) return fail("the installed program's location is unknown");
        const std::span bytes(reinterpret_cast<const unsigned char*>(update->archive->data()), update->archive->size());
        auto installed = update::install_archive(bytes, program, m_options.install_limits);
        // Installed or refused, the archive (up to the download cap) is not needed again: the
        // counter restarts into an installed update, and a refused one is downloaded afresh.
        {
            std::lock_guard lock(m_mutex);
            if (const auto it = m_objects.find(rid); it != m_objects.end()) it->second.archive.reset();
        }
        // This copy also holds a reference, so resetting the map's entry alone would keep the
        // bytes in memory until the function returns.
        update->archive.reset();
        if (!installed) return fail(installed.error());
        return nullptr;
    }

    UpdaterOptions m_options;
    std::mutex m_mutex;
    std::map<std::int64_t, UpdateObject> m_objects;
    std::int64_t m_next_rid = 1;
};

} // namespace

// True only for a path strictly below the package directory. The path is normalized first, so one
// that climbs out again with ".." doesn't count, and an empty path gives false.
bool is_package_install(const std::filesystem::path& program) {
    const std::filesystem::path dir(k_package_install_dir);
    const auto normal = program.lexically_normal();
    // Compares whole path components, not characters: a sibling directory whose name merely starts
    // with the same text doesn't match. The directory itself uses up both ranges and gives false
    // too.
    auto [at_dir, at_program] = std::mismatch(dir.begin(), dir.end(), normal.begin(), normal.end());
    return at_dir == dir.end() && at_program != normal.end();
}

UpdaterOptions default_updater_options() {
    UpdaterOptions options;
    options.platform = update::this_platform_key();
    options.program = [] { return update::installed_program(); };
    // Asks for the program's path at each call instead of fixing the answer when the options are
    // built.
    options.package_managed = [] { return is_package_install(update::installed_program()); };
    return options;
}

std::unique_ptr<Service> make_updater_service(UpdaterOptions options) { return std::make_unique<UpdaterService>(std::move(options)); }

} // namespace halvo::platform
