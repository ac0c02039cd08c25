// The static route record on the host: an uplink tap with its connected
// network, a site tunnel, the table "VESK" declared as the installation
// declares it, and the `ip` calls the record makes (recorded by a shim in
// front of the real program). Runs in the sandbox's network, alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::database::kvlink::RedisClient;
using library::firewall::helpers::rules::StaticRouteRule;
using vesk::testing::sh;

// The `ip` commands below name the table as "VESK", which works only while this file gives the
// name a number. SetUp puts it in place and TearDown removes it.
constexpr const char* kTables = "/etc/iproute2/rt_tables.d/vesk.conf";

// Gives a complete record with the members of `changes` replaced or added. A null in `changes` is
// stored as a null and does not remove the member, which is why cases with missing members write
// out their own object.
json route(const json& changes) {
    json base = {{"id", 1},
                 {"node_id", 7},
                 {"network", "10.20.0.0/16"},
                 {"next_hop", "192.0.2.1"},
                 {"interface_type", "cloud"},
                 {"interface_id", 1},
                 {"metric", 5}};
    for (const auto& [key, value] : changes.items()) base[key] = value;
    return base;
}

// Every test starts with the same three interfaces, uplink entries and tunnel rows, and tells the
// cases apart by interface_id and node_id. Uplink id 2 is deliberately given no entry: it stands
// for an uplink without a name.
class StaticRouteTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        // The base goes first, because the uplink entries and the tunnel rows below need its
        // servers.
        ServersTest::SetUp();
        fs::create_directories(fs::path(kTables).parent_path());
        fs::copy_file(vesk::testing::source_dir() / "deploy/iproute2/rt_tables.d/vesk.conf", kTables,
                      fs::copy_options::overwrite_existing);
        const auto made =
            sh("ip tuntap add dev srtap0 mode tap && ip link set srtap0 up && "
               "ip addr add 192.0.2.10/24 dev srtap0 && "
               "ip tuntap add dev srtap1 mode tap && ip link set srtap1 up && "
               "ip addr add 203.0.113.10/24 dev srtap1 noprefixroute && "
               "ip tuntap add dev srtun0 mode tun && ip link set srtun0 up && ip addr add 10.255.0.1/30 dev "
               "srtun0");
        ASSERT_EQ(made.status, 0) << made.output;
        uplink("1", "srtap0");
        // A name that `ip` would read as an option.
        uplink("3", "-dev");
        uplink("4", "srtap1");
        // Node 42 has two rows, of which only srtun0 exists as an interface. Node 43 has an
        // address with further words behind it, which must not reach a command.
        vesk::testing::mysql(
            "INSERT INTO network_interfaces (name, type, ip, edge_node_id) VALUES "
            "('srtun0', 'tunnel', '10.255.0.2', '42'), ('srtun9', 'tunnel', '10.255.0.6', '42'), "
            "('srtun7', 'tunnel', '10.255.0.2 table main', '43')");
        shim_.on_path({"ip"});
    }
    void TearDown() override {
        // The parts are joined by semicolons so that one failing does not stop the rest. Each `ip
        // rule del` takes away one rule, hence the loop until it fails. All this comes before the
        // table file is removed, since the commands use the name VESK.
        sh("ip link del srtap0; ip link del srtap1; ip link del srtun0; ip route flush table VESK; "
           "while ip rule del lookup VESK priority 1 2>/dev/null; do :; done");
        fs::remove(kTables);
    }
    static void uplink(const std::string& id, const std::string& name) {
        RedisClient("wan").connection().json_set(id, ".", json{{"name", name}});
    }
    // The route and rule commands run since the last clear.
    std::vector<std::string> changes() const {
        std::vector<std::string> lines;
        for (const auto& call : shim_.calls("ip")) {
            const std::string line = call.line();
            // Only commands that add are kept; lookups such as `ip route show` would otherwise
            // upset the exact comparisons.
            if (line.rfind("ip route add", 0) == 0 || line.rfind("ip rule add", 0) == 0)
                lines.push_back(line);
        }
        return lines;
    }
    static std::string table() { return sh("ip route show table VESK").output; }
    static int rule_count() {
        int count = 0;
        const std::string rules = sh("ip rule show").output;
        // Counts occurrences of the text; the step past each hit keeps find() from returning the
        // same one again.
        for (std::size_t at = 0; (at = rules.find("lookup VESK", at)) != std::string::npos; ++at) ++count;
        return count;
    }

    vesk::testing::Shim shim_;
};

