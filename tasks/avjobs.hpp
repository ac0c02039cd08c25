#pragma once
// The antivirus tasks: antivirus.add_signatures, antivirus.remove_signatures,
// antivirus.rebuild_signatures, antivirus.rebuild,
// antivirus.request_antivirus_options, antivirus.save_settings,
// antivirus.update_signatures, clamav.add_signature, clamav.reload and
// clamav.generate_configuration, declared on `executer` when this module
// loads. The facade is made on first use, in the process that runs the task
// (built while the module loads, its file logger would take over the logging
// the worker sets up only after loading its task modules).

#include "module/antivirus.hpp"

namespace tasks::avjobs {

module::antivirus::Antivirus& antivirus();

}  // namespace tasks::avjobs
