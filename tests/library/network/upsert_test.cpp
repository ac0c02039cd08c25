// upsert_bridge and delete_bridge with the host programs answered by the
// recording shim (nothing on the host changes): every coded error in check
// order, the defaults of a new bridge, the member diff, and hostile input at
// upsert_bridge, Interface and upsert_virtual_ip, judged by what reached the
// programs.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "library/helper/errors.hpp"
#include "library/network/network.hpp"
#include "library/network/wan.hpp"
#include "platform/ipaddr.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
using json = nlohmann::ordered_json;
using library::helper::errors::ErrorText;
using vesk::testing::mysql;
using vesk::testing::Shim;
using vesk::testing::network::RegenerationRecorder;

namespace {

// Drives upsert_bridge, delete_bridge and the save and port methods while brctl, ifup, ifdown and
// ifconfig are replaced by a shim that records each call and returns a set status. A test then
// compares three things: the error raised or value returned, the commands the shim saw, and the
// rows left in the database. For a refusal the command list is expected to be empty and the tables
// unchanged, which shows that the checks run before the host or the database is touched. The shim
// log grows across calls, so tests clear it where a count must start afresh.
const std::vector<std::string> kPrograms = {"brctl", "ifup", "ifdown", "ifconfig"};
// The hostile inputs below try to create this file with touch, so its existence would show that a
// shell had run one of them. Some of those inputs spell the path out as text, so a changed path
// must be changed there as well.
const std::filesystem::path kMarker = "/tmp/vesk-hostile-ran";

// Googletest builds a new fixture object for each test, so the shim's rules and calls and the
// recorded regenerations do not carry over to the next one.
class Upsert : public vesk::testing::ServersTest {
protected:
    // The override replaces the base SetUp, so the base version has to be called explicitly.
    void SetUp() override {
        ServersTest::SetUp();
        shim.on_path(kPrograms);
        // The "*" pattern accepts any arguments and status 0 means success, so host commands
        // succeed unless a test sets other rules.
        for (const auto& program : kPrograms) shim.answer(program, "*", 0);
        // A marker left by an earlier run would fail the checks; removing a file that is not there
        // is no error.
        std::filesystem::remove(kMarker);
    }

    // The calls of the shimmed programs.
    std::vector<std::string> commands() const { return shim.lines(); }
    json rows() const { return mysql("SELECT id, name FROM network_interfaces ORDER BY id"); }

    Shim shim;
    RegenerationRecorder regenerations;
};

// One input for upsert_bridge and the error expected from it. With an empty code, any exception
// other than ErrorText is accepted and the text is not compared.
struct Refusal {
    std::string what;
    json info;
    std::string code;  // empty: an error without a code
    std::string text;
};

// A null value erases the key instead of storing null, so {"id", nullptr} yields a document with
// no id at all. The base is taken by value, so the caller's document stays as it was for the next
// case.
json with(json base, const json& changes) {
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null())
            base.erase(key);
        else
            base[key] = value;
    }
    return base;
}

