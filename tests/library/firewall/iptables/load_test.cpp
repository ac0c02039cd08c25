// What the renderers write loads: the blocks, in a skeleton that declares the
// chains of the three tables, pass iptables-restore --test in this test's own
// network namespace once the address sets they name exist.

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "library/firewall/iptables.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using iptables_test::forward_rule;
using iptables_test::port_entry;
using iptables_test::write_interface;
using library::firewall::iptables::Iptables;
using library::firewall::iptables::json;

// Wraps the rendered lines in a complete iptables-restore input: one section per table, opened by
// its name and closed by COMMIT. Chains belong to a single table, which is why LOG_DROP is
// declared under both filter and mangle. A non-empty block has to end with a line feed, because
// COMMIT follows it directly; an empty block leaves a table with chains and no rules. All three
// parameters are strings, so swapped arguments would still compile.
std::string skeleton(const std::string& filter, const std::string& nat, const std::string& mangle) {
    return "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
           ":CUSTOMINPUT - [0:0]\n:CUSTOMFRWD - [0:0]\n:CUSTOMOUT - [0:0]\n:LOG_DROP - [0:0]\n" +
           filter +
           "COMMIT\n*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
           ":POSTROUTING ACCEPT [0:0]\n:CUSTOMPREROUTE - [0:0]\n" +
           nat +
           "COMMIT\n*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n"
           ":OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:LOG_DROP - [0:0]\n:FORWARDING_MARK - [0:0]\n" +
           mangle + "COMMIT\n";
}

// With --test the rules are parsed and built but not committed, so the tables of the namespace
// stay as they were. Standard error is merged into the output so that a refusal's message reaches
// the failing assertion.
vesk::testing::ShellResult restore_test(const std::string& text) {
    const auto file = vesk::testing::sandbox_dir() / "iptables_load_test.rules";
    vesk::testing::write_file(file, text);
    return vesk::testing::sh("iptables-restore --test < " + file.string() + " 2>&1");
}

// Lays the given fields over defaults. A key in both takes the given value, so a "deny" replaces
// "allow" and a module object replaces the null.
json rule(json fields) {
    json base = {{"rule_id", 1}, {"action", "allow"}, {"module", nullptr}};
    base.update(fields);
    return base;
}

TEST(LoadTest, RenderedBlocksPassIptablesRestore) {
    // The names follow from the ids in the rules below: user 42, group 7, tag lab and site 3. A
    // rule that matches on an absent set is refused, so the sets must exist before the load.
    for (const char* set : {"u_42", "g_7", "t_lab", "site_3"})
        ASSERT_EQ(vesk::testing::sh(std::string("ipset create ") + set + " hash:net").status, 0) << set;
    // Both forwards name this interface by its id, 23103, and its name eth1 is also that of the
    // marked uplink in `wans`.
    write_interface("23103", {{"name", "eth1"}, {"ip", "203.0.113.5"}, {"network", "203.0.113.0/24"}});

    const json ports = {{"destination_factor_type", "port"}};
    // Ids come as numbers and as strings: user 42 is a number as a source and "42" as a
    // destination. Only u_42 is created, so neither form may render another user set name.
    const json rules = json::array({
        rule({{"source_type", "user"},
              {"source_id", 42},
              {"destination_type", "any"},
              {"destination_factor_type", "port"},
              {"destination_factor_port_type", "tcp"},
              {"destination_factor_ports", {80, 443}}}),
        rule({{"action", "deny"},
              {"source_type", "interface"},
              {"source_id", "eth1"},
              {"destination_type", "ip"},
              {"destination_id", "10.0.0.5"},
              {"destination_factor_type", "any"}}),
        rule({{"source_type", "ip"},
              {"source_id", "192.168.1.10"},
              {"destination_type", "group"},
              {"destination_id", 7},
              {"destination_factor_type", "any"},
              {"module", {{"limit", {{"rate", 10}}}}}}),
        rule({{"source_type", "tag"},
              {"source_id", "lab"},
              {"destination_type", "site"},
              {"destination_id", "3"},
              {"destination_factor_type", "port"},
              {"destination_factor_port_type", "tcpudp"},
              {"destination_factor_ports", {53, "1000:2000"}},
              {"module", {{"limit", {{"rate", 1}}}}}}),
        rule({{"source_type", "device"},
              {"source_id", "10.0.0.9"},
              {"destination_type", "interface"},
              {"destination_id", "eth0"},
              {"destination_factor_type", "website"}}),
        rule({{"source_type", "network"},
              {"destination_type", "user"},
              {"destination_id", "42"},
              {"destination_factor_type", "port"},
              {"destination_factor_port_type", "udp"},
              {"destination_factor_ports", {"123"}}}),
    });

    // Both tcp/udp ranges span eleven ports, 8080 to 8090 and 80 to 90.
    json forward = forward_rule({port_entry("tcp/udp", "8080:8090"), port_entry("sctp", "99")},
                                {port_entry("tcp/udp", "80:90"), port_entry("sctp", "9")});
    forward["in_interfaces"] = {{{"id", 23103}}};
    // Two entries stand against one here, so the load also covers port lists of unequal length.
    json single =
        forward_rule({port_entry("tcp", "22"), port_entry("udp", "2222")}, {port_entry("tcp", "22")});
    // The same interface id as above, this time as a string.
    single["in_interfaces"] = {{{"id", "23103"}}};
    const json forwards = json::array({forward, single});
    // The outer braces make this a list holding one object; with one pair fewer it would be the
    // object itself.
    const json wans = {{{"name", "eth1"}, {"mark", 4}}};

    const Iptables iptables;
    std::string filter;
    // The modes are appended to one block, so a line that iptables refuses in any of them fails
    // the whole load.
    for (const char* mode : {"statefull", "all", "statefull+icmp"})
        filter += iptables.render_rules(rules, mode);
    const std::string nat = iptables.render_forward_rules(forwards);
    // The mangle lines go to PREROUTING, where "-o" has no meaning: the
    // template hands this filter no rule with an interface destination.
    json mangle_rules = rules;
    mangle_rules.erase(4);
    const std::string mangle = iptables.render_mangle_rules(mangle_rules, "statefull") +
                               iptables.render_forward_marking_rules(forwards, wans);
    // Empty blocks would load without error, so this and the next check first prove that the sctp
    // forward and the uplink's mark were rendered.
    ASSERT_NE(nat.find("-p sctp"), std::string::npos) << nat;
    ASSERT_NE(mangle.find("--set-mark 4"), std::string::npos) << mangle;

    const auto result = restore_test(skeleton(filter, nat, mangle));
    // The whole input is printed on failure, so a line number in the error can be looked up.
    EXPECT_EQ(result.status, 0) << result.output << "\n" << skeleton(filter, nat, mangle);

    // The check is not vacuous: a set that does not exist is refused.
    const auto missing =
        restore_test(skeleton("-A CUSTOMINPUT -m set --match-set u_404 src -j ACCEPT\n", "", ""));
    // The other two blocks are empty, so the set match is the only rule that can cause the
    // refusal.
    EXPECT_NE(missing.status, 0) << missing.output;
}

}  // namespace
