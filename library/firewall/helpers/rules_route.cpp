// The policy-routing and port-forward rule records.

#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/helper/helper.hpp"

namespace library::firewall::helpers::rules {
namespace {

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

}  // namespace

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
    if (is_text(fallback_conditions))
        fallback_conditions = json::parse(fallback_conditions.get<std::string>());

    modules = modules_map(member(params, "modules"));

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
    for (const auto& [name, field] : kForwardMembers) {
        const auto found = params.find(name);
        if (found == params.end()) throw MissingMember(std::string(name));
        this->*field = *found;
    }
}

json ForwardRule::fields() const {
    json map = json::object();
    for (const auto& [name, field] : kForwardMembers) map[std::string(name)] = this->*field;
    return map;
}

}  // namespace library::firewall::helpers::rules
