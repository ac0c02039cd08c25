#pragma once
// The base of the node's daemon programs, and the command-line frame they
// share.
//
// A daemon is known by its name. `start` detaches a new process (two forks,
// a new session, standard streams on /dev/null, every other descriptor
// closed) that runs the overridden `run`; while it lives it holds an
// exclusive lock on "/tmp/<name>.pid.lock" and its process id is in
// "/tmp/<name>.pid", the file the node's service watchdog reads. The lock,
// not the pid file, says whether the daemon runs: a pid file left by a dead
// daemon, or naming a process of another program, never blocks a start and
// never leads `stop` to signal that process. Two starts at once leave one
// daemon. When `run` returns, the daemon removes its pid file and ends.
//
// Anyone may put files at those names in /tmp, so both are opened without
// following links and believed only when they are regular files with one
// name owned by the effective user (or root); anything else found there (a
// file of another user, a link, a FIFO) is removed and made anew, and a
// folder trades places with a new file of ours in one step.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace library::helper::daemon {

class Daemon {
public:
    // The name becomes part of file names: empty, ".", ".." or a name with
    // "/" or a control character is refused (std::invalid_argument).
    explicit Daemon(std::string name);
    virtual ~Daemon() = default;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // True once the daemon runs and its pid file is written; false when a
    // daemon of this name already runs or the new one could not come up.
    bool start();
    // Whether the last start failed for a reason of its own (the new
    // daemon could not come up, and said why on standard error); false
    // after a start that found a daemon of this name running.
    bool start_failed() const { return start_failed_; }
    // Ends the daemon of this name: TERM, then KILL after the grace period;
    // removes its pid file. True when no daemon of this name runs afterwards
    // (also when none ran: a stale pid file is just removed).
    bool stop();
    // stop, then start; false when the old daemon could not be ended.
    bool restart();

    // The daemon's work, run in the detached process.
    virtual void run() = 0;

    const std::string& name() const { return name_; }
    std::filesystem::path pid_file() const;
    std::filesystem::path lock_file() const;
    // The process of the running daemon of this name, if one runs.
    std::optional<pid_t> running_pid() const;

    void set_stop_grace(std::chrono::milliseconds grace) { grace_ = grace; }

private:
    [[noreturn]] void become_daemon(int report_fd);

    std::string name_;
    std::chrono::milliseconds grace_{std::chrono::seconds(10)};
    bool start_failed_ = false;
};

// ---- Files other programs find in /tmp ----

// The text of a file in a folder anyone may write (a pid file in /tmp), when
// it is one that its owner's program made: a regular file with one name,
// owned by the effective user or root, opened without following a link and
// without blocking on a FIFO. Nothing for a missing or untrusted file, one
// that cannot be read, or one longer than `limit` bytes. Unlike a daemon's
// handling of its own files, nothing found there is removed or changed.
std::optional<std::string> read_trusted_file(const std::filesystem::path& file, std::size_t limit = 4096);

// ---- The command line of a daemon program ----

enum class Action { start, stop, restart };

inline constexpr int exit_done = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

// The word compared exactly: "start", "stop" or "restart".
std::optional<Action> parse_action(std::string_view word);
// Calls start, stop or restart and returns its result.
bool perform(Daemon& daemon, Action action);
// Calls start, stop or restart and gives the program's exit status:
// exit_failed when a start (of restart too) failed (Daemon::start_failed),
// else exit_done.
int exit_status_of(Daemon& daemon, Action action);

// "usage: <program> <operands>" and a line end.
void print_usage(std::ostream& out, std::string_view program,
                 std::string_view operands = "start|stop|restart");
// "Unknown command" and a line end.
void print_unknown_command(std::ostream& out);

// Reads a command line whose one argument is the action; prints the usage
// line (wrong number of arguments) or "Unknown command" and gives nothing
// when it is not one. The caller then ends with exit_usage.
std::optional<Action> read_action(int argc, const char* const argv[], std::ostream& out);

// The frame of a program whose one argument is the action:
//   a wrong number of arguments: the usage line, status 2;
//   a word that is not an action: "Unknown command", status 2;
//   else the action on the daemon, status 1 when it had to start the
//   daemon and the daemon could not come up, else 0.
// This form builds the daemon only for a valid command line.
int run_command_line(int argc, const char* const argv[],
                     const std::function<std::unique_ptr<Daemon>()>& make_daemon, std::ostream& out);
// This form is for programs that build their daemon before reading the line.
int run_command_line(int argc, const char* const argv[], Daemon& daemon, std::ostream& out);

}  // namespace library::helper::daemon
