#pragma once
// Serving the compiled-in files under the local origin (halvo://localhost).
#include <webkit2/webkit2.h>

#include "platform/backend.h"

namespace halvo::platform::gtk {

// Registers the local scheme on `context` as secure (local storage, fetch and the rest of a secure
// context work) and CORS-enabled, answered from `host`'s compiled-in files.
void register_local_scheme(WebKitWebContext* context, BackendHost& host);

} // namespace halvo::platform::gtk
