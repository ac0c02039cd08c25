// The address-set names of rule ends: one rule, and every script that
// matches against the sets (iptables, policy routing, traffic shaping)
// accepts exactly the ids that name a set.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library/firewall/helpers/set_names.hpp"
#include "library/firewall/iptables.hpp"
#include "library/firewall/qos.hpp"
#include "library/firewall/route.hpp"

namespace {

using json = nlohmann::ordered_json;
using library::firewall::helpers::sets::set_name;

// The id stays JSON because its type matters: a user may be 7 or "7", but a tag given as the
// number 5 names no set.
struct Case {
    const char* type;
    json id;
    std::optional<std::string> name;  // nothing: the id names no set
};

const std::vector<Case>& cases() {
    // The long ids probe a limit of 31 characters for the whole name: "g_" with 29 digits and
    // "site_" with 26 reach it, and one digit more is refused. Digits are kept as text, so "0042"
    // keeps its zeros and twenty nines, too large for 64 bits, still pass.
    static const std::vector<Case> table = {
        {"user", 7, "u_7"},
        {"user", "7", "u_7"},
        {"group", "0042", "g_0042"},
        {"user", json(18446744073709551615ULL), "u_18446744073709551615"},
        {"user", std::string(20, '9'), "u_" + std::string(20, '9')},
        {"group", std::string(29, '1'), "g_" + std::string(29, '1')},
        {"group", std::string(30, '1'), std::nullopt},
        {"user", "abc", std::nullopt},
        {"user", "u_7", std::nullopt},
        {"user", "7; id", std::nullopt},
        {"user", "7\nadd u_7 1.2.3.4", std::nullopt},
        {"user", "", std::nullopt},
        {"user", -1, std::nullopt},
        {"user", 1.5, std::nullopt},
        {"group", nullptr, std::nullopt},
        {"tag", "web.example_1-a", "t_web.example_1-a"},
        {"tag", 5, std::nullopt},
        {"tag", "a b", std::nullopt},
        {"tag", std::string(30, 'x'), std::nullopt},
        {"site", 12, "site_12"},
        {"site", std::string(26, '1'), "site_" + std::string(26, '1')},
        {"site", std::string(27, '1'), std::nullopt},
        {"site", "seven", std::nullopt},
        {"ip", 7, std::nullopt},
    };
    return table;
}

TEST(SetNames, OneRuleForEveryEnd) {
    for (const auto& c : cases()) {
        // dump() escapes the line break in one of the ids, so the trace stays on one line.
        SCOPED_TRACE(std::string(c.type) + " " + c.id.dump());
        EXPECT_EQ(set_name(c.type, c.id), c.name);
    }
}

// Each script names a set for exactly the ids the rule accepts, and the
// set it matches against is the one the rule names.
TEST(SetNames, EveryScriptFollowsTheRule) {
    const library::firewall::iptables::Iptables iptables;
    for (const auto& c : cases()) {
        const std::string type = c.type;
        // The checks below tie a missing name to a refused end, which applies to the types matched
        // through sets.
        if (type == "ip") continue;
        SCOPED_TRACE(type + " " + c.id.dump());
        // Left empty for a refused id; searching for an empty string would always succeed, so that
        // branch compares the whole output instead.
        const std::string match = c.name ? "--match-set " + *c.name + " src" : "";

        const json rule = {{"rule_id", 1},          {"source_type", type},         {"source_id", c.id},
                           {"destination_type", ""}, {"destination_id", ""},        {"action", "allow"},
                           {"destination_factor_type", "any"}, {"module", nullptr}};
        // A refused id must drop the rule entirely. Rendering it without the source match would
        // let it apply to every source.
        const std::string lines = iptables.render_rule(rule, "all");
        if (c.name)
            EXPECT_NE(lines.find(match), std::string::npos) << lines;
        else
            EXPECT_EQ(lines, "");

        // Tags and sites are checked against iptables alone; routing and shaping are asked about
        // users and groups.
        if (type == "user" || type == "group") {
            const json entry = {{"rule_id", 1}, {"mark", 1}, {"source_type", type}, {"source_id", c.id}};
            EXPECT_EQ(library::firewall::route::entry_problem(entry).has_value(), !c.name);

            // The other values are acceptable, so a reported problem can come only from the source
            // id.
            const json shaping = {{"source_type", type}, {"source_id", c.id}, {"destination_type", nullptr},
                                  {"destination_id", nullptr}, {"priority", 2}, {"limit_rx", 1},
                                  {"limit_tx", 1}, {"limit_unit", "mbit"}};
            const auto problem = library::firewall::qos::script_value_problem(shaping);
            EXPECT_EQ(problem.has_value(), !c.name) << problem.value_or("");
        }
    }
}

}  // namespace
