#pragma once
// Interface files for the port-forward renderers. The sandbox's /etc/vesk is
// shared by tests running side by side, so these ids start at 23000.

#include <string>

#include "library/firewall/iptables.hpp"
#include "tests/support/sandbox.hpp"

namespace iptables_test {

using library::firewall::iptables::json;

inline std::string interface_path(const std::string& id) {
    return "/etc/vesk/" + id + ".config";
}

inline void write_interface(const std::string& id, const json& document) {
    vesk::testing::write_file(interface_path(id), document.dump());
}

inline json port_entry(const std::string& proto, const json& number) {
    return {{"proto", proto}, {"port", {{"number", number}}}};
}

// A forward rule from two addresses to 192.168.10.20 through interface 23003.
inline json forward_rule(json from, json to) {
    return {{"id", 77},
            {"action", "forward"},
            {"sources", {{{"type", "ip"}, {"id", "198.51.100.7"}}, {{"type", "ip"}, {"id", "198.51.100.8"}}}},
            {"destination", {{"id", "192.168.10.20"}}},
            {"in_interfaces", {{{"id", 23003}}}},
            {"ports", {{"from", std::move(from)}, {"to", std::move(to)}}}};
}

}  // namespace iptables_test
