// The update service as the counter UI reaches it: a real https server (openssl s_server) serves
// the feed and archives signed by the real minisign tool; the service runs in an application on
// the fake backend and is called through IPC.
#include "platform/services/updater_service.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/testing/running_app.h"
#include "platform/update/feed.h"
#include "platform/update/signed_release.h"
#include "platform/update/test_support.h"

namespace halvo::platform {
namespace {

namespace fs = std::filesystem;
using update::testing::EntryKind;
using update::testing::HttpsServer;
using update::testing::make_tar_gz;
using update::testing::read_file;
using update::testing::run_command;
using update::testing::TempDir;
using update::testing::write_file;

constexpr const char* k_page = "halvo://localhost/index.html";

// The encoded length counts the closing zero byte, so the string is made with room for it and cut
// by one afterwards: 3 bytes give a length of 5 and a text of 4 characters.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A shell script that prints its version, so running the installed file shows which release is in
// place: the one for 0.3.23 prints 0.3.23 and a newline.
std::string script(std::string_view version) { return "#!/bin/sh\necho " + std::string(version) + "\n"; }

// Gives each test its own keys, served files and installed program. SetUp signs the archives and
// starts the server; a test then writes a feed with publish, starts an application with start,
// drives it with call and reads the outcome with installed. The feed must name a signature that
// already exists, because publish reads it from disk.
class UpdaterService : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init gives 1 when the library is already initialised, which is no failure.
        ASSERT_TRUE(sodium_init() >= 0);
        const auto& d = files.path();
        // Two key pairs: start configures the public half of release, and other plays a signer the
        // application does not know. -W makes keys without a password, so signing never waits for
        // one.
        for (const char* name : {"release", "other"}) {
            const auto made = run_command({"minisign", "-G", "-W", "-p", (keys.path() / (std::string(name) + ".pub")).string(), "-s",
                                           (keys.path() / (std::string(name) + ".key")).string()});
            ASSERT_EQ(made.status, 0) << made.output;
        }
        write_file(d / "halvo-0.3.24.tar.gz", make_tar_gz({{"halvo-counter", EntryKind::file, script("0.3.24"), 0755}}));
        sign("halvo-0.3.24.tar.gz", "release", "0.3.24");
        // Its content and its key both differ from the first archive, so it serves two cases: a
        // signature by another key, and bytes that do not match the release signature.
        write_file(d / "other-0.3.24.tar.gz", make_tar_gz({{"halvo-counter", EntryKind::file, script("0.3.24 from elsewhere"), 0755}}));
        sign("other-0.3.24.tar.gz", "other", "0.3.24");
        write_file(program.path() / "halvo-counter", script("0.3.23"), 0755);
        server = std::make_unique<HttpsServer>(d);
        ASSERT_TRUE(server->running()) << "openssl s_server did not start";
    }

    // Signs `file` as `make package` does, as release `version` for `platform` (this one unless
    // given), or with `comment` as the whole trusted comment; the signature goes to `signature_file`
    // (default: the file's name + ".minisig").
    void sign(const std::string& file, const char* key, const std::string& version,
              const std::string& platform = update::this_platform_key(), const std::string& signature_file = {},
              const std::string& comment = {}) {
        // The defaults sign for this platform into the file's own .minisig; another signature_file
        // keeps that one intact, so one archive can have several signatures.
        const auto made =
            run_command({"minisign", "-S", "-s", (keys.path() / (std::string(key) + ".key")).string(), "-m", (files.path() / file).string(),
                         "-x", (files.path() / (signature_file.empty() ? file + ".minisig" : signature_file)).string(), "-t",
                         comment.empty() ? update::signed_release_comment(version, platform) : comment});
        ASSERT_EQ(made.status, 0) << made.output;
    }

    // latest.json offering `version` with `archive` and the signature in `signed_file` + ".minisig".
    void publish(const std::string& version, const std::string& archive, const std::string& signed_file) {
        // The archive and the signature are chosen apart, so a feed can offer one file with the
        // signature of another. The signature field holds the whole .minisig file in base64.
        Json feed = {{"version", version},
                     {"notes", "Faster search"},
                     {"pub_date", "2026-12-16T10:00:00Z"},
                     {"platforms",
                      {{update::this_platform_key(),
                        {{"url", server->url(archive)}, {"signature", base64(read_file(files.path() / (signed_file + ".minisig")))}}}}}};
        write_file(files.path() / "latest.json", feed.dump());
    }