TEST_F(StaticRouteTest, RefusedFieldsInOrder) {
    // Each row gets past the checks of the rows before it. The last has neither network nor next
    // hop and is still refused for its metric, so those two may be absent at construction, though
    // a number in their place is refused.
    const std::vector<std::pair<json, std::string>> cases = {
        {nullptr, "rule_id must be a string or integer"},
        {json{{"id", 1}}, "node_id must be a string or integer"},
        {route({{"next_hop", 5}}), "Next Hop must be a string"},
        {route({{"network", 5}}), "network must be a string"},
        {route({{"interface_type", "Cloud"}}), "Invalid Interface Type"},
        {json{{"id", 1}, {"node_id", 7}, {"interface_type", "private"}, {"interface_id", 1}},
         "metric must be a string or an integer"},
    };
    for (const auto& [params, text] : cases) {
        SCOPED_TRACE(params.dump());
        try {
            StaticRouteRule record(params);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            // Searched for as a part, since the error may carry more than this text.
            EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
        }
    }
}

TEST_F(StaticRouteTest, RoutesThroughTheUplinkOnLinkAndThroughTheTunnel) {
    const StaticRouteRule through(route({}));
    EXPECT_EQ(through.interface_name, "srtap0");
    EXPECT_EQ(through.interface_network, "192.0.2.0/24");
    // Drops what the construction ran, leaving only the commands of apply_rule().
    shim_.clear_calls();
    EXPECT_TRUE(through.apply_rule());
    EXPECT_EQ(changes(), (std::vector<std::string>{
                             "ip route add 10.20.0.0/16 via 192.0.2.1 dev srtap0 table VESK metric 5",
                             "ip rule add from all lookup VESK priority 1"}));

    const StaticRouteRule onlink(
        route({{"id", 2}, {"network", "10.21.0.0/16"}, {"next_hop", "198.51.100.1"}}));
    shim_.clear_calls();
    EXPECT_TRUE(onlink.apply_rule());
    EXPECT_EQ(changes().front(),
              "ip route add 10.21.0.0/16 via 198.51.100.1 onlink dev srtap0 table VESK metric 5");

    // A tunnel to the route's node: four commands, the first tunnel row only.
    const StaticRouteRule tunnelled(route({{"id", 3}, {"network", "10.22.0.0/16"}, {"node_id", "42"}}));
    // The node id is the text "42" here and the number 42 in the tunnel-only record; both find the
    // same row.
    EXPECT_EQ(tunnelled.interface_object["name"], "srtun0");
    shim_.clear_calls();
    EXPECT_TRUE(tunnelled.apply_rule());
    EXPECT_EQ(changes(), (std::vector<std::string>{
                             "ip route add 10.22.0.0/16 via 192.0.2.1 dev srtap0 table VESK metric 5",
                             "ip rule add from all lookup VESK priority 1",
                             "ip route add 10.22.0.0/16 via 10.255.0.2 dev srtun0 table VESK metric 5",
                             "ip rule add from all lookup VESK priority 1"}));

    // Without an uplink name the main route cannot be made; the tunnel route
    // still is. (With both, the kernel keeps the first of two routes to one
    // network with one metric and answers the second "File exists".)
    const StaticRouteRule tunnel_only(
        route({{"id", 4}, {"network", "10.25.0.0/16"}, {"node_id", 42}, {"interface_id", 2}}));
    // False because the main route is missing, although the tunnel route was added, as the table
    // shows below.
    EXPECT_FALSE(tunnel_only.apply_rule());

    const std::string routes = table();
    for (const char* line : {"10.20.0.0/16 via 192.0.2.1 dev srtap0 metric 5",
                             "10.21.0.0/16 via 198.51.100.1 dev srtap0 metric 5 onlink",
                             "10.22.0.0/16 via 192.0.2.1 dev srtap0 metric 5",
                             "10.25.0.0/16 via 10.255.0.2 dev srtun0 metric 5"})
        EXPECT_NE(routes.find(line), std::string::npos) << line << "\n" << routes;
    // Several `ip rule add` commands have run by now, yet the identical rule stands only once.
    EXPECT_EQ(rule_count(), 1);

    // Again: true, the same routes, still one rule.
    EXPECT_TRUE(through.apply_rule());
    // Both routes and the rule are already known or refused as existing here, and the answer is
    // still true: "File exists" does not count as a failure.
    EXPECT_TRUE(tunnelled.apply_rule());
    EXPECT_EQ(table(), routes);
    EXPECT_EQ(rule_count(), 1);
}

