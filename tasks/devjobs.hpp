#pragma once
// The device tasks: device.upsert, device.remove, device.login,
// device.logout, device.add_tag, device.remove_tag,
// device.get_devices_by_tag, device.get_device and device.client_check,
// declared on `executer` when this module loads. The device registry and the
// maintenance object every run of this worker process shares are made on
// first use, in the process that runs the task (built while the module
// loads, their file loggers would take over the logging the worker sets up
// only after loading its task modules).

#include "module/device.hpp"
#include "service/services.hpp"

namespace tasks::devjobs {

// The device registry.
module::device::Device& device();
// The maintenance object.
service::services::Services& services();

}  // namespace tasks::devjobs
