#include "platform/gtk/ipc_reply.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include <libsoup/soup.h>

#include "platform/gtk/heap_trim.h"
#include "platform/gtk/main_thread.h"

namespace halvo::platform::gtk {
namespace {

constexpr const char* k_ipc_handler = "halvo";

// WebKit copies a message by structured clone, object by object, and rebuilds it on the other
// side: a 500-value upsert or a 200-row answer costs milliseconds each way, while one text of the
// same JSON crosses in one piece and JSON.parse on either side is quick. Installed at document
// start in the top-level frame of every web view with the IPC handler, this makes the handler's
// postMessage send the call as JSON text marked to ask for the answer as text (the mark below),
// and parse the answer, so callers still get the same value and the same rejections. A text
// message is read as the JSON of the call; it goes through the same shape and permission checks
// as an object.
//
// Every frame of the page sees the handler, and WebKit does not tell which frame posted; the
// shell attributes a call to the committed page's origin only when it carries the top-level
// frame's token ("halvoFrame"), which this script alone holds, in a closure that no other frame
// (of another origin, or sandboxed) can reach. The handler's own postMessage and WebKit's method
// on its prototype both add it; a call from a sub-frame lacks it and is refused.
//
// A script message reaches the shell as a script value, which WebKit rebuilds on the main thread
// and which is then copied out as UTF-8 there too: for a call of 4 MB (a catalogue write) that is
// several milliseconds of the main thread's time and a third of the call's cost. So on the
// counter's own page (the local origin) a call whose text is 64 Ki characters or more goes instead
// as the body of a POST to the local scheme's call address (k_ipc_call_path), which the shell reads
// on a worker; the text is the same, token included, and the answer comes back as the response:
// status 200 and the answer's JSON text, or another status and the error text, rejected as an
// Error with that message as WebKit rejects. fetch and the response's reader are taken here, at
// document start, before any script of the page could replace them.
constexpr const char* k_reply_as_text_mark = "halvoReplyAsText";
constexpr const char* k_reply_as_text_script_head = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvo;
  if (!handler) return;
  const frame = )JS";
constexpr const char* k_reply_as_text_script_middle = R"JS(;
  const callAddress = )JS";
constexpr const char* k_reply_as_text_script_tail = R"JS(;
  const proto = Object.getPrototypeOf(handler);
  const post = proto.postMessage;
  const plain = (m) => m !== null && typeof m === "object" && Object.getPrototypeOf(m) === Object.prototype;
  const signed = (m) => (plain(m) ? { ...m, halvoFrame: frame } : m);
  const send = callAddress.startsWith(location.origin + "/") && typeof fetch === "function" ? fetch : null;
  const textOf = send && Response.prototype.text;
  const byBody = async (text) => {
    const response = await send(callAddress, { method: "POST", body: text, cache: "no-store" });
    const answer = await textOf.call(response);
    if (response.status !== 200) throw new Error(answer);
    return JSON.parse(answer);
  };
  Object.defineProperty(proto, "postMessage", {
    value(message) { return post.call(this, signed(message)); },
    writable: false,
    configurable: false,
  });
  Object.defineProperty(handler, "postMessage", {
    value(message) {
      if (!plain(message) || "halvoReplyAsText" in message) return post.call(handler, signed(message));
      const text = JSON.stringify({ ...message, halvoReplyAsText: true, halvoFrame: frame });
      if (send && text.length >= )JS";
constexpr const char* k_reply_as_text_script_end = R"JS() return byBody(text);
      return post.call(handler, text).then((answer) => JSON.parse(answer));
    },
    writable: false,
    configurable: false,
  });
})();)JS";

// Calls of this many characters or more go as a request body (the shell reads calls of as many
// bytes or more off the main thread either way).
constexpr std::size_t k_body_call_chars = 64 * 1024;

// The answer as the page will get it: JSON text, or the error text unchanged. Written on the
// thread that settles the call (a worker for service operations), so that neither the writing
// nor freeing the answer's values takes time on the main thread.
using ReplyText = Result<std::string>;

