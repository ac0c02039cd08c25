#include "tasks/fwjobs.hpp"

#include "platform/taskq/task_logger.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::fwjobs {

using json = nlohmann::ordered_json;

platform::logging::Logger& logger() {
    static platform::logging::Logger& task_logger =
        platform::taskq::get_task_logger(taskhub::executer(), "tasks.fwjobs");
    return task_logger;
}

module::firewall::Firewall& firewall() {
    static module::firewall::Firewall facade;
    return facade;
}

service::services::Services& services() {
    static service::services::Services maintenance;
    return maintenance;
}

namespace {

using exceptions::TaskException;
using taskbase::ThreadSafe;

// A rebuild that found no protection settings has changed nothing; the task
// fails so that the cloud and a waiting sender learn of it.
json rebuild(json& kwargs) {
    if (!firewall().rebuild(kwargs)) throw TaskException("Firewall settings could not be retrieved");
    return true;
}

json refresh(json& kwargs) {
    logger().info("CRON REFRESHING FIREWALL RULES");
    services().refresh_firewall(kwargs);
    return nullptr;
}

json timed_check(json& kwargs) {
    firewall().firewall->timed_check(kwargs);
    return nullptr;
}

// The recreation has logged its failure and put the previous sets back; the
// task fails so that the senders waiting for the new sets learn of it.
json recreate_ipset(json&) {
    if (!firewall().firewall->recreate_ipset())
        throw TaskException("The address sets could not be recreated; the previous sets were put back");
    return nullptr;
}

struct Declarations {
    Declarations() {
        auto& app = taskhub::executer();
        const json options = {
            {"time_limit", 300}, {"publish_response", true}, {"throws", json::array({"TaskException"})}};
        app.task<ThreadSafe>("firewall.rebuild", rebuild, options);
        app.task<ThreadSafe>("firewall.refresh", refresh, options);
        app.task<ThreadSafe>("firewall.timed_check", timed_check, options);
        app.task<ThreadSafe>("firewall.recreate_ipset", recreate_ipset, options);
    }
} declarations;

}  // namespace
}  // namespace tasks::fwjobs
