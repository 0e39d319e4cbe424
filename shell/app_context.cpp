/*
 * Turns host settings into the application context the shell starts with, and refuses settings it
 * cannot use. The build's own constants are checked by the compiler; the functions below take any
 * HostSettings and check again at run time, so tests can pass other values. build_app_context ties
 * the pieces together: it derives the security policy and then the update settings, and fills a
 * context only once both have succeeded. Failures travel back as Result errors, the first one met
 * being returned, and no state is kept between calls.
 */
#include "shell/app_context.h"

#include "platform/url.h"
#include "shell/build_settings.h"
#include "shell/permissions.h"
#include "shell/settings_check.h"

namespace halvo::shell {

using platform::fail;
using platform::Result;

// A build with unusable host settings stops here rather than shipping a program that cannot
// reach its back office or verify its updates.
static_assert(settings_check::is_https_origin(build_settings::back_office_origin), "back_office_origin must be an https origin");
static_assert(settings_check::is_https_origin(build_settings::backend_project_url), "backend_project_url must be an https origin");
// This check and the key check below run again in update_settings, so they have to stay usable
// both in constant expressions and at run time.
static_assert(settings_check::is_update_feed_address(build_settings::update_feed_url),
              "update_feed_url must be one plain https address of latest.json, without placeholders");
static_assert(settings_check::is_minisign_public_key_text(build_settings::update_pubkey),
              "update_pubkey must be 152 characters of base64 encoding a two-line minisign public key text");

// The values are matched to HostSettings by position and are all strings, so swapping two of them,
// or reordering the struct alone, still compiles.
HostSettings compiled_host_settings() {
    return HostSettings{
        std::string(build_settings::back_office_origin),      std::string(build_settings::backend_project_url),
        std::string(build_settings::update_feed_url),         std::string(build_settings::update_pubkey),
        std::string(build_settings::dev_tls_certificate_pem),
    };
}

platform::Identity identity() {
    return platform::Identity{
        std::string(k_product_name),
        std::string(k_version),
        std::string(k_identifier),
        "tavrinos-desktop",
        "TavrinOS offline counter for shops",
        {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
    };
}

// The label is what the second-launch callback and the start-up hook look the window up by. The
// minimum size has to stay within the initial 1100 by 750; no maximum is set.
platform::WindowConfig main_window_config() {
    platform::WindowConfig window;
    window.label = std::string(k_main_label);
    window.title = std::string(k_main_title);
    window.content = "index.html";
    window.inner_size = {1100, 750};
    window.min_inner_size = platform::LogicalSize{960, 640};
    window.resizable = true;
    window.decorations = true;
    window.visible = true;
    window.focus = true;
    return window;
}

namespace {

// "host[:port]" of an https address.
Result<std::string> host_and_port(std::string_view address, std::string_view what) {
    // `what` only opens the error text, so a refusal names the setting at fault. A port is kept
    // when the parsed address has one: localhost with port 5443 gives "localhost:5443", and the
    // path is dropped.
    const auto url = platform::parse_url(address);
    if (!url || url->scheme != "https" || !url->host) return fail(std::string(what) + " is not an https address: " + std::string(address));
    std::string out = *url->host;
    if (url->port) out += ":" + std::to_string(*url->port);
    return out;
}

} // namespace

Result<std::string> content_security_policy(const HostSettings& settings) {
    const auto backend = host_and_port(settings.backend_project_url, "the backend project URL");
    if (!backend) return fail(backend.error());
    const auto feed = host_and_port(settings.update_feed_url, "the update feed URL");
    if (!feed) return fail(feed.error());
    const auto back_office = host_and_port(settings.back_office_origin, "the back-office origin");
    if (!back_office) return fail(back_office.error());

    // The array order is the order of the finished text. The backend is named twice because its
    // web socket connections use another scheme than its https requests. When the feed and the
    // back office share a host and port, that source simply appears twice.
    const std::pair<std::string_view, std::vector<std::string>> directives[] = {
        {"default-src", {"'self'"}},
        {"img-src", {"'self'", "data:"}},
        {"font-src", {"'self'", "data:"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"script-src", {"'self'", "'unsafe-inline'"}},
        {"connect-src",
         {"'self'", "https://" + *backend, "wss://" + *backend, "https://" + *feed, "https://" + *back_office,
          // The UI's development server, when the counter UI is worked on in a browser.
          "ws://localhost:1420", "http://localhost:1420"}},
    };
    std::string policy;
    for (const auto& [name, sources] : directives) {
        // The separator goes in front of every directive but the first, so the text never ends in
        // "; ".
        if (!policy.empty()) policy += "; ";
        policy += name;
        for (const auto& source : sources) policy += " " + source;
    }
    return policy;
}

Result<platform::UpdateSettings> update_settings(const HostSettings& settings) {
    if (!settings_check::is_update_feed_address(settings.update_feed_url)) {
        return fail("the update feed URL must be one https address of latest.json without placeholders");
    }
    if (!settings_check::is_minisign_public_key_text(settings.update_pubkey)) {
        return fail("the update public key is not a base64 minisign public key text");
    }
    // The update settings take a list of endpoints; it gets exactly the one checked address.
    return platform::UpdateSettings{{settings.update_feed_url}, settings.update_pubkey, "passive"};
}

Result<platform::AppContext> build_app_context(const HostSettings& settings, std::span<const platform::EmbeddedFile> ui_files) {
    auto policy = content_security_policy(settings);
    if (!policy) return fail(policy.error());
    auto updater = update_settings(settings);
    if (!updater) return fail(updater.error());

    platform::AppContext context;
    context.identity = identity();
    // The step below that fills windows[0] relies on this window being in place.
    context.windows = {main_window_config()};
    // The counter reaches the backend only through the back-office site's proxy, under its own
    // address: its answers are read without the CORS check (which the proxy passes anyway), so
    // no request waits for a preflight and the network process keeps none of them. The page
    // still reaches only what the security policy's connect-src names, port included.
    const auto back_office_url = platform::parse_url(settings.back_office_origin);
    // The policy step has already refused an origin without a host; testing here keeps both later
    // uses of the host valid without leaning on that.
    if (!back_office_url || !back_office_url->host) return fail("the back-office origin has no host");
    context.windows[0].cors_exempt = {"https://" + *back_office_url->host + std::string(k_backend_proxy_path) + "/*"};
    context.content_security_policy = *policy;
    // The asset table gets the same policy text as the context, so the two cannot differ.
    context.assets = std::make_shared<platform::AssetTable>(ui_files, "/index.html", *policy);
    context.permissions = std::make_shared<PermissionTable>(PermissionTable::counter_grants());
    context.updater = std::move(*updater);
    // An empty certificate text leaves trusted_certificate unset; otherwise the trust is tied to
    // the back-office host.
    if (!settings.dev_tls_certificate_pem.empty()) {
        context.trusted_certificate = platform::TrustedCertificate{*back_office_url->host, settings.dev_tls_certificate_pem};
    }
    return context;
}

} // namespace halvo::shell
