#include "platform/http_server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/json_text.hpp"

namespace platform::http_server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRouteMethods = "GET, HEAD, OPTIONS";

std::string content_type_of(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},     {".htm", "text/html"},         {".css", "text/css"},
        {".js", "text/javascript"}, {".json", "application/json"}, {".txt", "text/plain"},
        {".png", "image/png"},      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},      {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".woff", "font/woff"},     {".woff2", "font/woff2"},
    };
    const auto found = types.find(file.extension().string());
    return found == types.end() ? "application/octet-stream" : found->second;
}

// The file below `folder` that a request path names, when it is a regular
// file inside the folder.
std::optional<fs::path> static_file(const fs::path& folder, const std::string& path) {
    if (folder.empty() || path.empty() || path.front() != '/') return std::nullopt;
    fs::path relative;
    std::stringstream parts(path.substr(1));
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        if (part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
        relative /= part;
    }
    if (relative.empty()) return std::nullopt;
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) return std::nullopt;
    const fs::path file = fs::canonical(root / relative, error);
    if (error || !fs::is_regular_file(file, error)) return std::nullopt;
    const auto [end, ignored] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (end != root.end()) return std::nullopt;
    return file;
}

// Route paths are literal: escape what a regular expression would read.
std::string literal_pattern(const std::string& path) {
    std::string literal;
    for (char c : path) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) literal += '\\';
        literal += c;
    }
    return literal;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "GET, HEAD, OPTIONS" for a path that answers GET, "OPTIONS, POST" ...
std::string allow_line(const std::set<std::string>& methods) {
    std::set<std::string> all = methods;
    if (all.count("GET")) all.insert("HEAD");
    all.insert("OPTIONS");
    std::string line;
    for (const auto& method : all) line += (line.empty() ? "" : ", ") + method;
    return line;
}

Request request_of(const httplib::Request& req) {
    Request request{req.method, req.path, req.remote_addr, req.body, {}, {}};
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    for (const auto& [name, value] : req.params) request.query.emplace_back(name, value);
    return request;
}

// --- connection limits

using Clock = std::chrono::steady_clock;

// How a connection that reaches processing is treated: served, or turned
// away because the queue is full (with the short wait that lets the client
// read the answer, or, when even the turned-away ones pile up, at once).
enum class Turn { serve, turn_away, turn_away_at_once };
thread_local Turn t_turn = Turn::serve;

// Turned-away connections waiting for their answer; beyond this they are
// answered and closed on the accepting loop itself.
constexpr std::size_t kTurnedAwayWaiting = 64;
// How long a refused or turned-away client may take to read its answer.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

