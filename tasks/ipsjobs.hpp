#pragma once
// The intrusion-prevention tasks: ips.start, ips.stop, ips.restart,
// ips.rebuild, ips.add_signatures, ips.remove_signatures,
// ips.rebuild_signatures and ips.update_signatures (sent by the cloud),
// ips.ips_recovery and ips.ips_update (sent by the schedule and the start-up
// burst), declared on `executer` when this module loads. The objects every
// run of this worker process shares are made on first use, in the process
// that runs the task (built while the module loads, their file loggers would
// take over the logging the worker sets up only after loading its task
// modules).
//
// A task answers its operation's result. An operation that failed (false) or
// did not run (nothing) fails the task with TaskException, after the
// operation has logged and restored what it could; a reload of the mirror
// update that was skipped because another process held "ips_lock" for the
// whole wait is no failure: the update tasks then answer null.
// ips.ips_recovery answers nothing.

#include <nlohmann/json.hpp>

#include <optional>

#include "library/ips/ips.hpp"
#include "module/ips.hpp"
#include "service/services.hpp"

namespace tasks::ipsjobs {

// The IPS task facade.
module::ips::Gardal& gardal();
// The maintenance object.
service::services::Services& services();
// The engine's control of the mirror update task.
library::ips::ips::IPS& ips();

// What a task answers for `result` of an operation on `control` (naming the
// operation `what`): true, null for a skipped reload when `skip_is_success`,
// else TaskException.
nlohmann::ordered_json checked_answer(const char* what, const std::optional<bool>& result,
                                      const library::ips::ips::IPS& control, bool skip_is_success);

}  // namespace tasks::ipsjobs
