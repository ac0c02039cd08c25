// The edge map built from tunnel rows, its two membership tests, the
// membership queries and the per-edge rule filter. No store is read: the
// objects are built from rows given here.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "library/edge/edge.hpp"
#include "library/firewall/helpers/rules.hpp"

namespace {

using library::edge::edge::Edge;
using library::edge::edge::EdgeEntry;
using library::edge::edge::json;
using library::firewall::helpers::rules::FirewallRule;

// Builds a row in the shape that Edge reads. The edge_node_id is text and may list several ids, as
// in "4,7"; data is JSON text and not an object, so callers pass a dumped string or null.
json row(const json& edge_node_id, const json& network, const json& edge_network, const json& data) {
    return {
        {"network", network}, {"edge_node_id", edge_node_id}, {"edge_network", edge_network}, {"data", data}};
}

// A braced list of strings at the call becomes a JSON array. The dump gives the text form that the
// data column has.
std::string networks_data(const json& list) {
    return json{{"edge_networks", list}}.dump();
}

// Edge 4: tunnel network 10.20.0.0/24, edge networks 192.168.5.0/24 and
// 172.16.9.0/24; and a few edges for the corners of the tests.
Edge sample_edge() {
    const json rows = {
        row("4", "10.20.0.0/24", "172.16.9.0/24", networks_data({"192.168.5.0/24"})),
        // The first edge network is too small for 10.40.0.20.
        row("6", "10.40.0.0/24", nullptr, networks_data({"192.168.9.0/28", "172.17.0.0/16"})),
        row("8", "10.50.0.0/24", nullptr, networks_data(json::array())),
        row("9", nullptr, "192.168.77.0/24", nullptr),
        row("10", "", "192.168.78.0/24", nullptr),
        // An edge network that also holds the tunnel network.
        row("11", "10.60.0.0/24", "10.60.0.0/16", networks_data({"192.168.60.0/24"})),
        row("12", "10.20.0.0/24", "10.20.0.0/16", networks_data({"192.168.5.0/24"})),
    };
    return Edge(3, rows);
}

// Plain values of one edge, so that an expected map can be written down in a table.
struct MapEdge {
    std::int64_t id;
    json internal;
    json edge_networks;
};

// Flattens the map in its own order. No map gives an empty list. Each id is expected to have
// exactly one entry; with none, at(0) throws and the test fails instead of reading past the end.
std::vector<MapEdge> map_of(const Edge& edge) {
    std::vector<MapEdge> found;
    if (!edge.edges()) return found;
    for (const auto& bound : edge.edges()->in_order()) {
        EXPECT_EQ(bound.entries.size(), 1u);
        found.push_back({bound.id, bound.entries.at(0).internal(), bound.entries.at(0).edge_networks()});
    }
    return found;
}

// Turns a map into one text, so a single comparison covers ids, networks and the order of both,
// and a failure prints the two maps in full.
std::string describe(const std::vector<MapEdge>& map) {
    std::string text;
    for (const auto& e : map)
        text += std::to_string(e.id) + " " + e.internal.dump() + " " + e.edge_networks.dump() + "; ";
    return text;
}

}  // namespace

