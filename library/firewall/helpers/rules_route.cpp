// The policy-routing and port-forward rule records.

#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::helpers::rules {
namespace {

// Checks policy-routing rules and port-forward rules and holds them as records that can be written
// out as JSON again. A routing rule is converted member by member and ends with a lookup of the
// mark for its interface. A port-forward rule is copied in full through one member table and
// checked afterwards, so its checks can compare members with one another and its values keep the
// form they came in. Bad input ends either constructor with an exception.
constexpr std::string_view kRouteDefiner = "library.firewall.helpers.rules.RouteRule";

// Members of a port-forward rule, all required, in field order.
constexpr std::array<std::pair<std::string_view, json ForwardRule::*>, 12> kForwardMembers{{
    {"id", &ForwardRule::id},
    {"action", &ForwardRule::action},
    {"description", &ForwardRule::description},
    {"destination", &ForwardRule::destination},
    {"in_interfaces", &ForwardRule::in_interfaces},
    {"ports", &ForwardRule::ports},
    {"schedule_at", &ForwardRule::schedule_at},
    {"sdn_id", &ForwardRule::sdn_id},
    {"sources", &ForwardRule::sources},
    {"status", &ForwardRule::status},
    {"created_at", &ForwardRule::created_at},
    {"updated_at", &ForwardRule::updated_at},
}};

// Callers use a value right after its check without an else branch, so this must not return.
// check_port_entry, for one, looks inside the entry as soon as it is known to be a map.
[[noreturn]] void forward_fault(const std::string& what, const json& value) {
    throw RuleValueError("port forward: " + what + " " + platform::json_text::compact(value));
}

// An IPv4 address, or one followed by "/" and anything (the rendering takes
// the address alone).
bool is_destination(const json& id) {
    if (!id.is_string()) return false;
    const std::string& text = id.get_ref<const std::string&>();
    return platform::checks::is_address(json(text.substr(0, text.find('/'))), 4);
}

// A source of type "ip" (or any other than "device" and "network"): an IPv4
// address, or an IPv4 network, host bits allowed.
bool is_source_address(const json& id) {
    if (id.is_string() && id.get_ref<const std::string&>().find('/') == std::string::npos)
        return platform::checks::is_address(id, 4);
    return platform::checks::is_network(id, false, 4);
}

// An interface id as the interface files are named: one plain word, no "/".
bool is_interface_id(const json& id) {
    if (id.is_number_integer()) return true;
    // is_string has to come first, because get_ref throws on a value of another type.
    return id.is_string() && !id.get_ref<const std::string&>().empty() &&
           is_plain_word(id.get_ref<const std::string&>()) &&
           id.get_ref<const std::string&>().find('/') == std::string::npos;
}

bool is_port(const json& number) {
    if (!number.is_string() && !number.is_number_integer()) return false;
    try {
        // The number is wrapped in a list of one so that the shared port list check decides. Its
        // invalid_argument means no port here; other exceptions pass through.
        check_port_list(json::array({number}));
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

// Callers first make sure that the entry is a map.
const json& port_number(const json& entry) {
    return member(member(entry, "port"), "number");
}

void check_port_entry(const json& entry, const char* side, bool number_required) {
    if (!entry.is_object()) forward_fault(std::string(side) + " port entry is no map:", entry);
    const json& number = port_number(entry);
    // A blank optional port ends the check here, so the protocol of such an entry is not looked
    // at.
    if (!number_required && !truthy(number)) return;
    if (!is_port(number))
        forward_fault(std::string(side) + " port is no port from 1 to 65535 or range:", number);
    if (!is_one_of(member(entry, "proto"), port_protocols))
        forward_fault(std::string(side) + " protocol is no protocol with ports:", member(entry, "proto"));
}

void check_forward(const ForwardRule& rule) {
    if (!is_destination(member(rule.destination, "id")))
        forward_fault("destination is no IPv4 address:", member(rule.destination, "id"));

    if (!rule.sources.is_array() || rule.sources.empty())
        forward_fault("sources are no list of at least one source:", rule.sources);
    for (const auto& source : rule.sources) {
        if (!source.is_object()) forward_fault("source is no map:", source);
        const json& type = member(source, "type");
        const json& id = member(source, "id");
        // The type decides how the id is read. In the last branch, which takes any other type, a
        // falsy id such as null passes unchecked.
        if (type == "device") {
            if (!id.is_string()) forward_fault("device source is no MAC address text:", id);
        } else if (type == "network") {
            if (!is_interface_id(id)) forward_fault("network source names no interface:", id);
        } else if (truthy(id) && !is_source_address(id)) {
            forward_fault("source is no IPv4 address or network:", id);
        }
    }

    // An empty list passes, unlike an empty list of sources.
    if (!rule.in_interfaces.is_array()) forward_fault("in_interfaces is no list:", rule.in_interfaces);
    for (const auto& entry : rule.in_interfaces)
        if (!is_interface_id(member(entry, "id")))
            forward_fault("in-interface names no interface:", member(entry, "id"));

    const json& from = member(rule.ports, "from");
    const json& to = member(rule.ports, "to");
    if (!from.is_array() || from.empty()) forward_fault("source ports are no list of at least one:", from);
    if (!to.is_array()) forward_fault("destination ports are no list:", to);
    // Three source ports with one destination port pass, as they do with none; one source port
    // with two destination ports is refused.
    if (to.size() > from.size()) forward_fault("has more destination ports than source ports:", rule.ports);
    bool any_source_port = false;
    // With three source ports and two destination ports, entries 0 and 1 must have a number and
    // entry 2 may be blank. With a single destination port each source entry may be blank by
    // itself, which is why the loop also records whether any number was seen.
    for (std::size_t i = 0; i < from.size(); ++i) {
        // With several destinations each pairs with the source port at its
        // place, which must then be there.
        check_port_entry(from[i], "source", to.size() > 1 && i < to.size());
        any_source_port = any_source_port || truthy(port_number(from[i]));
    }
    if (!any_source_port) forward_fault("has no source port:", from);
    for (std::size_t i = 0; i < to.size(); ++i) {
        check_port_entry(to[i], "destination", true);
        // Protocols are compared only when the lists are equally long and so pair up by position.
        // The length test also keeps from[i] in range.
        if (to.size() == from.size() && member(from[i], "proto") != member(to[i], "proto"))
            forward_fault("source and destination protocols differ:", json::array({from[i], to[i]}));
    }
}

}  // namespace

// Delegates with the lookup through Helper. The other constructor takes any lookup, so a record
// can be built without Helper.
RouteRule::RouteRule(const json& given)
    : RouteRule(given,
                [](long long id) { return library::helper::helper::Helper().get_wan_mark_by_id(id); }) {}

RouteRule::RouteRule(const json& given, const MarkLookup& mark_of) {
    const json& params = as_map(given);

    rule_id = required_id(member(params, "id"), "l_firewall001", "rule_id must be a string or integer");
    parent_id =
        required_id(member(params, "parent_id"), "l_firewall001", "parent_id must be a string or integer");
    source_type = member(params, "source_type");
    source_id = member(params, "source_id");
    destination_type = member(params, "destination_type");
    destination_id = member(params, "destination_id");
    check_destination(kRouteDefiner, destination_type, destination_id);

    const json& given_interface_type = member(params, "interface_type");
    if (!is_text(given_interface_type)) reject("l_firewall005", "interface type must be a string");
    // A value of the wrong type and an unknown name get different codes, l_firewall005 and
    // l_firewall006, and only the unknown name is logged here.
    if (!is_one_of(given_interface_type, interface_types)) {
        log_invalid(kRouteDefiner, "Invalid Interface Type: ", given_interface_type);
        reject("l_firewall006", "Invalid Interface Type");
    }
    interface_type = given_interface_type.get<std::string>();

    interface_id = required_id(member(params, "interface_id"), "l_firewall007",
                               "Interface id must be a string or an integer");

    fallback_conditions = member(params, "fallback_conditions");
    if (truthy(fallback_conditions) && !is_text(fallback_conditions) && !fallback_conditions.is_array())
        reject("l_firewall008", "fallback_conditions must be a string or a list");
    // Text is replaced by the JSON it holds, so the field has the parsed value afterwards. Text
    // that does not parse leaves the constructor as the JSON library's own exception, without an
    // l_firewall code.
    if (is_text(fallback_conditions))
        fallback_conditions = json::parse(fallback_conditions.get<std::string>());

    modules = modules_map(member(params, "modules"));

    // Comes last because it needs interface_id, and so that a refused rule costs no lookup. The
    // result may be empty, which fields() shows as null.
    mark = mark_of(interface_id);
}

json RouteRule::fields() const {
    json map = json::object();
    map["rule_id"] = rule_id;
    map["parent_id"] = parent_id;
    map["source_type"] = source_type;
    map["source_id"] = source_id;
    map["destination_type"] = destination_type;
    map["destination_id"] = destination_id;
    map["interface_type"] = interface_type;
    map["interface_id"] = interface_id;
    map["fallback_conditions"] = fallback_conditions;
    map["modules"] = modules;
    map["mark"] = mark ? json(*mark) : json(nullptr);
    return map;
}

ForwardRule::ForwardRule(const json& given) {
    const json& params = as_map(given);
    // The table order decides which missing member is reported first. A new field needs an entry
    // there and a larger array size; this loop and the one in fields() then pick it up.
    for (const auto& [name, field] : kForwardMembers) {
        const auto found = params.find(name);
        // Only an absent member is refused here. A null is stored, and check_forward judges it if
        // it is one of the members it looks at.
        if (found == params.end()) throw MissingMember(std::string(name));
        this->*field = *found;
    }
    check_forward(*this);
}

json ForwardRule::fields() const {
    json map = json::object();
    // Uses the table the constructor reads with, so the keys match and the map can be read back in
    // as a rule.
    for (const auto& [name, field] : kForwardMembers) map[std::string(name)] = this->*field;
    return map;
}

}  // namespace library::firewall::helpers::rules
