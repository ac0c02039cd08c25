// Port-forward DNAT lines, their source and port lists, and forward marks.

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "library/firewall/iptables.hpp"

namespace {

using iptables_test::forward_rule;
using iptables_test::port_entry;
using iptables_test::write_interface;
using library::firewall::iptables::Iptables;
using library::firewall::iptables::json;
using library::firewall::iptables::RenderError;

// Checks the DNAT and mark lines rendered from JSON forward rules. A rule names its interfaces by
// id, and the renderer takes name, address and network from files under /etc/vesk, while device
// sources are looked up in the configuration; SetUp prepares both. A single rule can end as text,
// as an empty string or as a RenderError, and the tests fix which one applies. The list renderers
// leave a failing rule out and carry on. googletest builds a new fixture for each test, so changes
// to the Iptables member do not carry over.
class ForwardTest : public ::testing::Test {
protected:
    // 23003 and 23004 are complete; each of the others lacks something or has another role. 23005
    // has an empty ip, 23006 no name, 23008 no network, and 23007 is an interface that the mark
    // test does not list as an uplink. Changing a file here can alter the outcome of several
    // tests.
    void SetUp() override {
        write_interface("23003", {{"name", "eth1"}, {"ip", "203.0.113.5"}, {"network", "203.0.113.0/24"}});
        write_interface("23004", {{"name", "eth2"}, {"ip", "198.18.0.1"}, {"network", "198.18.0.0/16"}});
        write_interface("23005", {{"name", "eth3"}, {"ip", ""}});
        write_interface("23006", {{"ip", "198.18.9.9"}});
        write_interface("23007", {{"name", "lan0"}, {"ip", "10.9.0.1"}, {"network", "10.9.0.0/24"}});
        write_interface("23008", {{"name", "eth4"}, {"ip", "198.19.0.1"}});
        // One device has an address and one has an empty string, so that a known device without an
        // address can be tested apart from an unknown one.
        iptables.configuration = {{"Devices", {{"active", {{"aa:bb", "10.0.0.5"}, {"cc:dd", ""}}}}}};
    }
    std::string error_of(const json& rule) {
        try {
            iptables.render_forward_rule(rule);
        } catch (const RenderError& error) {
            return error.what();
        }
        // Matches none of the expected sentences, so a rule that unexpectedly renders fails with a
        // readable difference.
        return "no error";
    }
    Iptables iptables;
};

// Contains the address of interface 23003, so it fits only lines that enter through eth1.
const std::string kTail =
    " -d 203.0.113.5/32 -m conntrack --ctstate NEW,ESTABLISHED,RELATED -j DNAT --to-destination ";

TEST_F(ForwardTest, WorkedExampleByteForByte) {
    // "tcp/udp" on both sides gives one tcp and one udp line. The source range keeps its colon for
    // --dport, while the destination range is written with a dash: 80:90 becomes 80-90.
    const json rule = forward_rule({port_entry("tcp/udp", "8080:8090")}, {port_entry("tcp/udp", "80:90")});
    const std::string lines =
        "-A CUSTOMPREROUTE -i eth1 -s 198.51.100.7,198.51.100.8 -p tcp -m multiport --dport 8080:8090 -d "
        "203.0.113.5/32 -m conntrack --ctstate NEW,ESTABLISHED,RELATED -j DNAT --to-destination "
        "192.168.10.20:80-90\n"
        "-A CUSTOMPREROUTE -i eth1 -s 198.51.100.7,198.51.100.8 -p udp -m multiport --dport 8080:8090 -d "
        "203.0.113.5/32 -m conntrack --ctstate NEW,ESTABLISHED,RELATED -j DNAT --to-destination "
        "192.168.10.20:80-90\n";
    EXPECT_EQ(iptables.render_forward_rule(rule), lines);
    // The rule may also be passed as a string holding its JSON text, with the same result.
    EXPECT_EQ(iptables.render_forward_rule(rule.dump()), lines);
    // The list form adds a newline after each rule's text, which already ends in one, so an empty
    // line follows each rule. Repeated rules are written twice.
    EXPECT_EQ(iptables.render_forward_rules(json::array({rule})), lines + "\n");
    EXPECT_EQ(iptables.render_forward_rules(json::array({rule, rule})), lines + "\n" + lines + "\n");
    EXPECT_EQ(iptables.render_forward_rules(json::array()), "");
}

TEST_F(ForwardTest, PortPairing) {
    // With a single destination, the sources 80, 8080, 80 and "" shrink to 80,8080: the repeat and
    // the empty port are dropped, and the udp entry is not compared with the tcp destination. With
    // two destinations, 80 goes to 8080 and 81 to 8081, while source 82 has no partner and is
    // ignored.
    const std::string head = "-A CUSTOMPREROUTE -i eth1 -s 198.51.100.7,198.51.100.8 -p ";
    // One destination takes every distinct source port.
    EXPECT_EQ(iptables.render_forward_rule(forward_rule({port_entry("tcp", "80"), port_entry("udp", "8080"),
                                                         port_entry("tcp", "80"), port_entry("tcp", "")},
                                                        {port_entry("tcp", "3000:3010")})),
              head + "tcp -m multiport --dport 80,8080" + kTail + "192.168.10.20:3000-3010\n");
    // Several destinations pair by position; extra sources are unused.
    EXPECT_EQ(iptables.render_forward_rule(
                  forward_rule({port_entry("tcp", "80"), port_entry("sctp", "81"), port_entry("udp", "82")},
                               {port_entry("tcp", "8080"), port_entry("sctp", "8081")})),
              head + "tcp -m multiport --dport 80" + kTail + "192.168.10.20:8080\n" + head +
                  "sctp -m multiport --dport 81" + kTail + "192.168.10.20:8081\n");
    // No destination ports: no lines and no error.
    EXPECT_EQ(iptables.render_forward_rule(forward_rule({port_entry("tcp", "80")}, json::array())), "");
}

TEST_F(ForwardTest, ErrorSentencesInOrder) {
    const json none = json::array();
    const json one = json::array({port_entry("tcp", "80")});
    // The second rule also has a protocol mismatch at its second position, so its sentence shows
    // that the counts are compared before the protocols.
    const struct {
        json rule;
        std::string sentence;
    } cases[] = {
        {forward_rule(none, one), "Forwarding cannot be done without a port definition."},
        {forward_rule(json::array({port_entry("tcp", "80"), port_entry("udp", "81")}),
                      json::array({port_entry("tcp", "1"), port_entry("tcp", "2"), port_entry("tcp", "3")})),
         "The number of destination ports cannot be greater than the number of source ports."},
        {forward_rule(json::array({port_entry("tcp", "80"), port_entry("udp", "81")}),
                      json::array({port_entry("tcp", "1"), port_entry("tcp", "2")})),
         "The protocols must match when defining the destination and source port."},
        {forward_rule(json::array({port_entry("tcp", ""), {{"proto", "tcp"}}}), one),
         "Forwarding cannot be done without a source port."},
    };
    for (const auto& c : cases) {
        json rule = c.rule;
        // Sources and destination are emptied so that each rule has later errors as well; the port
        // sentence must still win.
        rule["sources"] = json::array();  // the port tests come first
        rule["destination"] = json::object();
        EXPECT_EQ(error_of(rule), c.sentence) << rule.dump();
    }
    // From here on the same rule is changed step by step, so the order of the statements matters:
    // each check relies on the fields left by the ones before it.
    json rule = forward_rule(one, one);
    // An empty ip, an unknown device, a device without an address and an interface file without a
    // network: four sources that give no address.
    rule["sources"] = {{{"type", "ip"}, {"id", ""}},
                       {{"type", "device"}, {"id", "ee:ff"}},
                       {{"type", "device"}, {"id", "cc:dd"}},
                       {{"type", "network"}, {"id", 23008}}};
    // The destination is missing too, yet the result below is empty text and not an error, so
    // unresolved sources end the work before the destination is checked.
    rule["destination"] = json::object();
    // Sources that all resolve to nothing today leave the rule out; no
    // source at all is an error.
    EXPECT_EQ(iptables.render_forward_rule(rule), "");
    rule["sources"] = json::array();
    EXPECT_EQ(error_of(rule), "Forwarding cannot be done without a source ip.");
    rule["sources"] = {{{"type", "ip"}, {"id", "198.51.100.7"}}};
    EXPECT_EQ(error_of(rule), "Forwarding cannot be done without a destination ip.");
    // The destination is checked before the interfaces, so the sentence stays the same with no
    // interface left.
    rule["in_interfaces"] = json::array();
    EXPECT_EQ(error_of(rule), "Forwarding cannot be done without a destination ip.");
    rule["destination"] = {{"id", "192.168.10.20/24"}};
    // An empty interface list gives empty text, unlike a list whose files cannot be found.
    EXPECT_EQ(iptables.render_forward_rule(rule), "");
    rule["in_interfaces"] = {{{"id", 23003}}};
    const std::string on_eth1 = iptables.render_forward_rule(rule);
    // Stops the test if nothing was rendered; otherwise the comparison below could succeed with
    // two empty strings.
    ASSERT_NE(on_eth1, "");
    // An in-interface whose file is gone (its uplink was removed) is left
    // out alone; with none left the rule fails.
    rule["in_interfaces"] = {{{"id", 23999}}, {{"id", 23003}}, {{"id", "../23003"}}};
    EXPECT_EQ(iptables.render_forward_rule(rule), on_eth1);
    rule["in_interfaces"] = {{{"id", 23999}}};
    // The sentence repeats the id as the rule gave it, whether a number or a string.
    EXPECT_EQ(error_of(rule), "Cannot find interface config file by interface id: 23999");
    rule["in_interfaces"] = {{{"id", "../23003"}}};
    EXPECT_EQ(error_of(rule), "Cannot find interface config file by interface id: ../23003");
    // A failing rule is left out of the list alone.
    const std::string good = iptables.render_forward_rule(forward_rule(one, one));
    ASSERT_NE(good, "");
    // The rule in the middle still has only the interface that cannot be found. It leaves neither
    // text nor an empty line between its neighbours.
    EXPECT_EQ(
        iptables.render_forward_rules(json::array({forward_rule(one, one), rule, forward_rule(one, one)})),
        good + "\n" + good + "\n");
}

TEST_F(ForwardTest, SourcesAndInterfaceFiles) {
    json rule = forward_rule(json::array({port_entry("tcp", "22")}), json::array({port_entry("tcp", "22")}));
    rule["destination"] = {{"id", "192.168.10.20/24"}};
    rule["sources"] = {{{"type", "device"}, {"id", "aa:bb"}},     {{"type", "ip"}, {"id", "10.0.0.5"}},
                       {{"type", "ip"}, {"id", "10.0.0.5"}},      {{"type", "device"}, {"id", "ee:ff"}},
                       {{"type", "network"}, {"id", 23004}},      {{"type", "network"}, {"id", "23008"}},
                       {{"type", "ip"}, {"id", "172.16.0.9/12"}}, {{"type", "ip"}, {"id", ""}}};
    // Interfaces in order; one without ip and one without name are skipped.
    rule["in_interfaces"] = {{{"id", 23004}}, {{"id", 23005}}, {{"id", 23006}}, {{"id", "23003"}}};
    // The /24 of the destination is cut off, because the DNAT target is a single address.
    const std::string tail =
        " -m conntrack --ctstate NEW,ESTABLISHED,RELATED -j DNAT --to-destination 192.168.10.20:22\n";
    const std::string sources = " -s 10.0.0.5,198.18.0.0/16,172.16.0.0/12 -p tcp -m multiport --dport 22";
    // Lines follow the order of the rule's interfaces, so eth2 comes before eth1, and each line
    // matches its own interface's address as a /32.
    EXPECT_EQ(iptables.render_forward_rule(rule),
              "-A CUSTOMPREROUTE -i eth2" + sources + " -d 198.18.0.1/32" + tail +
                  "-A CUSTOMPREROUTE -i eth1" + sources + " -d 203.0.113.5/32" + tail);
    // All interfaces without an address: no text, and no empty line either.
    rule["in_interfaces"] = {{{"id", 23005}}};
    EXPECT_EQ(iptables.render_forward_rules(json::array({rule})), "");
}

TEST_F(ForwardTest, ForwardMarks) {
    // Written first and even without rules, so that packets of a known connection get their saved
    // mark back. The space before the newline is part of the expected text.
    const std::string restore = "-A FORWARDING_MARK -j CONNMARK --restore-mark \n";
    // eth1 is listed twice, and the later mark, 3, replaces 2. eth4 has a null mark, which counts
    // as no mark and is not an error.
    const json wans = {{{"name", "eth1"}, {"mark", 2}, {"ip", "203.0.113.5"}},
                       {{"name", "eth2"}, {"mark", 5}},
                       {{"name", "eth1"}, {"mark", 3}},
                       {{"name", "eth4"}, {"mark", nullptr}}};
    EXPECT_EQ(iptables.render_forward_marking_rules(json::array(), wans), restore);

    // The empty destination port list does not matter here, because marks are built from the
    // "from" ports alone.
    json rule = forward_rule({port_entry("tcp/udp", "8080"), port_entry("tcp", "22:23")}, json::array());
    // Uplinks eth1 and eth2, a LAN interface, an empty ip, an uplink without
    // a mark.
    rule["in_interfaces"] = {
        {{"id", 23003}}, {{"id", 23007}}, {{"id", 23005}}, {{"id", 23008}}, {{"id", 23004}}};
    const auto pair = [](const std::string& selector, int mark) {
        // The mark is set on the packet first and then saved to the connection; in the other order
        // the old mark would be saved.
        return "-A FORWARDING_MARK " + selector + " -j MARK --set-mark " + std::to_string(mark) +
               " \n-A FORWARDING_MARK " + selector + " -j CONNMARK --save-mark \n";
    };
    // Only eth1 and eth2 have a mark. Each gets three selectors, since "tcp/udp" splits into two
    // and 22:23 adds one, and each selector gives two lines: 2 * 3 * 2 = 12 after the restore
    // line.
    EXPECT_EQ(iptables.render_forward_marking_rules(json::array({rule}), wans),
              restore + pair("-i eth1 -p tcp --dport 8080", 3) + pair("-i eth1 -p udp --dport 8080", 3) +
                  pair("-i eth1 -p tcp --dport 22:23", 3) + pair("-i eth2 -p tcp --dport 8080", 5) +
                  pair("-i eth2 -p udp --dport 8080", 5) + pair("-i eth2 -p tcp --dport 22:23", 5));

    // An uplink without a mark field fails the whole call, whereas a null mark is accepted.
    EXPECT_THROW(
        iptables.render_forward_marking_rules(json::array({rule}), json::array({{{"name", "eth1"}}})),
        RenderError);
    EXPECT_THROW(iptables.render_forward_marking_rules(json::object(), wans), RenderError);
    // A rule whose marks cannot be written is left out alone, none of its
    // lines written.
    json no_from = rule;
    no_from["ports"].erase("from");
    json icmp = rule;
    // The tcp entry is valid on its own, but the icmp entry after it fails the rule, so the lines
    // for 9090 must not appear either.
    icmp["ports"]["from"] = {port_entry("tcp", "9090"), port_entry("icmp", "8")};
    json one = rule;
    // This is the one rule of the three that can be written; it shows that the two failing rules
    // before it do not stop the list.
    one["in_interfaces"] = {{{"id", 23004}}};
    one["ports"]["from"] = {port_entry("tcp", "8080")};
    EXPECT_EQ(iptables.render_forward_marking_rules(json::array({no_from, icmp, one}), wans),
              restore + pair("-i eth2 -p tcp --dport 8080", 5));
}

}  // namespace
