#pragma once
// The table of the node's own long-running services (receiver, transmitter,
// setup application, log senders, redirector, task worker and scheduler):
// for each one the pid file that shows it is up and the `vesk` command that
// starts it. `check_service` starts a service that is not running; nothing
// here ever stops or restarts one, or writes, removes or locks a pid file.
//
// A service runs when its pid file holds the decimal id of a live process
// (`ps -p`). Most pid files lie in /tmp, where any local user may put a file:
// one counts only when it is a regular file with one name, owned by the
// effective user or root, read without following a link. Anything else found
// there counts as not running, so a planted file cannot keep a dead service
// from being started.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"

namespace library::system::vesk {

struct ServiceRecord {
    std::string pid;      // absolute path of the service's pid file
    std::string command;  // the `vesk` words for the service, then "{}" for the action word
};

// Rows in their order; names are unique.
using ServiceTable = std::vector<std::pair<std::string, ServiceRecord>>;

class Vesk {
public:
    // How long a start command may run, in seconds.
    static constexpr double start_timeout = 120;

    Vesk();

    // Starts the named service when it is not running. True when it runs or
    // was started; false when the start failed (logged). A name the table
    // does not hold, a start command that cannot be run, and a status query
    // that cannot be run raise.
    bool check_service(const std::string& service_name);
    // The check for a log service (a name that contains "log"): as
    // check_service, but a start that succeeds writes no line.
    bool check_log_service(const std::string& service_name, const std::string& service_pid_file);
    // Whether the pid file names a live process; a missing, untrusted,
    // unreadable or non-numeric file is false.
    bool check_service_process(const std::string& service_pid_file, const std::string& service_name);
    // Runs the service's command with the action word `process` (120 s
    // limit) and returns the run as it came; nothing, with an error line,
    // when the name is unknown or the command could not be run.
    std::optional<helper::helper::ShellProcess> run_service_command(const std::string& service_name,
                                                                    const std::string& process);

    // The row of a service, or null.
    const ServiceRecord* find(const std::string& service_name) const;

    helper::logger::Log log;
    std::string log_definer = "Vesk Module";
    ServiceTable services_dict;
};

// The rows every Vesk starts with.
const ServiceTable& service_table();

}  // namespace library::system::vesk
