#pragma once
// ICMP echo statistics through iputils ping: send a series of echo requests,
// parse what ping printed into per-reply round-trip times and the summary.
//
// Times are in milliseconds and the loss rate in percent, as ping prints them.

#include <optional>
#include <string>
#include <vector>

namespace platform::ping {

struct Reply {
    double rtt_ms = 0;
    bool duplicate = false;
};

struct Statistics {
    int transmitted = 0;
    int received = 0;  // duplicates not included
    int duplicates = 0;
    std::optional<int> packet_loss_count;
    std::optional<double> packet_loss_rate;
    std::optional<double> rtt_avg;  // nothing when no reply came back
    std::vector<Reply> replies;     // in the order they arrived
};

// Statistics of ping's output, or nothing when it holds no summary line.
std::optional<Statistics> parse(const std::string& output);

// Sends `count` requests to `destination`, waiting at most `wait_seconds` for
// each reply, from `interface` when given. Nothing when ping printed no
// summary (an unknown host, a refused option, no ping program).
std::optional<Statistics> transmit(const std::string& destination,
                                   const std::optional<std::string>& interface, int count,
                                   double wait_seconds);

// One echo request: the round-trip time in milliseconds, or nothing.
std::optional<double> echo(const std::string& address, double wait_seconds);

}  // namespace platform::ping
