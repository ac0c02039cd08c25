#pragma once
// One HTTP(S) request through libcurl: method, URL, headers, body, a bound on
// connecting and on the whole exchange. The server's certificate and host
// name are always verified. Nothing here logs, so no header (an
// Authorization header above all) can reach a log line from this layer.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {

// No answer could be had: name resolution, connection, TLS, time-out, a
// broken transfer. The text is libcurl's description, which names the host
// but never a header or the body.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One file of a multipart/form-data body.
struct FilePart {
    std::string name;      // the form field
    std::string filename;  // escaped by libcurl where the form needs it
    std::string data;
    std::string content_type;  // of this part
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order, as "name: value".
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // A multipart/form-data body of this one part, in place of `body`; the
    // request then carries libcurl's multipart type with its boundary, so
    // `headers` must not name a Content-Type.
    std::optional<FilePart> file;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds timeout{30000};  // the whole exchange
    std::string ca_file;                       // empty: the system's trust store
    // User and password sent as HTTP basic authentication (never to another
    // host a redirect leads to).
    std::optional<std::pair<std::string, std::string>> basic_auth;
    // Follows redirects (at most 10, to http or https only, within `timeout`);
    // the Response is then the last answer's.
    bool follow_redirects = false;
    // With `follow_redirects`: a redirect is followed only to the same
    // scheme, host and port; an answer that points elsewhere is the
    // Response. A request carrying a secret sets this, so that the secret
    // never travels to another server.
    bool same_origin_redirects_only = false;
};

struct Response {
    long status = 0;
    std::string body;
};

// Any status is a Response; only a missing answer throws TransportError.
Response send(const Request& request);

// `text` escaped for a URL's query part.
std::string query_escape(const std::string& text);

}  // namespace platform::http
