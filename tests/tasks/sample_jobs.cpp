// Tasks that exist only for the tests of the task queue and the task
// framework; the worker loads this module by name like a real task module.

#include <csignal>
#include <thread>

#include "library/database/kvlink.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;
using tasks::exceptions::TaskException;
using namespace tasks::taskbase;

// Registers small tasks with the shared executer when the module is loaded, through the
// constructor of the static object at the end. Bodies that need input read it from the payload
// data of their event record; run_noted also pushes start and end lines to a Redis list, so a test
// outside the worker can read the order of runs. Other bodies throw, crash, change their record or
// send further tasks.
const json& data_of(const json& kwargs) { return kwargs.at("payload").at("data"); }

// Appends "<what> <task> <id>" to the list "test:log" in database 0.
void note(const std::string& what, const json& kwargs) {
    library::database::kvlink::RedisClient("default").connection().execute_command(
        {"RPUSH", "test:log", what + " " + kwargs.value("event", std::string{}) + " " + kwargs.value("id", std::string{})});
}

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Keys in `extra` are written last and so replace the defaults: test.bad_publish turns
// publish_response from true into the text "yes", while time_limit and throws stay as they were.
json options(int time_limit, json extra = json::object()) {
    json o = {{"time_limit", time_limit}, {"publish_response", true}, {"throws", json::array({"TaskException"})}};
    for (const auto& [k, v] : extra.items()) o[k] = v;
    return o;
}

// Without `seconds` in the data both lines follow at once. A run that is ended during the sleep
// leaves a start line with no end line.
json run_noted(json& kwargs) {
    note("start", kwargs);
    sleep_seconds(data_of(kwargs).value("seconds", 0.0));
    note("end", kwargs);
    return true;
}

struct Declarations {
    Declarations() {
        auto& app = tasks::taskhub::executer();
        app.task<ThreadSafe>("test.echo", [](json& kw) { return data_of(kw); }, options(10));
        app.task<BaseTask>("test.plain_echo", [](json& kw) { return data_of(kw); }, options(10));
        app.task<ThreadSafe>("test.noop", [](json&) { return json(nullptr); }, options(10));
        app.task<ThreadSafe>("test.false_result", [](json&) { return false; }, options(10));
        app.task<ThreadSafe>(
            "test.fail", [](json&) -> json { throw TaskException("boom"); }, options(10));
        app.task<BaseTask>(
            "test.plain_fail", [](json&) -> json { throw TaskException("plain boom"); }, options(10));
        app.task<ThreadSafe>("test.sleep", [](json& kw) { return run_noted(kw); }, options(2));
        app.task<BaseTask>(
            "test.crash",
            [](json& kw) -> json {
                // A raised signal is no C++ exception, so no catch block can turn it into a failed
                // result as happens with test.fail.
                if (data_of(kw).value("crash", false)) std::raise(SIGSEGV);
                return "survived";
            },
            options(10));
        // Three tasks that name one another, as the private-network tasks do.
        app.task<ThreadSafe>("test.locked_a", run_noted, options(20, {{"dependencies", task_set({"test.locked_b"})}}));
        // Names no dependency itself: the tie is declared on the side of locked_a and locked_c,
        // and those two do not name each other.
        app.task<ThreadSafe>("test.locked_b", run_noted, options(20));
        app.task<ThreadSafe>("test.locked_c", run_noted, options(20, {{"dependencies", task_set({"test.locked_b"})}}));
        app.task<ThreadSafe>("test.bad_deps", run_noted, options(10, {{"dependencies", json::array({"test.echo"})}}));
        app.task<ThreadSafe>("test.bad_publish", [](json&) { return true; }, options(10, {{"publish_response", "yes"}}));
        // Bypasses options(), so its registration holds neither publish_response nor throws.
        app.task<ThreadSafe>("test.silent", [](json&) { return true; }, json{{"time_limit", 10}});
        // Changes its own record in place, as a sub-task derived from it would.
        app.task<ThreadSafe>(
            "test.mutate",
            [](json& kw) {
                kw["id"] = "changed-id";
                kw["event"] = "changed.event";
                kw["payload"]["data"] = {{"changed", true}};
                return true;
            },
            options(10));
        // Waits for a chain of `depth` further runs of itself.
        app.task<BaseTask>(
            "test.nested",
            [](json& kw) -> json {
                // Depth 2 sends depth 1, which sends depth 0; the answers are 0, 1 and 2 on the
                // way back. Each parent blocks in get(30) meanwhile, so three runs are open at
                // once.
                const int depth = data_of(kw).value("depth", 0);
                if (depth <= 0) return 0;
                json child = kw;
                // The child starts as a copy of the parent's record and needs an id of its own,
                // which also becomes its task id.
                child["id"] = platform::taskq::new_id();
                child["payload"]["data"]["depth"] = depth - 1;
                platform::taskq::SendOptions send;
                send.task_id = child["id"].get<std::string>();
                auto handle = tasks::taskhub::executer().send_task("test.nested", child, send);
                return handle.get(30).get<int>() + 1;
            },
            options(60));
    }
};

const Declarations declarations;

}  // namespace
