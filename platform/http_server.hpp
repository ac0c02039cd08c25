#pragma once
// A small HTTP server for the node's local web services: GET routes that
// answer with a status and a body, a static folder served behind them,
// cross-origin headers on every answer and the preflight, one worker thread.
//
//   - a route path answers GET (and HEAD); any other method on it but
//     OPTIONS gets 405 with an Allow header;
//   - OPTIONS on a route or a static file is the cross-origin preflight: 204 with the
//     allowed methods and the requested headers;
//   - a GET on another path serves the regular file of that name below the
//     static folder ("." and ".." parts, and links out of the folder, are
//     never followed), else 404;
//   - a handler that throws gets 500 and the server goes on.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::http_server {

struct Request {
    std::string method;
    std::string path;
    // The connection's peer address as the socket gives it (an IPv4 peer of
    // a dual-stack socket reads "::ffff:a.b.c.d").
    std::string remote_address;
    // The query's values, decoded, by key (a key may come more than once).
    std::multimap<std::string, std::string> query;

    // The first value of `key` in the query, or nothing when it is absent.
    std::optional<std::string> arg(const std::string& key) const {
        const auto found = query.find(key);
        if (found == query.end()) return std::nullopt;
        return found->second;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Further headers of the answer (a redirect's Location).
    std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Reply(const Request&)>;

// Raised when the server cannot listen (the port taken, no such address).
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void get(const std::string& path, Handler handler);
    // Served from "/"; a missing folder serves nothing.
    void static_folder(std::filesystem::path folder);
    // Access-Control-Allow-Origin "*" on every answer.
    void enable_cors();

    // Listens on every local address (IPv6 and IPv4 when the host has IPv6,
    // else IPv4) on `port` and serves until stop(); raises ListenError when
    // it cannot listen.
    void listen(int port);
    // Listens on `host` alone (an address, "0.0.0.0" for every IPv4
    // address) on `port`; otherwise as listen(port).
    void listen(const std::string& host, int port);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http_server
