// The edge map read from MariaDB and Redis, edge tasks handed to a recording
// edge transport, and the rule distribution (whose counter lives in Redis).

#include <gtest/gtest.h>

#include <atomic>

#include "library/database/kvlink.hpp"
#include "library/edge/edge.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/helper/communication.hpp"
#include "tests/support/edge_transport.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using library::edge::edge::Edge;
using library::edge::edge::json;
using library::edge::edge::TrackedAnswer;
using library::firewall::helpers::rules::FirewallRule;
using library::helper::communication::CommunicationHandler;
using library::helper::communication::TaskStatus;
using vesk::testing::sh;

using RecordingTransport = vesk::testing::RecordingEdgeTransport;

// The argument order differs from the key order, so pass the edge id first. A null edge_network
// stands for a row without one, and data is JSON text as made by networks_data, not a nested
// object.
json row(const json& edge_node_id, const json& network, const json& edge_network, const json& data) {
    return {
        {"network", network}, {"edge_node_id", edge_node_id}, {"edge_network", edge_network}, {"data", data}};
}

std::string networks_data(const json& list) {
    return json{{"edge_networks", list}}.dump();
}

// Edges 4 and 7: edge 4 maps 10.20.0.0/24 onto 192.168.5.0/24 (and owns
// 172.16.9.0/24); edge 7 maps 10.30.0.0/24 onto 192.168.7.0/24; edge 9 maps
// 10.40.0.0/24 onto 192.168.9.0/24.
Edge three_edges() {
    return Edge(3, json::array({row("4", "10.20.0.0/24", "172.16.9.0/24", networks_data({"192.168.5.0/24"})),
                                row("7", "10.30.0.0/24", nullptr, networks_data({"192.168.7.0/24"})),
                                row("9", "10.40.0.0/24", nullptr, networks_data({"192.168.9.0/24"}))}));
}

// Null becomes the bare word NULL, while an empty string becomes '' and stays distinct from it.
// Quotes and backslashes get a backslash, so it's turns into 'it\'s'. A value that is neither null
// nor a string makes get throw.
std::string sql_text(const json& value) {
    if (value.is_null()) return "NULL";
    std::string text = value.get<std::string>();
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The json parameters let a test choose between SQL NULL (nullptr) and text such as "" or "None",
// which the tunnel tests need as separate cases. Rows must be inserted before an Edge is
// default-constructed, because construction reads them.
void add_interface(const std::string& name, const std::string& type, const json& network,
                   const json& edge_node_id, const json& edge_network, const json& data) {
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (name, type, network, edge_node_id, edge_network, data) VALUES (" +
        sql_text(name) + ", " + sql_text(type) + ", " + sql_text(network) + ", " + sql_text(edge_node_id) +
        ", " + sql_text(edge_network) + ", " + sql_text(data) + ")");
}

// The path "." is the document root, so each call replaces the whole credential and no field of an
// earlier one survives.
void set_credential(const json& document) {
    library::database::kvlink::RedisClient("config").connection().json_set("credential", ".", document);
}

// The worker's error lines of this module ("ERROR | Edge...: ...") written
// since `before` lines were there.
std::vector<std::string> error_lines_since(std::size_t before) {
    auto lines = vesk::testing::log_lines("/var/log/VESK/worker/error.log");
    // The skip has to come before the filter below, because `before` counts lines of every module.
    // The min keeps the iterator inside the vector if the log is now shorter than it was; without
    // it the erase would run past the end.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())));
    std::erase_if(lines, [](const std::string& line) { return line.find("| Edge.") == std::string::npos; });
    return lines;
}
// Counts the lines unfiltered, to match the way error_lines_since skips them. Take the count
// before the action under test.
std::size_t error_line_count() {
    return vesk::testing::log_lines("/var/log/VESK/worker/error.log").size();
}

// Goes through FirewallRule instead of returning the literal, so the tests feed the distribution
// the same field set a real rule has. The id goes in as "id" and is read back by rule_ids as
// "rule_id".
json rule(long long id, const std::string& source_type, const json& source_id,
          const std::string& destination_type, const json& destination_id,
          const std::string& action = "allow") {
    return FirewallRule(json{{"id", id},
                             {"source_type", source_type},
                             {"source_id", source_id},
                             {"destination_type", destination_type},
                             {"destination_id", destination_id},
                             {"action", action},
                             {"destination_factor_type", ""}})
        .fields();
}

// Keeps the map's own iteration order, so comparing the result with a list checks the order of the
// keys as well as their presence.
std::vector<std::string> keys(const json& map) {
    std::vector<std::string> names;
    for (const auto& item : map.items()) names.push_back(item.key());
    return names;
}

// Base fixture for the edge tests: each test gets its own recording transport, installed in
// CommunicationHandler, so tasks end up in a list the test can inspect instead of going to an
// edge.
class EdgeStores : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        transport_ = std::make_shared<RecordingTransport>();
        CommunicationHandler::set_edge_transport(transport_);
    }
    // The transport is set through a static call and would outlive the fixture, so it is taken out
    // again here; otherwise later tests would still hand tasks to this test's recorder.
    void TearDown() override { CommunicationHandler::set_edge_transport(nullptr); }

    // Returns a copy, so a list taken earlier does not grow when more tasks are sent; call it
    // again to see them.
    std::vector<RecordingTransport::Record> sent() { return transport_->records(); }

    std::shared_ptr<RecordingTransport> transport_;
};

}  // namespace

