// The server's subnets and pools as built from interface entries, and kea's
// own check of what is built.

#include <gtest/gtest.h>

#include <stdexcept>

#include "library/network/leasesrv.hpp"
#include "tests/library/network/leasesrv_support.hpp"

using leasesrv_test::iface;
using leasesrv_test::json;
using leasesrv_test::reservation;
using library::network::leasesrv::DhcpServer;
namespace vt = vesk::testing;

namespace {

// Reduces pool records to their range text for comparison. at() throws if a record has no "pool"
// key, so a malformed record can't pass unnoticed.
std::vector<std::string> pool_texts(const json& pools) {
    std::vector<std::string> texts;
    for (const auto& pool : pools) texts.push_back(pool.at("pool").get<std::string>());
    return texts;
}

// Gives every address its own hardware address, counting up from 02:00:00:00:01:10. A repeated
// address therefore becomes two records that differ only in hardware address, which is what the
// "same address twice" case needs.
json reservations_at(const std::vector<std::string>& addresses) {
    json list = json::array();
    int n = 0;
    for (const auto& address : addresses)
        list.push_back(reservation("02:00:00:00:01:" + std::to_string(10 + n++), address));
    return list;
}

}  // namespace

TEST(CalculatePools, CutAroundReservedAndOwnAddresses) {
    // own is the interface's own address, which is cut out of the ranges just like a reserved one.
    // pools lists the expected pieces in order, range by range.
    struct Case {
        std::string what;
        std::vector<std::string> ranges;
        std::vector<std::string> reserved;
        std::string own;
        std::vector<std::string> pools;
    };
    const std::string r = "192.168.10.";
    // Traced for "own address inside": from 100-200, own address .120 ends the first piece at .119
    // and starts the next at .121, then reserved .150 ends that at .149 and leaves 151-200.
    // Addresses outside a range change nothing, and a piece with no address left is dropped
    // instead of being written reversed.
    const std::vector<Case> cases = {
        {"no reservation", {r + "100-" + r + "200"}, {}, r + "1", {r + "100-" + r + "200"}},
        {"blanks around the bounds", {r + "100 - " + r + "200"}, {}, r + "1", {r + "100-" + r + "200"}},
        {"one inside",
         {r + "100-" + r + "200"},
         {r + "150"},
         r + "1",
         {r + "100-" + r + "149", r + "151-" + r + "200"}},
        {"two, given out of order",
         {r + "100-" + r + "200"},
         {r + "160", r + "150"},
         r + "1",
         {r + "100-" + r + "149", r + "151-" + r + "159", r + "161-" + r + "200"}},
        {"adjacent",
         {r + "100-" + r + "200"},
         {r + "150", r + "151"},
         r + "1",
         {r + "100-" + r + "149", r + "152-" + r + "200"}},
        {"at the first address", {r + "100-" + r + "200"}, {r + "100"}, r + "1", {r + "101-" + r + "200"}},
        {"at the last address", {r + "100-" + r + "200"}, {r + "200"}, r + "1", {r + "100-" + r + "199"}},
        {"at both ends", {r + "100-" + r + "200"}, {r + "100", r + "200"}, r + "1", {r + "101-" + r + "199"}},
        {"the last two", {r + "100-" + r + "200"}, {r + "199", r + "200"}, r + "1", {r + "100-" + r + "198"}},
        {"second address",
         {r + "100-" + r + "200"},
         {r + "101"},
         r + "1",
         {r + "100-" + r + "100", r + "102-" + r + "200"}},
        {"outside only", {r + "100-" + r + "200"}, {r + "99", r + "201"}, r + "1", {r + "100-" + r + "200"}},
        {"inside and outside",
         {r + "100-" + r + "200"},
         {r + "150", r + "250"},
         r + "1",
         {r + "100-" + r + "149", r + "151-" + r + "200"}},
        {"own address inside",
         {r + "100-" + r + "200"},
         {r + "150"},
         r + "120",
         {r + "100-" + r + "119", r + "121-" + r + "149", r + "151-" + r + "200"}},
        {"own address first", {r + "100-" + r + "200"}, {}, r + "100", {r + "101-" + r + "200"}},
        {"one-address range, reserved", {r + "100-" + r + "100"}, {r + "100"}, r + "1", {}},
        {"one-address range, free", {r + "100-" + r + "100"}, {}, r + "1", {r + "100-" + r + "100"}},
        {"two ranges",
         {r + "10-" + r + "20", r + "30-" + r + "40"},
         {r + "15", r + "35"},
         r + "1",
         {r + "10-" + r + "14", r + "16-" + r + "20", r + "30-" + r + "34", r + "36-" + r + "40"}},
        {"two ranges, reservation between",
         {r + "10-" + r + "20", r + "30-" + r + "40"},
         {r + "25"},
         r + "1",
         {r + "10-" + r + "20", r + "30-" + r + "40"}},
        {"third piece ignored", {r + "100-" + r + "200-" + r + "250"}, {}, r + "1", {r + "100-" + r + "200"}},
        {"overlapping ranges cut alike",
         {r + "100-" + r + "150", r + "140-" + r + "160"},
         {r + "145"},
         r + "1",
         {r + "100-" + r + "144", r + "146-" + r + "150", r + "140-" + r + "144", r + "146-" + r + "160"}},
        {"no range", {}, {r + "150"}, r + "1", {}},
        // Repeats are skipped: no reversed pool such as .151-.149.
        {"same address twice",
         {r + "100-" + r + "200"},
         {r + "150", r + "150"},
         r + "1",
         {r + "100-" + r + "149", r + "151-" + r + "200"}},
        {"reservation at the own address",
         {r + "100-" + r + "200"},
         {r + "150"},
         r + "150",
         {r + "100-" + r + "149", r + "151-" + r + "200"}},
        {"repeat at the range start",
         {r + "100-" + r + "200"},
         {r + "100", r + "100"},
         r + "100",
         {r + "101-" + r + "200"}},
        {"whole range reserved", {r + "100-" + r + "102"}, {r + "101", r + "100", r + "102"}, r + "1", {}},
        // The top of the address space ends its range.
        {"reserved 255.255.255.255",
         {"255.255.255.250-255.255.255.255"},
         {"255.255.255.255"},
         "10.0.0.1",
         {"255.255.255.250-255.255.255.254"}},
        {"reserved 0.0.0.0", {"0.0.0.0-0.0.0.3"}, {"0.0.0.0"}, "10.0.0.1", {"0.0.0.1-0.0.0.3"}},
    };
    // One server runs all the cases, so a result must depend only on the arguments and not on what
    // an earlier call computed.
    DhcpServer server;
    for (const auto& c : cases) {
        const json entry = iface("br0", c.own, "255.255.255.0", c.ranges);
        const json reserved = reservations_at(c.reserved);
        // Kept for the comparison below. Some cases list reservations out of order, so sorting
        // them in place would show up as a changed argument.
        const json before = reserved;
        json pools;
        // The assignment sits inside the macro so that an exception is reported with the case's
        // name. ASSERT ends the test there, since pools would hold nothing worth comparing.
        ASSERT_NO_THROW(pools = server.calculate_pools(entry, reserved)) << c.what;
        EXPECT_EQ(pool_texts(pools), c.pools) << c.what;
        // A pool record carries the "pool" key and nothing else.
        for (const auto& pool : pools) EXPECT_EQ(pool.size(), 1u) << c.what;
        EXPECT_EQ(reserved, before) << c.what;
    }
}

