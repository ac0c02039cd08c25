// Stand-ins of the firewall tasks the uplink operations send: each notes the
// record it ran with in a list of database 0 ("test:refresh",
// "test:rebuild"); the refresh fails while "test:refresh_fail" is set.

#include <stdexcept>

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

json note(const char* list, const json& kwargs) {
    auto redis = library::database::kvlink::RedisClient("default").connection();
    redis.execute_command({"RPUSH", list, platform::json_text::compact(kwargs)});
    return redis.execute_command({"GET", "test:refresh_fail"});
}

struct Declarations {
    Declarations() {
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "firewall.refresh",
            [](json& kwargs) -> json {
                if (!note("test:refresh", kwargs).is_null()) throw std::runtime_error("refresh failed");
                return true;
            },
            json{{"time_limit", 300}});
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "firewall.rebuild",
            [](json& kwargs) -> json {
                note("test:rebuild", kwargs);
                return true;
            },
            json{{"time_limit", 300}});
    }
} declarations;

}  // namespace
