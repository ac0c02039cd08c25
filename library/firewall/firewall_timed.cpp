// The timed rule check: a firewall rebuild while a scheduled rule is inside
// its window, and once more when the last window has closed.

#include <string>

#include "library/database/kvlink.hpp"
#include "library/firewall/firewall.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::firewall {

namespace {

constexpr const char* kDefiner = "Firewall Reload Check";
// Pool `config`: "true" while the last check found a scheduled rule inside
// its window, "false" otherwise.
constexpr const char* kStateKey = "firewall_timed_check";

library::database::kvlink::RedisObject state_store() {
    return library::database::kvlink::RedisClient("config").connection();
}

}  // namespace

json Firewall::timed_check(json& kwargs) {
    const json configuration = get_active_users();
    const bool window_open = std::get<bool>(get_active_rules(configuration, true));
    const bool was_open = state_store().get(kStateKey) == "true";

    if (!window_open && !was_open) {
        log.info("No timed rule active. Not Refreshing", kDefiner);
        state_store().set(kStateKey, "false");
        return false;
    }
    // A rule rendered while its window was open stays in the rule set until
    // a rebuild leaves it out, so the check after the window rebuilds too.
    log.info(window_open ? "Timed rule active. Refreshing" : "Timed rule window closed. Refreshing",
             kDefiner);
    const json result =
        tasks::taskhub::send_event_and_wait({.event = "firewall.rebuild",
                                             .payload_data = json{{"internal", true}, {"proxy", false}},
                                             .parent = &kwargs},
                                            rebuild_timeout);
    state_store().set(kStateKey, window_open ? "true" : "false");
    return result;
}

}  // namespace library::firewall::firewall
