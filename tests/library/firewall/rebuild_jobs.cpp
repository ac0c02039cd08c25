// A stand-in of the firewall rebuild, for the tests of the timed rule check:
// it notes the record it ran with in the list "test:rebuild" (database 0),
// fails while the key "test:rebuild_fails" exists, and otherwise returns the
// JSON value kept in "test:rebuild_result" (true when there is none).

#include <stdexcept>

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
                if (redis.exists("test:rebuild_fails")) throw std::runtime_error("the rebuild rolled back");
                const json result = redis.get("test:rebuild_result");
                return result.is_string() ? json::parse(result.get<std::string>()) : json(true);
            },
            json{{"time_limit", 300}});
    }
} declarations;

}  // namespace
