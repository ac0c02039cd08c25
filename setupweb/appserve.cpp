/*
 * Runs the setup application under the pre-forking server: start_app() wraps the process's
 * application in a SetupApp, whose load_config() hands the usable options to the server's
 * configuration, and whose post-fork hook has each new worker request the initial connection
 * check.
 */
#include "setupweb/appserve.hpp"

#include <chrono>
#include <thread>

#include "platform/http.hpp"

namespace setupweb::appserve {

using json = nlohmann::ordered_json;

SetupApp::SetupApp(platform::http_server::App& app, std::optional<Options> given)
    : options(given && !given->empty() ? std::move(*given) : Options{}), application(app) {
    init();
}

void SetupApp::load_config() {
    Options kept;
    for (const auto& [key, value] : options) {
        if (!platform::prefork::Settings::known(key)) continue;
        // A JSON null means "not set", so the server's default stays.
        if (std::holds_alternative<json>(value) && std::get<json>(value).is_null()) continue;
        kept.emplace_back(key, value);
    }
    for (const auto& [key, value] : kept) cfg().set(key, value);
}

platform::http_server::App& SetupApp::load() {
    return application;
}

void WorkerPostFork::operator()(platform::prefork::Master&, platform::prefork::Worker&) const {
    // Detached, not joined: with one worker, waiting here would hold up the very process that has
    // to answer the request.
    std::thread(send_request).detach();
}

void send_request() {
    // An exception leaving a thread's function ends the process, so a failed self-check would
    // otherwise take the worker down.
    try {
        platform::http::Request request;
        request.url = "http://127.0.0.1:8081/api/connection/initial";
        request.connect_timeout = std::chrono::seconds(15);
        request.timeout = std::chrono::seconds(15);
        platform::http::send(request);
    } catch (...) {
    }
}

Options start_options() {
    return {
        {"proc_name", json("setupweb")},
        {"bind", json("127.0.0.1:8081")},
        {"worker_class", json(platform::prefork::kThreadedWorker)},
        {"workers", json(1)},
        {"worker_connections", json(32)},
        {"timeout", json(90)},
        {"graceful_timeout", json(90)},
        {"backlog", json(128)},
        {"loglevel", json("debug")},
        {"errorlog", json("/var/log/setup-server.log")},
        {"post_fork", platform::prefork::Hook(WorkerPostFork{})},
    };
}

void start_app() {
    SetupApp server(setupweb::setupweb().app, start_options());
    server.run();
}

}  // namespace setupweb::appserve