ReplyText reply_text(const Result<Json>& outcome) noexcept {
    if (!outcome) return fail(outcome.error());
    try {
        return outcome->dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        // The page is always answered, also when the answer cannot be written.
        return fail("the shell's answer cannot be given to the page");
    }
}

enum class ReplyForm { value, json_text };

// Whether the page's side of the handler asked for the answer as JSON text.
ReplyForm reply_form_of(JSCValue* message) {
    if (jsc_value_is_string(message)) return ReplyForm::json_text;
    if (!jsc_value_is_object(message)) return ReplyForm::value;
    auto mark = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, k_reply_as_text_mark));
    const bool as_text = mark && jsc_value_is_boolean(mark.get()) && jsc_value_to_boolean(mark.get());
    return as_text ? ReplyForm::json_text : ReplyForm::value;
}

using ReplyRef = Handle<WebKitScriptMessageReply, &webkit_script_message_reply_unref>;

class ScriptReply {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, ReplyForm form)
        : m_reply(ReplyRef::adopt(webkit_script_message_reply_ref(reply))), m_form(form), m_context(retain_object(context)) {}
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;
    ~ScriptReply() {
        // The last holder may be a worker thread; WebKit objects are released on the main thread.
        post_to_main([reply = std::make_shared<ReplyRef>(std::move(m_reply)),
                      context = std::make_shared<GObjectPtr<JSCContext>>(std::move(m_context))] {},
                     MainTurn::now_if_on_main);
    }
    void send(ReplyText text) { // main thread
        if (!text) {
            webkit_script_message_reply_return_error_message(m_reply.get(), text.error().c_str());
            return;
        }
        const auto size = text->size();
        auto value = GObjectPtr<JSCValue>::adopt(m_form == ReplyForm::json_text ? text_value(std::move(*text))
                                                                                : jsc_value_new_from_json(m_context.get(), text->c_str()));
        if (!value) {
            webkit_script_message_reply_return_error_message(m_reply.get(), "the shell's answer cannot be given to the page");
            return;
        }
        webkit_script_message_reply_return_value(m_reply.get(), value.get());
        note_call_size(size);
    }

private:
    // The answer as a script string. From bytes of a known length, not from a C string: for an
    // ASCII text of 50-60 kB (a 200-row search) the C-string path costs 0.13-0.19 ms on the main
    // thread, the bytes path a few microseconds. The bytes own the text until the string is made.
    JSCValue* text_value(std::string text) {
        auto* owned = new std::string(std::move(text));
        const auto bytes = GBytesPtr::adopt(g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned));
        return jsc_value_new_string_from_bytes(m_context.get(), bytes.get());
    }

    ReplyRef m_reply;
    ReplyForm m_form;
    GObjectPtr<JSCContext> m_context;
};

} // namespace

void install_ipc_handler(WebKitUserContentManager* content, GCallback on_message, gpointer data, const std::string& frame_token) {
    const std::string source = std::string(k_reply_as_text_script_head) + Json(frame_token).dump() + k_reply_as_text_script_middle +
                               Json(std::string(k_local_origin) + k_ipc_call_path).dump() + k_reply_as_text_script_tail +
                               std::to_string(k_body_call_chars) + k_reply_as_text_script_end;
    const auto script = UserScript::adopt(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
    g_signal_connect(content, "script-message-with-reply-received::halvo", on_message, data);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, k_ipc_handler, nullptr);
}

