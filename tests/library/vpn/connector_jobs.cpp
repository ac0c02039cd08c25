// Stand-ins of the two connector tasks for the connector tests:
// `system.send_connector_status` notes the record it ran with in the list
// "test:connector_status" (database 0), first sleeping the seconds stored
// under "test:connector_status_delay"; `system.update_connector_tunnel` runs
// the connector refresh with its record, as the system task does.

#include <chrono>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/vpn/connector.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

struct Declarations {
    Declarations() {
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "system.send_connector_status",
            [](json& kwargs) -> json {
                auto redis = library::database::kvlink::RedisClient("default").connection();
                const auto delay = redis.execute_command({"GET", "test:connector_status_delay"});
                if (delay.is_string())
                    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(delay.get<std::string>())));
                redis.execute_command({"RPUSH", "test:connector_status", platform::json_text::compact(kwargs)});
                return nullptr;
            },
            json{{"time_limit", 60}, {"publish_response", true}});
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "system.update_connector_tunnel",
            [](json& kwargs) -> json {
                library::vpn::connector::ConnectorHelper().update_tunnels_ips(kwargs);
                return nullptr;
            },
            json{{"time_limit", 300}, {"publish_response", true}});
    }
} declarations;

}  // namespace