TEST_F(EdgeStores, MapFromTunnelRowsAndTheCredential) {
    set_credential({{"node_id", 3}, {"site_id", 1}});
    add_interface("wg4", "tunnel", "10.20.0.0/24", "4", "172.16.9.0/24", networks_data({"192.168.5.0/24"}));
    add_interface("gre1", "pf-tunnel", "10.30.0.0/24", "7, 12", nullptr, networks_data(json::array()));
    add_interface("br0", "bridge", "10.50.0.0/24", "5", nullptr, nullptr);  // not a tunnel
    add_interface("wg5", "tunnel", "10.51.0.0/24", "None", nullptr, nullptr);
    add_interface("wg6", "tunnel", "10.52.0.0/24", "null", nullptr, nullptr);
    add_interface("wg7", "tunnel", "10.53.0.0/24", "", nullptr, nullptr);
    add_interface("wg8", "tunnel", "10.54.0.0/24", nullptr, nullptr, nullptr);
    add_interface("wg9", "tunnel", "10.55.0.0/24", "4", "172.16.10.0/24", nullptr);  // replaces edge 4

    const Edge edge;
    EXPECT_EQ(edge.node_id(), 3);
    // Fatal on purpose: the lines below dereference the optional.
    ASSERT_TRUE(edge.edges());
    EXPECT_EQ(edge.edges()->ids(), (std::vector<std::int64_t>{4, 7, 12}));
    const auto& four = *edge.edges()->find(4);
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].internal(), "10.55.0.0/24");
    EXPECT_EQ(four[0].edge_networks(), json::array({"172.16.10.0/24"}));
    EXPECT_EQ(edge.edges()->find(12)->at(0).internal(), "10.30.0.0/24");
    EXPECT_EQ(edge.ip_belongs_to_edge("10.30.0.9", 12), std::nullopt);  // no edge networks

    // Without a credential document the node id is nothing.
    vesk::testing::redis({"DEL", "credential"}, vesk::testing::kRedisPort, 1);
    EXPECT_EQ(Edge().node_id(), nullptr);

    // With no interface rows the map is absent, not an empty map, so users of edges() have to test
    // the optional first.
    vesk::testing::empty_tables();
    EXPECT_FALSE(Edge().edges().has_value());
}

// In "4,x" the first id is valid, yet the bad second one is neither skipped nor ignored: the whole
// constructor throws and no partly filled Edge exists.
TEST_F(EdgeStores, AMalformedRowFailsTheConstruction) {
    set_credential({{"node_id", 3}});
    add_interface("wg4", "tunnel", "10.20.0.0/24", "4,x", nullptr, nullptr);
    EXPECT_THROW(Edge(), std::invalid_argument);
}

