#pragma once
// The VPN tasks: vpn.sync and vpn.renew_ca, declared on `executer` when this
// module loads. The facade every run of this worker process shares is made
// on first use, in the process that runs the task.

#include <memory>

#include "module/vpn.hpp"

namespace tasks::vpnjobs {

// The VPN task facade.
module::vpn::VPN& vpn();
// Where it is kept: a test module may put a recording facade in before the
// first run.
std::unique_ptr<module::vpn::VPN>& vpn_slot();

}  // namespace tasks::vpnjobs
