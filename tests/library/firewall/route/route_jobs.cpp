// Stand-ins of the routing tasks for the route manager's tests (the routing
// task module comes later). Each notes the record it ran with in the list
// "test:route" (database 0) and:
//   route.get_active_rules     fails when "test:route_fail" is set, else
//                              answers the selection stored at "test:route_selection";
//   route.flush_current_ruleset runs the real flush script;
//   route.request_rules        writes "test:route_rules" to the route rule file.

#include <stdexcept>

#include "library/database/kvlink.hpp"
#include "library/firewall/route.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

json store(const std::vector<std::string>& command) {
    return library::database::kvlink::RedisClient("default").connection().execute_command(command);
}

void note(const json& kwargs) {
    store({"RPUSH", "test:route", platform::json_text::compact(kwargs)});
}

struct Declarations {
    Declarations() {
        auto& app = tasks::taskhub::executer();
        const json options = {{"time_limit", 300}};
        app.task<tasks::taskbase::ThreadSafe>(
            "route.get_active_rules",
            [](json& kwargs) -> json {
                note(kwargs);
                if (store({"EXISTS", "test:route_fail"}) == 1) throw std::runtime_error("selection failed");
                return json::parse(store({"GET", "test:route_selection"}).get<std::string>());
            },
            options);
        app.task<tasks::taskbase::ThreadSafe>(
            "route.flush_current_ruleset",
            [](json& kwargs) -> json {
                note(kwargs);
                library::firewall::route::Routes routes;
                return routes.flush_current_ruleset();
            },
            options);
        app.task<tasks::taskbase::ThreadSafe>(
            "route.request_rules",
            [](json& kwargs) -> json {
                note(kwargs);
                platform::apply::replace_file(
                    std::string(library::helper::settings::Paths::System::route_json),
                    store({"GET", "test:route_rules"}).get<std::string>(), 0644);
                return nullptr;
            },
            options);
    }
} declarations;

}  // namespace
