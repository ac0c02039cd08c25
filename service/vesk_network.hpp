#pragma once
// The network-services daemon: starts, stops and restarts arpwatch, dnsmasq
// and netifyd from one place, and after bringing all three up (and after
// stopping or restarting all three, and after starting dnsmasq alone) asks
// the task worker for a firewall rebuild and waits for it.
//
// The daemon has no loop: `run` (called in the detached daemon process by
// `start`) does its steps once and returns. A rebuild that cannot be sent,
// that is not done within the wait, or that ends with an error is raised to
// the caller.

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "library/helper/daemon.hpp"
#include "library/network/arpwatch.hpp"
#include "library/network/dnsmasq.hpp"
#include "library/network/netifyd.hpp"

namespace service::vesk_network {

using json = nlohmann::ordered_json;

class VeskNetwork : public library::helper::daemon::Daemon {
public:
    explicit VeskNetwork(const std::string& pidfile);

    library::network::dnsmasq::Dnsmasq dnsmasq;
    library::network::arpwatch::Arpwatch arpwatch;
    library::network::netifyd::Netifyd netifyd;

    // How long a rebuild request may wait in the queue, and how long its
    // result is waited for (seconds).
    double rebuild_expiry = 300;
    double rebuild_wait = 300;

    // Starts arpwatch, dnsmasq and netifyd in this order, each only after
    // the previous one started; then requests the rebuild and waits.
    void run() override;

    // "dnsmasq", "arpwatch" or "netifyd" (exact text): that one service's
    // operation; starting dnsmasq is followed by the rebuild, whose result
    // is then the result. No service (or an empty word): stop_services and
    // restart_services act on all three in the order arpwatch, dnsmasq,
    // netifyd, each only after the previous one succeeded, and then request
    // the rebuild; start_service starts nothing and gives false. Any other
    // word: false, nothing done.
    json start_service(const std::optional<std::string>& service = std::nullopt);
    json stop_services(const std::optional<std::string>& service = std::nullopt);
    json restart_services(const std::optional<std::string>& service = std::nullopt);

    // Sends "firewall.rebuild" with {"internal": true, "proxy": false} and
    // returns its result.
    json request_rebuild();
};

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
// The command ended with an error (the rebuild could not be sent, timed out
// or failed): the error is printed on standard error.
inline constexpr int exit_error = 70;

// The program's command line (the words after the program name):
//   start | stop | restart                 the daemon and all three services
//   start | stop | restart SERVICE         one service ("" for stop and
//                                          restart: all three)
// Exit statuses: 0 or 1 by the truth of the result; stop gives 0 when the
// daemon's own stop failed (the services are left running); restart alone
// always 0; an unknown command prints "Unknown command." and a wrong number
// of words "Unknown command. Please use start or stop or restart", both
// with 0; exit_error after an error.
int run_command_line(const std::vector<std::string>& words, VeskNetwork& network, std::ostream& out,
                     std::ostream& err);

}  // namespace service::vesk_network
