#pragma once
// The logger a task module writes its own lines through, as the queue's
// task logger does: named after the module, its records are handled by the
// handlers of the worker's task logger ("celery.task") at that logger's
// level, with the running task's name and id as the record's `task_name`
// and `task_id` fields.

#include <string>

#include "platform/logging.hpp"
#include "platform/taskq/app.hpp"

namespace platform::taskq {

// The logger `name` of `app`'s task modules (made on first use; later calls
// return the same logger). It configures itself, so a logging configuration
// applied later in the process neither disables nor re-routes it.
logging::Logger& get_task_logger(App& app, const std::string& name);

}  // namespace platform::taskq
