#pragma once
// The setup web application as the node's setup service: a pre-forking
// server with one worker on 127.0.0.1:8081 (behind the node's TLS front).
// Each worker, as it starts, sends one self-check to the API's initial
// connection check.

#include <optional>

#include "platform/prefork.hpp"
#include "setupweb/setupweb.hpp"

namespace setupweb::appserve {

using platform::prefork::Options;

// The server around the setup application.
class SetupApp : public platform::prefork::BaseApplication {
public:
    // `options` left out or empty: nothing is applied, the server's
    // defaults stay.
    explicit SetupApp(platform::http_server::App& app, std::optional<Options> options = std::nullopt);

    // Applies each option whose key, as it is, names a server setting and
    // whose value is not null, in order; others are dropped silently.
    void load_config() override;
    platform::http_server::App& load() override;

    Options options;
    platform::http_server::App& application;
};

// The hook each new worker runs first: starts the self-check on a thread
// of its own and returns at once.
struct WorkerPostFork {
    void operator()(platform::prefork::Master& server, platform::prefork::Worker& worker) const;
};

// One GET of http://127.0.0.1:8081/api/connection/initial (15 s at most);
// the answer and any error are ignored.
void send_request();

// The service's options, in their order.
Options start_options();

// Serves the process's application with start_options() until the server
// stops.
void start_app();

}  // namespace setupweb::appserve
