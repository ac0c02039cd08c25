#pragma once
// The node's static routes: the cloud's static-route rules, fetched into a
// file of their own and installed in the routing table "VESK" (declared by
// the installation, deploy/iproute2). The rules live in the file, not in the
// object, so a fetch in one worker process reaches a rebuild in another.

#include <nlohmann/json.hpp>

#include <string>

#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"

namespace library::firewall::static_route {

using json = nlohmann::ordered_json;

// Installation settings. The endpoint may be set by the environment when the
// module loads: VESK_STATIC_ROUTE_RULES_ENDPOINT.
struct StaticRouteSettings {
    // The configuration service's endpoint of the static-route rules.
    static std::string rules_endpoint;
};

// The routing table the static routes live in.
inline constexpr const char* kTable = "VESK";

class StaticRoutes {
public:
    StaticRoutes();

    // Fetches the static-route rules and puts them in force as the rule file
    // in one step. True when the cloud answered with a list; any other
    // answer is logged and leaves the file as it was (false).
    bool request_rules();
    // Replaces the routes of table VESK with those of the rule file (no file:
    // no routes). A rule the records refuse is logged and skipped. True when
    // the table was emptied and every rule applied.
    bool recreate_rules(const json& kwargs = json::object());

    library::helper::api::Cloud cloud;
    library::helper::logger::Log log;
    std::string rules_path;
    std::string endpoint;
};

}  // namespace library::firewall::static_route
