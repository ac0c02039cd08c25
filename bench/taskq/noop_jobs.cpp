// The no-op task the benchmark runs on our worker (and, under the same name,
// on a Python Celery worker).

#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

struct Declarations {
    Declarations() {
        tasks::taskhub::executer().task<tasks::taskbase::BaseTask>(
            "bench.noop", [](nlohmann::ordered_json&) { return nullptr; }, {{"time_limit", 10}});
    }
};

const Declarations declarations;

}  // namespace
