// Interface and neighbour look-ups through the host's own tools.
//
// Every value is checked before it is put into a command line, and quoted as
// well; a value that fails its check gives the not-found result without
// running anything.

#include <vector>

#include "library/helper/helper.hpp"
#include "library/helper/helper_internal.hpp"
#include "platform/process.hpp"

namespace library::helper::helper {
namespace {

using platform::process::shell_quote;

constexpr const char* kReachableOnly = "nud reachable";
constexpr const char* kEveryUsableState = "nud reachable nud delay nud stale nud permanent";

// Prints the link-layer address of the entries whose address field is
// exactly `address` (with or without a dev column, with or without flags).
std::string lladdr_of(const std::string& address) {
    return " | awk '$1 == \"" + address +
           "\" { for (i = 2; i < NF; i++) if ($i == \"lladdr\") print $(i + 1) }'";
}

bool given(const std::optional<std::string>& value) {
    return value && !value->empty();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        pieces.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

// A port of a bridge has its neighbour entries on the bridge: the bridge's
// name when `interface` is a port, else `interface` itself.
std::string bridge_master_or_self(const std::string& interface) {
    const auto master = Helper::run_process("ip link show " + shell_quote(interface) +
                                            " | grep master | awk '{print $(NF-8)}'");
    if (master.successful && master.output && !master.output->empty() &&
        detail::is_interface_name(*master.output))
        return *master.output;
    return interface;
}

// The output of a look-up whose run must succeed and print something.
std::optional<std::string> found_output(const ShellProcess& run) {
    if (!run.successful || !run.output || run.output->empty()) return std::nullopt;
    return run.output;
}

}  // namespace

std::optional<std::string> Helper::get_interface_mac_from_system(const std::string& interface_name) {
    if (!detail::is_interface_name(interface_name)) return std::string();
    const auto run = run_process("ip link show " + shell_quote(interface_name) + " | grep link/ether |" +
                                 "awk '{print $2}'");
    if (!run.successful) return std::nullopt;
    return run.output;
}

std::optional<std::string> Helper::get_interface_ip_from_system(const std::string& interface_name) {
    if (!detail::is_interface_name(interface_name)) return std::string();
    const auto run =
        run_process("ifconfig " + shell_quote(interface_name) + " | grep inet |" + "awk '{print $2}'");
    if (!run.successful) return std::nullopt;
    return run.output;
}

std::optional<std::string> Helper::get_interface_by_ip_or_mac_from_system(
    const std::optional<std::string>& ip, const std::optional<std::string>& mac) {
    if (!given(ip) && !given(mac)) return std::nullopt;
    if ((given(ip) && !detail::is_address(*ip)) || (given(mac) && !detail::is_mac(*mac)))
        return std::string();
    std::string command = "arp -n | grep -Ev 'incomplete'";
    if (given(ip) && given(mac))
        command += " | grep -w " + shell_quote(*ip) + " | grep -w " + shell_quote(*mac);
    else
        command += " | grep -w " + shell_quote(given(mac) ? *mac : *ip);
    const auto run = run_process(command + " | awk '{print $5}'");
    if (!run.successful || !run.output) return std::nullopt;
    return detail::strip(lines(*run.output).back());
}

namespace {

// "ip neighbor show" for the interface's bridge (or the interface itself),
// or for every interface, limited to the usable or the reachable states.
std::string neighbour_listing(const std::optional<std::string>& interface, bool only_reachable) {
    const std::string states = only_reachable ? kReachableOnly : kEveryUsableState;
    if (given(interface))
        return "ip neighbor show dev " + shell_quote(bridge_master_or_self(*interface)) + " " + states;
    return "ip neighbor show " + states;
}

}  // namespace

std::optional<std::string> Helper::_get_ip_by_mac(const std::string& mac,
                                                  const std::optional<std::string>& interface,
                                                  bool only_reachable) {
    if (!detail::is_mac(mac) || (given(interface) && !detail::is_interface_name(*interface)))
        return std::nullopt;
    std::string command = neighbour_listing(interface, only_reachable);
    command += " | grep -w \"" + shell_quote(mac) + "\" | awk '{print $1}'";
    const auto output = found_output(run_process(command));
    if (!output) return std::nullopt;
    const auto candidates = lines(*output);
    if (candidates.size() == 1) return detail::strip(candidates.front());
    // One MAC under several addresses: the first that answers wins.
    for (const auto& candidate : candidates) {
        const std::string address = detail::strip(candidate);
        if (ip_ping_check(address)) return address;
    }
    return detail::strip(candidates.front());
}

std::optional<std::string> Helper::get_ip_by_mac(const std::string& mac,
                                                 const std::optional<std::string>& interface) {
    for (const bool only_reachable : {true, false}) {
        const auto address = _get_ip_by_mac(mac, interface, only_reachable);
        if (address && !address->empty()) return address;
    }
    return std::nullopt;
}

std::optional<std::string> Helper::_get_mac_by_ip(const std::string& ip,
                                                  const std::optional<std::string>& interface,
                                                  bool only_reachable) {
    if (!detail::is_address(ip) || (given(interface) && !detail::is_interface_name(*interface)))
        return std::nullopt;
    const std::string command = neighbour_listing(interface, only_reachable);
    const auto output = found_output(run_process(command + lladdr_of(ip)));
    if (!output) return std::nullopt;
    return detail::strip(lines(*output).back());
}

std::optional<std::string> Helper::get_mac_by_ip(const std::string& ip,
                                                 const std::optional<std::string>& interface) {
    // A malformed interface name makes the whole look-up not found, although
    // the second pass would not use it.
    if (given(interface) && !detail::is_interface_name(*interface)) return std::nullopt;
    if (given(interface)) {
        const auto mac = _get_mac_by_ip(ip, interface, true);
        if (mac && !mac->empty()) return mac;
    }
    const auto mac = _get_mac_by_ip(ip, std::nullopt, false);
    if (mac && !mac->empty()) return mac;
    return std::nullopt;
}

}  // namespace library::helper::helper
