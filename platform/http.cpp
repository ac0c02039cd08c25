/*
 * Runs one HTTP exchange on a libcurl handle of its own and returns the status and body. The
 * public entry picks between two paths: a single transfer, in which libcurl itself may follow
 * redirects, and a loop that follows them here and repeats the transfer for each accepted hop. A
 * transfer sets the connection options first, then the multipart or plain body and the method,
 * then the headers, and reads the results before its handle is freed. No handle is reused between
 * transfers; only libcurl's global set-up is shared.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::http {
namespace {

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// Makes concurrent first calls wait until libcurl's global set-up has finished, so no thread makes
// a handle before it.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Handle new_handle() {
    global_init_once();
    Handle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) throw TransportError("cannot make a transfer handle");
    return handle;
}

// libcurl calls this once per chunk, with data that has no terminating NUL. Returning any count
// other than the one received would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

HeaderList header_list(const Request& request) {
    HeaderList list(nullptr, &curl_slist_free_all);
    auto add = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw TransportError("cannot build the request headers");
        // Append returns the head of the list, which is the old pointer once the list is not
        // empty. Ownership is let go first, because reset would otherwise free the very list being
        // kept. When append fails, the old list is still owned and gets freed.
        list.release();
        list.reset(grown);
    };
    for (const auto& [name, value] : request.headers) add(name + ": " + value);
    // A body is sent at once, without waiting for "100 Continue".
    if (request.body || request.file) add("Expect:");
    return list;
}

// The returned owner must outlive the transfer, since the handle only points at the form. The
// part's data is copied into it, NUL bytes included.
Mime multipart(CURL* curl, const FilePart& file) {
    Mime mime(curl_mime_init(curl), &curl_mime_free);
    if (!mime) throw TransportError("cannot build the multipart body");
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part || curl_mime_name(part, file.name.c_str()) != CURLE_OK ||
        curl_mime_filename(part, file.filename.c_str()) != CURLE_OK ||
        curl_mime_data(part, file.data.data(), file.data.size()) != CURLE_OK ||
        (!file.content_type.empty() && curl_mime_type(part, file.content_type.c_str()) != CURLE_OK))
        throw TransportError("cannot build the multipart body");
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
    return mime;
}

void set_method_and_body(CURL* curl, const Request& request) {
    if (request.file) {
        // Setting the form already makes the request a POST, so only another method needs its name
        // written over it.
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        return;
    }
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (request.body) {
        // The size must be set before the body: COPYPOSTFIELDS copies that many bytes at once, and
        // without a size it would stop at the first NUL.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    }
    // Setting a body already selects POST. Other methods replace only the word on the request
    // line, and so does a POST without a body.
    if (request.method != "POST" || !request.body)
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

void set_transport(CURL* curl, const Request& request) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Same-origin following stays off in libcurl, so that the redirect comes back to
    // send_same_origin, which checks its target first.
    if (request.follow_redirects && !request.same_origin_redirects_only) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    // Keeps libcurl from using signals for time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    if (request.basic_auth) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.basic_auth->first.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
    }
}

// The scheme, host and port of `url` (the scheme's port when none is
// written), or nothing when it does not parse.
std::optional<std::string> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // Scheme HTTPS with host Files and no port gives "https|files|443|". Filling in the default
    // port and lowering the case make equivalent spellings compare equal.
    std::string origin;
    for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(handle.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) !=
            CURLUE_OK)
            return std::nullopt;
        origin += std::string(text) + "|";
        curl_free(text);
    }
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

// One exchange without following redirects; `location` takes the address an
// answer redirects to (empty when none).
Response perform(const Request& request, std::string& location) {
    Handle curl = new_handle();
    HeaderList headers = header_list(request);
    Response response;
    char error[CURL_ERROR_SIZE] = {};
    set_transport(curl.get(), request);
    Mime mime(nullptr, &curl_mime_free);
    if (request.file) mime = multipart(curl.get(), *request.file);
    set_method_and_body(curl.get(), request);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    const CURLcode code = curl_easy_perform(curl.get());
    // The buffer stays empty when libcurl has no details to add; the code's general text is used
    // then.
    if (code != CURLE_OK) throw TransportError(error[0] ? error : curl_easy_strerror(code));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    char* redirect = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &redirect);
    // The address belongs to the handle, so it is copied before the handle is freed on return.
    location = redirect ? redirect : "";
    return response;
}

// Follows at most 10 redirects that stay at the first address's origin,
// all within the request's time-out. 301, 302 and 303 turn the request into
// a GET without a body; 307 and 308 repeat it as it was.
Response send_same_origin(Request request) {
    using Clock = std::chrono::steady_clock;
    // Fixed once for the whole chain: with 30000 ms allowed and 12000 spent on the first answer,
    // the next hop gets at most 18000.
    const auto deadline = Clock::now() + request.timeout;
    const auto origin = origin_of(request.url);
    std::string location;
    Response response = perform(request, location);
    for (int redirects = 0;; ++redirects) {
        if (response.status < 300 || response.status > 399 || location.empty()) return response;
        // A target that does not parse counts as foreign too, and the redirect answer itself is
        // returned.
        if (!origin || origin_of(location) != origin) return response;
        // Checked after an answer arrives: ten redirects are followed, and an eleventh at the same
        // origin throws.
        if (redirects == 10) throw TransportError("Maximum (10) redirects followed");
        // HEAD stays HEAD, so a redirect does not start fetching a body the caller never asked
        // for.
        if (response.status != 307 && response.status != 308 && request.method != "GET" &&
            request.method != "HEAD") {
            request.method = "GET";
            request.body.reset();
            request.file.reset();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Zero must not reach libcurl, which reads a time-out of 0 as no limit.
        if (left.count() <= 0) throw TransportError("Operation timed out while following a redirect");
        request.timeout = left;
        request.url = location;
        response = perform(request, location);
    }
}

}  // namespace

Response send(const Request& request) {
    if (request.follow_redirects && request.same_origin_redirects_only) return send_same_origin(request);
    std::string location;
    return perform(request, location);
}

// Percent-encodes bytes other than letters, digits and "-._~": "a b&c" becomes "a%20b%26c". Escape
// single values, not a whole query, or its separators are encoded too.
std::string query_escape(const std::string& text) {
    Handle curl = new_handle();
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(curl.get(), text.c_str(), static_cast<int>(text.size())), &curl_free);
    if (!escaped) throw TransportError("cannot escape a query value");
    return escaped.get();
}

}  // namespace platform::http
