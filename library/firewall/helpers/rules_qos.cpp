// The traffic-shaping rule record.

#include <stdexcept>

#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/helpers/rules.hpp"

namespace library::firewall::helpers::rules {
namespace {

// Turns one JSON traffic-shaping rule into a checked record and writes that record back out as
// JSON. The constructor reads the members in a fixed order and relies on reject not returning, so
// a rule with several faults reports the earliest one. Rates pass through read_rate first; the
// bursts are rescaled to bytes only later, once their unit has been read and checked. What
// fields() gives out are therefore the converted values, not the ones received.
constexpr std::string_view kDefiner = "library.firewall.helpers.rules.QOSRULE";

// A rate: `required` ones must be an integer or a text, the others only when
// set. Texts become integers; an empty text fails the conversion unless
// `keep_empty_text`.
json read_rate(const json& params, std::string_view name, bool required, bool keep_empty_text = false) {
    const json& value = member(params, name);
    if ((required || truthy(value)) && !is_integer_or_text(value))
        reject("l_firewall007", std::string(name) + " must be a string or an int");
    // Anything that is not text, null included, goes back as received. So 100 stays 100 and "100"
    // becomes 100 on the next line.
    if (!value.is_string() || (keep_empty_text && value.get_ref<const std::string&>().empty())) return value;
    return integer_id(value);
}

// A burst of `value` units as whole bytes, exact or refused.
long long burst_bytes(const json& value, const SizeUnit& unit) {
    const long long count = platform::json_text::to_integer(value);
    long long bytes = 0;
    // The builtin returns true when the product does not fit, where a plain signed multiplication
    // would be undefined. A count of 5 with a unit of 1000 bytes gives 5000.
    if (__builtin_mul_overflow(count, unit.bytes, &bytes))
        throw std::overflow_error("a burst of " + text_form(value) + " " + std::string(unit.name) +
                                  " is more bytes than can be counted");
    return bytes;
}

}  // namespace

QOSRULE::QOSRULE(const json& given) {
    if (truthy(given) && !given.is_object())
        throw RuleValueError("a QoS rule must be a map, not " + text_form(given));
    const json& params = as_map(given);

    rule_id = required_id(member(params, "id"), "l_firewall001", "rule_id must be a string or integer");
    source_type = member(params, "source_type");
    source_id = member(params, "source_id");
    destination_type = member(params, "destination_type");
    destination_id = member(params, "destination_id");
    check_destination(kDefiner, destination_type, destination_id);

    const auto given_priority = params.find("priority");
    // Only an absent priority becomes 1. An explicit null or 0 is kept, passes the type test below
    // because it is falsy, and then fails the range test.
    const json received_priority = given_priority == params.end() ? json(1) : *given_priority;
    if (truthy(received_priority) && !is_integer(received_priority))
        reject("l_firewall005", "priority must be a int");
    // The range test comes before the narrowing to long long, so a huge number is refused and
    // cannot wrap. A priority of 7 ends as l_firewall006, while the text "high" has already ended
    // as l_firewall005.
    const auto mapped = is_integer(received_priority) && received_priority >= 1 && received_priority <= 3
                            ? shaping_priority(received_priority.get<long long>())
                            : std::nullopt;
    if (!mapped) {
        log_invalid(kDefiner, "Invalid priority: ", received_priority);
        reject("l_firewall006", "Invalid priority");
    }
    priority = *mapped;

    limit_rx = platform::json_text::to_integer(read_rate(params, "limit_rx", true));
    ceil_rx = read_rate(params, "ceil_rx", false);
    burst_rx = read_rate(params, "burst_rx", false);
    limit_tx = platform::json_text::to_integer(read_rate(params, "limit_tx", true));
    ceil_tx = read_rate(params, "ceil_tx", false);
    // An empty text is let through for this member alone. Being falsy, it also keeps the byte
    // conversion below from running.
    burst_tx = read_rate(params, "burst_tx", false, true);

    const json& given_limit_unit = member(params, "limit_unit");
    if (!is_text(given_limit_unit)) reject("l_firewall007", "limit_unit must be a string");
    const auto kept_limit_unit = shaping_unit(given_limit_unit.get_ref<const std::string&>());
    if (!kept_limit_unit) reject("l_firewall007", "Unknown limit unit");
    limit_unit = std::string(*kept_limit_unit);

    const json& given_ceil_unit = member(params, "ceil_unit");
    if (truthy(given_ceil_unit)) {
        if (!is_text(given_ceil_unit)) reject("l_firewall007", "ceil_unit must be a string");
        if (!is_one_of(given_ceil_unit, rate_unit)) reject("l_firewall007", "Unknown ceil unit");
        // Dereferenced without a test, so each unit in rate_unit must be one that shaping_unit
        // knows.
        ceil_unit = std::string(*shaping_unit(given_ceil_unit.get_ref<const std::string&>()));
    }

    burst_unit = member(params, "burst_unit");
    if (truthy(burst_unit)) {
        if (!is_text(burst_unit)) reject("l_firewall007", "burst_unit must be a string");
        if (!is_one_of(burst_unit, rate_unit)) reject("l_firewall007", "Unknown ceil unit");
    }

    // Both bursts and the unit must be set. A percentage has no fixed size in bytes, so "%" leaves
    // the values as they are.
    if (truthy(burst_rx) && truthy(burst_tx) && truthy(burst_unit) && burst_unit != "%") {
        try {
            const std::string_view kept = *shaping_unit(burst_unit.get_ref<const std::string&>());
            const SizeUnit unit = *size_unit(kept);
            // The unit keeps its name although both bursts count bytes from here on, so a reader
            // of the record must not multiply by it again.
            burst_unit = std::string(kept);
            burst_tx = burst_bytes(burst_tx, unit);
            burst_rx = burst_bytes(burst_rx, unit);
        } catch (const std::exception& error) {
            // The cause goes to the log only, since the error raised next carries a fixed message.
            log().error(std::string("Error occured while calculating burst values. Err: ") + error.what(),
                        std::string(kDefiner));
            reject("l_firewall007", "Cannot calculate burst values");
        }
    }

    optimization = member(params, "optimization");
    if (truthy(optimization) && !is_text(optimization))
        reject("l_firewall008", "optimization must be a string");

    sub_class_id = member(params, "subclass");
    if (truthy(sub_class_id) && !is_integer(sub_class_id))
        reject("l_firewall009", "sub_class_id must be a string");

    modules = modules_map(member(params, "modules"));
}

// Some keys differ from the input: "id" comes out as "rule_id" and "subclass" as "sub_class_id".
// The map can't simply be handed back to the constructor.
json QOSRULE::fields() const {
    json map = json::object();
    map["rule_id"] = rule_id;
    map["source_type"] = source_type;
    map["source_id"] = source_id;
    map["destination_type"] = destination_type;
    map["destination_id"] = destination_id;
    map["priority"] = priority;
    map["limit_rx"] = limit_rx;
    map["ceil_rx"] = ceil_rx;
    map["burst_rx"] = burst_rx;
    map["limit_tx"] = limit_tx;
    map["ceil_tx"] = ceil_tx;
    map["burst_tx"] = burst_tx;
    map["limit_unit"] = limit_unit;
    map["ceil_unit"] = ceil_unit ? json(*ceil_unit) : json(nullptr);
    map["burst_unit"] = burst_unit;
    map["optimization"] = optimization;
    map["sub_class_id"] = sub_class_id;
    map["modules"] = modules;
    return map;
}

}  // namespace library::firewall::helpers::rules