// Bad input must throw instead of giving an empty or partly cut list. The exception type is left
// open, so callers can't rely on a particular one from these cases.
TEST(CalculatePools, RefusedInput) {
    const std::string r = "192.168.10.";
    struct Case {
        std::string what;
        json entry;
        json reserved;
    };
    // The entry needs its mac even when there are no reservations, as in this case's empty list.
    json no_mac = iface("br0", r + "1", "255.255.255.0", {r + "100-" + r + "200"});
    no_mac.erase("mac");
    // A missing pools key is an error, unlike an empty pools list, which the "no range" case above
    // accepts and answers with no pools.
    json no_pools = iface("br0", r + "1", "255.255.255.0", {});
    no_pools["dhcp"]["server"].erase("pools");
    json no_pool_key = iface("br0", r + "1", "255.255.255.0", {});
    no_pool_key["dhcp"]["server"]["pools"] = {{{"range", "x"}}};
    // Reversed bounds are refused, not swapped. The interface's own address and the reserved ones
    // are parsed as strictly as the range bounds, because a value skipped there would leave an
    // address in the pool that is already taken.
    const std::vector<Case> cases = {
        {"range without a dash", iface("br0", r + "1", "255.255.255.0", {r + "100"}), json::array()},
        {"first above last", iface("br0", r + "1", "255.255.255.0", {r + "200-" + r + "100"}), json::array()},
        {"bound that is no address", iface("br0", r + "1", "255.255.255.0", {r + "100-" + r + "2000"}),
         json::array()},
        {"IPv6 range", iface("br0", r + "1", "255.255.255.0", {"fe80::1-fe80::9"}), json::array()},
        {"reserved text that is no address", iface("br0", r + "1", "255.255.255.0", {r + "100-" + r + "200"}),
         reservations_at({"192.168.10.x"})},
        {"own address that is no address", iface("br0", "br0", "255.255.255.0", {r + "100-" + r + "200"}),
         json::array()},
        {"no mac", no_mac, json::array()},
        {"no pools", no_pools, json::array()},
        {"range record without pool", no_pool_key, json::array()},
    };
    DhcpServer server;
    for (const auto& c : cases) EXPECT_ANY_THROW(server.calculate_pools(c.entry, c.reserved)) << c.what;
}

