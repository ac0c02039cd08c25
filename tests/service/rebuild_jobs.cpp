// A stand-in of the firewall rebuild task for the tests of the
// network-services daemon: it notes the record it ran with in the list
// "test:rebuild" (database 0) and returns the JSON value stored under
// "test:rebuild_result" (true when there is none).

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

struct Declarations {
    Declarations() {
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "firewall.rebuild",
            [](json& kwargs) -> json {
                auto redis = library::database::kvlink::RedisClient("default").connection();
                redis.execute_command({"RPUSH", "test:rebuild", platform::json_text::compact(kwargs)});
                const auto result = redis.execute_command({"GET", "test:rebuild_result"});
                return result.is_string() ? json::parse(result.get<std::string>()) : json(true);
            },
            json{{"time_limit", 300}});
    }
} declarations;

}  // namespace
