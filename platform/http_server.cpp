#include "platform/http_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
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
    httplib::Server server;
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
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };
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
}

void App::enable_cors(OriginCheck allowed) {
    impl_->cors = true;
    impl_->origin_check = std::move(allowed);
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

namespace {

// The server's queue of connections, telling each turn of the accepting loop.
class AlivePool : public httplib::ThreadPool {
public:
    AlivePool(std::size_t threads, std::function<void()> on_alive)
        : httplib::ThreadPool(threads), on_alive_(std::move(on_alive)) {}
    void enqueue(std::function<void()> fn) override {
        if (on_alive_) on_alive_();
        httplib::ThreadPool::enqueue(std::move(fn));
    }
    void on_idle() override {
        if (on_alive_) on_alive_();
    }

private:
    std::function<void()> on_alive_;
};

}  // namespace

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
    impl_->server.new_task_queue = [threads, on_alive] { return new AlivePool(threads, on_alive); };
    const double interval = std::max(options.idle_interval, 0.01);
    const auto seconds = static_cast<time_t>(interval);
    impl_->server.set_idle_interval(seconds, static_cast<time_t>((interval - seconds) * 1e6));
    if (!impl_->server.listen_after_bind())
        throw ListenError("serving on port " + std::to_string(impl_->port) + " failed");
}

void App::debug(bool on) {
    impl_->debug = on;
}

void App::stop() {
    if (impl_ && impl_->server.is_running()) impl_->server.stop();
}

}  // namespace platform::http_server
