// Cookie domains at sign-out. Input: the back-office domain, a newline, a cookie's domain. A
// cookie counts as the back office's exactly when its domain, without leading dots, is one of the
// label-wise tails of the "www." host (the host, "example.com", "com" for "www.example.com"),
// which takes in the bare back-office domain; leading dots never change the answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/panes/cookies.h"

using namespace halvo::shell::panes;

namespace {

// "www.a.b" -> {"www.a.b", "a.b", "b"}; empty labels ("a..b") give empty tails too.
std::vector<std::string> label_tails(const std::string& host) {
    std::vector<std::string> tails{host};
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '.') tails.push_back(host.substr(i + 1));
    }
    return tails;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    const auto back_office = input.substr(0, newline);
    const auto domain = input.substr(newline + 1);

    const bool answer = is_backoffice_cookie_domain(domain, back_office);
    if (is_backoffice_cookie_domain("." + std::string(domain), back_office) != answer) std::abort();

    std::string_view bare = domain;
    while (bare.starts_with('.')) bare.remove_prefix(1);
    bool expected = false;
    if (!bare.empty() && !back_office.empty()) {
        for (const auto& tail : label_tails("www." + std::string(back_office))) {
            if (!tail.empty() && tail == bare) expected = true;
        }
    }
    if (answer != expected) std::abort();
    return 0;
}
