#pragma once
// The page-to-shell channel of a web view: the script message handler with reply, the script that
// sends calls as JSON text, and the reply that answers the page on the main thread.
#include <webkit2/webkit2.h>

#include "platform/backend.h"
#include "platform/gtk/handle.h"

namespace halvo::platform::gtk {

using UserScript = Handle<WebKitUserScript, &webkit_user_script_unref>;

// Installs the handler "halvo" on `content`, connecting `on_message` (a
// "script-message-with-reply-received" handler) with `data` before registering, so that no
// message can arrive unheard. The script installed with it runs in the top-level frame only and
// adds `frame_token` to every call made there: every frame of a page can reach the handler, and
// WebKit does not say which one posted, so the token is how the shell tells the top-level page's
// calls (the origin it checks) from a sub-frame's.
void install_ipc_handler(WebKitUserContentManager* content, GCallback on_message, gpointer data, const std::string& frame_token);

// The local scheme's address (under the local origin) that takes a large call as the body of a
// POST from the counter's page; answered like the handler, as the response (see ipc_reply.cpp).
inline constexpr const char* k_ipc_call_path = "/__halvo/call";

// The core's IpcReply for a call request of the local scheme: the answer's JSON text with status
// 200, or the error text with status 500, given on the main thread.
IpcReply make_call_request_reply(WebKitURISchemeRequest* request);

// Reads a call request's body (taken from the request on the main thread) to its end, on the
// worker that runs it: the call's JSON text.
BackendHost::CallTextReader call_body_reader(GInputStream* body);

// A new unguessable token (128 random bits as hex).
std::string new_frame_token();

// Wraps WebKit's reply to `message` into the core's IpcReply. The answer is written on the thread
// that settles the call and handed to the page on the main thread.
IpcReply make_ipc_reply(WebKitScriptMessageReply* reply, JSCValue* message);

// The call as JSON text (a text message is taken as it is); empty when it cannot be read.
GText message_text(JSCValue* message);

} // namespace halvo::platform::gtk