// The last argument picks the mode and with it the variant's alternative: by default the call
// waits and yields a TrackedAnswer, with true it goes on at once and yields a bool. A failed
// answer comes back as a value, not as an exception. Receiver 12 need not be in the edge map,
// which is empty here.
TEST_F(EdgeStores, RequestEdgeTaskInBothModes) {
    const Edge edge(json("3"), json::array());
    const json data = {{"controller_private_interface_id", 5}, {"edge_private_interface_id", 6}};
    const auto waited = edge.request_edge_task("12", "network.upsert_private_interface", data);
    EXPECT_EQ(std::get<TrackedAnswer>(waited), (TrackedAnswer{TaskStatus::fail, "edge said no"}));
    const auto went_on = edge.request_edge_task(12, "network.upsert_private_interface", data, true);
    EXPECT_EQ(std::get<bool>(went_on), true);

    const auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].waited);
    EXPECT_FALSE(records[1].waited);
    for (const auto& r : records) {
        EXPECT_EQ(r.task["receiver_id"], 12);  // integers, also from text
        EXPECT_EQ(r.task["sender_id"], 3);
        EXPECT_EQ(r.task["method"], "network.upsert_private_interface");
        // Comparing the dumped text also pins the order of the payload's keys.
        EXPECT_EQ(r.task["data"].dump(), data.dump());
        EXPECT_EQ(r.task["status"], TaskStatus::waiting);
    }
    // Both calls carry the same payload, and each still has to get a task id of its own.
    EXPECT_NE(records[0].task["task_id"], records[1].task["task_id"]);

    // Ids that are no integers, or no node id at all: nothing is handed over.
    EXPECT_THROW(edge.request_edge_task("twelve", "system.set_dns_servers", nullptr, true),
                 std::invalid_argument);
    // Receiver 12 is a valid integer here, so the throw comes from the null node id, which would
    // have become the sender.
    EXPECT_THROW(Edge(nullptr, json::array()).remove_device("02:00:00:00:00:01", 1, 12),
                 std::invalid_argument);
    // Still the two tasks from above: the ids are converted before anything reaches the transport,
    // even in the mode that does not wait.
    EXPECT_EQ(sent().size(), 2u);
}

// The rows list edge 7 before edge 4 to show that tasks follow row order and not ascending ids.
TEST_F(EdgeStores, DnsServersToEveryEdgeInMapOrder) {
    const Edge edge(3, json::array({row("7", "10.30.0.0/24", nullptr, networks_data({"192.168.7.0/24"})),
                                    row("4", "10.20.0.0/24", nullptr, networks_data({"192.168.5.0/24"}))}));
    // Edge 7 is first in line, so its refusal shows that the loop carries on to edge 4. The result
    // is true even so: it does not tell whether each hand-off worked. It is false when there are
    // no edges.
    transport_->refuse(7);
    EXPECT_TRUE(edge.update_edge_dns());
    const auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].task["receiver_id"], 7);
    EXPECT_EQ(records[1].task["receiver_id"], 4);
    for (const auto& r : records) {
        EXPECT_EQ(r.task["method"], "system.set_dns_servers");
        EXPECT_EQ(r.task["data"], nullptr);
        EXPECT_FALSE(r.waited);
    }
    EXPECT_FALSE(Edge(3, json::array()).update_edge_dns());
    EXPECT_EQ(sent().size(), 2u);
}