TEST_F(Upsert, CodedErrorsInCheckOrderChangeNothing) {
    // Acceptable as it stands, as the update test below shows with the same values, so each
    // refusal comes from the change made to it.
    const json good = {{"id", 7}, {"name", "vbr-t"}, {"network", "10.9.8.0/24"}};
    // Sixteen characters is one more than Linux allows in an interface name.
    const std::string long_name(16, 'b');
    // The "before" cases carry two faults and expect the code of the one checked first, which
    // fixes the order as id, name, network, ip, netmask, dhcp, members. Parsing the data comes
    // ahead of the id check. An empty id value, such as 0, "" or {}, gives m_network010, while a
    // filled value of the wrong type, such as {"$gt": 0} or [7], gives m_network011. The fit of ip
    // and netmask to the network is tested with inputs whose types are right.
    const std::vector<Refusal> cases = {
        {"no id", with(good, {{"id", nullptr}}), "m_network010", "Invalid id provided"},
        {"empty id", with(good, {{"id", ""}}), "m_network010", "Invalid id provided"},
        {"id zero", with(good, {{"id", 0}}), "m_network010", "Invalid id provided"},
        {"empty map id", with(good, {{"id", json::object()}}), "m_network010", "Invalid id provided"},
        {"id with a letter", with(good, {{"id", "7a"}}), "m_network010", "Invalid id provided"},
        {"id as an expression", with(good, {{"id", "7 OR 1=1"}}), "m_network010", "Invalid id provided"},
        {"fractional id", with(good, {{"id", 1.5}}), "m_network011", "Bridge id must be string or integer"},
        {"map id", with(good, {{"id", {{"$gt", 0}}}}), "m_network011", "Bridge id must be string or integer"},
        {"list id", with(good, {{"id", json::array({7})}}), "m_network011",
         "Bridge id must be string or integer"},
        {"flag id", with(good, {{"id", true}}), "m_network011", "Bridge id must be string or integer"},
        {"bad id before bad name", with(good, {{"id", "x"}, {"name", 5}}), "m_network010",
         "Invalid id provided"},
        {"no name", with(good, {{"name", nullptr}}), "m_network012", "Invalid name provided"},
        {"empty name", with(good, {{"name", ""}}), "m_network012", "Invalid name provided"},
        {"numeric name", with(good, {{"name", 5}}), "m_network012", "Invalid name provided"},
        {"name as an option", with(good, {{"name", "-vbr"}}), "m_network012", "Invalid name provided"},
        {"name with a newline", with(good, {{"name", "vbr\nup"}}), "m_network012", "Invalid name provided"},
        {"name with ;", with(good, {{"name", "vbr;reboot"}}), "m_network012", "Invalid name provided"},
        {"name with $()", with(good, {{"name", "$(reboot)"}}), "m_network012", "Invalid name provided"},
        {"name with /", with(good, {{"name", "../vbr"}}), "m_network012", "Invalid name provided"},
        {"16-character name", with(good, {{"name", long_name}}), "m_network012", "Invalid name provided"},
        {"bad name before bad network", with(good, {{"name", ""}, {"network", 5}}), "m_network012",
         "Invalid name provided"},
        {"numeric network", with(good, {{"network", 5}}), "m_network018", "Invlaid network provided"},
        {"bad network before bad ip", with(good, {{"network", 5}, {"ip", 5}}), "m_network018",
         "Invlaid network provided"},
        {"numeric ip", with(good, {{"ip", 5}}), "m_network019", "Invalid ip provided"},
        {"bad ip before bad netmask", with(good, {{"ip", 5}, {"netmask", 5}}), "m_network019",
         "Invalid ip provided"},
        {"numeric netmask", with(good, {{"netmask", 5}}), "m_network020", "Invalid netmask provided"},
        {"text dhcp", with(good, {{"data", R"({"dhcp": "on"})"}}), "m_network021", "Invalid dhcp provided"},
        {"bad netmask before bad dhcp", with(good, {{"netmask", 5}, {"data", R"({"dhcp": [1]})"}}),
         "m_network020", "Invalid netmask provided"},
        {"member as an option", with(good, {{"virtual_interfaces", {{{"name", "-x"}}}}}), "m_network009",
         "Failed to enslave -x to vbr-t"},
        {"member with $()", with(good, {{"virtual_interfaces", {{{"name", "vtap1"}}, {{"name", "$(id)"}}}}}),
         "m_network009", "Failed to enslave $(id) to vbr-t"},
        {"16-character member", with(good, {{"virtual_interfaces", {{{"name", long_name}}}}}), "m_network009",
         "Failed to enslave " + long_name + " to vbr-t"},
        {"bad dhcp before bad member",
         with(good, {{"data", R"({"dhcp": 1})"}, {"virtual_interfaces", {{{"name", ";"}}}}}), "m_network021",
         "Invalid dhcp provided"},
        {"new bridge without network", with(good, {{"network", nullptr}}), "m_network029",
         "Network must be provided to create a new bridge"},
        {"new bridge with an empty network", with(good, {{"network", ""}}), "m_network029",
         "Network must be provided to create a new bridge"},
        {"ip outside the network", with(good, {{"ip", "10.9.9.1"}}), "m_network025",
         "Provided ip does not match with the bridge network"},
        {"IPv6 ip in an IPv4 network", with(good, {{"ip", "fd00::1"}}), "m_network025",
         "Provided ip does not match with the bridge network"},
        {"other netmask", with(good, {{"netmask", "255.255.0.0"}}), "m_network026",
         "Provided netmask does not match bridge network"},
        {"netmask with leading zeros", with(good, {{"netmask", "255.255.255.000"}}), "m_network026",
         "Provided netmask does not match bridge network"},
        {"network with host bits", with(good, {{"network", "10.9.8.1/24"}}), "", ""},
        {"ip that is no address", with(good, {{"ip", "10.9.8"}}), "", ""},
        {"data that is no JSON, even with a bad id", with(good, {{"data", "{bad"}, {"id", "x"}}), "", ""},
    };
    for (const auto& refusal : cases) {
        // Without this, a call recorded for one case would be reported against the cases after it.
        shim.clear_calls();
        try {
            net::upsert_bridge(refusal.info);
            // ADD_FAILURE records the failure and carries on, so the command and row checks below
            // still run for an accepted case.
            ADD_FAILURE() << refusal.what << ": accepted";
        } catch (const ErrorText& error) {
            EXPECT_EQ(error.code(), refusal.code) << refusal.what;
            EXPECT_EQ(error.text(), refusal.text) << refusal.what;
            // The message is itself JSON text with this exact spacing, so it is compared as a
            // string.
            EXPECT_EQ(std::string(error.what()),
                      "{\"code\": \"" + refusal.code + "\", \"text\": \"" + refusal.text + "\"}")
                << refusal.what;
        } catch (const std::exception& error) {
            // An error without a code is right just for the cases whose code is empty; elsewhere
            // this line fails and prints what was thrown.
            EXPECT_EQ(refusal.code, "") << refusal.what << ": " << error.what();
        }
        EXPECT_EQ(commands(), std::vector<std::string>()) << refusal.what;
        // The test inserts nothing itself, so any row found here was written by a refused call.
        EXPECT_EQ(rows(), json::array()) << refusal.what;
    }
    EXPECT_FALSE(std::filesystem::exists(kMarker));
}

