// Hostile values: a blank, a line break, "COMMIT", "-j ACCEPT" or a leading
// "-" in any value that reaches a line ends the rendering, or, for a filter
// rule's end (an address, an interface, a stale device address, a set id),
// its rate limit and an uplink without a mark, leaves that rule or uplink
// out. Nothing of the value is written.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "library/firewall/iptables.hpp"

namespace {

using iptables_test::forward_rule;
using iptables_test::port_entry;
using iptables_test::write_interface;
using library::firewall::iptables::Iptables;
using library::firewall::iptables::json;
using library::firewall::iptables::RenderError;

// The error log is opened by its absolute path, so the log checks below hold only while the
// renderer writes its lines to this same file.
constexpr const char* kErrorLog = "/var/log/VESK/worker/error.log";

// Several entries begin with a value that would pass by itself: a number parser that stops at the
// first non-digit reads "80 -j ACCEPT" as 80 and "1\n*filter" as 1. They pass only if the whole
// text is checked, not its start. Each entry is tried in every case, so a new one must be invalid
// as an address, an id, a port, a protocol, a rate and a mark alike.
const std::vector<std::string> kHostile = {
    "eth1 -j ACCEPT", "10.0.0.5\nCOMMIT", "\nCOMMIT\n", "-j", "-eth1", " ",
    "80 -j ACCEPT",   "tcp -j ACCEPT",    "1\n*filter"};

// With fails, the render must throw RenderError; with left_out, it must return normally with
// exactly the case's left_out_text.
enum class Outcome { fails, left_out };

// One place where a value can enter a rule. The render function runs once for each hostile value
// and may write interface files before it renders, so nothing is prepared when the table is built.
struct Case {
    std::string what;
    Outcome outcome;
    // Renders with the hostile value put in place; returns the text.
    std::function<std::string(const Iptables&, const json&)> render;
    // The text when the rule is left out.
    std::string left_out_text = "";
};

// A port forward as forward_rule makes it, on an interface file of its own:
// a test that uses it runs alone or in any order.
json own_forward_rule(json from, json to) {
    // The id in the file name and the one put in in_interfaces must stay equal, since the rule
    // finds its interface through that number. The name eth1 is also what the uplink lists in the
    // marking cases match on.
    write_interface("23210", {{"name", "eth1"}, {"ip", "203.0.113.5"}});
    json rule = forward_rule(std::move(from), std::move(to));
    rule["in_interfaces"] = {{{"id", 23210}}};
    return rule;
}

// Builds a filter rule that is valid except for what the caller puts in. For example, key
// "source_id" with extra source_type "interface" turns the default ip source into an interface
// source whose id is the value.
json filter_rule(const std::string& key, const json& value, const json& extra = json::object()) {
    json rule = {{"rule_id", 31},
                 {"source_type", "ip"},
                 {"source_id", "10.1.1.1"},
                 {"destination_factor_type", "port"},
                 {"destination_factor_port_type", "tcp"},
                 {"destination_factor_ports", {80}}};
    // The extra members go in first and the key last, so the value under test wins if both name
    // the same member. update replaces whole top-level members; it does not merge nested ones.
    rule.update(extra);
    rule[key] = value;
    return rule;
}

// Builds the table that the first test walks. The helper lambdas are locals of this function, so
// the closures stored in the list hold copies of them and of their arguments; a capture by
// reference would dangle once the list is returned.
std::vector<Case> cases() {
    std::vector<Case> list;
    // Joins the filter and the mangle text of the same rule, so an empty result shows that neither
    // table got a line. If either call throws, the whole case counts as failed.
    const auto filter = [](std::string key, json extra) {
        return [key, extra](const Iptables& iptables, const json& value) {
            const json rule = filter_rule(key, value, extra);
            return iptables.render_rules(json::array({rule}), "statefull+icmp") +
                   iptables.render_mangle_rules(json::array({rule}), "statefull");
        };
    };
    list.push_back({"ip source", Outcome::left_out, filter("source_id", {{"source_type", "ip"}})});
    list.push_back(
        {"interface source", Outcome::left_out, filter("source_id", {{"source_type", "interface"}})});
    list.push_back({"interface destination", Outcome::left_out,
                    filter("destination_id", {{"destination_type", "interface"}})});
    list.push_back(
        {"ip destination", Outcome::left_out, filter("destination_id", {{"destination_type", "ip"}})});
    for (const char* type : {"device", "user", "group", "site"}) {
        list.push_back(
            {std::string(type) + " source", Outcome::left_out, filter("source_id", {{"source_type", type}})});
        list.push_back({std::string(type) + " destination", Outcome::left_out,
                        filter("destination_id", {{"destination_type", type}})});
    }
    // Unlike the ends of a rule above, a bad application id is expected to throw instead of
    // dropping the rule.
    list.push_back({"application", Outcome::fails,
                    filter("destination_factor_id", {{"destination_factor_type", "application"}})});
    // The bad port follows a good one, 80, so the list must be refused as a whole and not cut down
    // to its valid entries.
    list.push_back(
        {"port", Outcome::fails, [](const Iptables& iptables, const json& value) {
             return iptables.render_rule(filter_rule("destination_factor_ports", {80, value}), "all");
         }});
    list.push_back(
        {"rate", Outcome::left_out, [](const Iptables& iptables, const json& value) {
             return iptables.render_rule(filter_rule("module", {{"limit", {{"rate", value}}}}), "all");
         }});

    // A port forward with the value is left out alone: none of its nat lines,
    // and none of its mark lines where the marks read the value.
    const auto place_in_forward = [](std::function<void(json&, const json&)> place, const json& value) {
        // Two port pairs, 80 to 8080 and 81 to 8081: the port and protocol cases spoil only index
        // 1. As the expected text has no line for the rule, the intact first pair must disappear
        // too, not just the spoiled one.
        json rule = own_forward_rule({port_entry("tcp", "80"), port_entry("tcp", "81")},
                                 {port_entry("tcp", "8080"), port_entry("tcp", "8081")});
        // Runs after the rule is complete, because some of the changes replace in_interfaces or a
        // source that is already set.
        place(rule, value);
        return rule;
    };
    const auto forward = [place_in_forward](std::function<void(json&, const json&)> place) {
        return [place, place_in_forward](const Iptables& iptables, const json& value) {
            return iptables.render_forward_rules(json::array({place_in_forward(place, value)}));
        };
    };
    // This line is rendered even when no rule yields a mark, so a marking case cannot expect an
    // empty text. The blank before the line break counts, as the comparison is exact.
    const std::string no_marks = "-A FORWARDING_MARK -j CONNMARK --restore-mark \n";
    // The uplink eth1 with mark 1 is valid and matches the interface file of the rule, so only the
    // placed value can be the reason that the marks are missing.
    const auto marks = [place_in_forward](std::function<void(json&, const json&)> place) {
        return [place, place_in_forward](const Iptables& iptables, const json& value) {
            return iptables.render_forward_marking_rules(json::array({place_in_forward(place, value)}),
                                                         {{{"name", "eth1"}, {"mark", 1}}});
        };
    };
    const auto from_port = [](json& rule, const json& value) {
        rule["ports"]["from"][1]["port"]["number"] = value;
    };
    // Both sides get the same value, so the case does not turn on a mismatch between the from and
    // to protocols.
    const auto protocol = [](json& rule, const json& value) {
        rule["ports"]["from"][1]["proto"] = value;
        rule["ports"]["to"][1]["proto"] = value;
    };
    const auto interface_id = [](json& rule, const json& value) { rule["in_interfaces"][0]["id"] = value; };
    list.push_back({"forward source", Outcome::left_out,
                    forward([](json& rule, const json& value) { rule["sources"][1]["id"] = value; })});
    list.push_back({"forward destination", Outcome::left_out,
                    forward([](json& rule, const json& value) { rule["destination"]["id"] = value; })});
    list.push_back({"forward from port", Outcome::left_out, forward(from_port)});
    list.push_back({"forward from port marks", Outcome::left_out, marks(from_port), no_marks});
    list.push_back({"forward to port", Outcome::left_out, forward([](json& rule, const json& value) {
                        rule["ports"]["to"][1]["port"]["number"] = value;
                    })});
    list.push_back({"forward protocol", Outcome::left_out, forward(protocol)});
    list.push_back({"forward protocol marks", Outcome::left_out, marks(protocol), no_marks});
    list.push_back({"forward interface id", Outcome::left_out, forward(interface_id)});
    list.push_back({"forward interface id marks", Outcome::left_out, marks(interface_id), no_marks});
    // The value argument is ignored here. The hostile text comes in through the configuration
    // instead, where the test stores it as the address of device aa:bb.
    list.push_back({"forward device address", Outcome::left_out, forward([](json& rule, const json&) {
                        rule["sources"][1] = {{"type", "device"}, {"id", "aa:bb"}};
                    })});
    // Spoils one member of an otherwise valid interface file and points the rule at it. The file
    // is written again for each value, just before the render that reads it. The network member
    // needs a source of type network as well, so that the rule refers to it.
    const auto interface_file = [](std::string key) {
        return [key](json& rule, const json& value) {
            json document = {{"name", "eth1"}, {"ip", "203.0.113.5"}, {"network", "203.0.113.0/24"}};
            document[key] = value;
            write_interface("23203", document);
            rule["in_interfaces"] = {{{"id", 23203}}};
            if (key == "network") rule["sources"][1] = {{"type", "network"}, {"id", 23203}};
        };
    };
    list.push_back({"interface file name", Outcome::left_out, forward(interface_file("name"))});
    list.push_back({"interface file name marks", Outcome::left_out, marks(interface_file("name")), no_marks});
    list.push_back({"interface file ip", Outcome::left_out, forward(interface_file("ip"))});
    list.push_back({"interface file network", Outcome::left_out, forward(interface_file("network"))});
    // Here the rule and its interface are valid and the hostile value is the mark of the uplink.
    // The uplink keeps the name eth1, so that it still matches the interface in the file.
    list.push_back({"uplink mark", Outcome::left_out,
                    [](const Iptables& iptables, const json& value) {
                        write_interface("23204", {{"name", "eth1"}, {"ip", "203.0.113.5"}});
                        json rule = forward_rule({port_entry("tcp", "80")}, json::array());
                        rule["in_interfaces"] = {{{"id", 23204}}};
                        return iptables.render_forward_marking_rules(json::array({rule}),
                                                                     {{{"name", "eth1"}, {"mark", value}}});
                    },
                    no_marks});
    return list;
}

// Runs each case with each hostile value. Both ways out of the render check the expected outcome,
// so a throw where a text was due fails just as a text where a throw was due.
TEST(HostileInput, FailsOrLeavesOutAndWritesNothingOfTheValue) {
    for (const auto& c : cases()) {
        for (const auto& hostile : kHostile) {
            Iptables iptables;
            // Only the forward device address case names aa:bb, so this is how the hostile value
            // reaches it.
            iptables.configuration = {{"Devices", {{"active", {{"aa:bb", hostile}}}}}};
            const json value = hostile;
            try {
                const std::string text = c.render(iptables, value);
                EXPECT_EQ(c.outcome, Outcome::left_out) << c.what << " " << value.dump() << " rendered:\n"
                                                        << text;
                // Comparing the whole text is stricter than searching it for the value: a
                // harmless-looking fragment of the rule fails the check too.
                EXPECT_EQ(text, c.left_out_text) << c.what << " " << value.dump();
            } catch (const RenderError& error) {
                // Only RenderError is caught. Another exception type, such as one from the JSON
                // library, leaves the loop and fails the test.
                EXPECT_EQ(c.outcome, Outcome::fails) << c.what << " " << value.dump() << ": " << error.what();
            }
        }
    }
}

// One value of one rule that cannot be written leaves out that rule alone,
// with its error line; the rule beside it is written as it would be alone.
TEST(OneBadValue, LeavesOutItsRuleAloneWithAnErrorLine) {
    write_interface("23208", {{"name", "eth1"}, {"ip", "203.0.113.5"}});  // no network
    write_interface("23209", {{"name", "eth1"}, {"ip", "203.0.113.5"}, {"network", "203.0.113.0/24"}});
    const json good = filter_rule("destination_id", "10.2.2.2", {{"destination_type", "ip"}});
    // Gives the bad rule id 32 while the good one keeps 31, so the log line shows which of the two
    // was skipped.
    const auto bad = [](const std::string& key, const json& value, const json& extra) {
        json rule = filter_rule(key, value, extra);
        rule["rule_id"] = 32;
        return rule;
    };
    const struct {
        const char* what;
        json rule;
    } filter_cases[] = {
        {"an IPv6 far end", bad("destination_id", "2001:db8::9", {{"destination_type", "ip"}})},
        {"an address range", bad("destination_id", "10.0.0.1-10.0.0.9", {{"destination_type", "ip"}})},
        {"a prefix past 32", bad("source_id", "10.0.0.0/33", {{"source_type", "ip"}})},
        {"an interface id that names none", bad("source_id", 3.5, {{"source_type", "interface"}})},
        {"a rate that is no number", bad("module", {{"limit", {{"rate", "ten"}}}}, json::object())},
        {"a rate of the wrong kind",
         bad("module", {{"limit", {{"rate", json::array({1})}}}}, json::object())},
        {"a limit without a rate", bad("module", {{"limit", {{"burst", 5}}}}, json::object())},
        {"a limit that is no map", bad("module", {{"limit", 5}}, json::object())},
        {"a module given as text", bad("module", json(R"({"limit": {"rate": 3}})"), json::object())},
        {"a fractional rate in a text", bad("module", {{"limit", {{"rate", "1.5"}}}}, json::object())},
    };
    const Iptables iptables;
    // These texts of the good rule by itself are the yardstick: rendering it beside a bad rule
    // must give the same bytes.
    const std::string alone = iptables.render_rules(json::array({good}), "statefull+icmp");
    const std::string alone_mangle = iptables.render_mangle_rules(json::array({good}), "statefull");
    for (const auto& c : filter_cases) {
        SCOPED_TRACE(c.what);
        // The log is shared and keeps growing, so the old line count serves as the index of the
        // first new line: with 4 lines before, the new one is lines[4].
        const auto before = vesk::testing::log_lines(kErrorLog).size();
        // The bad rule comes first here and last in the mangle call, so the good rule must survive
        // on either side of it.
        EXPECT_EQ(iptables.render_rules(json::array({c.rule, good}), "statefull+icmp"), alone);
        EXPECT_EQ(iptables.render_mangle_rules(json::array({good, c.rule}), "statefull"), alone_mangle);
        const auto lines = vesk::testing::log_lines(kErrorLog);
        // Must stay an ASSERT: without a new line, the index used next would be past the end of
        // the vector.
        ASSERT_GT(lines.size(), before);
        EXPECT_NE(lines[before].find("Skip rule 32: "), std::string::npos) << lines[before];
    }

    const json good_forward = own_forward_rule({port_entry("tcp", "80")}, {port_entry("tcp", "8080")});
    const std::string forward_alone = iptables.render_forward_rules(json::array({good_forward}));
    // If the good forward rendered to nothing, the comparisons below would hold even with every
    // rule dropped.
    ASSERT_FALSE(forward_alone.empty());
    const struct {
        const char* what;
        json sources;
    } forward_cases[] = {
        {"only offline devices",
         {{{"type", "device"}, {"id", "aa:bb"}}, {{"type", "device"}, {"id", "ee:ff"}}}},
        {"a network without its address", {{{"type", "network"}, {"id", 23208}}}},
    };
    // Device aa:bb is listed under active and ee:ff is not, so one case covers both a known and an
    // unknown device.
    Iptables with_devices;
    with_devices.configuration = {{"Devices", {{"active", {{"aa:bb", ""}}}}}};
    for (const auto& c : forward_cases) {
        SCOPED_TRACE(c.what);
        json rule = good_forward;
        rule["id"] = 78;
        // Interface 23209 has a name, an ip and a network, which leaves the sources as the only
        // fault of the rule.
        rule["in_interfaces"] = {{{"id", 23209}}};
        rule["sources"] = c.sources;
        const auto before = vesk::testing::log_lines(kErrorLog).size();
        EXPECT_EQ(with_devices.render_forward_rules(json::array({rule, good_forward})), forward_alone);
        const auto lines = vesk::testing::log_lines(kErrorLog);
        ASSERT_GT(lines.size(), before);
        // The wording differs by cause: sources that yield no address are logged as "Skip forward
        // rule", while an empty source list, checked further down, is logged as "Skip rule".
        EXPECT_NE(lines[before].find("Skip forward rule 78: Forwarding cannot be done without a source ip."),
                  std::string::npos)
            << lines[before];
    }
    // A forward that names no source at all is the rule's own fault: it is
    // left out as well.
    json sourceless = good_forward;
    // The copy keeps the id of the good forward, so the log line names 77 and the position of the
    // new line, not the id, ties it to this render.
    sourceless["sources"] = json::array();
    const auto before = vesk::testing::log_lines(kErrorLog).size();
    EXPECT_EQ(iptables.render_forward_rules(json::array({sourceless, good_forward})), forward_alone);
    const auto lines = vesk::testing::log_lines(kErrorLog);
    ASSERT_GT(lines.size(), before);
    EXPECT_NE(lines[before].find("Skip rule 77: Forwarding cannot be done without a source ip."),
              std::string::npos)
        << lines[before];
}

// A null mark is not a text, so the table of hostile strings does not cover it. The rule is sound
// and its interface matches the uplink; only the line that is written without any marks may
// remain.
TEST(HostileInput, UplinkWithoutMarkIsLeftOut) {
    write_interface("23205", {{"name", "eth1"}, {"ip", "203.0.113.5"}});
    json rule = forward_rule({port_entry("tcp", "80")}, json::array());
    rule["in_interfaces"] = {{{"id", 23205}}};
    const Iptables iptables;
    EXPECT_EQ(
        iptables.render_forward_marking_rules(json::array({rule}), {{{"name", "eth1"}, {"mark", nullptr}}}),
        "-A FORWARDING_MARK -j CONNMARK --restore-mark \n");
}

// The ids fail for different reasons: the thirty letters are plain characters and test the length
// alone, and 5 is a number instead of a text. Each must give an empty text without a throw, since
// nothing here catches RenderError.
TEST(HostileInput, TagIdsOutsideTheSetNamesAreLeftOut) {
    const Iptables iptables;
    for (const json& id :
         {json("a b"), json("lab\nCOMMIT"), json(""), json(std::string(30, 'x')), json(5), json("a/b")})
        EXPECT_EQ(iptables.render_rules(json::array({filter_rule("source_id", id, {{"source_type", "tag"}})}),
                                        "all"),
                  "")
            << id.dump();
}

}  // namespace