namespace {

// Linux limits interface names to 15 characters, so keep both short. They are deleted by name
// around each test and must not match an interface that something else uses.
constexpr const char* kBridge = "vked0";
constexpr const char* kTap = "vked0p";

// Has to return void because of ASSERT_EQ. A failed command ends only this function, so a caller
// goes on to its next line with the failure recorded.
void run(const std::string& command) {
    const auto r = sh(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

// A bridge with a tap port in the sandbox's namespace whose neighbour table
// knows one device.
class StaticDevices : public EdgeStores {
protected:
    void SetUp() override {
        EdgeStores::SetUp();
        set_credential({{"node_id", 3}});
        add_interface("wg4", "tunnel", "10.20.0.0/24", "4", "172.16.9.0/24",
                      networks_data({"192.168.5.0/24"}));
        // Clears what an aborted run may have left, since creating an existing interface would
        // fail. It uses sh and not run because the delete normally fails when there is nothing to
        // remove.
        sh(std::string("ip link del ") + kBridge + " 2>/dev/null; ip link del " + kTap + " 2>/dev/null");
        run(std::string("ip link add ") + kBridge + " type bridge && ip tuntap add " + kTap + " mode tap");
        run(std::string("ip link set ") + kTap + " master " + kBridge + " && ip link set " + kTap + " up");
        run(std::string("ip link set ") + kBridge + " up && ip addr add 10.20.0.1/24 dev " + kBridge);
        // Permanent entries are neither aged nor probed by the kernel, so they stay although no
        // device answers. This MAC has no row in the device table, which leaves the neighbour
        // table as its only source.
        run(std::string("ip neigh replace 10.20.0.32 lladdr 02:00:00:00:00:32 dev ") + kBridge +
            " nud permanent");
        run(std::string("ip neigh replace 10.20.0.31 lladdr 02:00:00:00:00:31 dev ") + kBridge +
            " nud permanent");
        vesk::testing::mysql(
            "INSERT INTO device (mac, ip, site_id, node_id) VALUES "
            "('02:00:00:00:00:31', '10.20.0.30', 1, 4)");
    }
    void TearDown() override {
        sh(std::string("ip link del ") + kBridge + "; ip link del " + kTap);
        EdgeStores::TearDown();
    }

    // The expected payload as text. The key order mac, tag, data counts because callers compare
    // dumps, and a missing interface must be passed as nullptr so that it prints as null.
    static std::string static_tag(const std::string& mac, const std::string& ip, const json& interface) {
        return json{{"mac", mac}, {"tag", "static"}, {"data", {{"ip", ip}, {"interface", interface}}}}.dump();
    }
    std::vector<std::string> errors() const { return error_lines_since(errors_before_); }

    // Set when the fixture object is built, which is before SetUp, so error lines written during
    // SetUp count as new too.
    std::size_t errors_before_ = error_line_count();
};

}  // namespace

TEST_F(StaticDevices, AddTakesTheAddressFromDataThenDeviceTableThenNeighbours) {
    const Edge edge;
    struct Case {
        const char* name;
        std::string mac;
        json data;
        json node_id;
        // The address the edge itself uses, expected in the task after translation.
        std::string seen;
        json interface;
    };
    const std::vector<Case> cases = {
        {"tunnel address from the data",
         "02:00:00:00:00:01",
         {{"ip", "10.20.0.7"}},
         4,
         "192.168.5.7",
         nullptr},
        {"edge address unchanged",
         "02:00:00:00:00:02",
         {{"ip", "192.168.5.9"}, {"interface", "br1"}},
         4,
         "192.168.5.9",
         "br1"},
        {"node id as text", "02:00:00:00:00:03", {{"ip", "10.20.0.8"}}, "4", "192.168.5.8", nullptr},
        // The device table's 10.20.0.30, not the neighbour table's 10.20.0.31.
        {"device table", "02:00:00:00:00:31", {{"ip", ""}}, 4, "192.168.5.30", nullptr},
        {"neighbour table", "02:00:00:00:00:32", json::object(), 4, "192.168.5.32", nullptr},
    };
    for (const auto& c : cases) {
        // Records pile up over the cases, so each one is checked against the count taken just
        // before its call.
        const auto before = sent().size();
        EXPECT_TRUE(edge.add_static_device(c.mac, c.data, 1, c.node_id)) << c.name;
        const auto records = sent();
        ASSERT_EQ(records.size(), before + 1) << c.name;
        // The case with node id "4" must also give the integer 4, because a json string never
        // equals a json number.
        EXPECT_EQ(records.back().task["receiver_id"], 4) << c.name;
        EXPECT_EQ(records.back().task["sender_id"], 3) << c.name;
        EXPECT_EQ(records.back().task["method"], "device.add_tag") << c.name;
        EXPECT_EQ(records.back().task["data"].dump(), static_tag(c.mac, c.seen, c.interface)) << c.name;
        EXPECT_FALSE(records.back().waited) << c.name;
    }
    EXPECT_TRUE(errors().empty());
}

// Two kinds of refusal: a device without any address returns false and logs one error, while an
// address off the given edge returns false silently. That is why the error count is still 1 at the
// end.
TEST_F(StaticDevices, AddWithoutAnAddressOrOffTheEdgeSendsNothing) {
    const Edge edge;
    EXPECT_FALSE(edge.add_static_device("02:00:00:00:00:99", json::object(), 1, 4));
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("Edge.add_static_device: NO IP FOR DEVICE 02:00:00:00:00:99 GIVEN AND NONE FOUND IN "
                      "SYSTEM"),
        std::string::npos)
        << lines[0];

    EXPECT_FALSE(edge.add_static_device("02:00:00:00:00:05", {{"ip", "198.51.100.5"}}, 1, 4));
    EXPECT_FALSE(edge.add_static_device("02:00:00:00:00:05", {{"ip", "10.20.0.5"}}, 1, 5));  // not that edge
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(StaticDevices, RemoveTagAndRemoveDevice) {
    const Edge edge;
    EXPECT_FALSE(edge.remove_static_device("02:00:00:00:00:01", nullptr, 1, 4));
    EXPECT_FALSE(edge.remove_static_device("02:00:00:00:00:01", json::object(), 1, 4));
    EXPECT_FALSE(edge.remove_static_device("02:00:00:00:00:01", {{"interface", "br1"}}, 1, 4));
    EXPECT_FALSE(edge.remove_static_device("02:00:00:00:00:01", {{"ip", "198.51.100.5"}}, 1, 4));
    EXPECT_TRUE(sent().empty());

    EXPECT_TRUE(
        edge.remove_static_device("02:00:00:00:00:01", {{"ip", "10.20.0.7"}, {"interface", "br1"}}, 1, "4"));
    // Unlike the tag calls, this needs no address and no entry in the edge map; the text "99" only
    // has to convert to an integer.
    EXPECT_TRUE(edge.remove_device("02:00:00:00:00:01", 1, "99"));  // not an edge of this controller
    const auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].task["receiver_id"], 4);
    EXPECT_EQ(records[0].task["method"], "device.remove_tag");
    EXPECT_EQ(records[0].task["data"].dump(), static_tag("02:00:00:00:00:01", "192.168.5.7", "br1"));
    EXPECT_EQ(records[1].task["receiver_id"], 99);
    EXPECT_EQ(records[1].task["method"], "device.remove");
    EXPECT_EQ(records[1].task["data"].dump(), R"({"mac":"02:00:00:00:00:01","force":true})");
}

