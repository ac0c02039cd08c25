// Port forwards: the nat table's DNAT lines, their source and port lists,
// and the forward marks that keep forwarded connections on their uplink.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/iptables.hpp"
#include "library/firewall/iptables_internal.hpp"
#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"

namespace library::firewall::iptables {
namespace {

using detail::member;
using detail::quoted;
using detail::text_of;
using platform::json_text::truthy;

// A fault of one port forward itself (its values, an interface it names that
// is gone): render_forward_rules leaves that rule out with an error line,
// since one such rule would otherwise refuse the whole file and with it
// every later rebuild. reason() is the fault without the rule's id.
class RuleFault : public RenderError {
public:
    explicit RuleFault(const std::string& reason) : RenderError(reason), reason_(reason) {}
    RuleFault(const std::string& text, std::string reason) : RenderError(text), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// A value of a port forward that must not reach a line. The list builders
// do not know the rule; render_forward_rule names it.
class BadValue : public RuleFault {
public:
    using RuleFault::RuleFault;
};

// A port forward whose sources, listed, all resolve to nothing today: the
// rule is left out, the rest of the file is written.
class NoSourceToday : public RuleFault {
public:
    using RuleFault::RuleFault;
};

const json& list_member(const json& map, std::string_view key, std::string_view what) {
    const json& value = member(map, key);
    if (!value.is_array()) throw BadValue(std::string(what) + " is no list: " + quoted(value));
    return value;
}

const json& port_number(const json& entry) {
    return member(member(entry, "port"), "number");
}

void add_once(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::string joined(const std::vector<std::string>& list) {
    std::string text;
    for (const auto& entry : list) {
        if (!text.empty()) text += ',';
        text += entry;
    }
    return text;
}

std::string checked_port(const json& number, std::string_view what) {
    const auto port = detail::port_or_range(number);
    if (!port)
        throw BadValue(std::string(what) + " " + quoted(number) +
                       " is no port from 1 to 65535 and no range of two");
    return *port;
}

// The protocols of one line: "tcp/udp" gives both. Only a protocol with
// ports takes the "--dport" match every forward line has.
std::vector<std::string> protocols(const json& proto) {
    if (proto.is_string() && proto.get_ref<const std::string&>() == "tcp/udp") return {"tcp", "udp"};
    if (!detail::is_protocol_word(proto) || !library::firewall::helpers::rules::is_one_of(
                                                proto, library::firewall::helpers::rules::port_protocols))
        throw BadValue("protocol " + quoted(proto) + " is no protocol with ports");
    return {proto.get<std::string>()};
}

// The id a forward rule is named by in an error line.
const json& rule_id_of(const json& rule) {
    const json& id = member(rule, "id");
    return id.is_null() ? member(rule, "rule_id") : id;
}

// An interface entry's file, read; or why it cannot be: the id names no
// file, the file is gone (its LAN or uplink was removed since the rule was
// made), cannot be read or holds no JSON object.
struct Unread {
    std::string reason;
};
std::variant<json, Unread> interface_document(const json& id) {
    const auto file = detail::interface_file(id);
    std::error_code error;
    if (!file || !std::filesystem::is_regular_file(*file, error))
        return Unread{"Cannot find interface config file by interface id: " + text_of(id)};
    try {
        return detail::read_interface_file(*file);
    } catch (const RenderError& unread) {
        return Unread{unread.what()};
    }
}

std::string interface_name(const json& name, const json& id) {
    const std::string text = text_of(name);
    if (!(name.is_string() || name.is_number_integer()) || !library::helper::helper::is_interface_name(text))
        throw BadValue("name " + quoted(name) + " in " + text_of(id) + ".config is no interface name");
    return text;
}

}  // namespace

std::string Iptables::generate_str_source_ips(const json& sources, std::vector<LeftOut>& left_out) const {
    if (!sources.is_array()) throw BadValue("sources is no list: " + quoted(sources));
    std::vector<std::string> addresses;
    std::vector<LeftOut> unread;
    for (const auto& source : sources) {
        const json& type = member(source, "type");
        const json& id = member(source, "id");
        if (type == "device") {
            const json& devices = member(configuration, "Devices");
            if (!devices.is_object() || !member(devices, "active").is_object())
                throw RenderError("the firewall configuration has no active-device map");
            const json& address = member(member(devices, "active"), text_of(id));
            if (!truthy(address)) continue;  // the device is offline: nothing to match
            const auto checked = detail::ipv4_address_or_network(address);
            if (!checked)
                throw BadValue("address " + quoted(address) + " of device " + quoted(id) +
                               " is no IPv4 address");
            add_once(addresses, *checked);
        } else if (type == "network") {
            const auto read = interface_document(id);
            if (const auto* fault = std::get_if<Unread>(&read)) {
                unread.push_back({"for source network " + quoted(id), fault->reason});
                continue;
            }
            const json& network = member(std::get<json>(read), "network");
            if (!truthy(network)) continue;
            const auto checked = detail::ipv4_address_or_network(network);
            if (!checked)
                throw BadValue("network " + quoted(network) + " in " + text_of(id) +
                               ".config is no IPv4 network");
            add_once(addresses, *checked);
        } else if (truthy(id)) {
            const auto checked = detail::ipv4_address_or_network(id);
            if (!checked) throw BadValue("source " + quoted(id) + " is no IPv4 address or network");
            add_once(addresses, *checked);
        }
    }
    if (addresses.empty()) {
        // A network whose file is gone leaves nothing to forward from when
        // no other source is left: the rule's fault, named by that network.
        if (!unread.empty()) throw RuleFault(unread.front().reason);
        // Offline devices and networks without their address can come back;
        // a forward without any source is the rule's own fault.
        if (!sources.empty()) throw NoSourceToday("Forwarding cannot be done without a source ip.");
        throw RuleFault("Forwarding cannot be done without a source ip.");
    }
    left_out.insert(left_out.end(), unread.begin(), unread.end());
    return joined(addresses);
}

std::string Iptables::generate_str_from_ports(const json& from_ports, const json& to_ports) const {
    if (!from_ports.is_array() || !to_ports.is_array())
        throw BadValue("ports from and to are no lists: " + quoted(from_ports) + ", " + quoted(to_ports));
    if (from_ports.empty()) throw RuleFault("Forwarding cannot be done without a port definition.");
    if (to_ports.size() > from_ports.size())
        throw RuleFault("The number of destination ports cannot be greater than the number of source ports.");
    if (to_ports.size() == from_ports.size())
        for (std::size_t i = 0; i < to_ports.size(); ++i)
            if (member(from_ports[i], "proto") != member(to_ports[i], "proto"))
                throw RuleFault("The protocols must match when defining the destination and source port.");
    std::vector<std::string> numbers;
    for (const auto& entry : from_ports) {
        const json& number = port_number(entry);
        if (!truthy(number)) continue;
        add_once(numbers, checked_port(number, "source port"));
    }
    if (numbers.empty()) throw RuleFault("Forwarding cannot be done without a source port.");
    return joined(numbers);
}

std::string Iptables::render_forward_rule(const json& given) const {
    return forward_rule_lines(given, false);
}

std::string Iptables::forward_rule_lines(const json& given, bool quiet) const {
    const json rule = given.is_string() ? json::parse(given.get_ref<const std::string&>()) : given;
    if (!rule.is_object()) throw RenderError("a forward rule to render is no map: " + quoted(given));
    try {
        const json& ports = member(rule, "ports");
        const json& from = member(ports, "from");
        const json& to = member(ports, "to");
        const std::string str_from_ports = generate_str_from_ports(from, to);
        // What of the rule is left out (a source, an in-interface whose file
        // is gone), logged once the rest of the rule is written.
        std::vector<LeftOut> left_out;
        std::string src_ips;
        try {
            src_ips = generate_str_source_ips(member(rule, "sources"), left_out);
        } catch (const NoSourceToday& error) {
            if (quiet) return "";
            log.error("Skip forward rule " + quoted(member(rule, "id")) + ": " + error.what() +
                          " Its sources are offline devices or networks without their address.",
                      "iptables.render_forward_rule");
            return "";
        }

        const json& destination = member(member(rule, "destination"), "id");
        if (!truthy(destination)) throw RuleFault("Forwarding cannot be done without a destination ip.");
        const std::string destination_text = text_of(destination);
        const auto destination_ip =
            detail::ipv4_address(destination_text.substr(0, destination_text.find('/')));
        if (!destination_ip) throw BadValue("destination " + quoted(destination) + " is no IPv4 address");

        std::string lines;
        const json& in_interfaces = list_member(rule, "in_interfaces", "in_interfaces");
        std::vector<LeftOut> unread;
        for (const auto& entry : in_interfaces) {
            const json& id = member(entry, "id");
            const auto read = interface_document(id);
            if (const auto* fault = std::get_if<Unread>(&read)) {
                // An uplink removed since: the rule stays on the others.
                unread.push_back({"on in-interface " + quoted(id), fault->reason});
                continue;
            }
            const json& document = std::get<json>(read);
            const json& name = member(document, "name");
            const json& ip = member(document, "ip");
            if (!truthy(ip)) {
                log.info("Skip forward rule. " + text_of(name) + " interface has no ip address in " +
                             text_of(id) + ".config file.",
                         "iptables.render_forward_rule");
                continue;
            }
            if (!truthy(name)) {
                log.info("Skip forward rule. The interface in " + text_of(id) + ".config file has no name.",
                         "iptables.render_forward_rule");
                continue;
            }
            const std::string iface_name = interface_name(name, id);
            const auto address = detail::ipv4_address(ip);
            if (!address)
                throw BadValue("ip " + quoted(ip) + " in " + text_of(id) + ".config is no IPv4 address");
            const std::string head = "-A CUSTOMPREROUTE -i " + iface_name + " -s " + src_ips + " -p ";
            const std::string middle =
                " -d " + *address + "/32 -m conntrack --ctstate NEW,ESTABLISHED,RELATED ";

            const auto emit = [&](const json& to_entry, const std::string& matched) {
                std::string target = checked_port(port_number(to_entry), "destination port");
                std::replace(target.begin(), target.end(), ':', '-');
                for (const auto& protocol : protocols(member(to_entry, "proto")))
                    lines += head + protocol + " -m multiport --dport " + matched + middle +
                             "-j DNAT --to-destination " + *destination_ip + ":" + target + "\n";
            };
            if (to.size() == 1) {
                emit(to[0], str_from_ports);
            } else {
                for (std::size_t i = 0; i < to.size(); ++i)
                    emit(to[i], checked_port(port_number(from[i]), "source port"));
            }
        }
        // With no in-interface left the rule is the one at fault.
        if (!unread.empty() && unread.size() == in_interfaces.size()) throw RuleFault(unread.front().reason);
        left_out.insert(left_out.end(), unread.begin(), unread.end());
        if (!quiet)
            for (const auto& part : left_out)
                log.error("Skip rule " + quoted(rule_id_of(rule)) + " " + part.what + ": " + part.reason,
                          "iptables.render_forward_rule");
        return lines;
    } catch (const BadValue& error) {
        throw RuleFault("forward rule " + quoted(rule_id_of(rule)) + ": " + error.what(), error.reason());
    }
}

std::string Iptables::render_forward_rules(const json& rules) const {
    if (!rules.is_array()) throw RenderError("the forward rules to render are no list: " + quoted(rules));
    std::string text;
    for (const auto& rule : rules) {
        std::string lines;
        try {
            lines = render_forward_rule(rule);
        } catch (const RuleFault& fault) {
            log.error("Skip rule " + quoted(rule_id_of(rule)) + ": " + fault.reason(),
                      "iptables.render_forward_rules");
            continue;
        }
        if (lines.empty()) continue;
        text += lines;
        text += '\n';
    }
    return text;
}

std::string Iptables::render_forward_marking_rules(const json& forward_rules,
                                                   const json& wan_networks) const {
    if (!forward_rules.is_array())
        throw RenderError("the forward rules are no list: " + quoted(forward_rules));
    if (!wan_networks.is_array()) throw RenderError("the uplinks are no list: " + quoted(wan_networks));
    std::map<std::string, json> wan2mark;
    for (const auto& uplink : wan_networks) {
        if (!uplink.is_object() || !uplink.contains("name") || !uplink.contains("mark"))
            throw RenderError("an uplink lacks its name or mark: " + quoted(uplink));
        wan2mark[text_of(uplink["name"])] = uplink["mark"];
    }

    std::string marking = "-A FORWARDING_MARK -j CONNMARK --restore-mark \n";
    std::set<std::string> unmarked_logged;
    for (const auto& rule : forward_rules) {
        const json& rule_id = rule_id_of(rule);
        // Only a rule whose DNAT lines and every mark line can be written
        // adds its marks: they would serve no forward otherwise.
        std::string rule_marking;
        try {
            forward_rule_lines(rule, true);
            const json& from = list_member(member(rule, "ports"), "from", "ports from");
            for (const auto& entry : list_member(rule, "in_interfaces", "in_interfaces")) {
                const json& id = member(entry, "id");
                // One the DNAT lines leave out (named there) has no marks.
                const auto read = interface_document(id);
                if (std::holds_alternative<Unread>(read)) continue;
                const json& document = std::get<json>(read);
                const json& name = member(document, "name");
                if (!truthy(member(document, "ip"))) {
                    log.info("Skip forward marking rule. " + text_of(name) +
                                 " interface has no ip address in " + text_of(id) + ".config file.",
                             "iptables.render_forward_marking_rules");
                    continue;
                }
                if (!truthy(name)) continue;
                const auto uplink = wan2mark.find(text_of(name));
                if (uplink == wan2mark.end()) continue;
                const json& mark = uplink->second;
                if (mark.is_null()) {
                    // An uplink without a routing mark: nothing to tie its
                    // connections to.
                    if (unmarked_logged.insert(uplink->first).second)
                        log.error(
                            "Skip forward marking on uplink " + quoted(name) + ": it has no routing mark",
                            "iptables.render_forward_marking_rules");
                    continue;
                }
                if (!mark.is_number_integer() || mark.get<long long>() < 0 ||
                    mark.get<long long>() > 0xffffffffLL)
                    throw BadValue("mark " + quoted(mark) + " of uplink " + quoted(name) +
                                   " is no 32-bit mark");
                const std::string iface_name = interface_name(name, id);
                for (const auto& port_entry : from) {
                    if (!port_entry.is_object() || !port_entry.contains("port"))
                        throw BadValue("a source port entry has no port: " + quoted(port_entry));
                    const std::string port = checked_port(port_number(port_entry), "source port");
                    for (const auto& protocol : protocols(member(port_entry, "proto"))) {
                        const std::string selector =
                            "-i " + iface_name + " -p " + protocol + " --dport " + port;
                        rule_marking +=
                            "-A FORWARDING_MARK " + selector + " -j MARK --set-mark " + text_of(mark) + " \n";
                        rule_marking += "-A FORWARDING_MARK " + selector + " -j CONNMARK --save-mark \n";
                    }
                }
            }
        } catch (const RuleFault& fault) {
            log.error("Skip rule " + quoted(rule_id) + ": " + fault.reason(),
                      "iptables.render_forward_marking_rules");
            continue;
        }
        marking += rule_marking;
    }
    return marking;
}

}  // namespace library::firewall::iptables