// Whether the client closed the connection or shut down its sending side.
bool client_has_gone(int fd) {
    pollfd ready{fd, POLLRDHUP, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The numeric address and port of a socket's peer (`peer`) or of its own end.
void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return;
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// Waits until `fd` is ready for `events`: at most `each`, and never past
// `until` when there is one.
bool wait_ready(int fd, short events, std::chrono::microseconds each,
                std::optional<Clock::time_point> until) {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(each);
    if (until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
        if (left.count() <= 0) return false;
        limit = std::min(limit, left);
    }
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd ready{fd, events, 0};
        const int got = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (got < 0 && errno == EINTR) continue;
        return got > 0;
    }
}

// A connection's socket as the HTTP library reads and writes it: each wait
// bounded by the per-read or per-write time-out, and all of the reading (and,
// from the first byte of the answer, all of the writing) by the request
// deadline when there is one.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(int fd, std::chrono::microseconds read_each, std::chrono::microseconds write_each,
                   double deadline)
        : fd_(fd), read_each_(read_each), write_each_(write_each), deadline_(deadline) {
        if (deadline_ > 0) read_until_ = after(deadline_);
    }

    bool is_readable() const override { return wait_ready(fd_, POLLIN, read_each_, read_until_); }
    bool is_writable() const override {
        return wait_ready(fd_, POLLOUT, write_each_, write_until_ ? write_until_ : read_until_);
    }
    ssize_t read(char* data, size_t size) override {
        for (;;) {
            if (!is_readable()) return -1;
            const ssize_t got = ::recv(fd_, data, size, MSG_DONTWAIT);
            if (got >= 0) return got;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
    }
    ssize_t write(const char* data, size_t size) override {
        if (deadline_ > 0 && !write_until_) write_until_ = after(deadline_);
        for (;;) {
            if (!wait_ready(fd_, POLLOUT, write_each_, write_until_)) return -1;
            const ssize_t sent = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) return sent;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    static Clock::time_point after(double seconds) {
        return Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    int fd_;
    std::chrono::microseconds read_each_, write_each_;
    double deadline_;
    std::optional<Clock::time_point> read_until_;
    std::optional<Clock::time_point> write_until_;
};

const char* reason_of(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// Answers a connection without reading its request, then (unless `at_once`)
// waits a little for the client to close, so that the request it sent does
// not turn the close into a reset that the client sees instead of the answer.
void answer_unread(int fd, const Reply& reply, bool cors_any, bool at_once) {
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    if (cors_any) text += "Access-Control-Allow-Origin: *\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "Content-Type: " + reply.content_type +
            "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
            reply.body;
    ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    if (at_once) return;
    const auto until = Clock::now() + kRefusalLinger;
    char discard[4096];
    std::size_t taken = 0;
    while (taken < 64 * 1024 && wait_ready(fd, POLLIN, kRefusalLinger, until)) {
        const ssize_t got = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (got > 0) taken += static_cast<std::size_t>(got);
    }
}

// The HTTP library's server with each connection processed here: the
// limits checked before anything is read, then one request read and written
// through a DeadlineStream, then the connection closed.
class GuardedServer : public httplib::Server {
public:
    ConnectionLimits limits;
    // Whether answers carry Access-Control-Allow-Origin "*".
    bool cors_any = false;

private:
    bool process_and_close_socket(socket_t sock) override {
        bool done = false;
        if (t_turn != Turn::serve) {
            answer_unread(sock, Reply{503, "{\"error\": \"Service Unavailable\"}", "application/json"},
                          cors_any, t_turn == Turn::turn_away_at_once);
        } else if (svr_sock_ != INVALID_SOCKET) {
            std::string peer;
            int port = 0;
            if (limits.admit) address_of(sock, true, peer, port);
            if (limits.drop_gone_clients && client_has_gone(sock)) {
                // Nobody is left to read the answer.
            } else if (limits.admit && !limits.admit(peer)) {
                answer_unread(sock, limits.refused, cors_any, false);
            } else {
                DeadlineStream stream(
                    sock,
                    std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
                    std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_),
                    limits.request_deadline);
                bool closed = false;
                done = process_request(stream, true, closed, nullptr);
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return done;
    }
};

// The server's workers and the connections waiting for them, at most
// `queue_limit` of them (0: no bound); a connection beyond that is turned
// away by a worker of its own. Each turn of the accepting loop is told to
// `on_alive`.
class LimitedPool : public httplib::TaskQueue {
public:
    LimitedPool(std::size_t threads, std::size_t queue_limit, std::function<void()> on_alive)
        : limit_(queue_limit), on_alive_(std::move(on_alive)) {
        for (std::size_t n = 0; n < std::max<std::size_t>(threads, 1); ++n)
            workers_.emplace_back([this] { work(jobs_, Turn::serve); });
        if (limit_ > 0) workers_.emplace_back([this] { work(turned_away_, Turn::turn_away); });
    }
    ~LimitedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        if (on_alive_) on_alive_();
        {
            std::lock_guard lock(mutex_);
            std::deque<std::function<void()>>* queue = nullptr;
            if (limit_ == 0 || jobs_.size() < limit_)
                queue = &jobs_;
            else if (turned_away_.size() < kTurnedAwayWaiting)
                queue = &turned_away_;
            if (queue) {
                queue->push_back(std::move(fn));
                ready_.notify_all();
                return;
            }
        }
        t_turn = Turn::turn_away_at_once;
        fn();
        t_turn = Turn::serve;
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& worker : workers_) worker.join();
    }
    void on_idle() override {
        if (on_alive_) on_alive_();
    }

private:
    // Runs the jobs of `queue` until the pool stops and the queue is empty.
    void work(std::deque<std::function<void()>>& queue, Turn turn) {
        t_turn = turn;
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !queue.empty(); });
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            job();
        }
    }

    std::size_t limit_;
    std::function<void()> on_alive_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::deque<std::function<void()>> turned_away_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};
}  // namespace