// A DHCP document is checked before anything is stored: one the DHCP
// assembly cannot use would stop every later regeneration.
TEST_F(Upsert, DhcpDocumentsAreCheckedBeforeTheyAreStored) {
    const std::string dns = R"("domain_name_servers": {"DNS1": "10.9.8.53", "DNS2": ""})";
    // Builds a complete server document and adds members at its end. The JSON parser keeps the
    // last of two equal keys, so passing a second "pools" or "gateway" replaces the good value
    // written before it.
    const auto server = [&](const std::string& members) {
        return R"({"dhcp": {"mode": "server", "server": {)" + dns + R"(, "gateway": "10.9.8.1", )" +
               R"("netmask": "255.255.255.0", "pools": [{"pool": "10.9.8.100-10.9.8.200"}])" + members +
               "}}}";
    };
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"no mode", R"({"dhcp": {"server": {}}})"},
        {"unknown mode", R"({"dhcp": {"mode": "disabled"}})"},
        {"server without settings", R"({"dhcp": {"mode": "server"}})"},
        {"server without pools", R"({"dhcp": {"mode": "server", "server": {)" + dns +
                                     R"(, "gateway": "10.9.8.1", "netmask": "255.255.255.0"}}})"},
        {"pool without a dash", server(R"(, "pools": [{"pool": "10.9.8.100"}])")},
        {"pool upside down", server(R"(, "pools": [{"pool": "10.9.8.200-10.9.8.100"}])")},
        {"pool outside its subnet", server(R"(, "pools": [{"pool": "192.168.99.100-192.168.99.200"}])")},
        {"pool reaching past its subnet", server(R"(, "pools": [{"pool": "10.9.8.100-10.9.9.5"}])")},
        {"gateway that is no address", server(R"(, "gateway": "10.9.8")")},
        {"netmask as a length", server(R"(, "netmask": "24")")},
        {"lease time with a leading zero", server(R"(, "lease_time": "03600")")},
        {"lease time with a fraction", server(R"(, "lease_time": 3600.5)")},
        {"lease time above 32 bits", server(R"(, "lease_time": 4294967296)")},
        {"lease time under a minute", server(R"(, "lease_time": 59)")},
        {"lease time of one second as text", server(R"(, "lease_time": "1")")},
        {"relay without an interface", R"({"dhcp": {"mode": "relay", "relay": {"server_ip": "10.0.0.53"}}})"},
        {"relay to a name", R"({"dhcp": {"mode": "relay", "relay": {"server_ip": "dhcp.lan", )"
                            R"("server_interface": "eth0"}}})"},
    };
    for (const auto& [what, data] : refused) {
        // Both writers must refuse the same documents with the same error, so each one is sent
        // down both paths.
        for (const bool vlan : {false, true}) {
            shim.clear_calls();
            try {
                // upsert_vlan takes the parsed dhcp object as a member of its own, whereas
                // upsert_bridge takes the whole data as JSON text.
                if (vlan)
                    net::upsert_vlan({{"id", 8},
                                      {"name", "eth1.10"},
                                      {"network", "10.9.8.0/24"},
                                      {"dhcp", json::parse(data)["dhcp"]}});
                else
                    net::upsert_bridge(
                        {{"id", 7}, {"name", "vbr-t"}, {"network", "10.9.8.0/24"}, {"data", data}});
                ADD_FAILURE() << what << ": accepted";
            } catch (const ErrorText& error) {
                EXPECT_EQ(std::string(error.what()),
                          R"({"code": "m_network021", "text": "Invalid dhcp provided"})")
                    << what;
            }
            EXPECT_EQ(commands(), std::vector<std::string>()) << what;
            EXPECT_EQ(rows(), json::array()) << what;
        }
    }

    // A usable document is stored with its lease time as the number it is.
    ASSERT_TRUE(net::upsert_bridge({{"id", 7},
                                    {"name", "vbr-t"},
                                    {"network", "10.9.8.0/24"},
                                    {"data", server(R"(, "lease_time": "3600")")}}));
    // The column comes back as text, so it has to be parsed before a member can be looked up.
    const json stored =
        json::parse(mysql("SELECT data FROM network_interfaces WHERE id = 7")[0]["data"].get<std::string>());
    // The lease was given as the text "3600". A JSON string does not equal a number, so this holds
    // just because the value was converted before it was stored.
    EXPECT_EQ(stored["dhcp"]["server"]["lease_time"], 3600);
}

