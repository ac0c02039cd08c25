// A stand-in of the firewall rebuild for the routing tasks' tests (the
// firewall tasks come later). It notes its record in the list "test:fw"
// (database 0) and, by the text at "test:fw_mode":
//   "false"  answers false;
//   "chain"  removes the route rule file and re-creates the policy routes
//            through route.recreate_rules, as the rebuild does, answering
//            that task's result;
//   else     answers true.

#include <cstdio>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/taskq/app.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

json store(const std::vector<std::string>& command) {
    return library::database::kvlink::RedisClient("default").connection().execute_command(command);
}

json rebuild(json& kwargs) {
    store({"RPUSH", "test:fw", platform::json_text::compact(kwargs)});
    const json mode = store({"GET", "test:fw_mode"});
    if (mode == "false") return false;
    if (mode != "chain") return true;
    std::remove(std::string(library::helper::settings::Paths::System::route_json).c_str());
    tasks::taskevents::EventOptions options;
    options.event = "route.recreate_rules";
    options.parent = &kwargs;
    const json record = tasks::taskevents::generate_event_data(options);
    platform::taskq::SendOptions send;
    send.task_id = record.at("id").get<std::string>();
    send.expires_in = 300;
    return tasks::taskhub::executer().send_task("route.recreate_rules", record, send).get(300);
}

struct Declarations {
    Declarations() {
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "firewall.rebuild", rebuild,
            json{
                {"time_limit", 300}, {"publish_response", true}, {"throws", json::array({"TaskException"})}});
    }
} declarations;

}  // namespace