    // Builds a new application with the updater service, the release public key and the server's
    // certificate. Without endpoints it uses the published feed, so publish must have run before
    // check is called.
    std::unique_ptr<testing::RunningApp> start(UpdaterOptions options = default_options(), std::vector<std::string> endpoints = {}) {
        if (endpoints.empty()) endpoints.push_back(server->url("latest.json"));
        // Points the service at the script in the temporary directory. The lambda holds its own
        // copy of the path and does not depend on the fixture.
        options.program = [dir = program.path()] { return dir / "halvo-counter"; };
        Builder builder;
        builder.service(make_updater_service(std::move(options)));
        auto context = testing::basic_context();
        context.updater = UpdateSettings{std::move(endpoints), base64(read_file(keys.path() / "release.pub")), "passive"};
        context.trusted_certificate = TrustedCertificate{"localhost", server->certificate_pem()};
        return std::make_unique<testing::RunningApp>(std::move(builder), std::move(context));
    }

    // The service's own defaults, with 20 seconds at most for the feed and for the archive, so a
    // stalled transfer ends in a failure and does not hang the test.
    static UpdaterOptions default_options() {
        auto options = default_updater_options();
        options.feed_limits.total_timeout = std::chrono::seconds(20);
        options.archive_limits.total_timeout = std::chrono::seconds(20);
        return options;
    }

    // Builds the IPC request: operation check becomes the command updater|check, and args defaults
    // to an empty object.
    static Result<Json> call(testing::RunningApp& app, const std::string& operation, Json args = Json::object()) {
        return app.call("main", k_page, {{"cmd", "updater|" + operation}, {"args", std::move(args)}});
    }

    // Runs the program file itself, so the answer also shows that an installed file is complete
    // and executable. The text keeps the newline of echo, which the expected values include.
    std::string installed() const { return run_command({(program.path() / "halvo-counter").string()}).output; }

    TempDir keys;
    TempDir files;
    TempDir program;
    // Declared last, so destroyed first: the server stops before the directory it serves is
    // removed.
    std::unique_ptr<HttpsServer> server;
};

