#pragma once
// The node's DNS forwarder dnsmasq: its service switches and its two files,
// the configuration and the hosts file, rendered from the DNS configuration
// record. Static operations only; nothing is kept between calls.
//
// Failed service commands are false results with one error line in the
// `worker` log; configure raises template and file failures. Values reach
// the files only when they pass their checks (upstream servers and host
// binding addresses are IP addresses, the domain and host names valid host
// names, interface names pass the interface-name check); one that fails is
// left out with an error line. Tunnel keys and secrets in the record are
// never written.

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace library::network::dnsmasq {

using json = nlohmann::ordered_json;

// The status report, or false when the status query failed.
using Status = std::variant<std::string, bool>;

class Dnsmasq {
public:
    static bool start();
    static bool stop();
    static bool restart();
    static bool reload();
    static Status info();

    // Renders both files from the `conf` and the `hosts` map of the DNS
    // configuration record and writes them (neither is touched unless both
    // rendered). Adds `hostname` (the host's name, when "hostname" gives
    // one) and `setup_domain` to `hosts_configuration`. Does not restart
    // dnsmasq.
    static void configure(const json& configuration, json& hosts_configuration);
};

}  // namespace library::network::dnsmasq
