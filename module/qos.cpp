#include "module/qos.hpp"

#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace module::qos {

QOS::QOS() : libqos(std::make_unique<library::firewall::qos::QOS>()) {}

json QOS::rebuild(json& kwargs) {
    const json record =
        tasks::taskevents::generate_event_data({.event = "qos.request_rules", .parent = &kwargs});
    tasks::taskhub::executer()
        .send_task(record.at("event").get<std::string>(), record,
                   {.task_id = record.at("id").get<std::string>(), .expires_in = libqos->subtask_seconds})
        .get(libqos->subtask_seconds);
    return libqos->recreate_rules(kwargs);
}

}  // namespace module::qos