TEST_F(StaticRouteTest, FailuresAnswerFalse) {
    // A next hop the kernel refuses.
    const StaticRouteRule refused(route({{"next_hop", "224.0.0.1"}, {"network", "10.23.0.0/16"}}));
    EXPECT_FALSE(refused.apply_rule());
    // No uplink name: no main route; a tunnel row that is no usable tunnel.
    const StaticRouteRule nameless(route({{"interface_id", 2}}));
    // A missing uplink name does not end the construction; it shows only when the rule is applied.
    EXPECT_FALSE(nameless.interface_name.has_value());
    shim_.clear_calls();
    EXPECT_FALSE(nameless.apply_rule());
    // Not even the `ip rule add` runs when there is no route to go with it.
    EXPECT_TRUE(changes().empty());
    // The uplink is the good srtap0, so the false answer comes from the tunnel row of node 43.
    const StaticRouteRule bad_tunnel(route({{"node_id", 43}, {"network", "10.24.0.0/16"}}));
    EXPECT_FALSE(bad_tunnel.apply_rule());
    EXPECT_EQ(table().find("10.255.0.2 table"), std::string::npos);

    // The connected network must be one network: none (no route names the
    // address) or several lines end the construction.
    EXPECT_ANY_THROW(StaticRouteRule(route({{"interface_id", 4}})));
    ASSERT_EQ(sh("ip route add 10.30.0.0/24 dev srtap0 src 192.0.2.10").status, 0);
    EXPECT_ANY_THROW(StaticRouteRule(route({})));
}

TEST_F(StaticRouteTest, HostileValuesRunNoCommand) {
    // Words that `ip` reads as keywords or options, values with a space or line break, nulls and a
    // negative metric.
    const std::vector<json> cases = {
        route({{"network", "-table"}}),
        route({{"network", "table"}}),
        route({{"network", "10.0.0.0/8 table main"}}),
        route({{"network", "10.0.0.0/8\nreboot"}}),
        route({{"next_hop", "via"}}),
        route({{"next_hop", "-192.0.2.1"}}),
        route({{"next_hop", " 192.0.2.1"}}),
        route({{"next_hop", nullptr}}),
        route({{"network", nullptr}}),
        route({{"metric", "-5"}}),
        route({{"interface_id", 3}}),  // the uplink's name is "-dev"
    };
    for (const auto& params : cases) {
        SCOPED_TRACE(params.dump());
        shim_.clear_calls();
        // Unlike the wrong types in RefusedFieldsInOrder, these values do not throw here. They are
        // held back when the rule is applied, which must answer false without a single add
        // command.
        const StaticRouteRule record(params);
        EXPECT_FALSE(record.apply_rule());
        EXPECT_TRUE(changes().empty()) << changes().front();
    }
    // No case left a policy rule behind either.
    EXPECT_EQ(rule_count(), 0);
}

}  // namespace