// One upsert writes every kind of row, keyed on the id and the name that all
// kinds share: a row of another kind is never turned into this one.
TEST_F(Upsert, AnIdOrNameOfAnotherKindOfRowIsRefused) {
    // Takes a copy of the whole table before the save and compares it afterwards, so a change to
    // the row that was hit, or to any other row, counts as a failure even when the right error was
    // raised.
    const auto refused = [](const std::string& what, const std::function<void()>& save) {
        const json before = mysql("SELECT * FROM network_interfaces ORDER BY id");
        try {
            save();
            ADD_FAILURE() << what << ": saved";
        } catch (const ErrorText& error) {
            EXPECT_EQ(error.code(), "m_network045") << what << ": " << error.what();
        }
        EXPECT_EQ(mysql("SELECT * FROM network_interfaces ORDER BY id"), before) << what;
    };
    // The two targets: id 5 is held by a bridge and id 6 by a VLAN.
    mysql(
        "INSERT INTO network_interfaces (id, name, type, ip, network) VALUES "
        "(5, 'vbr-held', 'bridge', '10.5.0.1', '10.5.0.0/24'), (6, 'eth1.6', 'vlan', '10.6.0.1', "
        "'10.6.0.0/24')");
    refused("a VLAN with a bridge's id", [] {
        net::Vlan vlan(5);
        vlan.name = "eth1.10";
        vlan.save();
    });
    // Id 9 is free here, so the clash comes from the name alone.
    refused("a VLAN with a bridge's name", [] {
        net::Vlan vlan(9);
        vlan.name = "vbr-held";
        vlan.save();
    });
    refused("a bridge with a VLAN's id", [] {
        net::Bridge bridge(6);
        bridge.name = "vbr-new";
        bridge.save();
    });
    refused("an uplink with a bridge's id", [] {
        net::WAN uplink(5);
        uplink.name = "eth9";
        uplink.save();
    });
    refused("a PPPoE uplink with a VLAN's id", [] {
        net::PPPOE uplink(6);
        uplink.name = "ppp9";
        uplink.physical_interface = "eth9";
        uplink.save();
    });
    // The port is built without an id, so the clashing one is assigned afterwards.
    refused("an HA port with a bridge's id", [] {
        net::HAPort port;
        port.name = "hatap9";
        port.id = 5;
        port.save();
    });
    refused("the DNS loopback with a VLAN's id", [] {
        net::Loopback loopback;
        loopback.id = 6;
        loopback.save();
    });
    refused("a GRE bridge with a VLAN's id", [] {
        net::GREBridge gre(6);
        gre.name = "gre9";
        gre.save();
    });
    // The function that takes a document gives the same refusal as saving the object directly.
    refused("an upsert_vlan with a bridge's id", [] {
        net::upsert_vlan({{"id", 5}, {"name", "eth1.10"}, {"network", "10.9.8.0/24"}});
    });
    // None of the refused saves got as far as running a host program.
    EXPECT_EQ(commands(), std::vector<std::string>());

    // A row of the same kind is updated in place.
    net::Bridge same(5);
    // Id 5 was refused to the other kinds above, so this shows that it is the kind that matters
    // and not the id being taken.
    same.ip = "10.5.0.2";
    ASSERT_TRUE(same.save());
    EXPECT_EQ(mysql("SELECT type, ip FROM network_interfaces WHERE id = 5"),
              json::parse(R"([{"type": "bridge", "ip": "10.5.0.2"}])"));
}

