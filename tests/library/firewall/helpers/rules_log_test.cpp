// The error lines rule records write before some refusals, through the rule
// module's logger of the worker tag; other refusals and good records write
// none.

#include <gtest/gtest.h>

#include "library/firewall/helpers/rules.hpp"
#include "tests/library/firewall/helpers/rule_outcome.hpp"
#include "tests/library/helper/log_node.hpp"

namespace {

using namespace library::firewall::helpers::rules;
using vesk::testing::LogNode;
using vesk::testing::outcome;
using vesk::testing::run_in_child;
using vesk::testing::with;
using vesk::testing::without_times;
using Lines = std::vector<std::string>;

// A complete firewall record that builds as it stands. The cases change one or two of its members
// through with(), so a refusal or an error line can be traced to that change.
const json kFirewall = json::parse(R"({"id": 1, "source_type": "ip", "source_id": "10.0.0.1",
    "destination_type": "user", "destination_id": 4, "action": "allow", "destination_factor_type": "any"})");
// Holds no priority, burst or destination type. The good QoS case builds it unchanged, so these
// members may be absent, while a priority that is present but null is refused and logged as
// "None".
const json kQos = json::parse(R"({"id": 9, "limit_rx": 100, "limit_tx": 200, "limit_unit": "kbit"})");
// Every route case below changes one member of this record and expects a refusal; none builds it
// unchanged.
const json kRoute = json::parse(R"({"id": 1, "parent_id": 0, "interface_type": "cloud", "interface_id": 3})");

struct Case {
    std::string name;
    std::function<void()> build;
    // Empty when the refusal, or the good record, is expected to write nothing.
    Lines lines;  // the error lines, without time stamps
    // Rows that leave this out expect a refusal; only the good records set it.
    bool built = false;
};

template <typename Record>
std::function<void()> build(json params) {
    // The parameters are captured by copy because the case table outlives the call. The record is
    // constructed only when the closure runs, so its exception reaches outcome() instead of
    // breaking the building of the table.
    return [params] { Record record(params); };
}

// The cases pair values of the wrong kind with wrong texts: source type "vlan" is logged, the
// number 5 is refused without a line. The destination factor differs, since there the number 5 is
// logged too.
TEST(RuleLogLines, WrittenBeforeTheRefusalsThatLogAndNoOthers) {
    const std::string fw = "ERROR | library.firewall.helpers.rules.FirewallRule: ";
    const std::string qos = "ERROR | library.firewall.helpers.rules.QOSRULE: ";
    const std::string route = "ERROR | library.firewall.helpers.rules.RouteRule: ";
    // Each expected line is a prefix with the record's name followed by the message, compared
    // whole, so a changed word in a message fails its case.
    const std::vector<Case> cases = {
        {"source type vlan",
         build<FirewallRule>(with(kFirewall, R"({"source_type": "vlan"})")),
         {fw + "Invalid Source Type: vlan"}},
        {"source type number", build<FirewallRule>(with(kFirewall, R"({"source_type": 5})")), {}},
        {"destination type network.private",
         build<FirewallRule>(with(kFirewall, R"({"destination_type": "network.private"})")),
         {fw + "Invalid Destination Type: network.private"}},
        {"action ALLOW", build<FirewallRule>(with(kFirewall, R"({"action": "ALLOW"})")), {}},
        {"factor url",
         build<FirewallRule>(with(kFirewall, R"({"destination_factor_type": "url"})")),
         {fw + "Invalid Destination Factor Type: url"}},
        {"forward factor 5",
         build<FirewallRule>(with(kFirewall, R"({"action": "forward", "destination_factor_type": 5})")),
         {fw + "Invalid Destination Factor Type: 5"}},
        {"allow without factor",
         build<FirewallRule>(with(kFirewall, R"({"destination_factor_type": "<absent>"})")),
         {}},
        {"good firewall rule", build<FirewallRule>(kFirewall), {}, true},
        {"qos destination tag",
         build<QOSRULE>(with(kQos, R"({"destination_type": "tag"})")),
         {qos + "Invalid Destination Type: tag"}},
        {"qos priority 0", build<QOSRULE>(with(kQos, R"({"priority": 0})")), {qos + "Invalid priority: 0"}},
        {"qos priority null",
         build<QOSRULE>(with(kQos, R"({"priority": null})")),
         {qos + "Invalid priority: None"}},
        {"qos priority text", build<QOSRULE>(with(kQos, R"({"priority": "2"})")), {}},
        {"qos burst overflow",
         build<QOSRULE>(with(kQos, R"({"burst_rx": 1, "burst_tx": 100000000000000000, "burst_unit": "gb"})")),
         {qos + "Error occured while calculating burst values. Err: a burst of 100000000000000000 gigabyte "
                "is more bytes than can be counted"}},
        {"qos unknown unit", build<QOSRULE>(with(kQos, R"({"limit_unit": "KB"})")), {}},
        {"good qos rule", build<QOSRULE>(kQos), {}, true},
        {"route destination website",
         build<RouteRule>(with(kRoute, R"({"destination_type": "website"})")),
         {route + "Invalid Destination Type: website"}},
        {"route interface type Cloud",
         build<RouteRule>(with(kRoute, R"({"interface_type": "Cloud"})")),
         {route + "Invalid Interface Type: Cloud"}},
        {"route interface type missing",
         build<RouteRule>(with(kRoute, R"({"interface_type": "<absent>"})")),
         {}},
        {"route destination number", build<RouteRule>(with(kRoute, R"({"destination_type": 5})")), {}},
    };
    for (const auto& c : cases) {
        // A new node for each case, so lines written by one case cannot be counted for the next.
        LogNode node;
        node.settings(R"({"log_level": "info"})");
        // The record is built after node.enter(), and only the outcome text comes back. The log is
        // then read through the node's own path.
        const auto answer = run_in_child([&] {
            node.enter();
            return outcome(c.build);
        });
        // A refusal must be the JSON error text, tested as a prefix at position 0. An outcome such
        // as "conversion error" or "missing id" therefore fails here, even when the log lines
        // match.
        if (c.built)
            EXPECT_EQ(answer, "ok") << c.name;
        else
            EXPECT_EQ(answer.rfind("{\"code\": ", 0), 0u) << c.name << ": " << answer;
        // A case that logs nothing may leave no error.log at all. Its absence is read as empty
        // text, so one comparison serves both kinds of case.
        const bool written = std::filesystem::exists(node.log / "worker/error.log");
        EXPECT_EQ(without_times(written ? node.file("worker/error.log") : ""), c.lines)
            << c.name << ": " << answer;
    }
}

}  // namespace
