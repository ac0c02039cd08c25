// Stand-ins of the tasks a firewall rebuild sends that no module of this
// tree provides yet: the connector-tunnel refresh of the system tasks. It
// notes the record it ran with in the list "test:connector_tunnel"
// (database 0) and answers true.

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

struct Declarations {
    Declarations() {
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "system.update_connector_tunnel",
            [](json& kwargs) -> json {
                library::database::kvlink::RedisClient("default").connection().execute_command(
                    {"RPUSH", "test:connector_tunnel", platform::json_text::compact(kwargs)});
                return true;
            },
            json{{"time_limit", 300}, {"publish_response", true}});
    }
} declarations;

}  // namespace
