#pragma once
// The routing facade: how the routing tasks reach policy routing and static
// routes. Its two operations work only through named tasks, each sent as a
// sub-task of the caller's event and waited for in turn.

#include <nlohmann/json.hpp>

#include <memory>

#include "library/firewall/route.hpp"
#include "library/firewall/static_route.hpp"

namespace module::routes {

using json = nlohmann::ordered_json;
using LibRoute = library::firewall::route::Routes;
using LibStaticRoute = library::firewall::static_route::StaticRoutes;

class Routes {
public:
    // Builds the route rule manager, then the static-route rule set.
    Routes();

    // Has the firewall rebuilt (which re-creates the policy routes), then the
    // static routes re-created; the latter's result. `kwargs` is the caller's
    // record, rewritten in place by each step (see generate_event_data).
    json recreate(json& kwargs);
    // Fetches the policy-route and static-route rules anew, then recreate.
    json rebuild(json& kwargs);

    std::unique_ptr<LibRoute> libroute;
    std::unique_ptr<LibStaticRoute> libstatic_route;
    // Expiry and wait of each step.
    double step_wait = 300;
};

}  // namespace module::routes