std::vector<std::string> Request::header_values(const std::string& name) const {
    std::vector<std::string> values;
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) values.push_back(value);
    return values;
}

std::optional<std::string> Request::header(const std::string& name) const {
    auto values = header_values(name);
    if (values.empty()) return std::nullopt;
    return std::move(values.front());
}

std::optional<std::string> Request::arg(const std::string& key) const {
    for (const auto& [name, value] : query)
        if (name == key) return value;
    return std::nullopt;
}

Reply json_reply(const nlohmann::ordered_json& body, int status) {
    return Reply{status, platform::json_text::compact(body), "application/json"};
}

RouteGroup::RouteGroup(std::string name) : name_(std::move(name)) {}

void RouteGroup::add(Route route, const std::vector<Wrapper>& wrappers) {
    if (route.path.empty() || route.path.front() != '/')
        throw std::invalid_argument("route path must start with /: " + route.path);
    for (const auto& known : routes_)
        if (known.name == route.name)
            throw std::invalid_argument("route name taken in group " + name_ + ": " + route.name);
    for (const auto& wrap : wrappers) route.handler = wrap(route.name, std::move(route.handler));
    routes_.push_back(std::move(route));
}

struct App::Impl {
    GuardedServer server;
    std::vector<std::string> routes;
    // Paths of mounted routes -> their methods.
    std::map<std::string, std::set<std::string>> mounted;
    fs::path folder;
    bool cors = false;
    OriginCheck origin_check;
    int port = 0;
    bool debug = false;
    bool catch_all = false;
    // The listening socket, as the socket options hook saw it.
    int listen_fd = -1;

    // Every method a path answers (GET routes: GET), or nothing for a path
    // no route claims.
    std::optional<std::set<std::string>> methods_of(const std::string& path) const {
        std::optional<std::set<std::string>> methods;
        if (std::find(routes.begin(), routes.end(), path) != routes.end()) methods.emplace().insert("GET");
        if (const auto found = mounted.find(path); found != mounted.end()) {
            if (!methods) methods.emplace();
            methods->insert(found->second.begin(), found->second.end());
        }
        return methods;
    }

    // Whether this request may be answered cross-origin.
    bool cross_origin_allowed(const httplib::Request& req) const {
        if (!cors) return false;
        if (!origin_check) return true;
        const std::string origin = req.get_header_value("Origin");
        return !origin.empty() && origin_check(origin);
    }

    void add_cors(const httplib::Request& req, httplib::Response& res) const {
        if (!cors) return;
        if (!origin_check) {
            res.set_header("Access-Control-Allow-Origin", "*");
            return;
        }
        res.set_header("Vary", "Origin");
        if (cross_origin_allowed(req))
            res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    }

    void serve(const std::string& host, int wanted_port);
    void add_catch_all();
    void bind_socket(const std::string& host, int wanted_port);
};