TEST_F(Upsert, NewBridgeDefaults) {
    // An id given as text may have spaces around it and a plus sign; " +7 " is stored as 7.
    ASSERT_TRUE(net::upsert_bridge({{"id", " +7 "}, {"name", "vbr-t"}, {"network", "10.9.8.0/24"}}));
    const json stored = mysql("SELECT * FROM network_interfaces");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], "7");
    EXPECT_EQ(stored[0]["name"], "vbr-t");
    EXPECT_EQ(stored[0]["ip"], "10.9.8.1");
    EXPECT_EQ(stored[0]["gateway"], "10.9.8.1");
    EXPECT_EQ(stored[0]["netmask"], "255.255.255.0");
    EXPECT_EQ(stored[0]["static"], "true");
    EXPECT_EQ(stored[0]["type"], "bridge");
    EXPECT_EQ(stored[0]["version"], "v4");
    EXPECT_EQ(stored[0]["group"], "local");
    // No data was passed, so the column is NULL rather than an empty object.
    EXPECT_EQ(stored[0]["data"], nullptr);
    const auto calls = shim.calls();
    ASSERT_FALSE(calls.empty());
    // The bridge has to be created before any other command can refer to it.
    EXPECT_EQ(calls.front().program, "brctl");
    EXPECT_EQ(calls.front().args, (std::vector<std::string>{"addbr", "vbr-t"}));
    EXPECT_EQ(commands().back(), "ifup vbr-t");  // the restart's last step

    // The network address itself is a valid ip; a given netmask equal to the
    // network's is kept.
    ASSERT_TRUE(net::upsert_bridge({{"id", 8},
                                    {"name", "vbr-u"},
                                    {"network", "10.9.7.0/24"},
                                    {"ip", "10.9.7.0"},
                                    {"netmask", "255.255.255.0"}}));
    // The gateway follows the given ip here too, instead of going back to the first host address
    // 10.9.7.1.
    EXPECT_EQ(mysql("SELECT ip, gateway FROM network_interfaces WHERE id = 8")[0],
              json::parse(R"({"ip": "10.9.7.0", "gateway": "10.9.7.0"})"));
}

