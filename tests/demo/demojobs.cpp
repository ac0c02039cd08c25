// Tasks that exist only for the demo node (tools/demo): they show a cloud
// request's road through the node and answer like every task does. The
// worker loads this module by name like a real task module.

#include <thread>

#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;
using tasks::exceptions::TaskException;
using tasks::taskbase::ThreadSafe;

const json& data_of(const json& kwargs) {
    return kwargs.at("payload").at("data");
}

json answering(int time_limit) {
    return {
        {"time_limit", time_limit}, {"publish_response", true}, {"throws", json::array({"TaskException"})}};
}

struct Declarations {
    Declarations() {
        auto& app = tasks::taskhub::executer();
        app.task<ThreadSafe>(
            "demo.echo", [](json& kw) { return data_of(kw); }, answering(10));
        app.task<ThreadSafe>(
            "demo.sleep",
            [](json& kw) {
                const double seconds = std::min(data_of(kw).value("seconds", 0.0), 5.0);
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                return json(seconds);
            },
            answering(10));
        app.task<ThreadSafe>(
            "demo.fail",
            [](json& kw) -> json { throw TaskException(data_of(kw).value("reason", "asked to fail")); },
            answering(10));
    }
};

const Declarations declarations;

}  // namespace
