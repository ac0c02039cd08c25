// The QoS tasks. Each hands its call to the one QoS facade of its worker
// process. The facade is built on the first call, not while the module
// loads: its file logger would otherwise take over the logging the worker
// sets up only after loading its task modules.

#include "module/qos.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;
using tasks::exceptions::TaskException;
using tasks::taskbase::ThreadSafe;

module::qos::QOS& facade() {
    static module::qos::QOS qos;
    return qos;
}

json options(int time_limit) {
    return {
        {"time_limit", time_limit}, {"publish_response", true}, {"throws", json::array({"TaskException"})}};
}

// A cycle that could not apply its scripts has already logged, kept the
// failure copies and restored; the task fails so the sender learns of it.
json cycle_result(const json& applied) {
    if (applied == false) {
        const auto& failed = facade().libqos->failed_script;
        throw TaskException("QoS rules were not applied: " + (failed ? *failed : std::string("no script")) +
                            " failed; the previous rules were restored");
    }
    return applied;
}

struct Declarations {
    Declarations() {
        auto& app = tasks::taskhub::executer();
        app.task<ThreadSafe>(
            "qos.rebuild", [](json& kwargs) { return cycle_result(facade().rebuild(kwargs)); }, options(300));
        app.task<ThreadSafe>(
            "qos.request_rules",
            [](json&) {
                facade().libqos->request_rules();
                return json(nullptr);
            },
            options(100));
        app.task<ThreadSafe>(
            "qos.recreate_rules",
            [](json& kwargs) { return cycle_result(facade().libqos->recreate_rules(kwargs)); }, options(100));
        app.task<ThreadSafe>(
            "qos.flush_current_ruleset", [](json&) { return json(facade().libqos->flush_current_ruleset()); },
            options(100));
    }
};

const Declarations declarations;

}  // namespace
