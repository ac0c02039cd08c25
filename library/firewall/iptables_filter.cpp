// Filter-table and mangle-table lines of allow and deny rules.

#include <algorithm>
#include <variant>

#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/helpers/set_names.hpp"
#include "library/firewall/iptables.hpp"
#include "library/firewall/iptables_internal.hpp"
#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"

namespace library::firewall::iptables {
namespace {

using detail::fail;
using detail::member;
using detail::quoted;
using detail::text_of;
using platform::json_text::truthy;

// Left out of the lines when the mode is "all", which then match packets in every connection
// state.
constexpr std::string_view kConntrack = "-m conntrack --ctstate NEW,RELATED";

// Which end of the rule a selector matches: its source (the packet's origin
// in the input and forward lines) or its destination.
enum class End { source, destination };

// One end's selector: `block` for the input and forward lines, `mirror` for
// the output line.
struct Selector {
    // The matches for traffic running from the rule's source to its destination.
    std::string block;
    // The same end with the direction turned round, because the output line describes packets
    // travelling the other way.
    std::string mirror;
};

// A rule left out of the file: its value can match nothing today (or
// cannot be written as iptables takes it), and failing the whole file over
// one rule would block every rebuild, every other rule's change included.
struct Skip {
    std::string reason;
};

// The selector of one end; a Skip when the rule is to be left out (a value
// that must never reach a line among those).
std::variant<Selector, Skip> selector(const json& rule, End end) {
    const bool source = end == End::source;
    const json& type = member(rule, source ? "source_type" : "destination_type");
    const json& id = member(rule, source ? "source_id" : "destination_id");
    const std::string_view field = source ? "source_id" : "destination_id";
    const std::string here = source ? " src" : " dst";
    const std::string there = source ? " dst" : " src";
    // Both texts stay empty here, so this end puts no condition on the line.
    if (!type.is_string()) return Selector{};
    const auto& kind = type.get_ref<const std::string&>();

    if (kind == "ip" || kind == "device") {
        // A device has to be one address, while "ip" may also be a network. template_data has
        // already replaced the device's MAC by its current address where one is known; a MAC still
        // standing here fails the check and becomes the offline Skip below.
        const auto address = kind == "ip" ? detail::ipv4_address_or_network(id) : detail::ipv4_address(id);
        if (!address) {
            if (kind == "device")
                return Skip{std::string(field) + " " + quoted(id) +
                            " of a device is no address: the device is offline"};
            return Skip{std::string(field) + " is no IPv4 address or network: " + quoted(id)};
        }
        return source ? Selector{"-s " + *address, "-d " + *address}
                      : Selector{"-d " + *address, "-s " + *address};
    }
    if (kind == "interface") {
        const std::string name = text_of(id);
        // The id may be a string or an integer, but its text still has to pass the interface-name
        // rule before it is placed behind "-i" or "-o".
        if (!(id.is_string() || id.is_number_integer()) || !library::helper::helper::is_interface_name(name))
            return Skip{std::string(field) + " is no interface name: " + quoted(id)};
        return source ? Selector{"-i " + name, "-o " + name} : Selector{"-o " + name, "-i " + name};
    }
    // A kind that has no set prefix restricts nothing, so its selector is empty rather than a
    // Skip.
    if (!library::firewall::helpers::sets::prefix_of(kind)) return Selector{};
    const auto name = library::firewall::helpers::sets::set_name(kind, id);
    if (!name) return Skip{std::string(field) + " " + quoted(id) + " names no " + kind + " set"};
    // The set name is the same in both texts; only the trailing "src" or "dst" tells which address
    // of the packet is looked up, and it is swapped for the output line.
    const std::string set = "-m set --match-set " + *name;
    return Selector{set + here, set + there};
}

// The rate-limit match with its leading blank, or empty text; a Skip when
// the rule's limit cannot be written.
std::variant<std::string, Skip> limit_block(const json& rule) {
    const json& module = member(rule, "module");
    // No module settings, or empty ones, mean no limit. That is a normal result, unlike the
    // malformed settings below, which leave the whole rule out instead of writing it without its
    // limit.
    if (!truthy(module)) return "";
    if (!module.is_object()) return Skip{"module is no map: " + quoted(module)};
    const json& limit = member(module, "limit");
    if (!truthy(limit)) return "";
    if (!limit.is_object()) return Skip{"module limit is no map: " + quoted(limit)};
    if (!limit.contains("rate")) return Skip{"module limit has no rate"};
    long long rate = 0;
    try {
        rate = platform::json_text::to_integer(limit["rate"]);
    } catch (const std::invalid_argument&) {
        return Skip{"module limit rate is no whole number: " + quoted(limit["rate"])};
    }
    // rate × 1000 / 1500 rounded down, at least 1; wide arithmetic so that
    // no rate can overflow.
    long long per_second = 1;
    // A rate of 3000 gives 3000 * 1000 / 1500 = 2000 per second. A rate of 1 would round down to 0
    // and is raised to 1; zero and negative rates keep the starting value of 1.
    if (rate > 0)
        per_second =
            std::max<long long>(1, static_cast<long long>(static_cast<__int128>(rate) * 1000 / 1500));
    const std::string text = std::to_string(per_second);
    // The burst equals the rate, so 3000 yields " -m limit --limit 2000/s --limit-burst 2000". The
    // leading blank belongs to the text because render_rule appends it directly to a selector;
    // without a limit nothing is added.
    return " -m limit --limit " + text + "/s --limit-burst " + text;
}

// "a,b,c" of a checked port list.
std::string port_list(const json& rule) {
    const json& ports = member(rule, "destination_factor_ports");
    try {
        // A bad port list ends the whole rendering through fail, in contrast to the Skip results
        // above. The check has to come before the join, which copies the port texts as they are.
        library::firewall::helpers::rules::check_port_list(ports);
    } catch (const std::invalid_argument& error) {
        fail(member(rule, "rule_id"), "destination_factor_ports", error.what());
    }
    std::string joined;
    for (const auto& port : ports) {
        if (!joined.empty()) joined += ',';
        joined += text_of(port);
    }
    return joined;
}

// A value that is no string, null included, simply compares unequal, so callers need not test the
// type of an optional field first.
bool equals(const json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Both selectors of a rule, or the reason it is left out.
struct Ends {
    Selector source;
    Selector destination;
};
// The source is examined first, so when both ends are unusable only the source's reason reaches
// the log.
std::variant<Ends, Skip> ends(const json& rule) {
    auto source = selector(rule, End::source);
    if (auto* skip = std::get_if<Skip>(&source)) return *skip;
    auto destination = selector(rule, End::destination);
    if (auto* skip = std::get_if<Skip>(&destination)) return *skip;
    return Ends{std::get<Selector>(source), std::get<Selector>(destination)};
}

void log_skip(const Iptables& owner, const json& rule, const Skip& skip, std::string_view definer) {
    // Writable through a const Iptables because the log member is mutable.
    owner.log.error("Skip rule " + quoted(member(rule, "rule_id")) + ": " + skip.reason,
                    std::string(definer));
}

}  // namespace

std::string Iptables::render_rule(const json& rule, const json& mode) const {
    if (!rule.is_object()) throw RenderError("a rule to render is no map: " + quoted(rule));
    // Selectors and limit are settled before any text is built, so a skipped rule returns an empty
    // string and never a part of its lines.
    const auto both = ends(rule);
    if (const auto* skip = std::get_if<Skip>(&both)) {
        log_skip(*this, rule, *skip, "iptables.render_rule");
        return "";
    }
    const auto& [source, destination] = std::get<Ends>(both);
    const auto limited = limit_block(rule);
    if (const auto* skip = std::get_if<Skip>(&limited)) {
        log_skip(*this, rule, *skip, "iptables.render_rule");
        return "";
    }

    const std::string conntrack = equals(mode, "all") ? "" : std::string(kConntrack);
    const std::string action = equals(member(rule, "action"), "deny") ? "-j LOG_DROP" : "-j ACCEPT";
    const std::string& limit = std::get<std::string>(limited);

    const auto lines = [&](const std::string& factor) {
        const std::string tail =
            limit + " " + destination.block + " " + factor + " " + conntrack + " " + action;
        return "-A CUSTOMINPUT " + source.block + tail + "\n-A CUSTOMFRWD " + source.block + tail +
               "\n-A CUSTOMOUT " + source.mirror + limit + " " + destination.mirror + " " + factor + " " +
               conntrack + " " + action;
    };

    const json& factor_type = member(rule, "destination_factor_type");
    std::string factor_block;
    std::string rule_string;
    if (equals(factor_type, "application")) {
        const json& name = member(rule, "destination_factor_id");
        // A leading "-" would read as an option.
        if (!name.is_string() ||
            !library::firewall::helpers::rules::is_protocol_name(name.get_ref<const std::string&>()) ||
            name.get_ref<const std::string&>()[0] == '-')
            fail(member(rule, "rule_id"), "destination_factor_id", "is no protocol name: " + quoted(name));
        // Kept outside this branch because the ICMP lines at the end repeat the protocol match;
        // for the other factor types it stays empty.
        factor_block = "-m ndpi --proto " + name.get<std::string>();
        rule_string = lines(factor_block);
    } else if (equals(factor_type, "port")) {
        const json& port_type = member(rule, "destination_factor_port_type");
        if (equals(port_type, "tcp") || equals(port_type, "udp") || equals(port_type, "tcpudp")) {
            const std::string ports = port_list(rule);
            const std::string tcp = "-p tcp -m multiport --dport " + ports;
            const std::string udp = "-p udp -m multiport --dport " + ports;
            // The multiport match needs a single protocol named by "-p", so "tcpudp" is written as
            // two blocks of three lines, six lines in all.
            if (equals(port_type, "tcp"))
                rule_string = lines(tcp);
            else if (equals(port_type, "udp"))
                rule_string = lines(udp);
            else
                rule_string = lines(tcp) + "\n" + lines(udp);
        }
    } else {
        // A rule with neither an application nor a port factor matches by its two ends alone.
        rule_string = lines("");
    }

    // This mode adds three more lines for ICMP, with the same selectors, limit and action. They
    // carry no port match, since ICMP has no ports, and no conntrack match either.
    if (!equals(mode, "statefull+icmp")) return rule_string;
    const std::string icmp_tail = limit + " " + destination.block + " " + factor_block + " -p icmp " + action;
    return rule_string + "\n-A CUSTOMINPUT " + source.block + icmp_tail + "\n-A CUSTOMFRWD " + source.block +
           icmp_tail + "\n-A CUSTOMOUT " + source.mirror + limit + " " + destination.mirror + " " +
           factor_block + " -p icmp " + action;
}

std::string Iptables::render_rules(const json& rules, const json& mode) const {
    // Anything but a list is an error for the caller, so a malformed value is not mistaken for an
    // empty rule set.
    if (!rules.is_array()) throw RenderError("the rules to render are no list: " + quoted(rules));
    std::string rules_string;
    for (const auto& rule : rules) {
        const std::string block = render_rule(rule, mode);
        // A skipped rule must not leave an empty line behind.
        if (block.empty()) continue;
        rules_string += block;
        rules_string += '\n';
    }
    return rules_string;
}

std::string Iptables::render_mangle_rules(const json& rules, const json& mode) const {
    if (!rules.is_array()) throw RenderError("the rules to render are no list: " + quoted(rules));
    const std::string conntrack = equals(mode, "all") ? "" : std::string(kConntrack);
    std::string final_rules;
    for (const auto& rule : rules) {
        if (!rule.is_object()) throw RenderError("a rule to render is no map: " + quoted(rule));
        // The default for rules without a port factor: they concern web traffic on both ports.
        std::string ports = "80,443";
        if (equals(member(rule, "destination_factor_type"), "port")) {
            const json& port_type = member(rule, "destination_factor_port_type");
            // The mangle lines are tcp only, so a port rule for another protocol contributes
            // nothing here.
            if (!equals(port_type, "tcp") && !equals(port_type, "tcpudp")) continue;
            const json& listed = member(rule, "destination_factor_ports");
            if (!listed.is_array())
                fail(member(rule, "rule_id"), "destination_factor_ports", "is no list: " + quoted(listed));
            // From here the list holds just what the rule itself names: ports [22, 443, 8080] give
            // "443", and a list with neither web port drops the rule. Comparing with the two exact
            // texts also keeps other list entries out of the line, as check_port_list is not
            // called on this path.
            ports.clear();
            for (const auto& port : listed) {
                const std::string text = text_of(port);
                if (text != "443" && text != "80") continue;
                if (!ports.empty()) ports += ',';
                ports += text;
            }
            if (ports.empty()) continue;
        }
        // A rule the filter lines leave out is left out here too.
        const auto both = ends(rule);
        if (const auto* skip = std::get_if<Skip>(&both)) {
            log_skip(*this, rule, *skip, "iptables.render_mangle_rules");
            continue;
        }
        // Asked only whether the limit can be written, so that this table and the filter table
        // leave out the same rule; the limit text itself is not part of the mangle line.
        const auto limited = limit_block(rule);
        if (const auto* skip = std::get_if<Skip>(&limited)) {
            log_skip(*this, rule, *skip, "iptables.render_mangle_rules");
            continue;
        }
        const auto& [source, destination] = std::get<Ends>(both);
        const std::string action = equals(member(rule, "action"), "deny") ? "-j LOG_DROP" : "-j ACCEPT";
        // One line per rule, using the unmirrored selectors only, since there is no output line in
        // this table. Unlike the blocks of render_rule it brings its own newline, so the result
        // can be joined without further separators.
        final_rules += "-A PREROUTING " + source.block + " " + destination.block +
                       " -p tcp -m multiport --dport " + ports + " " + conntrack + " " + action + "\n";
    }
    return final_rules;
}

}  // namespace library::firewall::iptables
