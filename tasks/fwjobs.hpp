#pragma once
// The firewall tasks: firewall.rebuild, firewall.refresh,
// firewall.timed_check and firewall.recreate_ipset, declared on `executer`
// when this module loads. The objects every run of this worker process
// shares are made on first use, in the process that runs the task: built
// while the module loads, the firewall manager's file logger would take
// over the logging the worker sets up only after loading its task modules.

#include "module/firewall.hpp"
#include "platform/logging.hpp"
#include "service/services.hpp"

namespace tasks::fwjobs {

// The task logger named after this module.
platform::logging::Logger& logger();
// The firewall task facade.
module::firewall::Firewall& firewall();
// The maintenance object.
service::services::Services& services();

}  // namespace tasks::fwjobs
