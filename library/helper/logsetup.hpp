#pragma once
// The node's log folder and files, and the process's logging configuration:
// a logger per log tag (standard output, the tag's info and error files, the
// diagnostics file), "UncaughtException", and the root logger (standard
// output, the main log). Done once per process, by the first file logger.

#include <exception>
#include <optional>

#include "platform/logging.hpp"

namespace library::helper::logsetup {

// Lets through INFO and lower only: keeps warnings and errors out of the
// per-tag info files.
class VeskLogFilter : public platform::logging::Filter {
public:
    bool filter(const platform::logging::Record& record) const override;
};

// Prepares the folders and files and applies the configuration. The first
// call that succeeds does the work; later calls return at once. A call that
// fails raises its error and leaves the set-up to be tried again.
void init_log();

// The configuration applied by init_log, or nothing before it succeeded.
std::optional<platform::logging::Config> applied_record();

// Logs an error that nothing caught as one ERROR record "Uncaught exception"
// on "UncaughtException", with the error's report. init_log installs it
// (through std::set_terminate) as the process's hook.
void handle_exception(std::exception_ptr error);

}  // namespace library::helper::logsetup
