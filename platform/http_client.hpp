#pragma once
// A plain HTTP(S) GET with a bound on the whole exchange (libcurl).

#include <stdexcept>
#include <string>

namespace platform::http_client {

// No answer could be had: name resolution, connection, TLS, time-out.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Response {
    long status = 0;
    std::string body;
};

// Certificates are verified. Sends no headers of its own beyond libcurl's.
Response get(const std::string& url, long timeout_seconds);

}  // namespace platform::http_client
