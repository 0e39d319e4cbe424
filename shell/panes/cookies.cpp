/*
 * Deletes the back-office site's cookies on a thread of its own. start_cookie_clean_up moves the
 * view and the domain into the thread's task, which runs clean_up_backoffice_cookies; that pass
 * asks is_backoffice_cookie_domain about each cookie that carries a domain. A failed read ends the
 * pass, while a failed deletion is logged and the next cookie is tried.
 */
#include "shell/panes/cookies.h"

#include <cstdio>

#include "shell/panes/print.h"

namespace halvo::shell::panes {
namespace {

// `host` is `d` or a subdomain of it.
bool is_host_or_parent(std::string_view host, std::string_view d) {
    // The character before the suffix must be a dot: for d "shop.test", "a.shop.test" matches and
    // "myshop.test" does not. The size test comes first and keeps the index in range.
    return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
}

} // namespace

bool is_backoffice_cookie_domain(std::string_view domain, std::string_view back_office_domain) {
    while (domain.starts_with('.')) domain.remove_prefix(1);
    if (domain.empty() || back_office_domain.empty()) return false;
    const std::string www = "www." + std::string(back_office_domain);
    return is_host_or_parent(www, domain) || is_host_or_parent(back_office_domain, domain);
}

void clean_up_backoffice_cookies(platform::WebView& view, std::string_view back_office_domain,
                                 const std::function<void(const std::string&)>& log) {
    auto cookies = view.cookies();
    if (!cookies) return log("[pane] reading cookies at sign-out failed: " + cookies.error());
    for (auto& cookie : *cookies) {
        if (!cookie.domain) continue;
        std::string_view domain = *cookie.domain;
        if (domain.starts_with('.')) domain.remove_prefix(1);
        if (!is_backoffice_cookie_domain(domain, back_office_domain)) continue;
        if (cookie.name == k_preserved_cookie) continue;
        if (auto deleted = view.delete_cookie(cookie); !deleted) log("[pane] deleting a back-office cookie failed: " + deleted.error());
    }
}

void start_cookie_clean_up(platform::App& app, std::shared_ptr<platform::WebView> view, std::string back_office_domain) {
    spawn_thread(app, [view = std::move(view), domain = std::move(back_office_domain)] {
        if (!view) return;
        clean_up_backoffice_cookies(*view, domain, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    });
}

} // namespace halvo::shell::panes
