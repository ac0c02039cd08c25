#pragma once
// The setup JSON API on a server of its own in a child process, for the API's
// tests: a private node with the initial password installed, one HTTP
// exchange as the test sees it, and the system-log lines the child wrote.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "setupweb/api.hpp"
#include "tests/setupweb/syslog_lines.hpp"

namespace vesk::testing::setup_api {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using setupweb::api::Api;
using vesk::testing::LogNode;
using Lines = std::vector<std::string>;

inline constexpr const char* kInitial = "first-secret";

// A private node with the initial password installed and the test
// database's connection settings.
struct ApiNode : LogNode {
    ApiNode() {
        settings(R"({"log_level": "debug"})");
        fs::copy_file("/etc/vesk/mysql.ini", etc / "mysql.ini");
        std::ofstream(root / "defaults") << "SETUP_INITIAL_PASSWORD=" << kInitial << "\n";
        service::setupweb::utils::install_initial_password(root / "defaults", root / "setup_password.default",
                                                           root / "setup_password.initial");
    }
    service::setupweb::utils::Settings utils_settings() const {
        service::setupweb::utils::Settings s;
        s.password_file = root / "setup_password";
        s.default_password_file = root / "setup_password.default";
        s.initial_password_file = root / "setup_password.initial";
        s.session_file = root / "setup_session.json";
        s.setup_log = root / "setup-server.log";
        s.customization_file = root / "customization.json";
        return s;
    }
};

// One HTTP exchange, as the test sees it.
struct Call {
    std::string method;
    std::string path;
    std::string body = "";
    std::string content_type = "application/json";
    httplib::Headers headers = {};
};

inline httplib::Result send(httplib::Client& client, const Call& call) {
    if (call.method == "GET") return client.Get(call.path.c_str(), call.headers);
    if (call.method == "POST")
        return client.Post(call.path.c_str(), call.headers, call.body, call.content_type.c_str());
    if (call.method == "PUT")
        return client.Put(call.path.c_str(), call.headers, call.body, call.content_type.c_str());
    if (call.method == "DELETE") return client.Delete(call.path.c_str(), call.headers);
    return client.Options(call.path.c_str(), call.headers);
}

inline json exchange(httplib::Client& client, const Call& call) {
    const httplib::Result result = send(client, call);
    if (!result) return json{{"status", -1}, {"error", httplib::to_string(result.error())}};
    json body = result->body;
    try {
        if (!result->body.empty()) body = json::parse(result->body);
    } catch (const json::exception&) {
    }
    json headers = json::object();
    for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Allow", "Vary",
                             "Retry-After", "Content-Type"})
        if (result->has_header(name)) headers[name] = result->get_header_value(name);
    return json{{"status", result->status}, {"body", body}, {"headers", headers}};
}

// Runs `script` against the API on 127.0.0.1 in a child that entered
// `node`; gives the script's answer and the system-log lines. The server
// serves one request at a time; a script that sends requests side by side
// takes the server's port for clients of its own, and is served four at a
// time.
using Script = std::function<json(httplib::Client&, Api&)>;
using PortScript = std::function<json(httplib::Client&, Api&, int port)>;
inline std::pair<json, Lines> on_api(const ApiNode& node, const PortScript& script, bool cors = false,
                                     std::size_t threads = 4) {
    std::string answer;
    const Lines lines = vesk::testing::syslog_lines(
        node,
        [&] {
            Api api(node.utils_settings());
            platform::http_server::App app;
            app.mount(api.api, "/api");
            platform::http_server::ConnectionLimits limits;
            limits.threads = threads;
            app.limit(std::move(limits));
            if (cors)
                app.enable_cors(
                    [&api](const std::string& origin) { return api.utils.allowed_origin(origin); });
            std::thread server([&] { app.listen("127.0.0.1", 0); });
            if (!app.wait_until_ready(10)) throw std::runtime_error("server did not start");
            httplib::Client client("127.0.0.1", app.port());
            client.set_read_timeout(30, 0);
            const json told = script(client, api, app.port());
            app.stop();
            server.join();
            return told.dump();
        },
        &answer);
    try {
        return {json::parse(answer), lines};
    } catch (const json::exception&) {
        return {json(answer), lines};
    }
}

inline std::pair<json, Lines> on_api(const ApiNode& node, const Script& script, bool cors = false) {
    return on_api(
        node, [&](httplib::Client& client, Api& api, int) { return script(client, api); }, cors, 1);
}

inline json call(httplib::Client& client, const Call& c) {
    return exchange(client, c);
}

inline httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

inline std::string error_body(const std::string& code, const std::string& description) {
    return json{{"status", false}, {"messages", {{"code", code}, {"description", description}}}}.dump();
}

// Signs in with the initial password; the token.
inline std::string sign_in(httplib::Client& client) {
    const json told = call(client, {"POST", "/api/auth", json{{"password", kInitial}}.dump()});
    return told["body"]["results"]["token"].get<std::string>();
}

}  // namespace vesk::testing::setup_api
