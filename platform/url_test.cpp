#include "platform/url.h"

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
        {"https://shop.example:443/", "https://shop.example"}, // default port is not part of the origin
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://user:pw@shop.example/x", "https://shop.example"},
        {"https://[::1]:5443/x", "https://[::1]:5443"},
        {"data:text/html,<p>hi</p>", "null"},
        {"about:blank", "null"},
        {"not an address", "null"},
        {"/relative/path", "null"},
        {"https://bad host/", "null"},
        {"https://shop.example:99999/", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_of(c.address), c.origin) << c.address;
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

} // namespace
} // namespace halvo::platform