App::App() : impl_(std::make_unique<Impl>()) {
    auto& server = impl_->server;
    server.new_task_queue = [] { return new LimitedPool(1, 0, nullptr); };
    // One worker: a connection is closed after its request, so that an idle
    // keep-alive client never holds the others up.
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(kBodyCap);
    server.set_exception_handler(
        [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            if (impl_->debug && error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    std::cerr << req.method << " " << req.path << ": " << e.what() << std::endl;
                } catch (...) {
                    std::cerr << req.method << " " << req.path << ": unknown error" << std::endl;
                }
            }
            res.status = 500;
            res.set_content("{\"error\": \"Internal Server Error\"}", "application/json");
            impl_->add_cors(req, res);
        });
    // Other methods on a route path: 405, decided before any body is read.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // A request with neither Content-Length nor Transfer-Encoding has no
        // body (HTTP/1.1), as a plain `curl -X POST` sends it; the library
        // would read one until the client closes or its read time-out ends,
        // and then answer an empty 400. The request is the library's own
        // object, handed over read-only.
        if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
             req.method == "DELETE") &&
            !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
        if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
        const auto methods = impl_->methods_of(req.path);
        if (!methods) return httplib::Server::HandlerResponse::Unhandled;
        const bool answered = methods->count(req.method) || (req.method == "HEAD" && methods->count("GET"));
        if (answered) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", allow_line(*methods));
        res.set_content("{\"error\": \"Method Not Allowed\"}", "application/json");
        impl_->add_cors(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Options(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->add_cors(req, res);
        const auto methods = impl_->methods_of(req.path);
        if (!methods && !static_file(impl_->folder, req.path)) {
            res.status = 404;
            res.set_content("{\"error\": \"Not Found\"}", "application/json");
            return;
        }
        res.status = 204;
        res.set_header("Allow", methods ? allow_line(*methods) : kRouteMethods);
        if (impl_->cross_origin_allowed(req)) {
            res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
            const std::string asked = req.get_header_value("Access-Control-Request-Headers");
            if (!asked.empty()) res.set_header("Access-Control-Allow-Headers", asked);
        }
    });
}

App::~App() {
    stop();
}

void App::get(const std::string& path, Handler handler) {
    auto& server = impl_->server;
    impl_->routes.push_back(path);
    server.Get(literal_pattern(path), [this, handler](const httplib::Request& req, httplib::Response& res) {
        const Reply reply = handler(request_of(req));
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        impl_->add_cors(req, res);
    });
}

void App::mount(const RouteGroup& group, const std::string& prefix) {
    auto& server = impl_->server;
    for (const auto& route : group.routes()) {
        const std::string path = route.path == "/" ? prefix + "/" : prefix + route.path;
        std::string pattern = literal_pattern(path);
        // "/base/<path:name>": every path below /base; the handler reads the
        // rest from the request's path.
        const auto rest = path.find("/<path:");
        const bool below = rest != std::string::npos && path.back() == '>';
        if (below) pattern = literal_pattern(path.substr(0, rest)) + "/(.+)";
        Handler handler = route.handler;
        auto serve = [this, handler](const httplib::Request& req, httplib::Response& res) {
            const Reply reply = handler(request_of(req));
            res.status = reply.status;
            for (const auto& [name, value] : reply.headers) res.set_header(name, value);
            res.set_content(reply.body, reply.content_type);
            impl_->add_cors(req, res);
        };
        if (route.method == "GET")
            server.Get(pattern, serve);
        else if (route.method == "POST")
            server.Post(pattern, serve);
        else if (route.method == "PUT")
            server.Put(pattern, serve);
        else if (route.method == "PATCH")
            server.Patch(pattern, serve);
        else if (route.method == "DELETE")
            server.Delete(pattern, serve);
        else
            throw std::invalid_argument("method not served: " + route.method);
        if (!below) impl_->mounted[path].insert(route.method);
    }
}

void App::static_folder(fs::path folder) {
    impl_->folder = std::move(folder);
}

void App::enable_cors() {
    impl_->cors = true;
    impl_->origin_check = nullptr;
    impl_->server.cors_any = true;
}

void App::enable_cors(OriginCheck allowed) {
    impl_->cors = true;
    impl_->origin_check = std::move(allowed);
    impl_->server.cors_any = false;
}

