// The task the cloud-link benchmark sends: answers at once, like every task
// declared to answer.

#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

struct Declarations {
    Declarations() {
        tasks::taskhub::executer().task<tasks::taskbase::BaseTask>(
            "bench.echo", [](json& kwargs) { return kwargs.at("payload").at("data"); },
            json{{"time_limit", 10}, {"publish_response", true}});
    }
};

const Declarations declarations;

}  // namespace
