#pragma once
// What every sender runner shares: the sender runs in a daemon named after
// the pid file the node's service watchdog reads ("/tmp/<name>.pid"), whose
// body builds the sender and runs its loop. A failure that ends the loop is
// written to the sender's log and ends the daemon with a failure status, so
// its service unit (or the watchdog) starts it again.

#include <functional>
#include <string>

#include "library/helper/daemon.hpp"

namespace service::logger::runner {

class SenderDaemon : public library::helper::daemon::Daemon {
public:
    SenderDaemon(std::string name, std::string log_tag, std::function<void()> body);
    void run() override;

private:
    std::string log_tag_;
    std::function<void()> body_;
};

struct Runner {
    const char* daemon_name;
    const char* log_tag;
    void (*body)();

    // The results of the daemon calls are not reported: the callers rely on
    // the calls returning (the daemon itself says on standard error why it
    // could not act).
    void start() const;
    void stop() const;
    void restart() const;
};

// Whether a start or restart in this process found that its sender's daemon
// could not come up (not one that found it running already), so that the
// program the service unit runs can end with a failure status.
bool a_start_failed();

}  // namespace service::logger::runner
