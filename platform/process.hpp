#pragma once
// Runs one shell command line (/bin/sh -c), or one program with its
// arguments, with a time-out and hands back what it wrote and how it ended.
//
// Standard input is /dev/null; standard output and standard error are read
// at the same time, so a command that fills one pipe cannot block. The shell
// runs in a process group of its own (in the caller's session).
//
// The call returns as soon as the shell exits: output that background jobs
// (`cmd &`) write after that is not waited for, but it still has a reader,
// so those jobs run to their end even after the caller's process has ended.
//
// A command that outlives the time-out is ended as a whole: TERM to its
// process group, KILL after a short grace, the shell reaped and the group's
// other processes gone (within a bounded wait) before the call returns with
// timed_out set. Nothing the command started in its group acts after that.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

struct Result {
    std::string out;
    std::string err;
    // Exit status 0..255, or minus the signal number that ended the shell.
    // Meaningless when timed_out (it then tells how the shell was ended).
    int status = 0;
    bool timed_out = false;
};

// Raised when the shell cannot be started (no process, no pipe).
class SpawnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Result run_shell(const std::string& command, double timeout_seconds);

// Runs one program with its arguments exactly as given, no shell in between
// (the program is looked up on PATH); output, time-out and process group as
// run_shell. A program that cannot be started raises SpawnError.
Result run_args(const std::vector<std::string>& argv, double timeout_seconds);

// Quotes one value for a POSIX shell command line. Values made only of
// letters, digits and "@%+=:,./-_" are returned as they are (so ordinary
// names read naturally in command lines); anything else is wrapped in single
// quotes. The empty value becomes ''.
std::string shell_quote(std::string_view value);

}  // namespace platform::process
