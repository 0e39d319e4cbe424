/*
 * Reads and deletes cookies in the store behind a web view, using WebKit's asynchronous calls.
 * Both functions first look up the cookie manager and fail at once without one. Otherwise they
 * start the operation and return, and a finish callback handles the outcome later.
 */
#include "platform/gtk/cookies.h"

#include <cstdio>
#include <memory>

#include <libsoup/soup.h>

#include "platform/gtk/handle.h"

namespace halvo::platform::gtk {
namespace {

using SoupCookiePtr = Handle<SoupCookie, &soup_cookie_free>;

WebKitCookieManager* cookie_manager_of(WebKitWebView* view) {
    auto* data = webkit_web_view_get_website_data_manager(view);
    return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

// Carries the caller's callback through the C interface's data pointer; finish_read takes
// ownership and frees it on every path.
struct ReadJob {
    std::function<void(Result<std::vector<Cookie>>)> done;
};

void finish_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ReadJob> job(static_cast<ReadJob*>(data));
    GError* error = nullptr;
    GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    if (error) return job->done(fail(take_error(error)));
    std::vector<Cookie> cookies;
    for (GList* item = list; item; item = item->next) {
        // The list's cookies belong to the receiver: each handle frees one, and g_list_free below
        // frees just the list nodes.
        auto owned = SoupCookiePtr::adopt(static_cast<SoupCookie*>(item->data));
        auto* cookie = owned.get();
        const char* domain = soup_cookie_get_domain(cookie);
        const char* path = soup_cookie_get_path(cookie);
        cookies.push_back(Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie),
                                 domain ? std::optional<std::string>(domain) : std::nullopt, path ? path : ""});
    }
    g_list_free(list);
    job->done(std::move(cookies));
}

void finish_delete(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error) && error) {
        std::fprintf(stderr, "deleting a cookie failed: %s\n", take_error(error).c_str());
    }
}

} // namespace

// Without a manager, done runs before this function returns; otherwise it runs later from
// finish_read.
void read_cookies(WebKitWebView* view, std::function<void(Result<std::vector<Cookie>>)> done) {
    auto* manager = cookie_manager_of(view);
    if (!manager) return done(fail("the web view has no cookie store"));
    webkit_cookie_manager_get_all_cookies(manager, nullptr, finish_read, new ReadJob{std::move(done)});
}

// Success means only that the deletion was started; a later failure goes to stderr, not to the
// caller.
Status delete_cookie(WebKitWebView* view, const Cookie& cookie) {
    auto* manager = cookie_manager_of(view);
    if (!manager) return fail("the web view has no cookie store");
    // The store finds a cookie by its name, value, domain and path.
    const auto soup = SoupCookiePtr::adopt(
        soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain ? cookie.domain->c_str() : "", cookie.path.c_str(), -1));
    webkit_cookie_manager_delete_cookie(manager, soup.get(), nullptr, finish_delete, nullptr);
    return {};
}

} // namespace halvo::platform::gtk
