// Stand-ins of the tasks the firewall rebuild sends, for its tests: the
// policy-routing rule query, the six traffic-shaping and routing tasks, the
// connector-tunnel update and the settings fetch. Each notes the record it
// ran with in the list "test:subtasks" (database 0), then, as the keys of
// database 0 say for its task name N:
//   "test:sleep:N"   seconds to sleep first;
//   "test:fail:N"    present: the task fails;
//   "test:result:N"  the JSON text of its result (default: true; for
//                    system.get_settings false, for route.get_active_rules
//                    {"user": [], "group": []}).

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

json standin(const std::string& name, const json& kwargs, const json& otherwise) {
    auto redis = library::database::kvlink::RedisClient("default").connection();
    redis.execute_command({"RPUSH", "test:subtasks", platform::json_text::compact(kwargs)});
    const json sleep = redis.get("test:sleep:" + name);
    if (sleep.is_string())
        std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(sleep.get<std::string>())));
    if (redis.exists("test:fail:" + name)) throw std::runtime_error(name + " failed");
    const json result = redis.get("test:result:" + name);
    return result.is_string() ? json::parse(result.get<std::string>()) : otherwise;
}

struct Declarations {
    Declarations() {
        const auto declare = [](const std::string& name, json otherwise) {
            tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
                name, [name, otherwise](json& kwargs) -> json { return standin(name, kwargs, otherwise); },
                json{{"time_limit", 300}});
        };
        declare("route.get_active_rules", json{{"user", json::array()}, {"group", json::array()}});
        for (const char* name : {"route.request_rules", "qos.request_rules", "qos.flush_current_ruleset",
                                 "route.flush_current_ruleset", "route.recreate_rules", "qos.recreate_rules",
                                 "system.update_connector_tunnel"})
            declare(name, true);
        declare("system.get_settings", false);
    }
} declarations;

}  // namespace
