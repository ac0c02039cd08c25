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
//
// Route groups add routes of any method under a prefix (mount); their
// handlers see the request's body, headers and query. A body longer than
// kBodyCap is refused with 413 before any route is looked at.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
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
    // The raw body (at most the server's body cap), the header lines (names
    // as sent; the lines of one name in the order they came) and the query's
    // parameters, decoded.
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> query;

    // Every value of the header `name` (matched without regard to case), in
    // the order of the lines.
    std::vector<std::string> header_values(const std::string& name) const;
    // The first value of the header `name`, or nothing.
    std::optional<std::string> header(const std::string& name) const;
    // The first value of `key` in the query, or nothing when it is absent.
    std::optional<std::string> arg(const std::string& key) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Further header lines of the answer.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// `body` written as JSON text by the system's one writer.
Reply json_reply(const nlohmann::ordered_json& body, int status = 200);

using Handler = std::function<Reply(const Request&)>;
// Applied to a route's handler when the route is registered, with the
// route's name; what it returns is what the route runs.
using Wrapper = std::function<Handler(const std::string& name, Handler handler)>;

// Bodies longer than this are refused with 413 before any handler runs.
inline constexpr std::size_t kBodyCap = 64 * 1024;

struct Route {
    std::string method;  // "GET", "POST", ...
    std::string path;    // below the group's prefix; "/" is the prefix itself
    std::string name;    // unique within the group
    Handler handler;
};

// A named list of routes, mounted on an App under a prefix. Routes keep the
// order they were added in; wrappers given with a route apply at add(), the
// first given innermost.
class RouteGroup {
public:
    explicit RouteGroup(std::string name);

    // Raises std::invalid_argument for a name already in the group or a path
    // that does not start with "/".
    void add(Route route, const std::vector<Wrapper>& wrappers = {});

    const std::string& name() const { return name_; }
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::string name_;
    std::vector<Route> routes_;
};

// Decides whether an answer may carry Access-Control-Allow-Origin for the
// request's Origin header.
using OriginCheck = std::function<bool(const std::string& origin)>;

// Raised when the server cannot listen (the port taken, no such address).
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds on the connections a server takes, against clients that send
// slowly, callers that may not call, and more connections than the workers
// can serve. Nothing of it applies unless set.
struct ConnectionLimits {
    // Seconds a client has to send its whole request, and again to take the
    // whole answer, however it spaces its bytes (0: only the per-read time-out).
    double request_deadline = 0;
    // Asked with the peer's address (as Request::remote_address gives it)
    // when the connection's turn comes, before a byte of it is read; a
    // refused peer gets `refused` at once and is closed.
    std::function<bool(const std::string& remote_address)> admit;
    Reply refused{403, "{\"error\": \"Forbidden\"}", "application/json"};
    // Connections that may wait for a worker; one more is answered 503 at
    // once and closed (0: no bound).
    std::size_t queue_limit = 0;
    // Connections of one peer address waiting or being served at the same
    // time; one more from that address is answered 503 at once and closed,
    // so that a few slow clients of one address cannot hold every worker
    // (0: no bound).
    std::size_t per_address_limit = 0;
    // Asked on the accepting loop with the peer's address (keep it quick):
    // the connections of an address it accepts wait in a line of their own
    // (bounded as the queue), served first, and by one more worker that
    // serves nothing else, so that they are served however the other
    // callers hold the workers and the queue.
    std::function<bool(const std::string& remote_address)> reserved;
    // Connections from loopback whose client is a process of root's (the
    // node's own callers, told apart from other local accounts by the owner
    // of the client's socket) wait in the reserved line too, and no cap of
    // their address turns them away: the other accounts' connections from
    // the same address hold nothing of theirs.
    bool reserve_root_loopback = false;
    // A waiting connection whose client has closed it (or shut down its
    // sending side) is dropped unanswered when its turn comes.
    bool drop_gone_clients = false;
    // The waiting connections are taken by address in turn: first those of
    // the address served least lately (one with nothing served yet first),
    // the longest waiting of them, so that the connections one address keeps
    // waiting do not hold another address's behind them (false: in the order
    // they came).
    bool fair_between_addresses = false;
    // Requests served at the same time by listen().
    std::size_t threads = 1;
};

// Whether the client of the connection the calling thread serves has closed
// it or shut down its sending side (false outside a served connection): for
// a handler that waited for its turn and need not work for nobody.
bool served_client_gone();

// The addresses that listen(port, ListenerSet) listens on, asked again while
// it serves.
struct ListenerSet {
    // The numeric addresses (IPv4 or IPv6) to listen on, asked at the start
    // and every `recheck` seconds; when it raises, the listeners stay as they
    // are.
    std::function<std::vector<std::string>()> addresses;
    double recheck = 5;
    // Told of an address that cannot be listened on (not on any interface,
    // taken) with the reason, once each time it begins to fail; it is tried
    // again at each check.
    std::function<void(const std::string& address, const std::string& reason)> failed;
    // Holds the port on every address (IPv4, and IPv6 where the host has it)
    // while serving: the wildcard bound, never listened on, so that no other
    // account binds the port on any address first, one on no interface yet
    // included, and connections to an address not in the set are refused as
    // before. listen() raises ListenError when something else has the port
    // already.
    bool hold_port = false;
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
    // Cross-origin answers only for origins that `allowed` accepts: the
    // origin itself is named (with "Vary: Origin"), and other origins get no
    // cross-origin header at all.
    void enable_cors(OriginCheck allowed);

    // Before listen(): registers every route of `group` under `prefix` ("" or "/api": no
    // trailing slash), each for its one method. A route path ending in
    // "/<path:NAME>" answers every path below the part before it. A path of the group with no
    // route for the request's method answers 405 with an Allow header and
    // reaches no handler.
    void mount(const RouteGroup& group, const std::string& prefix);

    // Before listen() or serve_bound().
    void limit(ConnectionLimits limits);

    // Listens on every local address (IPv6 and IPv4 when the host has IPv6,
    // else IPv4) on `port` and serves until stop(); raises ListenError when
    // it cannot listen.
    void listen(int port);
    // Listens on `host` only; port 0 takes a free port, which port() gives.
    void listen(const std::string& host, int port);
    // Listens on `port` of each address that `listeners` names, and serves
    // until stop(): at each check a listener opens for an address new in the
    // answer and closes for one gone from it (the connections it took are
    // served all the same). Port 0: the first listener takes a free port, the
    // others the same one. Raises ListenError when none of the first answer's
    // addresses can be listened on.
    void listen(int port, ListenerSet listeners);
    // The port listened on, once listening (0 before).
    int port() const;

    // For servers that bind in one process and serve in others (pre-forking):
    // bind() opens the listening socket on `host`:`port` with a queue of
    // `backlog` pending connections (ListenError when it cannot), and
    // serve_bound() serves on that socket, in this process or in a child
    // forked after bind(), until stop().
    void bind(const std::string& host, int port, int backlog);
    struct ServeOptions {
        // Requests served at the same time; further connections wait.
        std::size_t threads = 1;
        // Called from the accepting loop each time it takes a connection and
        // every `idle_interval` seconds without one: the loop's sign of life.
        std::function<void()> on_alive;
        double idle_interval = 0.5;
    };
    void serve_bound(const ServeOptions& options);
    // Debug mode writes the text of each handler error to standard error;
    // the answer stays the plain 500 either way.
    void debug(bool on);
    // Waits until the server accepts connections; false after `seconds`.
    bool wait_until_ready(double seconds) const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http_server
