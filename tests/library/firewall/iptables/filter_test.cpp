// Filter and mangle lines of allow and deny rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "library/firewall/iptables.hpp"

namespace {

using library::firewall::iptables::Iptables;
using library::firewall::iptables::json;
using library::firewall::iptables::RenderError;

// Builds firewall rules as JSON, renders them with a default-constructed Iptables and compares the
// text character by character, or by newline count where only the number of lines matters. A
// filter block has one line each for CUSTOMINPUT, CUSTOMFRWD and CUSTOMOUT, and the last one has
// source and destination turned round. Mangle rules give at most one PREROUTING line each. An
// empty selector still leaves its separating space, so the runs of spaces in the expected strings
// must be kept. The tests share no state and can run in any order.
std::size_t line_count(const std::string& text) {
    // Counts newlines, so text without a final newline comes out one short. std::count returns a
    // signed type, and the cast lets the result be compared with the std::size_t expectations.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(RenderRules, WorkedExamplesByteForByte) {
    const Iptables iptables;
    const json user_ports = {{"action", "allow"},
                             {"source_type", "user"},
                             {"source_id", 42},
                             {"destination_type", "any"},
                             {"destination_factor_type", "port"},
                             {"destination_factor_port_type", "tcp"},
                             {"destination_factor_ports", {80, 443}},
                             {"module", nullptr}};
    // Source user 42 becomes the set u_42, matched as src on the way in and as dst in CUSTOMOUT.
    // Destination "any" adds no match, only the second space before -p.
    EXPECT_EQ(
        iptables.render_rules(json::array({user_ports}), "statefull"),
        "-A CUSTOMINPUT -m set --match-set u_42 src  -p tcp -m multiport --dport 80,443 -m conntrack "
        "--ctstate "
        "NEW,RELATED -j ACCEPT\n"
        "-A CUSTOMFRWD -m set --match-set u_42 src  -p tcp -m multiport --dport 80,443 -m conntrack "
        "--ctstate "
        "NEW,RELATED -j ACCEPT\n"
        "-A CUSTOMOUT -m set --match-set u_42 dst  -p tcp -m multiport --dport 80,443 -m conntrack --ctstate "
        "NEW,RELATED -j ACCEPT\n");

    const json interface_deny = {
        {"action", "deny"},         {"source_type", "interface"},   {"source_id", "eth1"},
        {"destination_type", "ip"}, {"destination_id", "10.0.0.5"}, {"destination_factor_type", "any"},
        {"module", nullptr}};
    // An interface source turns from -i to -o in CUSTOMOUT, while the -d address turns to -s. Mode
    // "all" writes no conntrack match, so the empty factor and state leave three spaces before -j.
    EXPECT_EQ(iptables.render_rules(json::array({interface_deny}), "all"),
              "-A CUSTOMINPUT -i eth1 -d 10.0.0.5   -j LOG_DROP\n"
              "-A CUSTOMFRWD -i eth1 -d 10.0.0.5   -j LOG_DROP\n"
              "-A CUSTOMOUT -o eth1 -s 10.0.0.5   -j LOG_DROP\n");

    const json limited = {{"action", "allow"},
                          {"source_type", "ip"},
                          {"source_id", "192.168.1.10"},
                          {"destination_type", "group"},
                          {"destination_id", 7},
                          {"destination_factor_type", "any"},
                          {"module", {{"limit", {{"rate", 10}}}}}};
    // The rate of 10 is cut to two thirds and rounded down: 10 * 2 / 3 = 6, used for both the
    // limit and the burst.
    const std::string limit = " -m limit --limit 6/s --limit-burst 6";
    // The limit stands directly after the source selector, before the destination. The "+icmp"
    // mode appends a second block of three lines in which -p icmp takes the place of the conntrack
    // match.
    EXPECT_EQ(iptables.render_rules(json::array({limited}), "statefull+icmp"),
              "-A CUSTOMINPUT -s 192.168.1.10" + limit +
                  " -m set --match-set g_7 dst  -m conntrack --ctstate NEW,RELATED -j ACCEPT\n"
                  "-A CUSTOMFRWD -s 192.168.1.10" +
                  limit +
                  " -m set --match-set g_7 dst  -m conntrack --ctstate NEW,RELATED -j ACCEPT\n"
                  "-A CUSTOMOUT -d 192.168.1.10" +
                  limit +
                  " -m set --match-set g_7 src  -m conntrack --ctstate NEW,RELATED -j ACCEPT\n"
                  "-A CUSTOMINPUT -s 192.168.1.10" +
                  limit +
                  " -m set --match-set g_7 dst  -p icmp -j ACCEPT\n"
                  "-A CUSTOMFRWD -s 192.168.1.10" +
                  limit +
                  " -m set --match-set g_7 dst  -p icmp -j ACCEPT\n"
                  "-A CUSTOMOUT -d 192.168.1.10" +
                  limit + " -m set --match-set g_7 src  -p icmp -j ACCEPT\n");

    // render_rule gives the block without the final newline.
    EXPECT_EQ(iptables.render_rule(interface_deny, "all"),
              "-A CUSTOMINPUT -i eth1 -d 10.0.0.5   -j LOG_DROP\n"
              "-A CUSTOMFRWD -i eth1 -d 10.0.0.5   -j LOG_DROP\n"
              "-A CUSTOMOUT -o eth1 -s 10.0.0.5   -j LOG_DROP");
}

TEST(RenderRules, SelectorsOutsideTheSixAndModes) {
    const Iptables iptables;
    // No action is given, and the rule still renders as ACCEPT. A "network" destination and a
    // "website" factor add no match here, so neither narrows the filter lines.
    const json open = {
        {"source_type", "any"}, {"destination_type", "network"}, {"destination_factor_type", "website"}};
    const std::string statefull = iptables.render_rule(open, "statefull");
    // Source, destination and factor are all empty, which leaves four spaces before the conntrack
    // match.
    EXPECT_EQ(statefull,
              "-A CUSTOMINPUT    -m conntrack --ctstate NEW,RELATED -j ACCEPT\n"
              "-A CUSTOMFRWD    -m conntrack --ctstate NEW,RELATED -j ACCEPT\n"
              "-A CUSTOMOUT    -m conntrack --ctstate NEW,RELATED -j ACCEPT");
    // Both spellings of the mode, and a null mode, must give the same text.
    EXPECT_EQ(iptables.render_rule(open, "stateful"), statefull);
    EXPECT_EQ(iptables.render_rule(open, nullptr), statefull);
    // An empty list gives an empty string, without even a newline.
    EXPECT_EQ(iptables.render_rules(json::array(), "all"), "");
}

TEST(RenderRules, LineCountsPerFactorPortTypeAndMode) {
    struct Case {
        json factor;
        json port_type;
        std::size_t lines_stateful;  // any mode but "statefull+icmp" ("all" included)
        // Counts rule lines only; the extra empty line is added in the comparison below.
        std::size_t lines_icmp;
    };
    // Each block has three lines. For example, "tcpudp" gives a tcp and a udp block, 2 * 3 = 6,
    // and icmp mode adds a single block, not one per protocol, for 9. An unknown or null port type
    // gives no port block, so only the three icmp lines remain.
    const Case cases[] = {
        {"application", nullptr, 3, 6}, {"any", nullptr, 3, 6}, {"website", nullptr, 3, 6},
        {nullptr, nullptr, 3, 6},       {"port", "tcp", 3, 6},  {"port", "udp", 3, 6},
        {"port", "tcpudp", 6, 9},       {"port", "sctp", 0, 3}, {"port", nullptr, 0, 3},
    };
    const Iptables iptables;
    for (const auto& c : cases) {
        // One rule serves all cases because the fields a factor does not use raise no error, such
        // as the ports when the factor is "website".
        const json rule = {{"source_type", "ip"},
                           {"source_id", "10.1.1.1"},
                           {"destination_factor_type", c.factor},
                           {"destination_factor_id", "http"},
                           {"destination_factor_port_type", c.port_type},
                           {"destination_factor_ports", {22, "1000:2000"}}};
        for (const char* mode : {"stateful", "statefull", "all"}) {
            const std::string text = iptables.render_rules(json::array({rule}), mode);
            EXPECT_EQ(line_count(text), c.lines_stateful) << rule.dump() << " " << mode << "\n" << text;
        }
        const std::string icmp = iptables.render_rules(json::array({rule}), "statefull+icmp");
        // With no port block, the newline that joins it to the icmp block is still written. For
        // "sctp" that makes 3 + 1 = 4 newlines.
        EXPECT_EQ(line_count(icmp), c.lines_icmp + (c.lines_stateful == 0 ? 1 : 0)) << rule.dump() << "\n"
                                                                                    << icmp;
    }
}

TEST(RenderRules, UnknownPortTypeInIcmpModeWritesAnEmptyLineFirst) {
    const Iptables iptables;
    // The ports are missing altogether, yet rendering does not fail for this port type, unlike the
    // "udp" rules in MalformedValuesFail.
    const json rule = {{"source_type", "ip"},
                       {"source_id", "10.1.1.1"},
                       {"destination_factor_type", "port"},
                       {"destination_factor_port_type", "sctp"}};
    // The leading newline ends an empty first block; the icmp lines that follow carry no port
    // match.
    EXPECT_EQ(iptables.render_rules(json::array({rule}), "statefull+icmp"),
              "\n-A CUSTOMINPUT -s 10.1.1.1   -p icmp -j ACCEPT\n"
              "-A CUSTOMFRWD -s 10.1.1.1   -p icmp -j ACCEPT\n"
              "-A CUSTOMOUT -d 10.1.1.1   -p icmp -j ACCEPT\n");
    // Without the icmp block nothing remains, and the result is an empty string, not an error.
    EXPECT_EQ(iptables.render_rule(rule, "statefull"), "");
}

TEST(RenderRules, TcpudpAndApplicationBlocks) {
    const Iptables iptables;
    const json both = {{"action", "deny"},
                       {"destination_factor_type", "port"},
                       {"destination_factor_port_type", "tcpudp"},
                       {"destination_factor_ports", {53, "8000:8080"}}};
    // The whole tcp block comes before the udp block; the protocols do not alternate within a
    // chain. A port range keeps its colon inside the multiport list.
    EXPECT_EQ(iptables.render_rule(both, "all"),
              "-A CUSTOMINPUT   -p tcp -m multiport --dport 53,8000:8080  -j LOG_DROP\n"
              "-A CUSTOMFRWD   -p tcp -m multiport --dport 53,8000:8080  -j LOG_DROP\n"
              "-A CUSTOMOUT   -p tcp -m multiport --dport 53,8000:8080  -j LOG_DROP\n"
              "-A CUSTOMINPUT   -p udp -m multiport --dport 53,8000:8080  -j LOG_DROP\n"
              "-A CUSTOMFRWD   -p udp -m multiport --dport 53,8000:8080  -j LOG_DROP\n"
              "-A CUSTOMOUT   -p udp -m multiport --dport 53,8000:8080  -j LOG_DROP");
    const json app = {{"source_type", "tag"},
                      {"source_id", "lab"},
                      {"destination_factor_type", "application"},
                      {"destination_factor_id", "BitTorrent"}};
    // A tag source becomes the set t_lab, and the application name goes unchanged into the ndpi
    // match. The icmp lines keep that match, so they are still narrowed to the application.
    EXPECT_EQ(
        iptables.render_rule(app, "statefull+icmp"),
        "-A CUSTOMINPUT -m set --match-set t_lab src  -m ndpi --proto BitTorrent -m conntrack --ctstate "
        "NEW,RELATED -j ACCEPT\n"
        "-A CUSTOMFRWD -m set --match-set t_lab src  -m ndpi --proto BitTorrent -m conntrack --ctstate "
        "NEW,RELATED -j ACCEPT\n"
        "-A CUSTOMOUT -m set --match-set t_lab dst  -m ndpi --proto BitTorrent -m conntrack --ctstate "
        "NEW,RELATED -j ACCEPT\n"
        "-A CUSTOMINPUT -m set --match-set t_lab src  -m ndpi --proto BitTorrent -p icmp -j ACCEPT\n"
        "-A CUSTOMFRWD -m set --match-set t_lab src  -m ndpi --proto BitTorrent -p icmp -j ACCEPT\n"
        "-A CUSTOMOUT -m set --match-set t_lab dst  -m ndpi --proto BitTorrent -p icmp -j ACCEPT");
}

TEST(RenderRules, RateArithmetic) {
    // Two thirds, rounded down and never below 1: 100 gives 66, while 1, 0 and -5 all give 1. A
    // fraction is dropped before the division, since 10.9 gives 6 and not 7. Numeric strings count
    // as numbers, even with a leading space. The last case would overflow a signed 64-bit integer
    // if it were doubled before being divided by 3.
    const struct {
        json rate;
        std::string expected;
    } cases[] = {{1, "1"},    {2, "1"},    {3, "2"},     {10, "6"},
                 {15, "10"},  {100, "66"}, {0, "1"},     {-5, "1"},
                 {10.9, "6"}, {"10", "6"}, {" 10", "6"}, {9000000000000000000LL, "6000000000000000000"}};
    const Iptables iptables;
    for (const auto& c : cases) {
        const json rule = {
            {"source_type", "site"}, {"source_id", "3"}, {"module", {{"limit", {{"rate", c.rate}}}}}};
        const std::string block = iptables.render_rule(rule, "all");
        // Only the first line is compared, up to its newline. The four spaces before -j come from
        // the empty destination, factor and state.
        EXPECT_EQ(block.substr(0, block.find('\n')),
                  "-A CUSTOMINPUT -m set --match-set site_3 src -m limit --limit " + c.expected +
                      "/s --limit-burst " + c.expected + "    -j ACCEPT")
            << c.rate.dump();
    }
    // An empty module or limit is no limit (malformed ones leave their rule
    // out with an error line: the hostile-value tests).
    for (const json& module :
         {json(nullptr), json::object(), json{{"limit", nullptr}}, json{{"limit", json::object()}}})
        EXPECT_EQ(iptables.render_rule({{"module", module}}, "all").find("limit"), std::string::npos)
            << module.dump();
}

TEST(RenderRules, MalformedValuesFail) {
    const Iptables iptables;
    // The rules must come as an array and each entry must be an object; otherwise the whole call
    // throws.
    EXPECT_THROW(iptables.render_rules(json::object(), "all"), RenderError);
    EXPECT_THROW(iptables.render_rules(json::array({"rule"}), "all"), RenderError);
    for (const json& ports :
         {json(nullptr), json("80"), json::array(), json::array({0}), json::array({"70000"})}) {
        // The rule_id is there so that the error text can name the rule. The port lists fail for
        // being null, a bare string or empty, or for holding a port outside 1 to 65535, such as 0
        // or "70000".
        const json rule = {{"rule_id", 4},
                           {"destination_factor_type", "port"},
                           {"destination_factor_port_type", "udp"},
                           {"destination_factor_ports", ports}};
        // EXPECT_THROW would check only the type; catching the error here lets the message be
        // checked too.
        try {
            iptables.render_rule(rule, "all");
            // Records the failure without leaving the loop, so the remaining port lists are still
            // tried.
            ADD_FAILURE() << "rendered " << ports.dump();
        } catch (const RenderError& error) {
            // The message has to name both the rule and the field, so that a bad rule can be found
            // in a long list.
            EXPECT_NE(std::string(error.what()).find("rule 4: destination_factor_ports"), std::string::npos)
                << error.what();
        }
    }
}

TEST(RenderMangleRules, WebPortsOnlyInOrderWithRepeats) {
    const Iptables iptables;
    const auto port_rule = [](json type, json ports) {
        return json{{"source_type", "user"},
                    {"source_id", 5},
                    {"destination_type", "ip"},
                    {"destination_id", "10.0.0.0/8"},
                    {"destination_factor_type", "port"},
                    {"destination_factor_port_type", type},
                    {"destination_factor_ports", ports}};
    };
    // Six rules give three lines. The website rule has no port list and gets 80,443; the first tcp
    // rule loses 8080. The "tcpudp" rule has no web port left, and the udp and null types write
    // nothing.
    const json rules = json::array({
        {{"action", "deny"}, {"destination_factor_type", "website"}},
        port_rule("tcp", {80, 8080, 443}),
        port_rule("tcpudp", {8080}),
        port_rule("udp", {443}),
        port_rule("tcp", {"443", 443, 80}),
        port_rule(nullptr, {443}),
    });
    // Ports keep the order of the rule and are not made unique: "443", 443 and 80 give 443,443,80,
    // with strings and numbers alike.
    EXPECT_EQ(
        iptables.render_mangle_rules(rules, "statefull"),
        "-A PREROUTING   -p tcp -m multiport --dport 80,443 -m conntrack --ctstate NEW,RELATED -j LOG_DROP\n"
        "-A PREROUTING -m set --match-set u_5 src -d 10.0.0.0/8 -p tcp -m multiport --dport 80,443 -m "
        "conntrack "
        "--ctstate NEW,RELATED -j ACCEPT\n"
        "-A PREROUTING -m set --match-set u_5 src -d 10.0.0.0/8 -p tcp -m multiport --dport 443,443,80 -m "
        "conntrack --ctstate NEW,RELATED -j ACCEPT\n");
    // A rule without a factor gets both web ports, just like the website rule above.
    EXPECT_EQ(iptables.render_mangle_rules(json::array({{{"source_type", "any"}}}), "all"),
              "-A PREROUTING   -p tcp -m multiport --dport 80,443  -j ACCEPT\n");
    EXPECT_EQ(iptables.render_mangle_rules(json::array(), "all"), "");
    // A port list that is a bare string fails the whole call here; the rule is not skipped.
    EXPECT_THROW(iptables.render_mangle_rules(json::array({port_rule("tcp", "80")}), "all"), RenderError);
    EXPECT_THROW(iptables.render_mangle_rules(json::object(), "all"), RenderError);
}

}  // namespace
