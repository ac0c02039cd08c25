#pragma once
// The setup application's JSON API: the route group "api" (mounted under
// "/api" by the application), its route table with the token guard, the
// answer envelope and the handlers' common pattern.
//
// Loading the API (load(), or building an Api) makes, in order: the route
// group, the one Utils, the process's LogHelper; then adds the uplinks'
// masquerade rules (a failure there fails the load) and registers the
// routes in table order.
//
// Every handler but `welcome` runs inside one failure guard: an error logs
// the route's warning text and "Exception: <error>" (section "API") and
// answers the route's failure answer; the error's text never reaches the
// client.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/http_server.hpp"
#include "service/setupweb/utils.hpp"
#include "setupweb/setuplog.hpp"

namespace setupweb::api {

using json = nlohmann::ordered_json;
using platform::http_server::Reply;
using platform::http_server::Request;
using platform::http_server::RouteGroup;
using service::setupweb::utils::Utils;
using setuplog::LogHelper;

class Api;
using ApiHandler = Reply (*)(Api& api, const Request& request);

// One row of the route table.
struct RouteRow {
    std::string path;  // below the mount point
    std::string method;
    std::string name;  // the handler's name, the route's name
    bool guarded;      // behind Utils::token_required
    ApiHandler handler;
};

// The route table, in its order.
const std::vector<RouteRow>& route_table();

class Api {
public:
    explicit Api(
        service::setupweb::utils::Settings settings = service::setupweb::utils::Settings::from_environment());
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    RouteGroup api;
    Utils utils;
    LogHelper& log;
};

// The process's API, loaded at the first call; a failed load raises and
// leaves nothing behind, so the next call loads again.
Api& load();

// Nesting deeper than this in a request body is refused before parsing.
inline constexpr int kBodyNesting = 64;

// A request body that cannot be used: not sent as JSON, not JSON, nested too
// deep or not a JSON object. Its text never quotes the body.
class BodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The request's body as a JSON object (BodyError otherwise).
json json_body(const Request& request);
// The request's body as any JSON value (BodyError otherwise).
json json_value(const Request& request);
// The field `name` of `body`; null when missing.
json field(const json& body, const std::string& name);
// Whether a field counts as given: not null, false, zero or empty.
bool given(const json& value);
// The client's address: the first "X-Forwarded-For" value, taken whole, or
// else the connection's peer.
std::string client_address(const Request& request);
// The address sign-ins are counted by: the last value of the last
// "X-Forwarded-For" line, the one the node's own front added (those before
// it are the client's to choose), when it is an IP address (in its canonical
// form), or else the connection's peer.
std::string sign_in_address(const Request& request);

// The handlers' failure guard: runs `body`; on an error writes `warning` and
// "Exception: <error>" with the section "API" and answers `failure` with
// HTTP 400.
Reply with_failure_guard(Api& api, const std::string& warning, const json& failure,
                         const std::function<Reply()>& body);

// Handlers of the sign-in and password routes. A sign-in and a password
// change each reserve a sign-in attempt of sign_in_address() first (429
// with Retry-After when turned away); a wrong password, or a wrong current
// one, settles it as refused.
Reply welcome(Api& api, const Request& request);
Reply login(Api& api, const Request& request);
Reply login_check(Api& api, const Request& request);
Reply logout(Api& api, const Request& request);
Reply check_password(Api& api, const Request& request);
Reply update_password(Api& api, const Request& request);

// Handlers of the system and connection routes.
Reply get_system_information(Api& api, const Request& request);
Reply get_system_usage(Api& api, const Request& request);
Reply system_shutdown(Api& api, const Request& request);
Reply system_restart(Api& api, const Request& request);
Reply check_connection(Api& api, const Request& request);
Reply check_internet_connection(Api& api, const Request& request);
Reply check_cloud_connection(Api& api, const Request& request);
Reply check_initial_connection(Api& api, const Request& request);

// Handlers of the interface routes. The edit and close routes log their
// body ("<route> payload: <body>", secrets masked) at debug level.
Reply get_interface_information(Api& api, const Request& request);
Reply get_bridge_interfaces(Api& api, const Request& request);
Reply edit_pppoe_interface(Api& api, const Request& request);
Reply edit_manual_interface(Api& api, const Request& request);
Reply edit_dhcp_interface(Api& api, const Request& request);
Reply close_interface(Api& api, const Request& request);

// Handlers of the logs, customization and device routes.
Reply get_logs(Api& api, const Request& request);
Reply check_customization(Api& api, const Request& request);
Reply get_device_information(Api& api, const Request& request);

}  // namespace setupweb::api
