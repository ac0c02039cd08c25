#include "platform/http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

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

}  // namespace

struct App::Impl {
    httplib::Server server;
    std::vector<std::string> routes;
    fs::path folder;
    bool cors = false;

    void add_cors(httplib::Response& res) const {
        if (cors) res.set_header("Access-Control-Allow-Origin", "*");
    }
};

App::App() : impl_(std::make_unique<Impl>()) {
    auto& server = impl_->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    // One worker: a connection is closed after its request, so that an idle
    // keep-alive client never holds the others up.
    server.set_keep_alive_max_count(1);
    server.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("{\"error\": \"Internal Server Error\"}", "application/json");
        impl_->add_cors(res);
    });
    // Other methods on a route path: 405, decided before any body is read.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS")
            return httplib::Server::HandlerResponse::Unhandled;
        if (std::find(impl_->routes.begin(), impl_->routes.end(), req.path) == impl_->routes.end())
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", kRouteMethods);
        res.set_content("{\"error\": \"Method Not Allowed\"}", "application/json");
        impl_->add_cors(res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Options(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->add_cors(res);
        const bool route =
            std::find(impl_->routes.begin(), impl_->routes.end(), req.path) != impl_->routes.end();
        if (!route && !static_file(impl_->folder, req.path)) {
            res.status = 404;
            res.set_content("{\"error\": \"Not Found\"}", "application/json");
            return;
        }
        res.status = 204;
        res.set_header("Allow", kRouteMethods);
        if (impl_->cors) {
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
    // Route paths are literal: escape what a regular expression would read.
    std::string literal;
    for (char c : path) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) literal += '\\';
        literal += c;
    }
    impl_->routes.push_back(path);
    server.Get(literal, [this, handler](const httplib::Request& req, httplib::Response& res) {
        Request request{req.method, req.path, req.remote_addr};
        request.query.insert(req.params.begin(), req.params.end());
        const Reply reply = handler(request);
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        impl_->add_cors(res);
    });
}

void App::static_folder(fs::path folder) {
    impl_->folder = std::move(folder);
}

void App::enable_cors() {
    impl_->cors = true;
}

void App::listen(int port) {
    listen(std::string(), port);
}

void App::listen(const std::string& host, int port) {
    auto& server = impl_->server;
    // Behind the routes: registered last, so every route is matched first.
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->add_cors(res);
        const auto file = static_file(impl_->folder, req.path);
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
    bool bound = false;
    if (!host.empty()) {
        bound = server.bind_to_port(host, port);
    } else {
        bound = server.bind_to_port("::", port);
        if (!bound) bound = server.bind_to_port("0.0.0.0", port);
    }
    if (!bound) throw ListenError("cannot listen on port " + std::to_string(port));
    if (!server.listen_after_bind()) throw ListenError("serving on port " + std::to_string(port) + " failed");
}

void App::stop() {
    if (impl_ && impl_->server.is_running()) impl_->server.stop();
}

}  // namespace platform::http_server
