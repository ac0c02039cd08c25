/*
 * Runs routing work as a fixed chain of waited-for sub-tasks: a step that raises ends the chain,
 * and the last step's answer is the result.
 */
#include "module/routes.hpp"

#include "platform/taskq/app.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace module::routes {
namespace {

// Sends the task `event` as a sub-task of `kwargs` and waits for its result.
json step(const char* event, json& kwargs, double wait, const json* payload_data = nullptr) {
    tasks::taskevents::EventOptions options{.event = event, .parent = &kwargs};
    if (payload_data) options.payload_data = *payload_data;
    return tasks::taskhub::send_event_and_wait(options, wait);
}

}  // namespace

Routes::Routes()
    : libroute(std::make_unique<LibRoute>()), libstatic_route(std::make_unique<LibStaticRoute>()) {}

json Routes::recreate(json& kwargs) {
    const json flags = {{"internal", true}, {"proxy", true}};
    // A false answer is dropped here, and the static routes still follow.
    step("firewall.rebuild", kwargs, step_wait, &flags);
    return step("static_route.recreate_rules", kwargs, step_wait);
}

// Both rule sets are fetched before anything is re-created. With the two steps of recreate, the
// waits can reach 4 x 300 = 1200 s.
json Routes::rebuild(json& kwargs) {
    step("route.request_rules", kwargs, step_wait);
    step("static_route.request_rules", kwargs, step_wait);
    return recreate(kwargs);
}

}  // namespace module::routes
