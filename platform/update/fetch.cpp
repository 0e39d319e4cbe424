/*
 * Downloads one https address into a string through a libcurl easy handle made for that call.
 * fetch_https checks the address, sets the limits and TLS options, and runs the transfer, during
 * which libcurl hands each chunk to write_body. That callback collects the body in a Sink on the
 * caller's stack and stops the transfer once the size limit would be passed. Afterwards the
 * outcome is judged in order: size, transport error, HTTP status. The calls share only libcurl's
 * one-time global start-up.
 */
#include "platform/update/fetch.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "platform/url.h"

namespace halvo::platform::update {
namespace {

struct Sink {
    std::string body;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

// libcurl takes a return value other than the chunk's size as a failure. The limit is tested
// before appending, so the body never exceeds it: with max_bytes 10 and 8 bytes held, a chunk of 3
// is dropped whole.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const auto bytes = size * count;
    if (sink.body.size() + bytes > sink.max_bytes) {
        sink.too_large = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    sink.body.append(data, bytes);
    return bytes;
}

bool curl_ready() {
    // A function-local static is initialized once even when several threads arrive together, and a
    // failed start is remembered, not retried.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

} // namespace

Result<std::string> fetch_https(const std::string& url, const FetchOptions& options) {
    const auto parsed = parse_url(url);
    if (!parsed || parsed->scheme != "https" || !parsed->host) return fail("refusing to download " + url + ": not an https address");
    if (!curl_ready()) return fail("the HTTP client could not start");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("the HTTP client could not start");

    Sink sink;
    sink.max_bytes = options.limits.max_bytes;
    // Zeroed so that an empty text shows libcurl wrote no detail; the failure message then falls
    // back to curl_easy_strerror.
    char error[CURL_ERROR_SIZE] = {};
    const auto& limits = options.limits;
    auto* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L); // worker threads: no SIGALRM for time-outs
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    // Lets libcurl refuse early when the server announces too large a size; write_body covers
    // answers that announce none.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto& trusted = options.trusted_certificate;
    if (trusted && *parsed->host == trusted->host) {
        // CURL_BLOB_COPY makes libcurl keep its own copy, since `blob` is gone before the transfer
        // starts. The cast is needed only because the struct's pointer is not const.
        curl_blob blob{const_cast<char*>(trusted->pem.data()), trusted->pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    }

    const auto code = curl_easy_perform(handle);
    // Must come before the general check: a stop by write_body arrives as a plain write error, and
    // only the flag tells that size was the reason.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return fail(url + " is larger than " + std::to_string(limits.max_bytes) + " bytes");
    }
    if (code != CURLE_OK) return fail("download of " + url + " failed: " + (error[0] ? std::string(error) : curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports success for an answer such as 404 too, so the status is checked separately.
    // With redirects turned off, a 302 also ends here as a failure.
    if (status < 200 || status > 299) return fail("download of " + url + " failed: HTTP status " + std::to_string(status));
    return std::move(sink.body);
}

} // namespace halvo::platform::update
