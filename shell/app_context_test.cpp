/*
 * Checks the context built from given settings, and the rules that decide which settings are
 * accepted. dev_settings supplies a valid baseline, returned as a fresh value on every call, so a
 * test can change a field without affecting another. Some tests call a single check directly, and
 * the refusal tests for addresses and the key also go through build_app_context to show that a bad
 * setting stops the whole context. The UI file list is passed empty, since nothing here looks up a
 * file.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>

#include "shell/settings_check.h"

namespace halvo::shell {
namespace {

// The settings of the local stand-in, as scripts/setup.sh writes them.
HostSettings dev_settings() {
    // The back office and the update feed share one host and port here, which is why the expected
    // policy below lists that source twice.
    return HostSettings{
        "https://localhost:5443",
        "https://halvodev.supabase.localhost",
        "https://localhost:5443/updates/latest.json",
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0U4MDNBNTYyOUY3RDA3NgpSV1IyMFBjcFZqcUF6c0dLYVZxNXl6dENKcEgxTG1HVEZHdlZEQ0Vpc3"
        "RSNFUzMW1sQlB4UlZrZQ==",
        "",
    };
}

TEST(ContentSecurityPolicy, ExactTextFromTheSettings) {
    // The whole text is compared, so the order of directives and sources, the separators and the
    // port all count. Of the two equal localhost sources, the first comes from the feed and the
    // second from the back office.
    EXPECT_EQ(
        content_security_policy(dev_settings()),
        platform::Result<std::string>("default-src 'self'; img-src 'self' data:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                                      "script-src 'self' 'unsafe-inline'; connect-src 'self' https://halvodev.supabase.localhost "
                                      "wss://halvodev.supabase.localhost https://localhost:5443 https://localhost:5443 ws://localhost:1420 "
                                      "http://localhost:1420"));

    // Three different hosts show which setting fills which place in connect-src, something the
    // shared localhost address cannot tell apart. The feed's path is expected to vanish, leaving
    // only its host.
    auto production = dev_settings();
    production.back_office_origin = "https://shop.example.com";
    production.backend_project_url = "https://abcd.supabase.co";
    production.update_feed_url = "https://downloads.example.com/counter/latest.json";
    EXPECT_EQ(content_security_policy(production),
              platform::Result<std::string>(
                  "default-src 'self'; img-src 'self' data:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                  "script-src 'self' 'unsafe-inline'; connect-src 'self' https://abcd.supabase.co wss://abcd.supabase.co "
                  "https://downloads.example.com https://shop.example.com ws://localhost:1420 http://localhost:1420"));
}

TEST(ContentSecurityPolicy, RefusesSettingsThatAreNotHttpsAddresses) {
    // The unary plus turns each lambda into a plain function pointer. Without it the three would
    // have three different types and could not form one braced list. They cover a wrong scheme on
    // the backend, text that is no address for the feed, and a wrong scheme on the back office.
    for (auto change : {+[](HostSettings& s) { s.backend_project_url = "http://halvodev.supabase.localhost"; },
                        +[](HostSettings& s) { s.update_feed_url = "not an address"; },
                        +[](HostSettings& s) { s.back_office_origin = "ftp://localhost"; }}) {
        // Starting from fresh settings each time leaves exactly one value wrong, so a refusal can
        // only come from that change.
        auto settings = dev_settings();
        change(settings);
        EXPECT_FALSE(content_security_policy(settings));
        EXPECT_FALSE(build_app_context(settings, {}));
    }
}

TEST(AppContext, DeclaresTheOneMainWindowAndTheIdentity) {
    auto settings = dev_settings();
    // A certificate with a placeholder body is enough: build_app_context tests the text only for
    // being empty and passes it on unread.
    settings.dev_tls_certificate_pem = "-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n";
    const auto context = build_app_context(settings, {});
    // These two are ASSERTs because the lines after them dereference the context and take its
    // first window; going on after a failure would read values that do not exist.
    ASSERT_TRUE(context) << context.error();
    ASSERT_EQ(context->windows.size(), 1u);
    const auto& main = context->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Halvo Counter");
    EXPECT_EQ(main.content, "index.html");
    EXPECT_EQ(main.inner_size, (platform::LogicalSize{1100, 750}));
    EXPECT_EQ(main.min_inner_size, (platform::LogicalSize{960, 640}));
    EXPECT_FALSE(main.max_inner_size);
    EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.focus);
    // WebKit matches a pattern's host without its port; connect-src pins the port.
    EXPECT_EQ(main.cors_exempt, std::vector<std::string>{"https://localhost/sb/*"}) << "the backend proxy, and nothing else of the site";
    // Another host, this time without a port, shows that the pattern follows the back-office
    // setting.
    auto production = dev_settings();
    production.back_office_origin = "https://shop.example.com";
    EXPECT_EQ(build_app_context(production, {})->windows[0].cors_exempt, std::vector<std::string>{"https://shop.example.com/sb/*"});

    EXPECT_EQ(context->identity.product_name, "Halvo");
    EXPECT_EQ(context->identity.version, "0.3.23");
    EXPECT_EQ(context->identity.identifier, "com.tavrinos.desktop");
    EXPECT_EQ(context->identity.package_name, "tavrinos-desktop");
    EXPECT_EQ(context->identity.package_description, "TavrinOS offline counter for shops");

    EXPECT_EQ(context->updater.endpoints, std::vector<std::string>{"https://localhost:5443/updates/latest.json"});
    EXPECT_EQ(context->updater.pubkey, settings.update_pubkey);
    EXPECT_EQ(context->updater.windows_install_mode, "passive");

    ASSERT_TRUE(context->trusted_certificate);
    // The origin has port 5443, yet the expected host is the bare name: the trust is recorded per
    // host, not per port.
    EXPECT_EQ(context->trusted_certificate->host, "localhost") << "trusted for the back-office host only";
    // Guards against the policy handed to the asset table drifting away from the one kept in the
    // context.
    EXPECT_EQ(context->assets->html_policy(), context->content_security_policy);
    EXPECT_FALSE(build_app_context(dev_settings(), {})->trusted_certificate) << "no certificate, no extra trust";
}

TEST(SettingsCheck, UpdatePublicKey) {
    // The good key has to pass first; otherwise the refusals below, several of which are
    // variations of it, would prove nothing.
    EXPECT_TRUE(settings_check::is_minisign_public_key_text(dev_settings().update_pubkey));
    // The second line alone, a one-line text, wrong lengths and bad characters are refused.
    const char* bad[] = {
        "",
        "UldSMjBQY3BWanFBenNHS2FWcTV5enRDSnBIMUxtR1RGR3ZWRENFaXN0UjRVMzFtbEJQeFJWa2U=",
        // "untrusted comment: minisign public key CE803A5629F7D076\nRWR20Pcp" (key line too short), padded to 152
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0U4MDNBNTYyOUY3RDA3NgpSV1IyMFBjcCAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC"
        "AgICAgICAgICAgIA==",
        // the good key with one character changed into a non-base64 one
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0U4MDNBNTYyOUY3RDA3NgpSV1IyMFBjcFZqcUF6c0dLYVZxNXl6dENKcEgxTG1HVEZHdlZEQ0Vpc3"
        "RSNFUzMW1sQlB4UlZrZQ=!",
        // the good key with its padding moved inside
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0U4MDNBNTYyOUY3RDA3NgpSV1IyMFBjcFZqcUF6c0dLYVZxNXl6dENKcEgxTG1HVEZHdlZEQ0Vpc3"
        "RSNFUzMW1sQlB4UlZr==ZQ",
    };
    for (const char* key : bad) EXPECT_FALSE(settings_check::is_minisign_public_key_text(key)) << key;
    auto settings = dev_settings();
    // Index 1 is the key line without its comment line, so this depends on the order of the list
    // above. The addresses stay valid and the policy never reads the key, which leaves
    // update_settings as the step that refuses.
    settings.update_pubkey = bad[1];
    EXPECT_FALSE(build_app_context(settings, {}));
}

TEST(SettingsCheck, UpdateFeedHasExactlyOnePlainAddress) {
    // The refused rows each break one rule: plain http, placeholders, a query, two addresses in
    // one text, another file name, and a missing host.
    const struct {
        const char* address;
        bool ok;
    } cases[] = {
        {"https://localhost:5443/updates/latest.json", true},
        {"https://downloads.example.com/latest.json", true},
        {"http://downloads.example.com/latest.json", false},
        {"https://downloads.example.com/{{target}}/{{current_version}}/latest.json", false},
        {"https://downloads.example.com/latest.json?arch=x86_64", false},
        {"https://downloads.example.com/latest.json https://mirror.example.com/latest.json", false},
        {"https://downloads.example.com/feed.json", false},
        {"https:///latest.json", false},
    };
    // EXPECT carries on after a mismatch, and the printed address tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(settings_check::is_update_feed_address(c.address), c.ok) << c.address;
}

TEST(SettingsCheck, Base64Decoding) {
    // Four characters carry three bytes. Five bytes therefore take eight characters with one "=",
    // six bytes fill eight with no padding, and four bytes need two "=".
    EXPECT_EQ(settings_check::base64_decode("aGFsdm8="), "halvo");
    EXPECT_EQ(settings_check::base64_decode("aGFsdm8h"), "halvo!");
    EXPECT_EQ(settings_check::base64_decode("aGFsdg=="), "halv");
    EXPECT_EQ(settings_check::base64_decode(""), "");
    // Seven characters are not a multiple of four: padding may not be left out.
    EXPECT_FALSE(settings_check::base64_decode("aGFsdm8"));
    EXPECT_FALSE(settings_check::base64_decode("a===")) << "at most two padding characters";
    // The length is right here, but a "=" in third place is followed by more data; padding is
    // accepted only at the end.
    EXPECT_FALSE(settings_check::base64_decode("aG=sdm8="));
}

} // namespace
} // namespace halvo::shell