void App::listen(int port) {
    impl_->serve("", port);
}

void App::listen(const std::string& host, int port) {
    if (host.empty()) throw ListenError("no address to listen on");
    impl_->serve(host, port);
}

int App::port() const {
    return impl_->port;
}

bool App::wait_until_ready(double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!impl_->server.is_running()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Behind the routes: registered last, so every route is matched first.
void App::Impl::add_catch_all() {
    if (catch_all) return;
    catch_all = true;
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        add_cors(req, res);
        const auto file = static_file(folder, req.path);
        if (!file) {
            res.status = 404;
            res.set_content("{\"error\": \"Not Found\"}", "application/json");
            return;
        }
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in && !in.eof()) throw std::runtime_error("cannot read " + file->string());
        res.status = 200;
        res.set_content(body.str(), content_type_of(*file));
    });
}

// An empty host: every local address, as listen(port) promises.
void App::Impl::serve(const std::string& host, int wanted_port) {
    add_catch_all();
    bind_socket(host, wanted_port);
    if (!server.listen_after_bind()) throw ListenError("serving on port " + std::to_string(port) + " failed");
}

void App::Impl::bind_socket(const std::string& host, int wanted_port) {
    if (host.empty()) {
        bool bound = server.bind_to_port("::", wanted_port);
        if (!bound) bound = server.bind_to_port("0.0.0.0", wanted_port);
        if (!bound) throw ListenError("cannot listen on port " + std::to_string(wanted_port));
        port = wanted_port;
    } else if (wanted_port == 0) {
        port = server.bind_to_any_port(host);
        if (port < 0) throw ListenError("cannot listen on " + host);
    } else {
        if (!server.bind_to_port(host, wanted_port))
            throw ListenError("cannot listen on " + host + " port " + std::to_string(wanted_port));
        port = wanted_port;
    }
}

void App::bind(const std::string& host, int wanted_port, int backlog) {
    if (host.empty()) throw ListenError("no address to listen on");
    impl_->add_catch_all();
    impl_->listen_fd = -1;
    impl_->server.set_socket_options([this](socket_t sock) {
        httplib::default_socket_options(sock);
        impl_->listen_fd = sock;
    });
    impl_->bind_socket(host, wanted_port);
    // The library listens with a short queue of its own: listening again
    // on the same socket sets the queue's length.
    if (impl_->listen_fd < 0 || ::listen(impl_->listen_fd, backlog) != 0)
        throw ListenError("cannot set the queue of " + host + " port " + std::to_string(impl_->port));
}

void App::serve_bound(const ServeOptions& options) {
    const std::size_t threads = std::max<std::size_t>(options.threads, 1);
    auto on_alive = options.on_alive;
    const std::size_t queue_limit = impl_->server.limits.queue_limit;
    impl_->server.new_task_queue = [threads, queue_limit, on_alive] {
        return new LimitedPool(threads, queue_limit, on_alive);
    };
    const double interval = std::max(options.idle_interval, 0.01);
    const auto seconds = static_cast<time_t>(interval);
    impl_->server.set_idle_interval(seconds, static_cast<time_t>((interval - seconds) * 1e6));
    if (!impl_->server.listen_after_bind())
        throw ListenError("serving on port " + std::to_string(impl_->port) + " failed");
}

void App::limit(ConnectionLimits limits) {
    const std::size_t threads = std::max<std::size_t>(limits.threads, 1);
    const std::size_t queue_limit = limits.queue_limit;
    impl_->server.limits = std::move(limits);
    impl_->server.new_task_queue = [threads, queue_limit] {
        return new LimitedPool(threads, queue_limit, nullptr);
    };
}

void App::debug(bool on) {
    impl_->debug = on;
}

void App::stop() {
    if (impl_ && impl_->server.is_running()) impl_->server.stop();
}

}  // namespace platform::http_server