namespace {

// Users on edge 4 (u1, u7), a guest on edge 9, nothing on edge 7.
json configuration() {
    return {
        {"Devices",
         {{"active",
           {{"02:00:00:00:00:01", "10.20.0.11"},
            {"02:00:00:00:00:02", "10.20.0.12"},
            {"02:00:00:00:00:03", "172.16.9.13"},
            {"02:00:00:00:00:04", "198.51.100.4"}}},
          {"local", {{"02:00:00:00:00:01", "10.20.0.11"}}},
          {"guest", {{"02:00:00:00:00:09", "10.40.0.19"}}},
          {"bypass", json::object()},
          {"no_inspection", json::object()}}},
        {"Users",
         {// The first MAC is not active: the user keeps only the second address.
          {"u1", {{{"mac", "02:00:00:00:00:77"}, {"ip", "x"}}, {{"mac", "02:00:00:00:00:02"}}}},
          {"7", {{{"mac", "02:00:00:00:00:03"}}, {{"mac", "02:00:00:00:00:01"}}}},
          {"u9", json::array()},
          {"off", {{{"mac", "02:00:00:00:00:04"}}}}}},
        {"Groups",
         {{"g1", {{{"user_id", 7}}, {{"user_id", "u9"}}, {{"user_id", "nobody"}}, {{"user_id", nullptr}}}},
          {"g2", {{{"user_id", 0}}, {{"user_id", "off"}}}}}},
        {"Tags", {{"5", {"10.20.0.64/26", "10.30.0.0/16", "not an address"}}}}};
}

// Ids are unique over both lists, so a test can name the rules an edge received. With the
// configuration above, rule 1 goes to edges 4 and 9, rules 2, 5 and 6 to edge 4 alone, and rule 7
// to edge 9 alone; 3 and 4 reach neither. Tag 5 is given once as a number and once as text.
json rules_dictionary() {
    return {{"allow",
             {rule(1, "ip", "203.0.113.1", "ip", "203.0.113.2"), rule(2, "user", 7, "ip", "203.0.113.2"),
              rule(3, "device", "10.20.0.11", "device", "10.40.0.19"),
              rule(4, "device", "02:00:00:00:00:01", "ip", "203.0.113.2"), rule(5, "group", "g1", "tag", 5)}},
            {"deny",
             {rule(6, "tag", "5", "user", "u1", "deny"),
              rule(7, "device", "10.40.0.19", "ip", "1.1.1.1", "deny")}}};
}

// Takes one action's object of lists by source type. Ids come out grouped by type in key order,
// and inside a type in list order.
std::vector<long long> rule_ids(const json& lists) {
    std::vector<long long> ids;
    for (const auto& item : lists.items())
        for (const auto& r : item.value()) ids.push_back(r["rule_id"].get<long long>());
    return ids;
}

}  // namespace

