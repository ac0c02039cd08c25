// The firewall rule record.

#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/helpers/rules.hpp"

namespace library::firewall::helpers::rules {
namespace {

constexpr std::string_view kDefiner = "library.firewall.helpers.rules.FirewallRule";

// Ids end up as words of iptables lines: a blank or a line end inside one
// would add options or whole lines to the rule set root loads.
void check_word(std::string_view field, const json& value) {
    // Only texts are tested, because an integer written in decimal cannot hold a blank. The value
    // is quoted as compact JSON, so a line end appears escaped in the message.
    if (value.is_string() && !is_plain_word(value.get_ref<const std::string&>()))
        throw RuleValueError(std::string(field) +
                             " holds a blank or a control character: " + platform::json_text::compact(value));
}

// The protocol word in front of a port factor's list ("tcpudp" is tested
// before "udp"; anything else counts as "tcp"), and the factor id with every
// occurrence of that word taken out.
std::pair<std::string, std::string> split_port_factor(const std::string& factor_id) {
    const std::string word = factor_id.rfind("tcpudp", 0) == 0 ? "tcpudp"
                             : factor_id.rfind("udp", 0) == 0  ? "udp"
                                                               : "tcp";
    std::string rest;
    rest.reserve(factor_id.size());
    // tcp[80,"443"] gives the word "tcp" and the rest [80,"443"]; a bare [80] also gives "tcp" and
    // stays as it is. Near the end compare() sees fewer characters than the word has and finds no
    // match, so the last characters are kept.
    for (std::size_t at = 0; at < factor_id.size();) {
        if (factor_id.compare(at, word.size(), word) == 0) {
            at += word.size();
        } else {
            rest.push_back(factor_id[at++]);
        }
    }
    return {word, rest};
}

}  // namespace

// The order of the checks is part of the behaviour: it decides which code is raised when several
// fields are wrong. Without an argument the map is empty, so construction ends at the id with
// l_firewall001.
FirewallRule::FirewallRule(const json& given) {
    const json& params = as_map(given);

    rule_id = required_id(member(params, "id"), "l_firewall001", "rule_id must be a string or integer");

    const json& source = member(params, "source_type");
    // A missing member reads as null, so it is refused here as no string, and the list test below
    // sees only texts.
    if (!is_text(source)) reject("l_firewall002", "source type must be a string");
    if (!is_one_of(source, rule_types)) {
        log_invalid(kDefiner, "Invalid Source Type: ", source);
        reject("l_firewall003", "Invalid Source Type");
    }
    source_type = source.get<std::string>();

    source_id = member(params, "source_id");
    if (!is_integer_or_text(source_id)) reject("l_firewall004", "source id must be a string or an integer");
    // Runs after the type test, so the value is an integer or a text by now; a failure is a
    // RuleValueError, not a coded refusal.
    check_word("source_id", source_id);

    const json& destination = member(params, "destination_type");
    if (!is_text(destination)) reject("l_firewall005", "destination type must be a string");
    if (!is_one_of(destination, rule_types)) {
        log_invalid(kDefiner, "Invalid Destination Type: ", destination);
        reject("l_firewall006", "Invalid Destination Type");
    }
    destination_type = destination.get<std::string>();

    destination_id = member(params, "destination_id");
    if (!is_integer_or_text(destination_id))
        reject("l_firewall007", "destination id must be a string or an integer");
    check_word("destination_id", destination_id);
    // Tested once both sides are valid by themselves, so a wrong destination id is reported before
    // this combination is.
    if (destination_type == "any" && source_type == "any")
        reject("l_firewall011", "Source and Destination types cannot be any at the same time.");

    const json& given_action = member(params, "action");
    if (!is_text(given_action)) reject("l_firewall008", "action must be a string");
    if (!is_one_of(given_action, actions)) reject("l_firewall009", "Invalid Action");
    action = given_action.get<std::string>();

    destination_factor_type = member(params, "destination_factor_type");
    // "forward" may leave the factor type out, which is why the action is read before it.
    if (!is_text(destination_factor_type) && action != "forward")
        reject("l_firewall010", "Invalid Destination Factor Type");
    // Reached with a non-text value only for "forward". An empty value passes, but a set one must
    // be in the list for every action, so a number such as 5 is refused here.
    if (truthy(destination_factor_type) && !is_one_of(destination_factor_type, factor_types)) {
        log_invalid(kDefiner, "Invalid Destination Factor Type: ", destination_factor_type);
        reject("l_firewall006", "Invalid Destination Factor Type");
    }

    // Stored as received. Only the "application" and "port" factors put demands on its shape; for
    // the other types a missing id stays null.
    destination_factor_id = member(params, "destination_factor_id");
    // An application id becomes the protocol name of an nDPI match; a
    // leading "-" would read as an option there.
    if (destination_factor_type == "application" &&
        !(is_text(destination_factor_id) &&
          is_protocol_name(destination_factor_id.get_ref<const std::string&>()) &&
          destination_factor_id.get_ref<const std::string&>()[0] != '-'))
        reject("l_firewall010", "Invalid Destination Factor id must be a string");

    if (destination_factor_type == "port") {
        if (!is_text(destination_factor_id))
            throw RuleValueError("port factor id must be a text, not " + text_form(destination_factor_id));
        // The word picks the protocol and the rest must be a JSON list: udp["53","5000:5010"]
        // gives "udp" and two entries that take 3 slots.
        auto [word, list] = split_port_factor(destination_factor_id.get_ref<const std::string&>());
        // Parsed into a local and checked before it is stored, so destination_factor_ports holds
        // either a list that passed or null. Text that is no JSON ends the construction with
        // parse_error.
        json ports = json::parse(list);
        check_port_list(ports);
        destination_factor_port_type = std::move(word);
        destination_factor_ports = std::move(ports);
    }

    const json& given_module = member(params, "module");
    module = module_text(given_module);
    if (module) {
        // A module that cannot be used does not end the construction. When `module` is set, this
        // block fills exactly one of module_settings and module_problem, and a reader can tell the
        // two cases apart by module_problem.
        try {
            // A module given as a map is copied as it is; only text needs parsing. Text such as
            // [1] parses but is no map, so it becomes a problem and not settings.
            json decoded = given_module.is_object() ? given_module : json::parse(*module);
            if (decoded.is_object())
                module_settings = std::move(decoded);
            else
                module_problem = "the module settings are not a JSON object: " + *module;
        } catch (const json::parse_error& error) {
            module_problem = "the module settings are no JSON text: " + *module + ": " + error.what();
        }
    }

    // Looked up with find() because member() gives null both for a missing key and for a null
    // value. Here they differ: a missing status becomes true, while an explicit null is kept.
    const auto given_status = params.find("status");
    status = given_status == params.end() ? json(true) : *given_status;

    const auto given_data = params.find("data");
    // Missing, null and empty data all leave the field null. A map or list that is not empty is an
    // error, since the content is expected as encoded text.
    if (given_data != params.end() && truthy(*given_data)) {
        if (!given_data->is_string())
            throw RuleValueError("data must be JSON text, not " + text_form(*given_data));
        // The text may decode to JSON of whatever kind. Unlike with the module, a parse error here
        // is not caught and ends the construction.
        data = json::parse(given_data->get_ref<const std::string&>());
    }
}

// The map keeps insertion order, so the order of these lines is the order a reader of the map
// sees. module_settings and module_problem are not included; code that needs them reads the record
// itself.
json FirewallRule::fields() const {
    json map = json::object();
    map["rule_id"] = rule_id;
    map["source_type"] = source_type;
    map["source_id"] = source_id;
    map["destination_type"] = destination_type;
    map["destination_id"] = destination_id;
    map["action"] = action;
    map["destination_factor_type"] = destination_factor_type;
    map["destination_factor_id"] = destination_factor_id;
    // An unset optional is written as null, so the key is present for every factor type.
    map["destination_factor_port_type"] =
        destination_factor_port_type ? json(*destination_factor_port_type) : json(nullptr);
    map["destination_factor_ports"] = destination_factor_ports;
    map["module"] = module ? json(*module) : json(nullptr);
    map["status"] = status;
    map["data"] = data;
    return map;
}

}  // namespace library::firewall::helpers::rules