IpcReply make_ipc_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
    auto holder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(message), reply_form_of(message));
    // The holder moves on to the main thread with the answer, so the last reference to it (and
    // the release of the WebKit objects) is dropped there without another wake-up of the loop.
    auto send = [](std::shared_ptr<ScriptReply>&& holder, ReplyText text) {
        post_to_main([holder = std::move(holder), text = std::move(text)]() mutable { holder->send(std::move(text)); },
                     MainTurn::now_if_on_main);
    };
    auto as_value = [holder, send](Result<Json> outcome) mutable { send(std::move(holder), reply_text(outcome)); };
    // An answer a service already wrote as JSON text goes to the page as it is.
    auto as_text = [holder = std::move(holder), send](Result<JsonText> outcome) mutable {
        send(std::move(holder), outcome ? ReplyText(std::move(outcome->text)) : ReplyText(fail(std::move(outcome.error()))));
    };
    return IpcReply(std::move(as_value), std::move(as_text));
}

namespace {

using RequestRef = GObjectPtr<WebKitURISchemeRequest>;

// Finishes a call request: the answer's JSON text with status 200, or the error text with 500.
void finish_call_request(WebKitURISchemeRequest* request, ReplyText text) { // main thread
    const bool answered = text.has_value();
    auto* body = new std::string(answered ? std::move(*text) : std::move(text.error()));
    const auto size = body->size();
    const auto bytes = GBytesPtr::adopt(
        g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    const char* type = answered ? "application/json; charset=utf-8" : "text/plain; charset=utf-8";
    webkit_uri_scheme_response_set_status(response.get(), answered ? 200 : 500, answered ? "OK" : "Call failed");
    webkit_uri_scheme_response_set_content_type(response.get(), type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
    note_call_size(size);
}

// A call larger than this is refused unread: no call of the counter comes near it.
constexpr std::size_t k_max_body_call_bytes = std::size_t(256) << 20;

} // namespace

IpcReply make_call_request_reply(WebKitURISchemeRequest* request) {
    // The request is released on the main thread, with the answer or, when the call is dropped
    // unanswered on a worker, by a task of its own.
    auto held = std::shared_ptr<RequestRef>(new RequestRef(retain_object(request)), [](RequestRef* ref) {
        post_to_main([ref = std::shared_ptr<RequestRef>(ref)] {}, MainTurn::now_if_on_main);
    });
    auto send = [](std::shared_ptr<RequestRef>&& held, ReplyText text) {
        post_to_main([held = std::move(held), text = std::move(text)]() mutable { finish_call_request(held->get(), std::move(text)); },
                     MainTurn::now_if_on_main);
    };
    auto as_value = [held, send](Result<Json> outcome) mutable { send(std::move(held), reply_text(outcome)); };
    auto as_text = [held = std::move(held), send](Result<JsonText> outcome) mutable {
        send(std::move(held), outcome ? ReplyText(std::move(outcome->text)) : ReplyText(fail(std::move(outcome.error()))));
    };
    return IpcReply(std::move(as_value), std::move(as_text));
}

BackendHost::CallTextReader call_body_reader(GInputStream* body) {
    // Taken on the main thread; read on a worker (a stream is read by one thread at a time, and
    // WebKit's body stream reads the request's own bytes); released on the main thread, where the
    // request's body belongs.
    auto stream = std::shared_ptr<GInputStream>(retain_object(body).release(), [](GInputStream* owned) {
        post_to_main([owned] { g_object_unref(owned); }, MainTurn::now_if_on_main);
    });
    return [stream]() -> Result<std::string> {
        std::string text;
        std::size_t filled = 0;
        for (;;) {
            if (filled == text.size()) text.resize(std::max<std::size_t>(text.size() * 2, 1 << 20));
            GError* error = nullptr;
            const gssize got = g_input_stream_read(stream.get(), text.data() + filled, text.size() - filled, nullptr, &error);
            if (got < 0) return fail("invalid call: its text cannot be read (" + take_error(error) + ")");
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
            if (filled > k_max_body_call_bytes) return fail("invalid call: larger than 256 MiB");
        }
        text.resize(filled);
        note_call_size(filled);
        return text;
    };
}

std::string new_frame_token() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof(part), "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

GText message_text(JSCValue* message) {
    return GText::adopt(jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0));
}

} // namespace halvo::platform::gtk
