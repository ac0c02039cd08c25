// The static-route rule set: fetch, keep in a file, re-install.

#include "library/firewall/static_route.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::firewall::static_route {

using library::helper::settings::Paths;

namespace {

constexpr const char* kRequestDefiner = "static_route.request_rules";
constexpr const char* kRecreateDefiner = "static_route.recreate_rules";

// A variable that is set but empty counts as unset, so the fallback applies and the endpoint is
// never an empty string from the environment.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Anything that is not a regular file, a missing one included, yields an empty list, so a rebuild
// then only empties the table. A file that exists but is not valid JSON throws, and recreate_rules
// turns that into a logged failure.
json read_rules(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return json::array();
    return json::parse(helpers::files::read_whole(path));
}

}  // namespace

std::string StaticRouteSettings::rules_endpoint =
    env_or("VESK_STATIC_ROUTE_RULES_ENDPOINT", "/static-routes");

// The endpoint is copied here, so a later change of the static setting reaches only objects built
// afterwards.
StaticRoutes::StaticRoutes()
    : log(std::string(Paths::Logs::Tags::worker)),
      rules_path(Paths::System::static_route_json),
      endpoint(StaticRouteSettings::rules_endpoint) {}

// Exceptions from the cloud call, such as RequestError or MissingCredentials, are not caught here;
// they reach the caller before the file is touched.
bool StaticRoutes::request_rules() {
    const json answer = cloud.request({.service = "config", .endpoint = endpoint});
    if (!answer.is_array()) {
        log.error(json{{"response", answer}}, "UNEXPECTED CLOUD RESPONSE(static_route.request_rules)");
        return false;
    }
    platform::apply::replace_file(rules_path, platform::json_text::compact(answer), 0644);
    log.info("static-route rules stored: " + std::to_string(answer.size()), kRequestDefiner);
    return true;
}

// The file is read and checked before the flush, so a broken file returns false while the routes
// in force stay as they are.
bool StaticRoutes::recreate_rules(const json&) {
    json rules;
    try {
        rules = read_rules(rules_path);
    } catch (const std::exception& error) {
        log.error(std::string("the static-route rules cannot be read: ") + error.what(), kRecreateDefiner);
        return false;
    }
    if (!rules.is_array()) {
        log.error("the static-route rules are no list", kRecreateDefiner);
        return false;
    }

    bool applied = true;
    const auto flushed = platform::process::run_args({"ip", "route", "flush", "table", kTable}, 10);
    // A table that holds no route yet does not exist for the kernel: nothing to flush.
    const bool empty = flushed.err.find("FIB table does not exist") != std::string::npos;
    // A failed flush does not stop the rebuild; the rules are still applied, and the result stays
    // false.
    if (flushed.timed_out || (flushed.status != 0 && !empty)) {
        log.error("ip route flush table " + std::string(kTable) + ": " + flushed.err, kRecreateDefiner);
        applied = false;
    }
    for (const json& rule : rules) {
        try {
            const library::firewall::helpers::rules::StaticRouteRule route(rule);
            // apply_rule stands first because && would skip it once applied is false: with results
            // true, false, true, the third rule is still tried and the total is false.
            applied = route.apply_rule() && applied;
        } catch (const std::exception& refused) {
            log.error(std::string("static route left out: ") + refused.what(), kRecreateDefiner);
            applied = false;
        }
    }
    return applied;
}

}  // namespace library::firewall::static_route
