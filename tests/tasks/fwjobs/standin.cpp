// Stand-ins of the tasks of other subsystems that the firewall tasks send:
// traffic shaping, policy and static routes, and the system tasks. Each
// notes the record it ran with in the list "test:fwjobs:calls" (database 0),
// fails while the key "test:fwjobs:fail:<task>" exists, and otherwise
// returns the JSON value kept in "test:fwjobs:result:<task>" (true when
// there is none).

#include "tests/tasks/fwjobs/standin.hpp"

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace fwjobs_test {

json recorded_call(json& kwargs) {
    auto redis = library::database::kvlink::RedisClient("default").connection();
    const std::string event = kwargs.value("event", "");
    redis.execute_command({"RPUSH", kCalls, platform::json_text::compact(kwargs)});
    if (redis.exists(std::string(kFailPrefix) + event))
        throw tasks::exceptions::TaskException(event + " failed");
    const json result = redis.get(std::string(kResultPrefix) + event);
    return result.is_string() ? json::parse(result.get<std::string>()) : json(true);
}

void declare_standins(const std::vector<std::string>& names) {
    const json options = {
        {"time_limit", 300}, {"publish_response", true}, {"throws", json::array({"TaskException"})}};
    for (const auto& name : names)
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(name, recorded_call, options);
}

namespace {

struct Declarations {
    Declarations() {
        declare_standins({"route.request_rules", "route.recreate_rules", "route.flush_current_ruleset",
                          "route.get_active_rules", "static_route.request_rules",
                          "static_route.recreate_rules", "qos.request_rules", "qos.recreate_rules",
                          "qos.flush_current_ruleset", "system.get_settings",
                          "system.update_connector_tunnel"});
    }
} declarations;

}  // namespace
}  // namespace fwjobs_test
