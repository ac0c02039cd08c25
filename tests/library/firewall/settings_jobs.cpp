// A stand-in of the system task that fetches the site's settings, for the
// tests of the firewall's settings readers: it notes the record it ran with
// in the list "test:get_settings" (database 0) and runs the firewall's fetch;
// like the node's task, it fails when the fetch reports failure.

#include <stdexcept>

#include "library/database/kvlink.hpp"
#include "library/firewall/firewall.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

struct Declarations {
    Declarations() {
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "system.get_settings",
            [](json& kwargs) -> json {
                library::database::kvlink::RedisClient("default").connection().execute_command(
                    {"RPUSH", "test:get_settings", platform::json_text::compact(kwargs)});
                library::firewall::firewall::Firewall firewall;
                if (!firewall.retrieve_settings())
                    throw std::runtime_error("the site settings could not be retrieved");
                return true;
            },
            json{{"time_limit", 300}});
    }
} declarations;

}  // namespace
