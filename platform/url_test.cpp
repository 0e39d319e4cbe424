#include "platform/url.h"

#include <random>

#include <gtest/gtest.h>

namespace halvo::platform {
namespace {

TEST(Url, OriginOfAddresses) {
    const struct {
        const char* address;
        const char* origin;
    } cases[] = {
        {"halvo://localhost/index.html", "halvo://localhost"},
        {"HALVO://LocalHost/assets/x.js?v=1#top", "halvo://localhost"},
        {"https://localhost:5443/en/dashboard", "https://localhost:5443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://[::1]:5443/x", "https://[::1]:5443"},
        {"halvo://user@localhost/x", "halvo://localhost"}, // other schemes are read as before
        {"data:text/html,<p>hi</p>", "null"},
        {"about:blank", "null"},
        {"not an address", "null"},
        {"/relative/path", "null"},
        {"https://bad host/", "null"},
        {"https://shop.example:99999/", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_of(c.address), c.origin) << c.address;
}

// For http, https, ws, wss and ftp, WebKit rewrites an address before it loads it (a backslash
// read as a slash, "127.1" read as 127.0.0.1, upper case folded, a default port dropped). Only
// the form WebKit writes back is taken, so a rule that judges the host sees WebKit's host.
TEST(Url, SpecialSchemesTakeOnlyTheCanonicalForm) {
    const struct {
        const char* address;
        const char* origin; // nullptr: refused
        const char* reason; // part of the refusal's text
    } cases[] = {
        // Canonical: taken.
        {"https://shop.example/en/dashboard", "https://shop.example", ""},
        {"https://localhost:5443", "https://localhost:5443", ""},
        {"HTTPS://shop.example/", "https://shop.example", ""}, // the scheme is folded as WebKit does
        {"wss://realtime.shop.example/socket", "wss://realtime.shop.example", ""},
        {"ws://localhost:1420/", "ws://localhost:1420", ""},
        {"http://10.0.0.255:8080/", "http://10.0.0.255:8080", ""},
        {"http://0.0.0.0/", "http://0.0.0.0", ""},
        {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example", ""}, // an IDN in its ASCII form
        {"https://a.0xg/", "https://a.0xg", ""},                                 // ends in a name, not a number
        {"https://[::]/", "https://[::]", ""},
        {"https://[2001:db8::1]/", "https://[2001:db8::1]", ""},
        {"https://[2001:db8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]", ""}, // the first longest run of zeros is cut
        {"https://[1:0:2:3:4:5:6:7]/", "https://[1:0:2:3:4:5:6:7]", ""},     // a single zero piece stays
        {"ftp://files.example/", "ftp://files.example", ""},
        {"ftp://files.example:2121/", "ftp://files.example:2121", ""},
        {"https://shop.example:0/", "https://shop.example:0", ""},
        {"https://shop.example/a\\b?next=\\@x", "https://shop.example", ""}, // after the host a backslash moves no host
        {"https://shop.example/?u=https://evil.example@x/", "https://shop.example", ""},
        {"https://shop.example#@evil.example", "https://shop.example", ""},
        // Backslashes and slashes before the path.
        {"https://good.example\\@evil.example/", nullptr, "backslash"},
        {"https://good.example\\evil.example/", nullptr, "backslash"},
        {"https:\\\\evil.example/", nullptr, "canonical form"},
        {"https:/\\evil.example/", nullptr, "canonical form"},
        {"https:evil.example/", nullptr, "canonical form"},
        {"https:///evil.example/", nullptr, "canonical form"},
        // A user name or password.
        {"https://user:pw@shop.example/x", nullptr, "user name or password"},
        {"https://shop.example@evil.example/", nullptr, "user name or password"},
        {"https://@shop.example/", nullptr, "user name or password"},
        // IPv4 in a form other than four decimal numbers.
        {"http://0x7f.1/", nullptr, "host"},
        {"http://127.1/", nullptr, "host"},
        {"http://2130706433/", nullptr, "host"},
        {"http://0x7f000001/", nullptr, "host"},
        {"http://127.000.0.1/", nullptr, "host"},
        {"http://0177.0.0.1/", nullptr, "host"},
        {"http://256.0.0.1/", nullptr, "host"},
        {"http://1.2.3.4.5/", nullptr, "host"},
        {"http://shop.09/", nullptr, "host"},
        {"http://foo.0x/", nullptr, "host"},
        // Names other than lower-case ASCII letters, digits and hyphens.
        {"https://Shop.Example/", nullptr, "host"},
        {"https://SHOP.EXAMPLE/", nullptr, "host"},
        {"https://b\xC3\xBC"
         "cher.example/",
         nullptr, "host"}, // non-ASCII (an IDN not in its ASCII form)
        {"https://%65vil.example/", nullptr, "host"},
        {"https://shop.example./", nullptr, "host"}, // trailing dot
        {"http://1.2.3.4./", nullptr, "host"},
        {"https://.shop.example/", nullptr, "host"},
        {"https://shop..example/", nullptr, "host"},
        {"https://-shop.example/", nullptr, "host"},
        {"https://sho_p.example/", nullptr, "host"},
        {"https://sh!op.example/", nullptr, "host"},
        {"https:///", nullptr, "canonical form"},
        {"https://", nullptr, "host"},
        {"https://:443/", nullptr, "host"},
        // IPv6 literals other than the shortest lower-case form in brackets.
        {"https://[::1/", nullptr, "host"},
        {"https://[::1]x/", nullptr, "host"},
        {"https://::1/", nullptr, "host"},
        {"https://[0:0:0:0:0:0:0:1]/", nullptr, "host"},
        {"https://[::FFFF:7f00:1]/", nullptr, "host"},
        {"https://[::ffff:127.0.0.1]/", nullptr, "host"},
        {"https://[2001:db8:0:0:1::1]/", nullptr, "host"}, // not the first longest run
        {"https://[1::2:3:4:5:6:7]/", nullptr, "host"},    // "::" for a single zero piece
        {"https://[1::2::3]/", nullptr, "host"},
        {"https://[::1%25eth0]/", nullptr, "host"},
        {"https://[1:2:3:4:5:6:7:8:9]/", nullptr, "host"},
        {"https://[00001::]/", nullptr, "host"},
        {"https://[]/", nullptr, "host"},
        // Ports: a default one written out, or not as WebKit writes one.
        {"https://shop.example:443/", nullptr, "default port"},
        {"http://shop.example:80/", nullptr, "default port"},
        {"ws://shop.example:80/", nullptr, "default port"},
        {"wss://shop.example:443/", nullptr, "default port"},
        {"ftp://files.example:21/", nullptr, "default port"},
        {"https://[::1]:443/", nullptr, "default port"},
        {"https://shop.example:/", nullptr, "port"},
        {"https://shop.example:05443/", nullptr, "port"},
        {"https://shop.example:+5443/", nullptr, "port"},
        {"https://shop.example:65536/", nullptr, "port"},
        {"https://shop.example:5443:1/", nullptr, "port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto url = parse_url(c.address);
        if (c.origin) {
            ASSERT_TRUE(url) << url.error();
            EXPECT_EQ(url->origin(), c.origin);
        } else {
            ASSERT_FALSE(url) << "read as " << url->origin();
            EXPECT_NE(url.error().find(c.reason), std::string::npos) << url.error();
            EXPECT_EQ(origin_of(c.address), "null");
        }
    }
}

// Random addresses built from the characters that matter to a host: whatever is taken for a
// special scheme has a host of the canonical alphabet, and its origin reads back as itself.
TEST(Url, WhatIsTakenForASpecialSchemeIsCanonical) {
    std::mt19937 random(20261216); // fixed: the same addresses every run
    const std::string_view pieces[] = {"a",  "b", "z", "A", "0",  "1", "9",  "255", "256", "0x",       "7f",   ".",   "..", "-",  "_", ":",
                                       "::", "[", "]", "@", "\\", "/", "//", "%2e", "%41", "\xC3\xBC", "xn--", "443", "80", "21", "?", "#"};
    const std::string_view schemes[] = {"http", "https", "ws", "wss", "ftp", "HTTPS"};
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string address(schemes[random() % std::size(schemes)]);
        address += "://";
        const auto length = 1 + random() % 8;
        for (unsigned i = 0; i < length; ++i) address += pieces[random() % std::size(pieces)];
        const auto url = parse_url(address);
        if (!url) continue;
        ++taken;
        ASSERT_TRUE(url->host) << address;
        const auto& host = *url->host;
        const bool bracketed = host.front() == '[';
        for (char c : host) {
            const bool ok = bracketed ? (c == '[' || c == ']' || c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                      : (c == '.' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
            ASSERT_TRUE(ok) << address << " gave the host " << host;
        }
        const auto again = parse_url(url->origin());
        ASSERT_TRUE(again) << address << " gave the origin " << url->origin() << ", which reads as: " << again.error();
        EXPECT_EQ(again->origin(), url->origin()) << address;
    }
    EXPECT_GT(taken, 100) << "the generator must reach addresses that are taken";
}

TEST(Url, KeepsPathQueryAndFragmentApart) {
    const auto url = parse_url("https://localhost:5443/en/dashboard/repairs?tab=ready#x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "localhost");
    EXPECT_EQ(url->port, 5443);
    EXPECT_EQ(url->path, "/en/dashboard/repairs");
    EXPECT_EQ(url->query, "tab=ready");
    EXPECT_EQ(url->fragment, "x");

    const auto empty_query = parse_url("https://h/p?");
    ASSERT_TRUE(empty_query);
    EXPECT_EQ(empty_query->query, "");
    EXPECT_FALSE(parse_url("https://h/p")->query.has_value());
    EXPECT_EQ(parse_url("https://h")->path, "/");
}

TEST(Url, PercentDecoding) {
    using namespace std::string_literals;
    const struct {
        std::string_view text;
        bool plus_is_space;
        std::string decoded;
    } cases[] = {
        {"a%20b", false, "a b"},
        {"%41%62%2f", false, "Ab/"},
        {"a+b", false, "a+b"},
        {"a+b%2B", true, "a b+"},
        {"100%", false, "100%"},     // a lone "%" stays
        {"%4", false, "%4"},         // one digit only
        {"%zz%4g", false, "%zz%4g"}, // not hex
        {"%%41", false, "%A"},       // the first "%" has no digits after it
        {"%00end", false, "\0end"s}, // a NUL byte is decoded, not cut short
        {"", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.decoded) << c.text;
    }
}

} // namespace
} // namespace halvo::platform
