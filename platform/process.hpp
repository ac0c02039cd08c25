#pragma once
// Runs one shell command line (/bin/sh -c) with a time-out and hands back
// what it wrote and how it ended.
//
// Standard input is /dev/null; standard output and standard error are read
// at the same time, so a command that fills one pipe cannot block. The call
// returns as soon as the shell exits: output that background jobs (`cmd &`)
// write after that is not waited for. A shell that outlives the time-out is
// left running (a reaper collects it later) and the result says timed_out.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::process {

struct Result {
    std::string out;
    std::string err;
    // Exit status 0..255, or minus the signal number that ended the shell.
    // Meaningless when timed_out.
    int status = 0;
    bool timed_out = false;
};

// Raised when the shell cannot be started (no process, no pipe).
class SpawnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Result run_shell(const std::string& command, double timeout_seconds);

// Quotes one value for a POSIX shell command line. Values made only of
// letters, digits and "@%+=:,./-_" are returned as they are (so ordinary
// names read naturally in command lines); anything else is wrapped in single
// quotes. The empty value becomes ''.
std::string shell_quote(std::string_view value);

}  // namespace platform::process