// Walks the whole path in its required order: check, download, install. An install tried before
// the download must fail and leave 0.3.23 in place, and the download alone must not change the
// program either.
TEST_F(UpdaterService, ChecksDownloadsVerifiesAndInstallsANewerRelease) {
    publish("0.3.24", "halvo-0.3.24.tar.gz", "halvo-0.3.24.tar.gz");
    auto app = start();
    const auto update = call(*app, "check");
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(update->is_object());
    EXPECT_EQ((*update)["version"], "0.3.24");
    EXPECT_EQ((*update)["currentVersion"], "0.3.23");
    EXPECT_EQ((*update)["date"], "2026-12-16T10:00:00Z");
    EXPECT_EQ((*update)["body"], "Faster search");
    EXPECT_EQ((*update)["rawJson"]["version"], "0.3.24");
    // The rid from check names this update in the later calls.
    const Json rid = {{"rid", (*update)["rid"]}};

    const auto refused = call(*app, "install", rid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the update 0.3.24 has not been downloaded and verified");
    EXPECT_EQ(installed(), "0.3.23\n");

    const auto downloaded = call(*app, "download", rid);
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_TRUE(downloaded->is_null());
    EXPECT_EQ(installed(), "0.3.23\n") << "nothing is installed before install";
    const auto done = call(*app, "install", rid);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(installed(), "0.3.24\n");
}

// Each row's feed is good enough for check; the download then fails. After that install must find
// nothing verified, and the combined call must fail as well.
TEST_F(UpdaterService, FailuresEndInAnErrorAndInstallNothing) {
    const struct {
        const char* what;
        std::string version;
        std::string archive;     // served at the feed's url
        std::string signed_file; // whose signature the feed carries
        // 1 << 20 is 1 MiB, ample for these archives; the row with 64 makes the cap smaller than
        // the archive.
        std::size_t archive_cap;
        const char* failing; // "check" or "download"
        std::string error_part;
    } cases[] = {
        // Refused before the download: what another key signed is not known to be a release.
        {"another key's signature", "0.3.24", "other-0.3.24.tar.gz", "other-0.3.24.tar.gz", 1 << 20, "download",
         "the update 0.3.24 was refused: the signature was made with another key"},
        {"an archive that does not match its signature", "0.3.24", "other-0.3.24.tar.gz", "halvo-0.3.24.tar.gz", 1 << 20, "download",
         "was discarded: the signature does not match the file"},
        {"an archive larger than the cap", "0.3.24", "halvo-0.3.24.tar.gz", "halvo-0.3.24.tar.gz", 64, "download",
         "is larger than 64 bytes"},
        // This server answers a missing file with an error page and status 200.
        {"an error page in place of the archive", "0.3.24", "gone.tar.gz", "halvo-0.3.24.tar.gz", 1 << 20, "download",
         "was discarded: the signature does not match the file"},
    };
    for (const auto& c : cases) {
        publish(c.version, c.archive, c.signed_file);
        auto options = default_options();
        options.archive_limits.max_bytes = c.archive_cap;
        auto app = start(options);
        const auto update = call(*app, "check");
        ASSERT_TRUE(update) << c.what << ": " << update.error();
        const Json rid = {{"rid", (*update)["rid"]}};
        const auto downloaded = call(*app, "download", rid);
        ASSERT_FALSE(downloaded) << c.what;
        EXPECT_NE(downloaded.error().find(c.error_part), std::string::npos) << c.what << ": " << downloaded.error();
        // A refused download must not leave bytes behind that install would accept.
        const auto installing = call(*app, "install", rid);
        ASSERT_FALSE(installing) << c.what;
        EXPECT_EQ(installing.error(), "the update 0.3.24 has not been downloaded and verified") << c.what;
        EXPECT_FALSE(call(*app, "download_and_install", rid)) << c.what;
        EXPECT_EQ(installed(), "0.3.23\n") << c.what;
    }
}

// Whoever controls the feed's host can change the feed but not what the release key signed: an
// older signed build offered as new, another platform's build, or a feed version that is not the
// signed one are refused before any download, each with its reason, and nothing is installed.
TEST_F(UpdaterService, AReleaseIsInstalledOnlyAsWhatItsSignatureNames) {
    const auto here = update::this_platform_key();
    // Must differ from this machine's platform, or the row would describe an installable release:
    // on windows-x86_64 it is darwin-x86_64, elsewhere windows-x86_64.
    const std::string other_platform = here == "windows-x86_64" ? "darwin-x86_64" : "windows-x86_64";
    const auto& d = files.path();
    write_file(d / "halvo-0.3.22.tar.gz", make_tar_gz({{"halvo-counter", EntryKind::file, script("0.3.22"), 0755}}));
    sign("halvo-0.3.22.tar.gz", "release", "0.3.22");
    sign("halvo-0.3.24.tar.gz", "release", "0.3.24", other_platform, "for-another-platform.minisig");
    // Version and platform are empty because the given comment replaces the text built from them.
    sign("halvo-0.3.24.tar.gz", "release", "", "", "old-comment.minisig", "halvo-counter halvo-0.3.24.tar.gz");
    {
        // The 0.3.24 signature with its trusted comment changed to name 0.3.25.
        auto text = read_file(d / "halvo-0.3.24.tar.gz.minisig");
        const auto at = text.find("halvo-counter 0.3.24 ");
        ASSERT_NE(at, std::string::npos) << text;
        // Overwrites 20 characters, 13 of the name, a space and 6 of the version, so the platform
        // after them and the signatures stay as signed.
        text.replace(at, 20, "halvo-counter 0.3.25");
        write_file(d / "forged-comment.minisig", text);
    }
    // The signatures here all come from the release key, so the key check passes and the refusal
    // must have another cause. In the last row the feed names 0.3.25 just as the changed comment
    // does; version and platform agree, and only the global signature gives it away.
    const struct {
        const char* what;
        std::string version; // the feed's
        std::string archive;
        std::string signature; // its file without ".minisig"
        std::string reason;
    } cases[] = {
        {"an older signed release offered as newer", "0.3.24", "halvo-0.3.22.tar.gz", "halvo-0.3.22.tar.gz",
         "it is signed as version 0.3.22 but the feed offers it as 0.3.24"},
        {"a release signed for another platform", "0.3.24", "halvo-0.3.24.tar.gz", "for-another-platform",
         "it is signed for " + other_platform + ", not for this platform (" + here + ")"},
        {"a feed version that differs from the signed one", "0.3.25", "halvo-0.3.24.tar.gz", "halvo-0.3.24.tar.gz",
         "it is signed as version 0.3.24 but the feed offers it as 0.3.25"},
        {"a signature that names no release", "0.3.24", "halvo-0.3.24.tar.gz", "old-comment",
         "its signature does not name a release (\"halvo-counter <version> <platform>\")"},
        {"a trusted comment changed after signing", "0.3.25", "halvo-0.3.24.tar.gz", "forged-comment",
         "the signature's trusted comment does not match its global signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.version, c.archive, c.signature);
        auto app = start();
        const auto update = call(*app, "check");
        ASSERT_TRUE(update) << update.error();
        ASSERT_TRUE(update->is_object());
        const Json rid = {{"rid", (*update)["rid"]}};
        const auto downloaded = call(*app, "download", rid);
        ASSERT_FALSE(downloaded);
        // The full message is compared, so each row must fail for its own reason and not for an
        // earlier one.
        EXPECT_EQ(downloaded.error(), "the update " + c.version + " was refused: " + c.reason);
        const auto in_one_step = call(*app, "download_and_install", rid);
        ASSERT_FALSE(in_one_step);
        EXPECT_EQ(in_one_step.error(), downloaded.error());
        const auto installing = call(*app, "install", rid);
        ASSERT_FALSE(installing);
        EXPECT_EQ(installing.error(), "the update " + c.version + " has not been downloaded and verified");
        EXPECT_EQ(installed(), "0.3.23\n");
    }
}

// The archive (up to 256 MiB) is held only from its verified download to its install.
TEST_F(UpdaterService, TheArchiveIsReleasedOnceInstalledOrRefused) {
    publish("0.3.24", "halvo-0.3.24.tar.gz", "halvo-0.3.24.tar.gz");
    for (const bool refused_by_install : {true, false}) {
        SCOPED_TRACE(refused_by_install ? "refused by the install" : "installed");
        // Restores the old program, so a round does not depend on what the one before installed.
        write_file(program.path() / "halvo-counter", script("0.3.23"), 0755);
        auto options = default_options();
        // The script for 0.3.24 has 22 bytes, 10 in its first line and 12 in its second, so a
        // limit of 8 refuses it at install, after the download was verified.
        if (refused_by_install) options.install_limits.max_unpacked_bytes = 8; // the program is larger
        auto app = start(options);
        const auto update = call(*app, "check");
        ASSERT_TRUE(update) << update.error();
        const Json rid = {{"rid", (*update)["rid"]}};
        ASSERT_TRUE(call(*app, "download", rid));
        const auto first = call(*app, "install", rid);
        EXPECT_EQ(first.has_value(), !refused_by_install) << (first ? "" : first.error());
        EXPECT_EQ(installed(), refused_by_install ? "0.3.23\n" : "0.3.24\n");
        // The bytes are gone: installing again needs a new download.
        const auto again = call(*app, "install", rid);
        // A refused install uses the archive up as well: the same rid needs another download.
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "the update 0.3.24 has not been downloaded and verified");
    }
}

TEST_F(UpdaterService, CheckAnswersNothingNewerOrAnError) {
    // Nothing listens on this port, so the connection fails without any outside network.
    const auto unreachable = "https://localhost:" + std::to_string(update::testing::free_port()) + "/latest.json";
    // Rows whose feed is no newer expect JSON null, not an error. The signature published with
    // them still names 0.3.24, and check is expected to answer null all the same.
    const struct {
        const char* what;
        std::string feed; // empty: the published feed is used
        std::string version;
        std::vector<std::string> endpoints;
        std::string expected_error; // empty: the answer is null
    } cases[] = {
        {"the same version", "", "0.3.23", {}, ""},
        {"an older version", "", "0.3.22", {}, ""},
        {"a pre-release of the running version", "", "0.3.23-rc.2", {}, ""},
        {"malformed JSON", "{\"version\":", "", {}, "the update feed is not a JSON object"},
        {"no entry for this platform",
         R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"y"}}})",
         "",
         {},
         "the update feed has no entry for " + update::this_platform_key()},
        {"an unreachable feed", "", "0.3.24", {unreachable}, "download of " + unreachable + " failed"},
        {"a feed over plain http", "", "0.3.24", {"http://localhost/latest.json"}, "refusing to download http://localhost/latest.json"},
    };
    for (const auto& c : cases) {
        // A row without feed text publishes a regular feed; the others write their text as it
        // stands, which lets it be malformed.
        if (c.feed.empty())
            publish(c.version, "halvo-0.3.24.tar.gz", "halvo-0.3.24.tar.gz");
        else
            write_file(files.path() / "latest.json", c.feed);
        auto app = start(default_options(), c.endpoints);
        const auto update = call(*app, "check");
        if (c.expected_error.empty()) {
            ASSERT_TRUE(update) << c.what << ": " << update.error();
            EXPECT_TRUE(update->is_null()) << c.what << ": " << update->dump();
        } else {
            ASSERT_FALSE(update) << c.what;
            // Only the start is compared, so a failed connection may add its own detail.
            EXPECT_TRUE(update.error().starts_with(c.expected_error)) << c.what << ": " << update.error();
        }
    }
}

