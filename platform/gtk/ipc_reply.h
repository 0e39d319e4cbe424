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
// message can arrive unheard.
void install_ipc_handler(WebKitUserContentManager* content, GCallback on_message, gpointer data);

// Wraps WebKit's reply to `message` into the core's IpcReply. The answer is written on the thread
// that settles the call and handed to the page on the main thread.
IpcReply make_ipc_reply(WebKitScriptMessageReply* reply, JSCValue* message);

// The call as JSON text (a text message is taken as it is); empty when it cannot be read.
GText message_text(JSCValue* message);

} // namespace halvo::platform::gtk
