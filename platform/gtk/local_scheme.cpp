/*
 * Answers requests for the local scheme, from compiled-in content or as calls into the core.
 * Registering the scheme gives WebKit a callback that checks the origin, then takes one of two
 * ways: the call path goes to the web view that made the request, and other paths go to the host,
 * whose bytes are wrapped as a stream and sent back with their headers. Failures end the request
 * with a GIO error instead of a response.
 */
#include "platform/gtk/local_scheme.h"

#include <libsoup/soup.h>

#include "platform/gtk/handle.h"
#include "platform/gtk/ipc_reply.h"
#include "platform/gtk/web_view.h"
#include "platform/url.h"

namespace halvo::platform::gtk {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    GErrorPtr error = GErrorPtr::adopt(g_error_new_literal(G_IO_ERROR, code, text));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_request(WebKitURISchemeRequest* request, gpointer raw) {
    auto& host = *static_cast<BackendHost*>(raw);
    const auto address = parse_url(webkit_uri_scheme_request_get_uri(request));
    if (!address || address->origin() != k_local_origin) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such host");
    if (address->path == k_ipc_call_path) {
        // A call: the web view that made the request is the caller (a page elsewhere, or one of
        // WebKit's own views, is no caller of ours).
        auto* caller = GtkWebViewNative::of(webkit_uri_scheme_request_get_web_view(request));
        if (!caller) return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "no calls from here");
        return caller->on_call_request(request);
    }
    auto answer = host.on_asset_request(address->path);
    if (!answer) return finish_with_error(request, G_IO_ERROR_FAILED, answer.error().c_str());

    // The bytes are moved to the heap and not copied. The stream holds the GBytes and the response
    // holds the stream, so the local handles may go at return; the vector is deleted with the last
    // reference to the GBytes.
    auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
    auto bytes = GBytesPtr::adopt(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
    for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void register_local_scheme(WebKitWebContext* context, BackendHost& host) {
    const std::string scheme(k_local_scheme);
    // The host goes in as a bare pointer with no destroy notify, so it must outlive the context's
    // use of the scheme.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &host, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace halvo::platform::gtk
