// Stand-ins for the tests of the maintenance object's address files: the
// address-set rebuild notes its record in the list "test:recreate_ipset"
// (database 0) and fails while the key "test:recreate_ipset_fail" exists;
// the domain translation task only notes its record in
// "test:translate_domains", so that a queued retry is held by the worker
// until its countdown ends.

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
            "firewall.recreate_ipset",
            [](json& kwargs) -> json {
                auto redis = library::database::kvlink::RedisClient("default").connection();
                redis.execute_command({"RPUSH", "test:recreate_ipset", platform::json_text::compact(kwargs)});
                if (redis.exists("test:recreate_ipset_fail"))
                    throw std::runtime_error("the address sets failed");
                return true;
            },
            json{{"time_limit", 300}});
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "system.translate_domains",
            [](json& kwargs) -> json {
                auto redis = library::database::kvlink::RedisClient("default").connection();
                redis.execute_command(
                    {"RPUSH", "test:translate_domains", platform::json_text::compact(kwargs)});
                return true;
            },
            json{{"time_limit", 300}});
    }
} declarations;

}  // namespace
