#pragma once
// The web data store's cookies, reached through a web view (every web view shares one store).
#include <functional>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/backend.h"

namespace halvo::platform::gtk {

// Reads every cookie of the store; `done` runs on the main thread.
void read_cookies(WebKitWebView* view, std::function<void(Result<std::vector<Cookie>>)> done);

// Hands the deletion of `cookie` to the store without waiting for it to complete; a deletion
// that fails later is written to standard error.
Status delete_cookie(WebKitWebView* view, const Cookie& cookie);

} // namespace halvo::platform::gtk
