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

// What clamav.reload answers for a reload of `clamav`: true; null when the
// reload was skipped because another process held the service lock for the
// whole wait; TaskException when the reload failed or ended in an error.
nlohmann::ordered_json reload_answer(library::firewall::antivirus::Clamav& clamav);
// What a facade task answers for `result` of `facade`: the result, or
// TaskException (naming `what`) for false, and for null unless the
// operation's reload was skipped.
nlohmann::ordered_json checked_answer(const char* what, const nlohmann::ordered_json& result,
                                      const module::antivirus::Antivirus& facade);

}  // namespace tasks::avjobs