TEST_F(EdgeStores, DistributionToEveryEdgeWithSomethingOnIt) {
    const Edge edge = three_edges();
    transport_->refuse(4);  // a failed hand-off does not stop the others
    EXPECT_TRUE(edge.update_edge_rules(configuration(), rules_dictionary()));
    const auto records = sent();
    ASSERT_EQ(records.size(), 2u);  // edge 7 has nothing on it

    const json& four = records[0].task;
    EXPECT_EQ(four["receiver_id"], 4);
    EXPECT_EQ(four["sender_id"], 3);
    EXPECT_EQ(four["method"], "firewall.update_internal_rules");
    EXPECT_FALSE(records[0].waited);
    EXPECT_EQ(keys(four["data"]), (std::vector<std::string>{"rules_list"}));
    const json& list4 = four["data"]["rules_list"];
    EXPECT_EQ(keys(list4), (std::vector<std::string>{"allow_rules", "deny_rules", "users", "guest", "local",
                                                     "groups", "tag"}));
    EXPECT_EQ(list4["users"].dump(), R"({"u1":["192.168.5.12"],"7":["172.16.9.13","192.168.5.11"]})");
    EXPECT_EQ(list4["local"], json::array({"192.168.5.11"}));
    // A section with nothing on this edge is null, not an empty list or map.
    EXPECT_EQ(list4["guest"], nullptr);
    // Only user 7 adds addresses to g1; g2 ends up empty and is left out altogether.
    EXPECT_EQ(list4["groups"].dump(), R"({"g1":["172.16.9.13","192.168.5.11"]})");
    EXPECT_EQ(list4["tag"].dump(), R"({"5":["192.168.5.64/26"]})");
    // All five source types appear even when a list is empty, as the device list is here.
    EXPECT_EQ(keys(list4["allow_rules"]), (std::vector<std::string>{"ip", "user", "device", "group", "tag"}));
    // Rule 3's far end is on edge 9 and rule 4's device is a MAC: both out.
    EXPECT_EQ(rule_ids(list4["allow_rules"]), (std::vector<long long>{1, 2, 5}));
    EXPECT_EQ(rule_ids(list4["deny_rules"]), (std::vector<long long>{6}));

    const json& nine = records[1].task;
    EXPECT_EQ(nine["receiver_id"], 9);
    const json& list9 = nine["data"]["rules_list"];
    EXPECT_EQ(list9["users"], nullptr);
    EXPECT_EQ(list9["local"], nullptr);
    EXPECT_EQ(list9["groups"], nullptr);
    EXPECT_EQ(list9["tag"], nullptr);
    EXPECT_EQ(list9["guest"], json::array({"192.168.9.19"}));
    EXPECT_EQ(rule_ids(list9["allow_rules"]), (std::vector<long long>{1}));
    ASSERT_EQ(list9["deny_rules"]["device"].size(), 1u);
    EXPECT_EQ(list9["deny_rules"]["device"][0]["source_id"], "192.168.9.19");
}

