#pragma once
// The start-up burst: node-maintenance tasks sent once per worker start, each
// with a count-down before it may start and an expiry after which it is
// dropped without running.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/taskq/app.hpp"

namespace tasks::taskhub {

struct BurstRow {
    const char* task;
    bool check;  // payload data {"check": true}
    std::chrono::seconds countdown;
    std::chrono::seconds expires_after;  // measured from the row's own send
};

// The seventeen rows, in sending order.
const std::vector<BurstRow>& start_burst();

struct BurstSend {
    std::string task;
    platform::taskq::json kwargs;  // a fresh event-data record
    std::chrono::seconds countdown;
    platform::taskq::Instant expires_at;  // an absolute instant
};

// Sends the rows in order through `send`, reading `now` for each row just
// before its send. The first failure ends the burst and leaves this function;
// the rows sent before it stay sent.
void send_start_burst(const std::function<void(const BurstSend&)>& send,
                      const std::function<platform::taskq::Instant()>& now);

// The handler of the worker's ready event: the burst through the worker's
// application.
void at_start(const platform::taskq::ReadyEvent& event);

// `taskhub beat`: the periodic scheduler process of executer, until SIGTERM
// or SIGINT. Returns the exit code.
int run_beat_command(const std::vector<std::string>& args);

}  // namespace tasks::taskhub