// check is not called before the table, so no rid has been handed out. A missing rid and the text
// 1 are refused as not being a number, while 99 is a number that matches no update.
TEST_F(UpdaterService, CallsWithoutAKnownUpdateAreRefused) {
    publish("0.3.24", "halvo-0.3.24.tar.gz", "halvo-0.3.24.tar.gz");
    auto app = start();
    const struct {
        const char* operation;
        Json args;
        const char* error;
    } cases[] = {
        {"download", Json::object(), "updater|download: rid must be the number check gave"},
        {"install", {{"rid", "1"}}, "updater|install: rid must be the number check gave"},
        {"install", {{"rid", 99}}, "no update with rid 99"},
        {"download_and_install", {{"rid", 99}}, "no update with rid 99"},
    };
    for (const auto& c : cases) {
        const auto result = call(*app, c.operation, c.args);
        ASSERT_FALSE(result) << c.operation;
        EXPECT_EQ(result.error(), c.error) << c.operation;
    }
    // Built by hand because start would fill in a feed address; this context leaves the updater
    // settings as basic_context gives them.
    Builder builder;
    builder.service(make_updater_service(default_options()));
    auto context = testing::basic_context();
    testing::RunningApp without_endpoints(std::move(builder), std::move(context));
    EXPECT_EQ(call(without_endpoints, "check"), Result<Json>(fail("updater|check: no update feed address is configured")));
    EXPECT_EQ(installed(), "0.3.23\n");
}