TEST_F(EdgeStores, DistributionWithoutEdgesOrWithoutDevices) {
    // No edges: false before the configuration is read at all.
    EXPECT_FALSE(Edge(3, json::array()).update_edge_rules(json::object(), json::object()));
    EXPECT_TRUE(sent().empty());

    // Absent local, guest and Tags count as empty maps.
    json bare = configuration();
    bare["Devices"].erase("local");
    bare["Devices"].erase("guest");
    bare.erase("Tags");
    // Edge 9 had only the guest device, so without it a single task remains, the one for edge 4.
    EXPECT_TRUE(three_edges().update_edge_rules(bare, rules_dictionary()));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].task["data"]["rules_list"]["tag"], nullptr);

    // Unlike the optional parts above, a missing "Devices" is an error, and a direct call lets the
    // exception reach its caller.
    EXPECT_THROW(three_edges().update_edge_rules({{"Users", json::object()}}, rules_dictionary()),
                 std::exception);
}

// The configuration lacks "Devices" again, but here the exception must be caught on the thread:
// one that left the thread function would end the whole process.
TEST_F(EdgeStores, AFailedDistributionOnItsThreadIsLogged) {
    const auto before = error_line_count();
    auto worker =
        Edge::start_update_edge_rules(three_edges(), {{"Users", json::object()}}, rules_dictionary());
    // The log can be read only after the join, since the line is written by the thread.
    worker.join();
    const auto lines = error_lines_since(before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Edge.update_edge_rules: The rule distribution to the edges ended: "),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(sent().empty());
}

TEST_F(EdgeStores, ANewerDistributionStopsAnOlderOne) {
    const Edge edge = three_edges();
    json config = configuration();
    config["Devices"]["local"]["02:00:00:00:00:05"] = "10.30.0.5";  // something on edge 7 too
    std::atomic<bool> newer_result{false};
    // While the older one hands over its first task, a newer one runs to the end.
    transport_->on_first([&] {
        // Runs inside the older distribution's first hand-off and joins there, so the newer one
        // finishes while the older is held mid-way. If the older held a lock that the newer needs
        // during a hand-off, this would deadlock.
        std::thread newer([&] { newer_result = edge.update_edge_rules(config, rules_dictionary()); });
        newer.join();
    });
    // False means overtaken: the older run finds a newer one after its first task and gives up the
    // remaining edges.
    EXPECT_FALSE(edge.update_edge_rules(config, rules_dictionary()));
    EXPECT_TRUE(newer_result);
    std::vector<json> receivers;
    for (const auto& r : sent()) receivers.push_back(r.task["receiver_id"]);
    // The newer one's three tasks, then the older one's first; nothing more from it.
    EXPECT_EQ(receivers, (std::vector<json>{4, 7, 9, 4}));
}

TEST_F(EdgeStores, TwoDistributionsOnThreadsOutliveTheirInputs) {
    const auto errors_before = error_line_count();
    // Declared outside the block so that they outlive the inputs. Both must be joined, because
    // destroying a joinable std::thread terminates the program.
    std::thread first, second;
    {
        std::vector<FirewallRule> records;
        records.emplace_back(json{{"id", 1},
                                  {"source_type", "device"},
                                  {"source_id", "10.20.0.11"},
                                  {"destination_type", "ip"},
                                  {"destination_id", "1.1.1.1"},
                                  {"action", "allow"},
                                  {"destination_factor_type", ""}});
        json rules = {{"allow", json::array()}, {"deny", json::array()}};
        for (const auto& record : records) rules["allow"].push_back(record.fields());
        json config = configuration();
        const Edge edge = three_edges();
        // The started thread has to work on its own copies of the edge, the configuration and the
        // rules, since all three are cleared or destroyed right after the second start.
        first = Edge::start_update_edge_rules(edge, config, rules);
        second = Edge::start_update_edge_rules(edge, config, rules);
        // The caller's objects go at once, while both threads run.
        records.clear();
        config = nullptr;
        rules = nullptr;
    }
    first.join();
    second.join();
    // The newer distribution reaches both edges that have something on them;
    // the older one may have stopped on the way.
    std::map<std::int64_t, int> per_edge;
    for (const auto& r : sent()) ++per_edge[r.task["receiver_id"].get<std::int64_t>()];
    EXPECT_EQ(per_edge.size(), 2u);
    // Two tasks for an edge mean that both runs reached it; one means that the older had stopped
    // before it.
    for (const auto& [id, count] : per_edge) EXPECT_TRUE(count == 1 || count == 2) << id << ": " << count;
    // Being overtaken is a normal end, so the older run must not log an error for it.
    EXPECT_TRUE(error_lines_since(errors_before).empty());
}