TEST_F(Upsert, UpdateKeepsTheStoredNameAndChecksTheStoredNetwork) {
    ASSERT_TRUE(net::upsert_bridge({{"id", 7}, {"name", "vbr-t"}, {"network", "10.9.8.0/24"}}));
    // Without a network neither name nor netmask apply; the ip is checked
    // against the stored network.
    ASSERT_TRUE(net::upsert_bridge(
        {{"id", "7"}, {"name", "vbr-other"}, {"ip", "10.9.8.77"}, {"netmask", "255.0.0.0"}}));
    EXPECT_EQ(mysql("SELECT name, ip, gateway, netmask FROM network_interfaces WHERE id = 7")[0],
              json::parse(R"({"name": "vbr-t", "ip": "10.9.8.77", "gateway": "10.9.8.77",
                              "netmask": "255.255.255.0"})"));
    try {
        net::upsert_bridge({{"id", 7}, {"name", "vbr-t"}, {"ip", "10.1.1.1"}});
        ADD_FAILURE() << "an ip outside the stored network was accepted";
    } catch (const ErrorText& error) {
        EXPECT_EQ(error.code(), "m_network025");
    }
    // With a network the new name is used in memory, but the stored row
    // keeps its name.
    ASSERT_TRUE(net::upsert_bridge({{"id", 7}, {"name", "vbr-new"}, {"network", "10.9.6.0/24"}}));
    EXPECT_EQ(mysql("SELECT name, network FROM network_interfaces WHERE id = 7")[0],
              json::parse(R"({"name": "vbr-t", "network": "10.9.6.0/24"})"));
}

TEST_F(Upsert, MemberDiff) {
    // The bridge is inserted with SQL instead of upsert_bridge, so the shim log holds no commands
    // from creating it.
    mysql(
        "INSERT INTO network_interfaces (id, name, version, type, `static`, ip, network, gateway, `group`, "
        "netmask) "
        "VALUES (7, 'vbr-t', 'v4', 'bridge', 'true', '10.9.8.1', '10.9.8.0/24', '10.9.8.1', 'local', "
        "'255.255.255.0')");
    mysql(
        "INSERT INTO network_slave_interfaces (master, slave) VALUES ('vbr-t', 'vtap7'), ('vbr-t', 'vtap8')");
    // The stored members are vtap7 and vtap8 and the wanted ones vtap8 and vtap9. So vtap7 is
    // released, vtap8 is left alone without a command, and vtap9 is added once although it is
    // listed twice.
    ASSERT_TRUE(net::upsert_bridge(
        {{"id", 7},
         {"name", "vbr-t"},
         {"virtual_interfaces", {{{"name", "vtap8"}}, {{"name", "vtap9"}}, {{"name", "vtap9"}}}}}));
    const auto brctl = shim.lines("brctl");
    // The order counts: members are released before new ones are added. There is no addbr, because
    // the bridge already has a row.
    EXPECT_EQ(brctl, (std::vector<std::string>{"brctl delif vbr-t vtap7", "brctl addif vbr-t vtap9"}));
    EXPECT_EQ(
        mysql("SELECT master, slave FROM network_slave_interfaces ORDER BY slave"),
        json::parse(R"([{"master": "vbr-t", "slave": "vtap8"}, {"master": "vbr-t", "slave": "vtap9"}])"));
    // A lower bound, so further regenerations would not fail the test.
    EXPECT_GE(regenerations.count("configure_interfaces"), 3u);  // liberate, enslave, save
}