TEST_F(UpdaterService, APackageInstallLeavesUpdatesToThePackageManager) {
    publish("0.3.24", "halvo-0.3.24.tar.gz", "halvo-0.3.24.tar.gz");
    auto options = default_options();
    options.package_managed = [] { return true; };
    auto app = start(options);
    // Json() is null, the same answer as when the feed has nothing newer.
    EXPECT_EQ(call(*app, "check"), Result<Json>(Json())) << "a newer release on the feed is not offered";
    for (const char* operation : {"download", "install", "download_and_install"}) {
        // The rid 1 was never handed out, yet the answer is the package text: this refusal comes
        // before the rid is looked up.
        EXPECT_EQ(call(*app, operation, {{"rid", 1}}), Result<Json>(fail(std::string(k_package_managed_text)))) << operation;
    }
    EXPECT_EQ(installed(), "0.3.23\n");

    // The rows call for whole path components, with .. resolved: a file below the package
    // directory counts, the directory itself does not, and neither does a sibling whose name
    // merely starts the same. An empty path is not a package install.
    const struct {
        const char* program;
        bool packaged;
    } cases[] = {
        {"/usr/lib/tavrinos-desktop/halvo-counter", true},
        {"/usr/lib/tavrinos-desktop/../tavrinos-desktop/halvo-counter", true},
        {"/usr/lib/tavrinos-desktop", false},
        {"/usr/lib/tavrinos-desktop-old/halvo-counter", false},
        {"/opt/halvo/halvo-counter", false},
        {"/home/shop/halvo/halvo-counter", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_package_install(c.program), c.packaged) << c.program;
}

} // namespace
} // namespace halvo::platform