TEST(ConfigureInterfaces, SubnetsOptionsAndLeaseTimes) {
    DhcpServer server;
    server.reservations =
        json{{"192.168.1.0/24", json::array({reservation("AA:BB:CC:00:00:01", "192.168.1.150")})}};

    json bridge = iface("br-lan", "192.168.1.1", "255.255.255.0", {"192.168.1.100-192.168.1.200"});
    auto& bs = bridge["dhcp"]["server"];
    bs["domain_name_servers"] = {{"DNS1", "10.0.0.1"}, {"DNS2", "10.0.0.2"}};
    // Only the first two records reach the output. A code given as text becomes a number ("67" to
    // 67), while a code of 0, a record without a code and one with empty data are dropped without
    // an error.
    bs["option_data"] = {{{"code", 66}, {"data", "10.0.0.5"}},
                         {{"code", "67"}, {"data", "boot.img"}},
                         {{"code", 0}, {"data", "x"}},
                         {{"data", "x"}},
                         {{"code", 150}, {"data", ""}}};
    // Without this key the subnet gets the default of 43200 seconds.
    bs.erase("lease_time");
    json vlan = iface("vlan20", "10.1.1.200", "255.255.255.128", {"10.1.1.210-10.1.1.220"});
    vlan["dhcp"]["server"]["domain_name_servers"] = {{"DNS1", ""}, {"DNS2", "10.0.0.2"}};
    vlan["dhcp"]["server"]["lease_time"] = "3600";
    // Listed VLAN first: bridges still come first.
    const json part = {
        {"vlans", json::array({vlan})}, {"bridges", json::array({bridge})}, {"gre_bridges", 5}};
    // Compared after the call to show that building the subnets leaves the caller's settings as
    // they were. The gre_bridges value isn't even a list, and must be ignored, not raise an error.
    const json part_before = part;

    EXPECT_TRUE(server.configure_interfaces(part));
    EXPECT_EQ(part, part_before);
    ASSERT_TRUE(server.interfaces);
    EXPECT_EQ(*server.interfaces, (std::vector<std::string>{"br-lan", "vlan20"}));
    // The reservation at .150 splits the first pool in two. The VLAN's own address .200 lies
    // outside 210-220, so its pool stays whole, and with no entry in the device map its
    // reservations are an empty array, not a missing key.
    const json expected = json::parse(R"([
      {"subnet": "192.168.1.0/24",
       "pools": [{"pool": "192.168.1.100-192.168.1.149"}, {"pool": "192.168.1.151-192.168.1.200"}],
       "reservations": [{"hw-address": "AA:BB:CC:00:00:01", "ip-address": "192.168.1.150"}],
       "option-data": [{"name": "domain-name-servers", "data": "10.0.0.1,10.0.0.2"},
                       {"name": "routers", "data": "192.168.1.1"},
                       {"code": 66, "data": "10.0.0.5"}, {"code": 67, "data": "boot.img"}],
       "valid-lifetime": 43200, "max-valid-lifetime": 4294967295, "min-valid-lifetime": 60},
      {"subnet": "10.1.1.128/25",
       "pools": [{"pool": "10.1.1.210-10.1.1.220"}],
       "reservations": [],
       "option-data": [{"name": "domain-name-servers", "data": "10.0.0.2"}, {"name": "routers", "data": "10.1.1.200"}],
       "valid-lifetime": 3600, "max-valid-lifetime": 4294967295, "min-valid-lifetime": 60}])");
    EXPECT_EQ(*server.subnet4, expected) << server.subnet4->dump(2);
    // Key order as kea's documents show it.
    std::vector<std::string> keys;
    for (const auto& [key, value] : (*server.subnet4)[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"subnet", "pools", "reservations", "option-data",
                                              "valid-lifetime", "max-valid-lifetime", "min-valid-lifetime"}));
}

