// The routing script: each selected rule becomes one mangle rule that sets
// its uplink's routing mark. Every value a rule hands on is checked by its
// kind and reaches the script as a quoted shell word; a rule with a value
// that fails is left out, with its line in the log.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "library/firewall/helpers/json_member.hpp"
#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/helpers/set_names.hpp"
#include "library/firewall/route.hpp"
#include "library/helper/helper.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::route {

using platform::process::shell_quote;

namespace {

constexpr const char* kScriptDefiner = "routes.write_configuration";

// The largest mark whose table (100 + mark) is still a table number.
constexpr long long kLargestMark = 0xFFFFFFFFLL - 100;

using Words = std::vector<std::string>;
// The match words of one side of a rule, or why there are none.
using Side = std::variant<Words, std::string>;

std::string shown(const json& value) {
    return platform::json_text::compact(value);
}

// An IPv4 address or network in its canonical text, or nothing.
std::optional<std::string> ipv4_network(const json& value) {
    return platform::checks::network(value, false, 4);
}

Side side_words(const json& type, const json& id, bool source) {
    const std::string field = source ? "source_id" : "destination_id";
    if (!platform::json_text::truthy(type)) return Words{};
    if (!type.is_string())
        return "its " + std::string(source ? "source" : "destination") + " type is no text";
    const std::string& kind = type.get_ref<const std::string&>();

    if (kind == "ip" || (!source && kind == "network")) {
        const auto network = ipv4_network(id);
        if (!network) return field + " " + shown(id) + " is no IPv4 address or network";
        return Words{source ? "-s" : "-d", *network};
    }
    if (kind == "user" || kind == "group") {
        const auto name = helpers::sets::set_name(kind, id);
        if (!name) return field + " " + shown(id) + " names no " + kind + " set";
        return Words{"-m", "set", "--match-set", *name, source ? "src" : "dst"};
    }
    if (kind == "interface") {
        const std::string name = id.is_string() ? id.get<std::string>() : shown(id);
        if (!(id.is_string() || id.is_number_integer()) || !library::helper::helper::is_interface_name(name))
            return field + " " + shown(id) + " is no interface name";
        if (!source) return "a destination interface cannot be matched before routing";
        return Words{"-i", name};
    }
    if (kind == "application" && !source) {
        if (!id.is_string() || !helpers::rules::is_protocol_name(id.get_ref<const std::string&>()) ||
            id.get_ref<const std::string&>()[0] == '-')
            return field + " " + shown(id) + " is no protocol name";
        return Words{"-m", "ndpi", "--proto", id.get<std::string>()};
    }
    return std::string(source ? "source" : "destination") + " type " + shown(type) + " cannot be matched";
}

// The words of a rendered "type id" pair (see the template); values passed
// the checks before rendering, so neither half holds a blank.
std::string rendered_side(const std::string& text, bool source) {
    const auto blank = text.find(' ');
    const std::string type = text.substr(0, blank);
    const std::string id = blank == std::string::npos ? "" : text.substr(blank + 1);
    const Side side = side_words(type.empty() ? json(nullptr) : json(type), json(id), source);
    if (const auto* problem = std::get_if<std::string>(&side)) throw std::invalid_argument(*problem);
    std::string words;
    for (const auto& word : std::get<Words>(side)) words += " " + shell_quote(word);
    return words;
}

}  // namespace

std::optional<std::string> entry_problem(const json& entry) {
    if (!entry.is_object()) return "it is no rule map";
    const json rule_id = helpers::member(entry, "rule_id");
    if (!rule_id.is_number_integer()) return "rule_id " + shown(rule_id) + " is no whole number";
    const json mark = helpers::member(entry, "mark");
    if (!mark.is_number_integer() || mark.get<long long>() < 1 || mark.get<long long>() > kLargestMark)
        return "mark " + shown(mark) + " is no routing mark of an uplink";
    for (const bool source : {true, false}) {
        const Side side = side_words(helpers::member(entry, source ? "source_type" : "destination_type"),
                                     helpers::member(entry, source ? "source_id" : "destination_id"), source);
        if (const auto* problem = std::get_if<std::string>(&side)) return *problem;
    }
    return std::nullopt;
}

json Routes::checked_rules() {
    json checked = json::object();
    for (const char* bucket : kBuckets) {
        checked[bucket] = json::array();
        const auto found = rules.is_object() ? rules.find(bucket) : rules.end();
        if (found == rules.end() || !found->is_array()) continue;
        for (const json& entry : *found) {
            if (const auto problem = entry_problem(entry)) {
                log.error("route rule " + shown(helpers::member(entry, "rule_id")) +
                              " left out of the routing script: " + *problem,
                          kScriptDefiner);
                continue;
            }
            checked[bucket].push_back(entry);
        }
    }
    return checked;
}

void Routes::write_configuration() {
    platform::templates::Options options;
    options.filters["sh"] = [](const std::string& text) { return shell_quote(text); };
    options.filters["from"] = [](const std::string& text) { return rendered_side(text, true); };
    options.filters["to"] = [](const std::string& text) { return rendered_side(text, false); };
    const auto file = platform::templates::find(assets_path, *template_name);
    // Rendered in full before the script in force is touched.
    const std::string text = platform::templates::render_file(file, checked_rules(), options);
    platform::apply::replace_file(*config_path, text, 0755);
}

}  // namespace library::firewall::route