TEST(EdgeMap, FromTunnelRows) {
    struct Case {
        const char* name;
        json rows;
        std::vector<MapEdge> expected;
    };
    const std::string data_a = networks_data({"192.168.5.0/24"});
    const std::vector<Case> cases = {
        {"one row, two ids",
         {row("4,7", "10.20.0.0/24", "172.16.9.0/24", data_a)},
         {{4, "10.20.0.0/24", {"192.168.5.0/24", "172.16.9.0/24"}},
          {7, "10.20.0.0/24", {"192.168.5.0/24", "172.16.9.0/24"}}}},
        {"blank before the id",
         {row(" 12", "10.20.0.0/24", nullptr, data_a)},
         {{12, "10.20.0.0/24", {"192.168.5.0/24"}}}},
        {"blanks around ids",
         {row(" 4 , 7 ", "10.20.0.0/24", nullptr, data_a)},
         {{4, "10.20.0.0/24", {"192.168.5.0/24"}}, {7, "10.20.0.0/24", {"192.168.5.0/24"}}}},
        {"empty piece inside",
         {row("4,,7", "10.20.0.0/24", "", data_a)},
         {{4, "10.20.0.0/24", {"192.168.5.0/24"}}, {7, "10.20.0.0/24", {"192.168.5.0/24"}}}},
        {"empty piece at the end",
         {row("4,", "10.20.0.0/24", nullptr, data_a)},
         {{4, "10.20.0.0/24", {"192.168.5.0/24"}}}},
        {"a later row replaces, the first place stays",
         {row("4", "10.20.0.0/24", nullptr, data_a), row("5", "10.21.0.0/24", nullptr, data_a),
          row("4", "10.22.0.0/24", "172.16.1.0/24", networks_data(json::array()))},
         {{4, "10.22.0.0/24", {"172.16.1.0/24"}}, {5, "10.21.0.0/24", {"192.168.5.0/24"}}}},
        {"data null: only the edge network",
         {row("4", "10.20.0.0/24", "172.16.9.0/24", nullptr)},
         {{4, "10.20.0.0/24", {"172.16.9.0/24"}}}},
        {"data without the list",
         {row("4", "10.20.0.0/24", "172.16.9.0/24", "{\"mtu\": 1400}")},
         {{4, "10.20.0.0/24", {"172.16.9.0/24"}}}},
        {"edge network null",
         {row("4", "10.20.0.0/24", nullptr, data_a)},
         {{4, "10.20.0.0/24", {"192.168.5.0/24"}}}},
        {"no internal network",
         {row("4", nullptr, "172.16.9.0/24", nullptr)},
         {{4, nullptr, {"172.16.9.0/24"}}}},
        {"no rows", json::array(), {}},
        {"rows answered as nothing", nullptr, {}},
    };
    for (const auto& c : cases) {
        const Edge edge(3, c.rows);
        const auto got = map_of(edge);
        // The order of the edge networks is part of the comparison, since mapping prefers the
        // first one.
        EXPECT_EQ(describe(got), describe(c.expected)) << c.name;
        // Never an empty map: nothing when no edge is found.
        EXPECT_EQ(edge.edges().has_value(), !c.expected.empty()) << c.name;
    }
}

// A row that cannot be read is not skipped: it makes the constructor throw, so no Edge with part
// of the rows comes into being.
TEST(EdgeMap, MalformedRowsFailTheConstruction) {
    const std::string data = networks_data({"192.168.5.0/24"});
    // Each row breaks one thing. In "4,x" the first id is good, yet the row as a whole is refused.
    // The last two data texts are valid JSON of the wrong shape.
    const std::vector<std::pair<const char*, json>> cases = {
        {"id that is no integer", row("4,x", "10.20.0.0/24", nullptr, data)},
        {"id with a fraction", row("4.5", "10.20.0.0/24", nullptr, data)},
        {"data that is not JSON", row("4", "10.20.0.0/24", nullptr, "{edge_networks")},
        {"data that is no map", row("4", "10.20.0.0/24", nullptr, "[\"192.168.5.0/24\"]")},
        {"edge networks that are no list", row("4", "10.20.0.0/24", nullptr, "{\"edge_networks\": \"x\"}")},
    };
    // The type of the exception is left open here; only the failure is required.
    for (const auto& [name, bad] : cases) EXPECT_ANY_THROW(Edge(3, json::array({bad}))) << name;
}

