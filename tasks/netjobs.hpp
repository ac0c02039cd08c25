#pragma once
// The network tasks: the private-network operations of the network facade
// and the monitoring of uplinks and WireGuard clients, declared on
// `executer` when this module loads. The objects every run of this worker
// process shares are made on first use, in the process that runs the task.

#include <memory>

#include "module/network.hpp"
#include "service/services.hpp"

namespace tasks::netjobs {

// The network facade.
module::network::Network& network();
// Where it is kept: a test module may put a recording facade in before the
// first run.
std::unique_ptr<module::network::Network>& network_slot();
// The maintenance object.
service::services::Services& services();

}  // namespace tasks::netjobs