TEST_F(Upsert, FailedEnslaveStopsBeforeTheRowIsWritten) {
    // Drops the "*" rules from SetUp so that the failing addif rule can be registered ahead of the
    // general ones, which are then added again.
    shim.clear_rules();
    shim.answer("brctl", "addif *", 1, "", "can't add vtap9 to bridge vbr-t: No such device");
    for (const auto& program : kPrograms) shim.answer(program, "*", 0);
    try {
        net::upsert_bridge({{"id", 7},
                            {"name", "vbr-t"},
                            {"network", "10.9.8.0/24"},
                            {"virtual_interfaces", {{{"name", "vtap9"}}}}});
        ADD_FAILURE() << "accepted";
    } catch (const ErrorText& error) {
        EXPECT_EQ(std::string(error.what()),
                  R"({"code": "m_network009", "text": "Failed to enslave vtap9 to vbr-t"})");
    }
    // The commands stop at the failed addif, so the restart that ends a successful upsert is not
    // reached.
    EXPECT_EQ(commands(), (std::vector<std::string>{"brctl addbr vbr-t", "brctl addif vbr-t vtap9"}));
    EXPECT_EQ(rows(), json::array());
    // A membership is recorded after brctl has succeeded, so the failed one leaves no row behind.
    EXPECT_EQ(mysql("SELECT * FROM network_slave_interfaces"), json::array());
}

TEST_F(Upsert, DeleteBridgeIds) {
    // An id that is no integer gets m_network012, and an integer without a row gets m_network010.
    // The text " 42 " is trimmed before the lookup, and "-3" counts as an integer and so reaches
    // it. In upsert_bridge these codes mean something else: there 012 is for the name and 010 for
    // the id.
    const std::vector<std::pair<json, std::string>> cases = {
        {nullptr, R"({"code": "m_network012", "text": "Invalid bridge_id provided"})"},
        {"", R"({"code": "m_network012", "text": "Invalid bridge_id provided"})"},
        {0, R"({"code": "m_network012", "text": "Invalid bridge_id provided"})"},
        {"4x", R"({"code": "m_network012", "text": "Invalid bridge_id provided"})"},
        {{{"id", 4}}, R"({"code": "m_network012", "text": "Invalid bridge_id provided"})"},
        {1.5, R"({"code": "m_network012", "text": "Invalid bridge_id provided"})"},
        {json::array({4}), R"({"code": "m_network012", "text": "Invalid bridge_id provided"})"},
        {42, R"({"code": "m_network010", "text": "42 does not exist"})"},
        {" 42 ", R"({"code": "m_network010", "text": "42 does not exist"})"},
        {"-3", R"({"code": "m_network010", "text": "-3 does not exist"})"},
    };
    for (const auto& [id, what] : cases) {
        try {
            net::delete_bridge(id);
            ADD_FAILURE() << id << ": accepted";
        } catch (const ErrorText& error) {
            EXPECT_EQ(std::string(error.what()), what) << id;
        }
    }
    // The ids are refused before any command for taking down a bridge is issued.
    EXPECT_EQ(commands(), std::vector<std::string>());
}