TEST(EdgeMap, AddressAsTheEdgeSeesIt) {
    const Edge edge = sample_edge();
    // The inputs are JSON values, so the table can also hold wrong types such as a number, null or
    // an id as text.
    struct Case {
        json ip;
        json edge_id;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"10.20.0.7", 4, "192.168.5.7"},      // tunnel network: the first edge network
        {"10.20.0.255", 4, "192.168.5.255"},  // last of both
        {"192.168.5.9", 4, "192.168.5.9"},    // an edge network: unchanged
        {"172.16.9.20", 4, "172.16.9.20"},
        {"198.51.100.8", 4, std::nullopt},
        {"10.20.0.7", "4", std::nullopt},  // the id is looked up unchanged
        {"10.20.0.7", 5, std::nullopt},    // no such edge
        {"10.40.0.20", 6, "172.17.0.20"},  // too far for a /28: the next edge network
        {"10.40.0.3", 6, "192.168.9.3"},
        {"10.50.0.3", 8, std::nullopt},        // tunnel network without edge networks
        {"192.168.77.5", 9, "192.168.77.5"},   // no internal network: edge networks only
        {"192.168.78.5", 10, "192.168.78.5"},  // empty internal network likewise
        {"10.60.0.5", 11, "192.168.60.5"},     // in both: the mapped address
        // No address: nothing instead of an error, so a caller's other ids go on.
        {"02:00:00:00:00:01", 4, std::nullopt},
        {"10.20.0.300", 4, std::nullopt},
        {"10.20.0.0/24", 4, std::nullopt},
        {"", 4, std::nullopt},
        {17, 4, std::nullopt},
        {nullptr, 4, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(edge.ip_belongs_to_edge(c.ip, c.edge_id), c.expected) << c.ip << " on " << c.edge_id;
}

TEST(EdgeMap, NetworkAsTheEdgeSeesIt) {
    const Edge edge = sample_edge();
    struct Case {
        json network;
        json edge_id;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"10.20.0.64/26", 4, "192.168.5.64/26"},
        {"10.20.0.65/26", 4, "192.168.5.65/26"},  // host bits kept as written
        {"10.20.0.0/25", 4, "192.168.5.0/25"},
        {"10.20.0.0/24", 4, "192.168.5.0/24"},
        {"192.168.5.0/25", 4, "192.168.5.0/25"},  // inside an edge network: unchanged
        {"172.16.9.128/25", 4, "172.16.9.128/25"},
        {"10.30.0.0/16", 4, std::nullopt},
        {"10.20.0.0/23", 4, std::nullopt},          // only overlaps the tunnel network
        {"10.20.0.0/23", 12, "10.20.0.0/23"},       // ... and is then tested against the edge networks
        {"10.20.0.64/26", "4", std::nullopt},       // the id is looked up unchanged
        {"10.50.0.0/28", 8, std::nullopt},          // tunnel network without edge networks
        {"10.40.0.16/28", 6, std::nullopt},         // only the first edge network is tried here
        {"192.168.77.0/25", 9, "192.168.77.0/25"},  // no internal network
        // A text without a prefix is one address wide, and answered without one.
        {"10.20.0.7", 4, "192.168.5.7"},
        {"192.168.5.9", 4, "192.168.5.9"},
        {"10.20.0.0/33", 4, std::nullopt},
        {"ten/24", 4, std::nullopt},
        {42, 4, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(edge.network_belongs_to_edge(c.network, c.edge_id), c.expected)
            << c.network << " on " << c.edge_id;
}

// With no map, the two membership tests answer with an empty optional and the tag query with JSON
// null; none of them throws.
TEST(EdgeMap, WithoutEdgesNothingBelongs) {
    const Edge edge(3, json::array());
    EXPECT_FALSE(edge.edges().has_value());
    EXPECT_EQ(edge.ip_belongs_to_edge("10.20.0.7", 4), std::nullopt);
    EXPECT_EQ(edge.network_belongs_to_edge("10.20.0.0/25", 4), std::nullopt);
    EXPECT_EQ(edge.get_edge_tag_members(4, {{"t1", {"10.20.0.5"}}}), nullptr);
}

// Construction accepts a tunnel network with an impossible prefix, and the error appears only when
// an address or network is tested against it. This differs from bad text given by the caller,
// which counts as not on the edge: a broken map must not look like a plain "no".
TEST(EdgeMap, ANetworkOfTheMapThatCannotBeReadFailsTheTest) {
    const Edge edge(3, json::array({row("4", "10.20.0.0/99", nullptr, networks_data({"192.168.5.0/24"}))}));
    EXPECT_THROW(edge.ip_belongs_to_edge("10.20.0.7", 4), std::invalid_argument);
    EXPECT_THROW(edge.network_belongs_to_edge("10.20.0.0/25", 4), std::invalid_argument);
}

namespace {

// Order and repeats are lost in the set. A null answer has no items and gives an empty set, so
// null is compared directly where it is expected.
std::set<std::string> as_set(const json& list) {
    std::set<std::string> set;
    for (const auto& item : list) set.insert(item.get<std::string>());
    return set;
}

// Lists compared without their order, which the queries do not fix.
json sorted_lists(json value) {
    if (value.is_array()) {
        std::sort(value.begin(), value.end());
        return value;
    }
    if (value.is_object())
        for (auto& item : value.items()) item.value() = sorted_lists(item.value());
    return value;
}

}  // namespace

// Each id keeps those of its addresses that are on the edge, in the form the edge sees. An id left
// without an address is dropped, and when no id remains the answer is null and not an empty
// object.
TEST(EdgeQueries, UsersOrGroupsOnTheEdge) {
    const Edge edge = sample_edge();
    struct Case {
        json objects;
        json expected;
    };
    const std::vector<Case> cases = {
        {{{"u1", {"10.20.0.7", "198.51.100.8"}}, {"u2", {"203.0.113.5"}}}, {{"u1", {"192.168.5.7"}}}},
        {{{"u1", {"10.20.0.7", "192.168.5.7"}}}, {{"u1", {"192.168.5.7"}}}},  // once
        {{{"u1", {nullptr, "172.16.9.20"}}}, {{"u1", {"172.16.9.20"}}}},
        {{{"u1", {"198.51.100.8"}}, {"u2", json::array()}}, nullptr},
        {json::object(), nullptr},
        // An entry that is no address is not on the edge; the rest still is.
        {{{"u1", {"02:00:00:00:00:01", "10.20.0.9"}}}, {{"u1", {"192.168.5.9"}}}},
        {{{"u1", {"10.20.0.8", "172.16.9.8"}}, {"u2", {"10.20.0.8"}}},
         {{"u1", {"172.16.9.8", "192.168.5.8"}}, {"u2", {"192.168.5.8"}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorted_lists(edge.get_edge_users_or_groups(4, c.objects)), c.expected) << c.objects;
    // This query does not convert the edge id, so the text "4" finds no edge even though the same
    // objects gave a result for the integer 4.
    EXPECT_EQ(edge.get_edge_users_or_groups("4", cases[0].objects), nullptr);
    // An empty object is a valid question with a null answer; null in place of the object is an
    // error.
    EXPECT_ANY_THROW(edge.get_edge_users_or_groups(4, nullptr));
}

// The answer is a flat list of addresses without the keys. Of the five devices, mac3 is off the
// edge and mac4 has no address, while mac1 and mac2 share one.
TEST(EdgeQueries, DeviceAddressesOnTheEdge) {
    const Edge edge = sample_edge();
    const json devices = {{"mac1", "10.20.0.9"},
                          {"mac2", "10.20.0.9"},
                          {"mac3", "198.51.100.4"},
                          {"mac4", nullptr},
                          {"mac5", "172.16.9.4"}};
    EXPECT_EQ(as_set(edge.get_edge_ips(4, devices)), (std::set<std::string>{"192.168.5.9", "172.16.9.4"}));
    EXPECT_EQ(edge.get_edge_ips(4, {{"mac3", "198.51.100.4"}}), nullptr);
    EXPECT_EQ(edge.get_edge_ips(4, json::object()), nullptr);
    // The edge id must be an integer here too, unlike in the tag query below.
    EXPECT_EQ(edge.get_edge_ips("4", devices), nullptr);
}

TEST(EdgeQueries, TagMembersOnTheEdge) {
    const Edge edge = sample_edge();
    const json tags = {{"t1", {"10.20.0.64/26", "10.20.0.5", "192.168.5.0/25", "10.30.0.0/16"}},
                       {"t2", {"198.51.100.0/24"}},
                       // Malformed members are not on the edge; the good one still is.
                       {"t3", {"10.20.0.300", "x/y", 17, nullptr, "172.16.9.0/30"}}};
    const json expected = {{"t1", {"192.168.5.0/25", "192.168.5.5", "192.168.5.64/26"}},
                           {"t3", {"172.16.9.0/30"}}};
    EXPECT_EQ(sorted_lists(edge.get_edge_tag_members(4, tags)), expected);
    // The tag query converts the edge id: text finds the edge.
    EXPECT_EQ(sorted_lists(edge.get_edge_tag_members("4", tags)), expected);
    EXPECT_EQ(edge.get_edge_tag_members(4, {{"t2", {"198.51.100.0/24"}}}), nullptr);
    // Since this query converts the id, text that is no integer is an error and not simply an
    // unknown edge.
    EXPECT_THROW(edge.get_edge_tag_members("four", tags), std::invalid_argument);
}

namespace {

// Passing the values through FirewallRule gives the filter the record's own field map and not a
// hand-written one. The number given as "id" is read back below as "rule_id".
json rule(long long id, const std::string& source_type, const json& source_id,
          const std::string& destination_type, const json& destination_id) {
    return FirewallRule(json{{"id", id},
                             {"source_type", source_type},
                             {"source_id", source_id},
                             {"destination_type", destination_type},
                             {"destination_id", destination_id},
                             {"action", "allow"},
                             {"destination_factor_type", ""}})
        .fields();
}

// What the distribution hands the filter for edge 4: user "7", group "g1"
// and tag "5" lie on it.
const json kUsers = {{"7", {"192.168.5.7"}}};
// The filter is expected to look only for the id among the keys here: rules that name "g1" pass
// and those that name "g2" do not. The address lists do not appear in the expected rules.
const json kGroups = {{"g1", {"192.168.5.7"}}};
// The keys are text while a rule may carry the tag id as the integer 5, so the filter has to
// compare the two in text form.
const json kTags = {{"5", {"192.168.5.0/25"}}};

// An id of each type that lies on edge 4, and the address the edge sees
// for a device end.
json on_edge(const std::string& type) {
    if (type == "ip") return "203.0.113.1";  // an "ip" end is never tested
    if (type == "user") return 7;            // integer ids match the text keys
    if (type == "group") return "g1";
    if (type == "tag") return 5;
    // Lies 9 above the start of edge 4's tunnel network, so the filter must write it as
    // 192.168.5.9. The table test below relies on that value.
    return "10.20.0.9";  // device
}
// There is no branch for "ip", which falls through to the device address. That does no harm,
// because an "ip" end is accepted whatever it holds, and the count of kept rules below includes
// it.
json off_edge(const std::string& type) {
    if (type == "user") return "8";
    if (type == "group") return "g2";
    if (type == "tag") return "6";
    return "198.51.100.4";  // device
}

}  // namespace

// Goes through all pairs of the five end types. A passing rule must appear once, in the list of
// its source type, with device ends rewritten and all else as it was; a rule with an end off the
// edge must be gone.
TEST(EdgeRuleFilter, EveryPairOfTypes) {
    const Edge edge = sample_edge();
    // "list" names the result list that takes the rule. The two flags say which ends are replaced
    // by the address the edge sees, and they are set for "device" ends only.
    struct Row {
        const char* source;
        const char* destination;
        const char* list;
        bool source_rewritten, destination_rewritten;
    };
    const std::vector<Row> table = {
        {"ip", "ip", "ip", false, false},           {"ip", "user", "ip", false, false},
        {"ip", "group", "ip", false, false},        {"ip", "device", "ip", false, true},
        {"ip", "tag", "ip", false, false},          {"user", "ip", "user", false, false},
        {"user", "user", "user", false, false},     {"user", "group", "user", false, false},
        {"user", "device", "user", false, true},    {"user", "tag", "user", false, false},
        {"group", "ip", "group", false, false},     {"group", "group", "group", false, false},
        {"group", "user", "group", false, false},   {"group", "device", "group", false, true},
        {"group", "tag", "group", false, false},    {"device", "ip", "device", true, false},
        {"device", "device", "device", true, true}, {"device", "group", "device", true, false},
        {"device", "user", "device", true, false},  {"device", "tag", "device", true, false},
        {"tag", "ip", "tag", false, false},         {"tag", "tag", "tag", false, false},
        {"tag", "user", "tag", false, false},       {"tag", "device", "tag", false, true},
        {"tag", "group", "tag", false, false},
    };
    // Five source types times five destination types: a pair lost from the table would otherwise
    // go unnoticed.
    ASSERT_EQ(table.size(), 25u);
    for (const auto& r : table) {
        const std::string pair = std::string(r.source) + " -> " + r.destination;
        const json both_on = rule(1, r.source, on_edge(r.source), r.destination, on_edge(r.destination));
        const json rules = json::array({both_on});
        const json result = edge.generate_edge_rules(4, kUsers, kGroups, kTags, rules);
        // The expected rule starts as a copy of the input, so a change to a field other than the
        // two rewritten ends fails the comparison.
        json expected = both_on;
        if (r.source_rewritten) expected["source_id"] = "192.168.5.9";
        if (r.destination_rewritten) expected["destination_id"] = "192.168.5.9";
        // Walks over every list of the result, so a rule that also turned up under a second type
        // would be caught.
        for (const auto& [name, list] : result.items()) {
            if (name == r.list)
                EXPECT_EQ(list, json::array({expected})) << pair;
            else
                EXPECT_EQ(list, json::array()) << pair << " in " << name;
        }
        EXPECT_EQ(rules, json::array({both_on})) << pair << ": the caller's rule changed";

        // An end off the edge leaves the rule out, unless it is an "ip" end.
        const json source_off = rule(2, r.source, off_edge(r.source), r.destination, on_edge(r.destination));
        const json destination_off =
            rule(3, r.source, on_edge(r.source), r.destination, off_edge(r.destination));
        const json off = edge.generate_edge_rules(4, kUsers, kGroups, kTags, {source_off, destination_off});
        // Each "ip" end saves one of the two rules. For ip -> user, the rule with its source
        // swapped passes, as an "ip" source is not tested, while the one with its destination off
        // the edge falls out: one kept. For ip -> ip both stay, and for user -> tag neither does.
        const std::size_t kept = (std::string(r.source) == "ip") + (std::string(r.destination) == "ip");
        EXPECT_EQ(off[r.list].size(), kept) << pair << ": " << off[r.list];
    }
}

// The other end of each rule would pass by itself, an "ip" end or a device on edge 4, so the
// unsupported type alone must keep the rule out, on either side.
TEST(EdgeRuleFilter, TypesNotOfferedToEdgesAreLeftOut) {
    const Edge edge = sample_edge();
    json rules = json::array();
    for (const char* type : {"any", "network", "interface", "site"}) {
        rules.push_back(rule(1, type, "x", "ip", "10.20.0.9"));
        rules.push_back(rule(2, "ip", "10.20.0.9", type, "x"));
        rules.push_back(rule(3, type, "x", "device", "10.20.0.9"));
    }
    const json result = edge.generate_edge_rules(4, kUsers, kGroups, kTags, rules);
    for (const auto& [name, list] : result.items()) EXPECT_EQ(list, json::array()) << name;
}

TEST(EdgeRuleFilter, ResultShapeAndOrder) {
    const Edge edge = sample_edge();
    const json empty = edge.generate_edge_rules(4, kUsers, kGroups, kTags, json::array());
    // Compares the dumped text, which fixes the five keys and their order. All of them are present
    // even without a rule, so a reader of the result can take a list without checking for its key.
    EXPECT_EQ(empty.dump(), R"({"ip":[],"user":[],"device":[],"group":[],"tag":[]})");

    // Without users, groups and tags only "ip" and "device" ends can pass.
    const json rules = {
        rule(1, "ip", "1.1.1.1", "ip", "2.2.2.2"), rule(2, "user", 7, "ip", "2.2.2.2"),
        rule(3, "ip", "3.3.3.3", "ip", "4.4.4.4"), rule(4, "device", "10.20.0.9", "ip", "2.2.2.2"),
        rule(5, "tag", "5", "ip", "2.2.2.2"),      rule(6, "ip", "1.1.1.1", "device", "172.16.9.3"),
        rule(7, "ip", "5.5.5.5", "ip", "5.5.5.6")};
    // Null maps are accepted and mean that no user, group or tag is on the edge. Rules 2 and 5
    // therefore drop out.
    const json result = edge.generate_edge_rules(4, nullptr, nullptr, nullptr, rules);
    // The ids must come out as 1, 3, 6, 7, the order of the input. Rule 6 belongs here because the
    // list follows the source type, even though its destination is a device; rule 4 goes to the
    // "device" list.
    std::vector<long long> ip_ids;
    for (const auto& r : result["ip"]) ip_ids.push_back(r["rule_id"].get<long long>());
    EXPECT_EQ(ip_ids, (std::vector<long long>{1, 3, 6, 7}));
    EXPECT_EQ(result["device"].size(), 1u);
    EXPECT_EQ(result["user"], json::array());
    EXPECT_EQ(result["tag"], json::array());
}

TEST(EdgeRuleFilter, DeviceEndsRewrittenOnCopiesForEachEdge) {
    // Edge 4 sees 10.20.0.9 as 192.168.5.9; edge 12 has the same tunnel network.
    const Edge edge = sample_edge();
    const json rules = {rule(1, "device", "10.20.0.9", "device", "172.16.9.3"),
                        rule(2, "device", "10.20.0.9", "device", "198.51.100.4"),  // one end off: out
                        rule(3, "device", "02:00:00:00:00:01", "ip", "1.1.1.1"),   // a MAC: out, nothing ends
                        rule(4, "ip", "1.1.1.1", "device", "10.20.0.10")};
    const json before = rules;
    // Edge 12 is filtered before and after edge 4 with the same rules, and both answers must
    // agree. A filter that wrote its rewritten ends into the caller's rules would carry the view
    // of one edge over to the next.
    const json first_alone = edge.generate_edge_rules(12, kUsers, kGroups, kTags, rules);
    const json on_four = edge.generate_edge_rules(4, kUsers, kGroups, kTags, rules);
    const json after_four = edge.generate_edge_rules(12, kUsers, kGroups, kTags, rules);
    EXPECT_EQ(rules, before);
    EXPECT_EQ(after_four, first_alone);

    ASSERT_EQ(on_four["device"].size(), 1u);
    EXPECT_EQ(on_four["device"][0]["source_id"], "192.168.5.9");
    EXPECT_EQ(on_four["device"][0]["destination_id"], "172.16.9.3");
    ASSERT_EQ(on_four["ip"].size(), 1u);
    // The "ip" source is left alone and the device destination is mapped: 10 above the tunnel
    // start gives 192.168.5.10.
    EXPECT_EQ(on_four["ip"][0]["destination_id"], "192.168.5.10");
    // Every other field of the copy is the record's.
    json copy = on_four["device"][0];
    // Putting the one changed field back must restore the record. The destination needs no such
    // step, because it was inside an edge network and kept its value.
    copy["source_id"] = "10.20.0.9";
    EXPECT_EQ(copy, rules[0]);
}

// The tag key in kTags is the text "5". A rule may name the tag as the number 5 or as that text,
// and both must match, whatever the type of the source.
TEST(EdgeRuleFilter, TagIdsCompareInTheirTextForm) {
    const Edge edge = sample_edge();
    for (const auto& source : {"ip", "user", "group", "device", "tag"}) {
        for (const json& tag_id : {json(5), json("5")}) {
            const json rules = {rule(1, source, on_edge(source), "tag", tag_id)};
            EXPECT_EQ(edge.generate_edge_rules(4, kUsers, kGroups, kTags, rules)[source].size(), 1u)
                << source << " -> tag " << tag_id;
        }
    }
}

// Blanks around the number and a leading sign are accepted. Anything else raises
// std::invalid_argument, so a caller has one error type to deal with.
TEST(EdgeIds, IntegerOrDecimalText) {
    using library::edge::edge::id_as_integer;
    const std::vector<std::pair<json, std::int64_t>> good = {
        {12, 12}, {"12", 12}, {" 12 ", 12}, {"+5", 5}, {"-3", -3}};
    for (const auto& [id, value] : good) EXPECT_EQ(id_as_integer(id), value) << id;
    // A fraction, a hexadecimal form and trailing letters are refused and not cut down to the
    // leading digits. The JSON values true and 1.5 are refused although they could be converted to
    // a number. The last text has twenty digits, beyond the 64-bit limit of 9223372036854775807,
    // and must fail instead of wrapping round.
    const std::vector<json> bad = {
        "1.5", "x", "", " ", "12a", "0x10", nullptr, true, 1.5, json::array({1}), "99999999999999999999"};
    for (const auto& id : bad) EXPECT_THROW(id_as_integer(id), std::invalid_argument) << id;
}

// Users are resolved first: the MAC of each record is looked up among the active devices and
// replaced by its address. Groups then join the address lists of their members, so a group can
// hold only what the user map already has.
TEST(EdgeDistribution, WorkingMaps) {
    struct Case {
        const char* name;
        json users, groups;
        std::string expected_users, expected_groups;
    };
    const json active = {{"m1", "10.0.0.1"}, {"m2", "10.0.0.2"}, {"m3", "10.0.0.3"}};
    const std::vector<Case> cases = {
        {"two active devices, in record order",
         {{"u1", {{{"mac", "m2"}}, {{"mac", "m1"}}}}},
         json::object(),
         R"({"u1":["10.0.0.2","10.0.0.1"]})",
         "{}"},
        {"a device that is not active keeps its place as null",
         {{"u1", {{{"mac", "m9"}}, {{"mac", "m1"}}}}},
         json::object(),
         R"({"u1":[null,"10.0.0.1"]})",
         "{}"},
        {"no records: an empty list; members join in order, shared addresses twice",
         {{"7", {{{"mac", "m1"}}, {{"mac", "m3"}}}}, {"u2", json::array()}, {"u3", {{{"mac", "m1"}}}}},
         {{"g1", {{{"user_id", "u3"}}, {{"user_id", 7}}, {{"user_id", "u2"}}, {{"user_id", "gone"}}}},
          {"g2", {{{"user_id", 0}}, {{"user_id", nullptr}}, {{"user_id", ""}}, json::object()}}},
         R"({"7":["10.0.0.1","10.0.0.3"],"u2":[],"u3":["10.0.0.1"]})",
         R"({"g1":["10.0.0.1","10.0.0.1","10.0.0.3"],"g2":[]})"},
        {"no users: every group empty",
         json::object(),
         {{"g1", {{{"user_id", "u1"}}}}},
         "{}",
         R"({"g1":[]})"},
    };
    for (const auto& c : cases) {
        const json configuration = {
            {"Devices", {{"active", active}}}, {"Users", c.users}, {"Groups", c.groups}};
        const auto maps = Edge::working_maps(configuration);
        // The texts are compared, so the order of ids and of addresses counts, and so does a
        // repeated address.
        EXPECT_EQ(maps.users.dump(), c.expected_users) << c.name;
        EXPECT_EQ(maps.groups.dump(), c.expected_groups) << c.name;
    }
    // What ends a distribution before its first task.
    const std::vector<std::pair<const char*, json>> broken = {
        {"no Devices", {{"Users", json::object()}, {"Groups", json::object()}}},
        {"Devices not a map", {{"Devices", nullptr}, {"Users", json::object()}, {"Groups", json::object()}}},
        {"no active map while a user has a device",
         {{"Devices", json::object()}, {"Users", {{"u1", {{{"mac", "m1"}}}}}}, {"Groups", json::object()}}},
        {"Users missing", {{"Devices", {{"active", active}}}, {"Groups", json::object()}}},
        {"a record list that is no list",
         {{"Devices", {{"active", active}}}, {"Users", {{"u1", "m1"}}}, {"Groups", json::object()}}},
    };
    for (const auto& [name, configuration] : broken)
        EXPECT_ANY_THROW(Edge::working_maps(configuration)) << name;
}
