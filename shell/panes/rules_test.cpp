// The pane's parsers as tables: the back-office address rule, targets, cookie domains and the
// preference links.
#include <gtest/gtest.h>

#include "shell/panes/addresses.h"
#include "shell/panes/back_office.h"
#include "shell/panes/cookies.h"
#include "shell/panes/prefs.h"

namespace halvo::shell::panes {
namespace {

constexpr std::string_view k_domain = "backoffice.example";

TEST(BackOfficeAddressRule, HttpsOnTheDomainOrItsWwwHostOnly) {
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"https://backoffice.example/en/dashboard", true},
        {"https://www.backoffice.example/en/dashboard", true},
        {"https://backoffice.example", true},
        {"https://backoffice.example:8443/en/dashboard?x=1#y", true}, // the port is not looked at
        // Not in the form WebKit writes back: another browser could read such an address
        // differently, so the address parser refuses it outright.
        {"https://backoffice.example:443/", false},         // a default port written out
        {"https://BACKOFFICE.Example/en/dashboard", false}, // an upper-case host
        {"http://backoffice.example/en/dashboard", false},
        {"wss://backoffice.example/", false},
        {"ftp://backoffice.example/", false},
        {"https://shop.backoffice.example/", false}, // a subdomain other than www
        {"https://www.www.backoffice.example/", false},
        {"https://wwwbackoffice.example/", false},
        {"https://evilbackoffice.example/", false},
        {"https://backoffice.example.evil.test/", false},
        {"https://backoffice.example./", false}, // trailing dot: another host
        {"https://www.backoffice.example./", false},
        {"https://backoffice.example@evil.test/", false}, // user-info: the host is evil.test
        {"https://b\xD0\xB0"
         "ckoffice.example/",
         false}, // IDN look-alike (Cyrillic a)
        {"https://xn--bckoffice-ixa.example/", false},
        {"https:///en/dashboard", false}, // no host
        {"data:text/html,backoffice.example", false},
        {"/en/dashboard", false},
        {"backoffice.example/en/dashboard", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_backoffice_url(c.address, k_domain), c.allowed) << c.address;
    // An empty domain must not act as a wildcard: back_office_domain_of returns exactly that for
    // text it cannot read, so an unusable origin ends up allowing no address.
    EXPECT_FALSE(is_allowed_backoffice_url("https://backoffice.example/", "")) << "no domain allows nothing";
}

TEST(BackOfficeAddressRule, DomainOfTheOriginDropsWww) {
    EXPECT_EQ(back_office_domain_of("https://www.shop.example"), "shop.example");
    EXPECT_EQ(back_office_domain_of("https://localhost:5443"), "localhost");
    EXPECT_EQ(back_office_domain_of("not an origin"), "");
}

// The target is what the page is later told to open, so it has to stay on the same site. A path
// starting with two slashes, or with a slash and a backslash, gets "/." in front:
// "//evil.example/en/dashboard" becomes "/.//evil.example/en/dashboard". A double slash further
// in, as in "/a//b", is harmless to resolution and stays.
TEST(UrlTarget, PathAndQueryWithoutFragment) {
    const struct {
        const char* address;
        const char* target;
        // Judged on the path alone: "/desktop-bridge" inside a query does not count, while any
        // path containing it does, even "/en/desktop-bridges".
        bool bridge;
    } cases[] = {
        {"https://b.example/en/dashboard/repairs?tab=ready", "/en/dashboard/repairs?tab=ready", false},
        {"https://b.example/en/dashboard/repairs?tab=ready#top", "/en/dashboard/repairs?tab=ready", false},
        {"https://b.example/en/dashboard?", "/en/dashboard?", false}, // an empty query is kept
        {"https://b.example/en/dashboard#?x", "/en/dashboard", false},
        {"https://b.example", "/", false},
        {"https://b.example/en/desktop-bridge#access_token=a&next=%2Fen", "/en/desktop-bridge", true},
        {"https://b.example/x/desktop-bridge/y", "/x/desktop-bridge/y", true},
        {"https://b.example/en/desktop-bridges", "/en/desktop-bridges", true}, // "contains"
        {"https://b.example/en/dashboard?next=/desktop-bridge", "/en/dashboard?next=/desktop-bridge", false},
        // Never a "//host" reference, which the page would resolve to another site.
        {"https://b.example//evil.example/en/dashboard", "/.//evil.example/en/dashboard", false},
        {"https://b.example/\\evil.example/x?y", "/./\\evil.example/x?y", false},
        {"https://b.example/\\/evil.example", "/./\\/evil.example", false},
        {"https://b.example/.//evil.example", "/.//evil.example", false},
        {"https://b.example/a//b", "/a//b", false},
    };
    for (const auto& c : cases) {
        const auto address = parse_address(c.address);
        // Both functions below take the parsed address, so a row that does not parse has to end
        // the test here.
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(url_target(address->url), c.target) << c.address;
        EXPECT_EQ(is_bridge(address->url), c.bridge) << c.address;
    }
}

// The target is passed as an argument to a fixed function, never spliced into its body, so only
// the string literal has to be escaped correctly.
TEST(PaneScripts, TheTargetIsOneJsonStringLiteral) {
    // The hint acts only on a bridge page, where it stores the target in window.__halvoNext. On
    // other pages it does nothing.
    EXPECT_EQ(hint_script("/en/dashboard"),
              "(function (p) { if (location.pathname.indexOf('/desktop-bridge') !== -1) window.__halvoNext = p; })(\"/en/dashboard\");");
    // On a bridge page this behaves like the hint. Elsewhere it prefers the page's own
    // window.__halvoNavigate and falls back to a full load through location.assign when that is
    // not defined.
    EXPECT_EQ(navigation_script("/en/dashboard/sales?tab=a"),
              "(function (p) { if (location.pathname.indexOf('/desktop-bridge') !== -1) window.__halvoNext = p; else if "
              "(window.__halvoNavigate) window.__halvoNavigate(p); else window.location.assign(p); })(\"/en/dashboard/sales?tab=a\");");
    // Quotes, backslashes, line breaks and U+2028 cannot end the literal.
    EXPECT_EQ(json_string_literal("/a\"b\\c\n\xE2\x80\xA8'"), "\"/a\\\"b\\\\c\\n\\u2028'\"");
}

// Leading dots are ignored, then the rest must equal one of the two hosts or be a parent ending at
// a dot boundary. "xample" ends the host's text but no dot stands before it, so it is refused, as
// is "ww.backoffice.example" against the www host. "..." has nothing left after its dots and
// matches nothing.
TEST(CookieDomains, TheHostsAndTheirParentsOnly) {
    const struct {
        const char* domain;
        // True marks a domain whose cookies belong to the site for the sign-out clean-up.
        bool site;
    } cases[] = {
        {"backoffice.example", true},
        {".backoffice.example", true},
        {"..backoffice.example", true},
        {"www.backoffice.example", true},
        {".www.backoffice.example", true},
        {"example", true}, // a parent domain
        {".example", true},
        {"shop.backoffice.example", false}, // a sibling subdomain
        {"evilbackoffice.example", false},  // a suffix without a dot in front
        {"ww.backoffice.example", false},
        {"backoffice.example.evil", false},
        {"other.example", false},
        {"xample", false},
        {"Backoffice.example", false}, // exact comparison
        {"", false},
        {"...", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_backoffice_cookie_domain(c.domain, k_domain), c.site) << c.domain;
}

// Each address goes to both parsers, so a row also shows that a link for one preference is not
// taken for the other. Values are compared after decoding but otherwise exactly: "5%38" decodes to
// "58" and passes, while "+58" decodes to a space and 58 and is refused, as is "058".
TEST(PreferenceLinks, HideDashboardAndThermalWidth) {
    const struct {
        const char* address;
        // No value means the link is not a valid hide-dashboard link, which differs from a valid
        // link that says false.
        std::optional<bool> hide;
        std::optional<int> width;
    } cases[] = {
        {"halvo-pref://thermal-width?w=58", std::nullopt, 58},
        {"halvo-pref://thermal-width?w=80", std::nullopt, 80},
        {"halvo-pref://thermal-width?w=57", std::nullopt, std::nullopt},
        {"halvo-pref://thermal-width?w=058", std::nullopt, std::nullopt},
        {"halvo-pref://thermal-width?w=%2058", std::nullopt, std::nullopt}, // " 58"
        {"halvo-pref://thermal-width?w=+58", std::nullopt, std::nullopt},
        {"halvo-pref://thermal-width?w=5%38", std::nullopt, 58},        // percent-decoded
        {"halvo-pref://thermal-width?x=1&w=80&w=58", std::nullopt, 80}, // the first "w" counts
        {"halvo-pref://thermal-width/any/path?w=58#frag", std::nullopt, 58},
        {"halvo-pref://thermal-width", std::nullopt, std::nullopt},
        {"halvo-pref://hide-dashboard?on=1", true, std::nullopt},
        {"halvo-pref://hide-dashboard?on=0", false, std::nullopt},
        {"halvo-pref://hide-dashboard?on=1&on=0", true, std::nullopt},
        {"halvo-pref://hide-dashboard?x=1&on=0", false, std::nullopt},
        {"halvo-pref://hide-dashboard?&&on=1", true, std::nullopt},
        {"halvo-pref://hide-dashboard?on=true", std::nullopt, std::nullopt},
        {"halvo-pref://hide-dashboard?on", std::nullopt, std::nullopt},
        {"halvo-pref://hide-dashboard", std::nullopt, std::nullopt},
        {"halvo-pref://hide-dashboard?", std::nullopt, std::nullopt},
        {"halvo-pref://HIDE-DASHBOARD?on=1", std::nullopt, std::nullopt}, // the host is compared exactly
        {"halvo-pref://Thermal-Width?w=58", std::nullopt, std::nullopt},
        {"HALVO-PREF://hide-dashboard?on=1", true, std::nullopt}, // schemes are not case-sensitive
        {"halvo-pref://other?on=1&w=58", std::nullopt, std::nullopt},
        {"halvo-pref:hide-dashboard?on=1", std::nullopt, std::nullopt},
        {"https://hide-dashboard?on=1", std::nullopt, std::nullopt},
        {"halvo-prefs://hide-dashboard?on=1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pref_hook_hide_dashboard(c.address), c.hide) << c.address;
        const auto width = pref_hook_thermal_width(c.address);
        // The width is converted to a plain int for the comparison, and an empty result stays
        // empty instead of becoming 0.
        EXPECT_EQ(width ? std::optional<int>(*width) : std::nullopt, c.width) << c.address;
    }
}

TEST(PreferenceLinks, FormPairsDecodePlusAndPercent) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // "%41" becomes "A", but "%zz" is not valid hex and stays as written. The empty piece between
    // two ampersands is skipped, "d" without an equals sign gets an empty value, and "=e" keeps
    // its empty name.
    EXPECT_EQ(form_pairs("a=1&b=x+y&c=%41%zz&&d&=e"), (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "A%zz"}, {"d", ""}, {"", "e"}}));
    // Empty input gives no pairs at all, not one pair of empty strings.
    EXPECT_EQ(form_pairs(""), Pairs{});
}

} // namespace
} // namespace halvo::shell::panes