TEST_F(Upsert, HostileNamesAndAddressesNeverReachAProgram) {
    // A shell would run this substitution and create the marker; passed on as a plain word it does
    // nothing.
    const std::string touch = "$(touch " + kMarker.string() + ")";
    // The forms cover a leading dash that a program would read as an option, shell syntax, a
    // newline, path separators, a space, sixteen characters, and no name at all.
    const std::vector<std::string> names = {
        "-vtap",
        "vtap;touch /tmp/vesk-hostile-ran",
        touch,
        "vtap\nup",
        "../vtap",
        "vtap/x",
        "abcdefghijklmnop",
        "vtap up",
        "`id`",
        "",
    };
    for (const auto& name : names) {
        // Building an object with such a name does not throw; it is the operations that refuse, by
        // returning false.
        net::Interface port(name);
        EXPECT_FALSE(port.up()) << name;
        EXPECT_FALSE(port.down()) << name;
        EXPECT_FALSE(port.restart()) << name;
        EXPECT_FALSE(port.upsert_virtual_ip("10.0.0.1/24")) << name;
        // No row exists at this point, so the bridge starts from its defaults and the bad name is
        // assigned to it.
        net::Bridge bridge(1);
        bridge.name = name;
        EXPECT_FALSE(bridge.create()) << name;
        EXPECT_FALSE(bridge.enslave("vtap1")) << name;
        EXPECT_FALSE(bridge.destroy()) << name;
        // The reverse of the above: the bridge's own name is fine, so a refusal here is due to the
        // member's name.
        net::Bridge good(1);
        good.name = "vbr-t";
        EXPECT_FALSE(good.enslave(name)) << name;
        EXPECT_FALSE(good.liberate(name)) << name;
    }
    // Checked once after the loop, and on failure it prints the commands that got through.
    EXPECT_EQ(commands(), std::vector<std::string>());

    // The port name is valid, so the refusals that follow come from the address.
    net::Interface port("vtap5");
    const std::vector<std::string> addresses = {
        "10.0.0.1;touch /tmp/vesk-hostile-ran",
        "-10.0.0.1",
        touch,
        "10.0.0.1\n",
        "10.0.0.1/33",
        "10.0.0",
        "10.0.0.1/",
        "10.0.0.1/24/1",
        "fd00::1",
        "",
        "10.0.0.01",
    };
    for (const auto& address : addresses) EXPECT_FALSE(port.upsert_virtual_ip(address)) << address;
    EXPECT_EQ(commands(), std::vector<std::string>());
    EXPECT_FALSE(std::filesystem::exists(kMarker));

    // What passes reaches ifconfig as exactly two words.
    EXPECT_TRUE(port.upsert_virtual_ip("192.168.10.25/24"));
    EXPECT_TRUE(port.upsert_virtual_ip("10.0.0.7", "yes"));  // any true value removes
    const auto calls = shim.calls("ifconfig");
    // An assertion that ends the test, because the next lines index into the list.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"vtap5:10.25", "192.168.10.25/24"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"vtap5:0.7", "down"}));

    // A VLAN port gets no alias, and a stored bridge with a hostile name is
    // inert.
    mysql(
        "INSERT INTO network_interfaces (id, name, type) VALUES (30, 'vtap6.5', 'vlan'), (31, 'vbr;x', "
        "'bridge')");
    // Forgets the two ifconfig calls made above, so the check below covers just the VLAN port and
    // the stored bridge.
    shim.clear_calls();
    EXPECT_FALSE(net::Interface("vtap6.5").upsert_virtual_ip("10.0.0.9"));
    // The row of id 31 exists, so this is a false result and not the "does not exist" error.
    EXPECT_FALSE(net::delete_bridge(31));
    EXPECT_EQ(commands(), std::vector<std::string>());
    // Both rows are still there: a bridge that could not be taken down keeps its row.
    EXPECT_EQ(rows().size(), 2u);
}

}  // namespace