TEST(ConfigureInterfaces, LeaseTimeAndDnsForms) {
    // first_option shows whether a DNS option was written: it precedes routers when at least one
    // server is set, and otherwise routers comes first.
    struct Case {
        json lease_time;  // null: key absent
        bool absent;
        json dns1, dns2;
        long long lifetime;
        std::string first_option;
    };
    // A missing key, null, 0 and "" all fall back to 43200. The double 7200.0 is accepted because
    // it is whole, and a null DNS server counts the same as an empty one.
    const std::vector<Case> cases = {
        {nullptr, true, "", "", 43200, "routers"},
        {nullptr, false, "", "", 43200, "routers"},
        {0, false, "", "", 43200, "routers"},
        {"", false, "", "", 43200, "routers"},
        {3600, false, "10.0.0.1", "", 3600, "domain-name-servers"},
        {"3600", false, nullptr, "10.0.0.2", 3600, "domain-name-servers"},
        {7200.0, false, "", "", 7200, "routers"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        json entry = iface("br0", "192.168.5.1", "255.255.255.0", json::array());
        auto& s = entry["dhcp"]["server"];
        // A missing key and a key holding null are separate cases, so the first must be erased,
        // not set to null.
        if (c.absent)
            s.erase("lease_time");
        else
            s["lease_time"] = c.lease_time;
        s["domain_name_servers"] = {{"DNS1", c.dns1}, {"DNS2", c.dns2}};
        DhcpServer server;
        // An empty map still counts as loaded. Left unset, it would make configure_interfaces
        // throw.
        server.reservations = json::object();
        ASSERT_NO_THROW(
            server.configure_interfaces({{"bridges", json::array()}, {"vlans", json::array({entry})}}))
            << "case " << i;
        const auto& subnet = (*server.subnet4)[0];
        EXPECT_EQ(subnet["valid-lifetime"], c.lifetime) << "case " << i;
        EXPECT_EQ(subnet["option-data"][0]["name"], c.first_option) << "case " << i;
    }
}

TEST(ConfigureInterfaces, ListsNamesAndRepeatedCalls) {
    DhcpServer server;
    server.reservations = json::object();
    EXPECT_TRUE(server.configure_interfaces({{"bridges", json::array()}, {"vlans", json::array()}}));
    // Both members are optionals, and an unset optional never equals a value, so these two lines
    // also show that empty input still sets them.
    EXPECT_EQ(server.interfaces, std::vector<std::string>{});
    EXPECT_EQ(server.subnet4, json::array());

    // The same bridge name with two networks is listed once, but both of its subnets are kept.
    const json twice = {
        {"bridges", json::array({iface("br0", "192.168.1.1", "255.255.255.0", json::array()),
                                 iface("br0", "192.168.2.1", "255.255.255.0", json::array())})},
        {"vlans", json::array()}};
    EXPECT_TRUE(server.configure_interfaces(twice));
    EXPECT_EQ(*server.interfaces, std::vector<std::string>{"br0"});
    EXPECT_EQ(server.subnet4->size(), 2u);

    // A second pass replaces interfaces and subnets and keeps the device map.
    server.reservations =
        json{{"192.168.9.0/24", json::array({reservation("02:00:00:00:00:09", "192.168.9.9")})}};
    EXPECT_TRUE(server.configure_interfaces(
        {{"bridges", json::array()},
         {"vlans", json::array({iface("vlan9", "192.168.9.1", "255.255.255.0", json::array())})}}));
    EXPECT_EQ(*server.interfaces, std::vector<std::string>{"vlan9"});
    ASSERT_EQ(server.subnet4->size(), 1u);
    EXPECT_EQ((*server.subnet4)[0]["reservations"].size(), 1u);
    EXPECT_EQ(server.reservations->size(), 1u);
}

TEST(ConfigureInterfaces, Errors) {
    const json good = iface("br0", "192.168.1.1", "255.255.255.0", json::array());
    // Returns a copy of the good entry with one key removed. The loop stops at the parent of the
    // last key, so a path of one name erases from the entry itself.
    const auto without = [&](const std::vector<std::string>& path) {
        json entry = good;
        json* at = &entry;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
        at->erase(path.back());
        return entry;
    };
    // Returns a copy of the good entry with one server setting replaced, so that each case differs
    // from valid input in just that value.
    const auto with = [&](const std::string& key, const json& value) {
        json entry = good;
        entry["dhcp"]["server"][key] = value;
        return entry;
    };
    struct Case {
        std::string what;
        json part;
    };
    // Supplies both lists, because leaving either out is an error of its own and would hide the
    // one being tested.
    const auto bridges = [](const json& entry) {
        return json{{"bridges", json::array({entry})}, {"vlans", json::array()}};
    };
    const std::vector<Case> cases = {
        {"no bridges key", {{"vlans", json::array()}}},
        {"no vlans key", {{"bridges", json::array()}}},
        {"no name", bridges(without({"name"}))},
        {"no dhcp", bridges(without({"dhcp"}))},
        {"no server", bridges(without({"dhcp", "server"}))},
        {"no DNS map", bridges(without({"dhcp", "server", "domain_name_servers"}))},
        {"no DNS2", bridges(without({"dhcp", "server", "domain_name_servers", "DNS2"}))},
        {"no gateway", bridges(without({"dhcp", "server", "gateway"}))},
        {"no netmask", bridges(without({"dhcp", "server", "netmask"}))},
        {"netmask that is no mask", bridges(with("netmask", "255.0.255.0"))},
        {"netmask as a length", bridges(with("netmask", "24"))},
        {"gateway that is no address", bridges(with("gateway", "192.168.1.256"))},
        {"lease time that is no number", bridges(with("lease_time", "1h"))},
        {"negative lease time", bridges(with("lease_time", -1))},
        {"lease time above 32 bits", bridges(with("lease_time", "4294967296"))},
        // Text another reader could take for another number, and fractions.
        {"lease time with blanks", bridges(with("lease_time", " 7200 "))},
        {"lease time with a leading zero", bridges(with("lease_time", "07200"))},
        {"lease time with a fraction", bridges(with("lease_time", 3600.5))},
        {"lease time as a flag", bridges(with("lease_time", true))},
        {"option code that is no number", bridges(with("option_data", {{{"code", "sixty"}, {"data", "x"}}}))},
        {"DNS server that is no text", bridges(with("domain_name_servers", {{"DNS1", 5}, {"DNS2", ""}}))},
    };
    for (const auto& c : cases) {
        DhcpServer server;
        // The map is set so that the exception comes from the case's own input and not from an
        // unloaded map.
        server.reservations = json::object();
        EXPECT_ANY_THROW(server.configure_interfaces(c.part)) << c.what;
    }

    // The failing entry's name is in, its subnet is not.
    DhcpServer server;
    server.reservations = json::object();
    json second = good;
    second["name"] = "br1";
    second["dhcp"]["server"]["netmask"] = "255.0.255.0";
    EXPECT_ANY_THROW(
        server.configure_interfaces({{"bridges", json::array({good, second})}, {"vlans", json::array()}}));
    // The name is added before the subnet is built, so after a throw the two lists can disagree:
    // here two names and one subnet. Don't use them as a finished result once the call has failed.
    EXPECT_EQ(*server.interfaces, (std::vector<std::string>{"br0", "br1"}));
    EXPECT_EQ(server.subnet4->size(), 1u);

    // No device map loaded yet.
    DhcpServer unloaded;
    // The entry itself is valid, so only the unset map can cause this. The type is checked as
    // logic_error because the fault lies in the order of calls, not in the data.
    EXPECT_THROW(unloaded.configure_interfaces(bridges(good)), std::logic_error);
}

// What is built passes kea's own check, with the served interfaces made as
// bridges in this test's network namespace.
TEST(ConfigureInterfaces, KeaAcceptsTheGeneratedSubnets) {
    // The names must match those in the entries below. The commands are joined with &&, so one
    // failed bridge fails the whole step before kea is asked.
    ASSERT_EQ(vt::sh("ip link add br-lan type bridge && ip link add br-guest type bridge && "
                     "ip link add vlan30 type bridge")
                  .status,
              0);
    DhcpServer server;
    // These addresses hit each kind of cut: .150 inside the first range, .100 at its start, .20 at
    // the end of the second, and .1 both reserved and the interface's own. The pools become
    // 101-149, 151-200 and 2-19.
    server.reservations =
        json{{"192.168.1.0/24", json::array({reservation("02:00:00:00:00:0a", "192.168.1.150"),
                                             reservation("02:00:00:00:00:0b", "192.168.1.20"),
                                             reservation("02:00:00:00:00:0c", "192.168.1.100"),
                                             reservation("02:00:00:00:00:0d", "192.168.1.1")})}};
    json lan = iface("br-lan", "192.168.1.1", "255.255.255.0",
                     {"192.168.1.100 - 192.168.1.200", "192.168.1.1-192.168.1.20"});
    lan["dhcp"]["server"]["domain_name_servers"] = {{"DNS1", "192.168.1.1"}, {"DNS2", "9.9.9.9"}};
    lan["dhcp"]["server"]["option_data"] = {{{"code", 66}, {"data", "tftp.example"}},
                                            {{"code", "42"}, {"data", "10.0.0.1"}}};
    const json guest = iface("br-guest", "172.16.0.1", "255.255.0.0", {"172.16.1.0-172.16.255.254"});
    const json vlan = iface("vlan30", "10.30.0.129", "255.255.255.128", {"10.30.0.130-10.30.0.254"});
    ASSERT_TRUE(server.configure_interfaces(
        {{"bridges", json::array({lan, guest})}, {"vlans", json::array({vlan})}}));
    const auto result =
        leasesrv_test::kea_check(leasesrv_test::dhcp4_document(*server.interfaces, *server.subnet4));
    // EXPECT rather than ASSERT, so the bridges are still deleted when kea refuses the document.
    EXPECT_EQ(result.status, 0) << result.output;
    vt::sh("ip link del br-lan; ip link del br-guest; ip link del vlan30");
}

// Hostile server data never reaches kea in a form it takes: the builder
// refuses it, or kea's own check does.
TEST(ConfigureInterfaces, HostileServerDataIsRefused) {
    // The oddly named bridge really exists, so a refusal by kea isn't owed merely to a missing
    // interface.
    ASSERT_EQ(vt::sh(std::string("ip link add ") + leasesrv_test::kHostileBridge + " type bridge").status, 0);
    for (const auto& c : leasesrv_test::hostile_cases()) {
        // A new server per case keeps the names and subnets of one case out of the next one's
        // document.
        DhcpServer server;
        server.reservations = c.reservations;
        // Stays false unless the builder returns true, so a builder that returns false without
        // throwing fails the assertion below and isn't counted as a refusal.
        bool built = false;
        try {
            built = server.configure_interfaces(c.part);
        } catch (const std::exception&) {
            continue;  // refused by the builder
        }
        ASSERT_TRUE(built) << c.what;
        const auto result =
            leasesrv_test::kea_check(leasesrv_test::dhcp4_document(*server.interfaces, *server.subnet4));
        // Reached only when the builder accepted the data, so kea must exit with a nonzero status.
        // On failure the message shows the subnets that kea took.
        EXPECT_NE(result.status, 0) << c.what << ": kea took " << server.subnet4->dump();
    }
}
