// The routing tasks: the entry of policy routing and static routes from the
// task queue. Loading the module builds the one routing facade every run in
// this process uses, then registers the seven tasks.

#include <memory>

#include "module/routes.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;
using tasks::exceptions::TaskException;
using tasks::taskbase::ThreadSafe;

module::routes::Routes& routes() {
    static module::routes::Routes facade;
    return facade;
}

// A re-creation that reports failure fails its task, so that the cloud, and
// a firewall rebuild waiting on it, see the failure.
json succeeded_or_raise(const json& result, const char* what) {
    if (result == false) throw TaskException(std::string(what) + " failed: not every route was applied");
    return result;
}

struct Declarations {
    Declarations() {
        routes();
        auto& app = tasks::taskhub::executer();
        const json options = {
            {"time_limit", 300}, {"publish_response", true}, {"throws", json::array({"TaskException"})}};
        app.task<ThreadSafe>(
            "routes.rebuild", [](json& kwargs) { return routes().rebuild(kwargs); }, options);
        app.task<ThreadSafe>(
            "route.flush_current_ruleset",
            [](json&) -> json { return routes().libroute->flush_current_ruleset(); }, options);
        app.task<ThreadSafe>(
            "route.recreate_rules",
            [](json& kwargs) {
                return succeeded_or_raise(routes().libroute->recreate_rules(kwargs), "route.recreate_rules");
            },
            options);
        app.task<ThreadSafe>(
            "route.request_rules",
            [](json&) -> json {
                routes().libroute->request_rules();
                return nullptr;
            },
            options);
        app.task<ThreadSafe>(
            "route.get_active_rules",
            [](json& kwargs) { return routes().libroute->get_active_rules(kwargs); }, options);
        app.task<ThreadSafe>(
            "static_route.request_rules",
            [](json&) -> json { return routes().libstatic_route->request_rules(); }, options);
        app.task<ThreadSafe>(
            "static_route.recreate_rules",
            [](json& kwargs) {
                return succeeded_or_raise(routes().libstatic_route->recreate_rules(kwargs),
                                          "static_route.recreate_rules");
            },
            options);
    }
} declarations;

}  // namespace
