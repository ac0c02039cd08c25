// Ethernet uplinks: loading rows, saving them with their `wan` documents,
// refusing hostile values, the link commands (ifupdown through a shim), the
// routing table and init script on real tap links in the sandbox's
// namespace, the uplink list and the tunnel MTU.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>

#include "library/database/kvlink.hpp"
#include "library/helper/settings.hpp"
#include "library/network/wan.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::database::kvlink::RedisClient;
using library::helper::settings::Paths;
using vesk::testing::mysql;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::Shim;
using vesk::testing::network::delete_link;
using vesk::testing::network::make_tap;
using vesk::testing::network::PrivateHost;
using vesk::testing::network::RegenerationRecorder;

namespace {

// Both names are given to the tap links, the stanzas and the clean-up, so a third link needs one
// entry here. In the tests wtap1 mostly plays the uplink, and wtap2 a VPN interface or a second
// uplink.
const std::vector<std::string> kTaps = {"wtap1", "wtap2"};

// Gives every test two fresh tap links with a stanza for each, private routing-table declarations
// and installed templates. The tests put rows in with insert(), let a net::WAN object or a free
// function act on them, and then compare the row, the Redis document, the written files and the
// kernel's own state.
class Uplinks : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        // The routing-table declarations of this test only, and the
        // installed templates from the source tree.
        vesk::testing::private_tmpfs(std::string(Paths::System::iproute));
        vesk::testing::private_tmpfs("/etc/ppp");
        vesk::testing::install_templates("templates/network", std::string(Paths::Assets::network));
        for (const auto& tap : kTaps) {
            // A link left by a run that ended before TearDown would still carry its old addresses
            // and MTU, so it goes before a new one is made.
            delete_link(tap);
            make_tap(tap);
        }
        std::string stanzas;
        // ifup refuses a name that has no stanza. The manual method gives the link no address, so
        // the tests can add their own.
        for (const auto& tap : kTaps) stanzas += "iface " + tap + " inet manual\n";
        PrivateHost::write(stanzas);
    }
    void TearDown() override {
        for (const auto& tap : kTaps) delete_link(tap);
        // The table number is 100 plus the routing mark: marks 5, 7 and 10 in these tests give
        // 105, 107 and 110. A test that uses another mark must add its table here, or its rules
        // outlive it.
        for (const char* table : {"105", "107", "110"}) {
            sh(std::string("ip link delete ifb") + table);
            // `ip rule del` removes one rule per call and fails when none is left, which ends the
            // loop. One call would not do, as an uplink has a rule for its mark and another for
            // its address.
            sh(std::string("while ip rule del table ") + table + "; do :; done");
        }
    }

    // `extra` holds the SQL values for ip, network and gateway, in that order and already quoted.
    // Empty `data` is stored as NULL, not as an empty string. The texts go into the statement as
    // they are, so a quote inside a name or the data would break it.
    static void insert(int id, const std::string& name, const std::string& data,
                       const std::string& extra = "") {
        mysql(
            "INSERT INTO network_interfaces (id, name, type, version, `static`, ip, network, gateway, data) "
            "VALUES (" +
            std::to_string(id) + ", '" + name + "', 'wan', 'v4', 'false', " +
            (extra.empty() ? "NULL, NULL, NULL" : extra) + ", " + (data.empty() ? "NULL" : "'" + data + "'") +
            ")");
    }

    // A missing row comes back as a null json, so the tests use is_null() to ask whether the row
    // exists.
    static json row(int id) {
        const json rows = mysql("SELECT * FROM network_interfaces WHERE id = " + std::to_string(id));
        return rows.empty() ? json() : rows[0];
    }

    // Members are built before SetUp runs and destroyed after TearDown, so the private host and
    // the recorder cover both.
    PrivateHost host;
    RegenerationRecorder regenerations;
};

TEST_F(Uplinks, LoadingSplitsNamesAndReadsData) {
    struct Case {
        std::string name;
        json parent, vlan_id, alias;
    };
    // The parent ends at the first separator, while the VLAN id starts after the last dot:
    // eth1.2.3 gives eth1 and 3. A colon marks an alias only when the name has no dot, so
    // eth1.20:3 has the VLAN id 20:3 and no alias.
    const std::vector<Case> cases = {
        {"eth1.20", "eth1", "20", nullptr},  {"eth1:2", "eth1", nullptr, "2"},
        {"eth1.2.3", "eth1", "3", nullptr},  {"eth1.20:3", "eth1", "20:3", nullptr},
        {"eth0", nullptr, nullptr, nullptr},
    };
    int id = 1;
    for (const auto& c : cases) {
        // NULL data stands for an uplink with nothing set, which loads as no default route and an
        // MTU of 1500.
        insert(id, c.name, "");
        const net::WAN uplink(id);
        EXPECT_TRUE(uplink.exists) << c.name;
        EXPECT_EQ(uplink.parent, c.parent) << c.name;
        EXPECT_EQ(uplink.vlan_id, c.vlan_id) << c.name;
        EXPECT_EQ(uplink.alias, c.alias) << c.name;
        EXPECT_EQ(uplink.is_default_route, false) << c.name;
        EXPECT_EQ(uplink.mtu, 1500) << c.name;
        ++id;
    }

    // An id without a row is no error: the object keeps the id and takes defaults, and a later
    // save() inserts it as a new row.
    const net::WAN missing(99);
    EXPECT_FALSE(missing.exists);
    EXPECT_EQ(missing.id, 99);
    EXPECT_TRUE(missing.name.is_null());
    EXPECT_EQ(missing.static_, false);
    EXPECT_EQ(missing.version, "v4");
    EXPECT_EQ(missing.type, "wan");
    EXPECT_EQ(missing.group, "local");
    EXPECT_EQ(missing.mptcp_mode, "on");
    EXPECT_TRUE(missing.routing_mark.is_null());

    // Data that holds some keys but not is_default_route leaves that field null. NULL data and an
    // empty object give false instead, as the eth9 row shows.
    insert(20, "wtap1", R"({"mtu": 1400})");
    const net::WAN only_mtu(20);
    EXPECT_EQ(only_mtu.mtu, 1400);
    EXPECT_TRUE(only_mtu.is_default_route.is_null()) << "absent, not false";
    // wtap1 is a real link here, so there is an address to read.
    EXPECT_FALSE(only_mtu.mac.is_null()) << "read from the system for a row without one";

    insert(21, "eth9", "{}");
    EXPECT_EQ(net::WAN(21).is_default_route, false);
    // The column holds the words true and false as text, and loading turns them into a boolean.
    mysql("UPDATE network_interfaces SET `static` = 'true' WHERE id = 21");
    EXPECT_EQ(net::WAN(21).static_, true);

    // Valid JSON that is not an object is refused like text that is no JSON at all: the
    // constructor throws and gives no half-filled uplink.
    for (const std::string bad : {"[1]", "5", "not json"}) {
        mysql("UPDATE network_interfaces SET data = '" + bad + "' WHERE id = 21");
        EXPECT_ANY_THROW(net::WAN{21}) << bad;
    }
}

TEST_F(Uplinks, SaveWritesRowDocumentAndRegenerations) {
    // The keys are stored in another order than save() writes them, so the text comparison below
    // also shows that the data is built anew and not copied.
    insert(7, "eth5", R"({"mptcp_mode": "off", "is_default_route": true, "mtu": 1450})",
           "'10.9.0.2', '10.9.0.0/24', '10.9.0.1'");
    net::WAN uplink(7);
    EXPECT_EQ(uplink.mptcp_mode, "off") << "the stored mode is read back";
    uplink.mac = "02:00:00:00:00:07";
    ASSERT_TRUE(uplink.save());
    EXPECT_EQ(row(7)["data"], R"({"mptcp_mode": "off", "mtu": 1450, "is_default_route": true})");
    EXPECT_EQ(row(7)["static"], "false");
    // The document has a mark even when the uplink has none, and it is then null.
    EXPECT_EQ(RedisClient("wan").connection().json_get("7"), (json{{"mark", nullptr}, {"name", "eth5"}}));
    EXPECT_EQ(regenerations.names(), (std::vector<std::string>{"configure_interfaces", "configure_netplug"}));
    // The tunnel MTU is the uplink's MTU less 80: 1450 - 80 = 1370. Saving refreshes it, without a
    // separate call.
    EXPECT_EQ(RedisClient("config").connection().get("tunnel_mtu"), "1370");

    // Unchanged: still one found row, so true and everything again.
    regenerations.clear();
    EXPECT_TRUE(net::WAN(7).save());
    // The names recorded by the first save were cleared, so a count of one belongs to this save
    // alone.
    EXPECT_EQ(regenerations.count("configure_interfaces"), 1u);

    // A renamed record keeps the row's name; the document takes the new one.
    net::WAN renamed(7);
    renamed.name = "eth6";
    ASSERT_TRUE(renamed.save());
    EXPECT_EQ(row(7)["name"], "eth5");
    EXPECT_EQ(RedisClient("wan").connection().json_get("7")["name"], "eth6");

    // set_mptcp_mode persists the mode; a new uplink without a mode stores mtu only.
    EXPECT_TRUE(net::WAN(7).set_mptcp_mode("backup"));
    EXPECT_EQ(net::WAN(7).mptcp_mode, "backup");
    // Id 8 has no row, so this save takes the insert path and must also fill in the type. An empty
    // mode leaves its key out of the data, as do an unset mark and default route.
    net::WAN fresh(8);
    fresh.name = "eth7";
    fresh.mptcp_mode = "";
    ASSERT_TRUE(fresh.save());
    EXPECT_EQ(row(8)["data"], R"({"mtu": 1500})");
    EXPECT_EQ(row(8)["type"], "wan");
}

// Each case breaks one value and expects save() to return false and leave no trace: no row, no
// regeneration and no routing-table file.
TEST_F(Uplinks, SaveRefusesHostileValues) {
    struct Case {
        std::string what;
        json name, mark, vlan_id, mtu;
        // Fields left off the end of a case are value-initialised, which for json means null, so
        // the shorter cases carry no address.
        json ip, gateway, network;  // absent unless given
    };
    const std::vector<Case> cases = {
        {"slash", "eth/1", nullptr, nullptr, 1500},
        {"dots", "..", nullptr, nullptr, 1500},
        {"option", "-eth1", nullptr, nullptr, 1500},
        {"newline", "eth1\nx", nullptr, nullptr, 1500},
        {"mark -1", "eth1", -1, nullptr, 1500},
        {"mark 153", "eth1", 153, nullptr, 1500},
        {"mark 155 text", "eth1", "155", nullptr, 1500},
        {"mark x", "eth1", "x", nullptr, 1500},
        {"vlan id", "eth1.x", nullptr, "x", 1500},
        {"mtu", "eth1", nullptr, nullptr, "1500; reboot"},
        // Text another reader takes for another number ($((100 + 010)) is
        // 108 to bash), fractions, and numbers no link can have.
        {"mark 010", "eth1", "010", nullptr, 1500},
        {"mark 09", "eth1", "09", nullptr, 1500},
        {"mark +10", "eth1", "+10", nullptr, 1500},
        {"mark 10.5", "eth1", 10.5, nullptr, 1500},
        {"mtu 0150", "eth1", nullptr, nullptr, "0150"},
        {"mtu 0", "eth1", nullptr, nullptr, 0},
        {"mtu 67", "eth1", nullptr, nullptr, 67},
        {"mtu 65536", "eth1", nullptr, nullptr, 65536},
        {"mtu 1500.5", "eth1", nullptr, nullptr, 1500.5},
        {"vlan id 0", "eth1.0", nullptr, "0", 1500},
        // Addresses by kind, with a mark (the routing table uses them) and without.
        {"ip out of range", "eth1", 5, nullptr, 1500, "10.0.0.300"},
        {"ip with a prefix", "eth1", nullptr, nullptr, 1500, "10.0.0.2/24"},
        {"gateway with a command", "eth1", 5, nullptr, 1500, "10.0.0.2", "10.0.0.1; reboot"},
        {"gateway as a number", "eth1", 5, nullptr, 1500, nullptr, 167772161},
        {"network with prefix 33", "eth1", 5, nullptr, 1500, "10.0.0.2", "10.0.0.1", "10.0.0.0/33"},
        {"network that is a name", "eth1", nullptr, nullptr, 1500, nullptr, nullptr, "lan"},
    };
    for (const auto& c : cases) {
        // No case stores row 30, so each one starts again from the defaults and fails on its own
        // value alone.
        net::WAN uplink(30);
        uplink.name = c.name;
        uplink.routing_mark = c.mark;
        uplink.vlan_id = c.vlan_id;
        uplink.mtu = c.mtu;
        uplink.ip = c.ip;
        uplink.gateway = c.gateway;
        uplink.network = c.network;
        EXPECT_FALSE(uplink.save()) << c.what;
        EXPECT_TRUE(row(30).is_null()) << c.what;
        // create_routing_table() is also called for rows that never went through save(), so it has
        // to check the values itself, and it throws where save() returns false.
        EXPECT_THROW(uplink.create_routing_table(), std::exception) << c.what;
    }
    // Checked once after the loop, since a single refused case that got as far as a side effect
    // would show here.
    EXPECT_TRUE(regenerations.names().empty());
    EXPECT_TRUE(fs::is_empty(std::string(Paths::System::iproute)));
}

// What the interfaces file cannot hold is refused when saved: the file would
// otherwise leave the whole uplink out (no ifup, nothing at boot).
TEST_F(Uplinks, SaveRefusesWhatTheInterfacesFileCannotHold) {
    struct Case {
        std::string what;
        json mode, is_static, ip, netmask;
        bool saved;
        // The default lets the cases without a gateway stop after `saved`.
        json gateway = nullptr;
    };
    const std::vector<Case> cases = {
        {"mode with a capital", "Off", false, nullptr, nullptr, false},
        {"mode with a line end", "on\n    up reboot", false, nullptr, nullptr, false},
        {"mode that is no text", 1, false, nullptr, nullptr, false},
        {"static with a netmask with holes", "on", true, "10.0.0.2", "255.0.255.0", false},
        {"static without a netmask", "on", true, "10.0.0.2", nullptr, false},
        {"static with prefix 33", "on", true, "10.0.0.2", 33, false},
        {"static with a netmask and a command", "on", true, "10.0.0.2", "24; reboot", false},
        {"static with a dotted netmask", "backup", true, "10.0.0.2", "255.255.255.0", true},
        {"static with a prefix length", "off", true, "10.0.0.2", "24", true},
        {"no mode, DHCP without a netmask", "", false, nullptr, nullptr, true},
        // ifupdown's static method takes an IPv4 address and gateway only.
        {"static without an address", "on", true, nullptr, "24", false},
        {"static with an IPv6 address", "on", true, "2001:db8::2", "64", false},
        {"static with an IPv6 gateway", "on", true, "10.0.0.2", "24", false, "2001:db8::1"},
        {"static with a link-local gateway", "on", true, "10.0.0.2", "24", false, "fe80::1"},
        {"static with an IPv4 gateway", "on", true, "10.0.0.2", "24", true, "10.0.0.1"},
    };
    for (const auto& c : cases) {
        // Some cases are saved. Without this delete, their row would still be there when the next
        // refused case checks that there is none, and would be loaded in place of the defaults.
        mysql("DELETE FROM network_interfaces WHERE id = 32");
        net::WAN uplink(32);
        uplink.name = "wtap1";
        uplink.mptcp_mode = c.mode;
        uplink.static_ = c.is_static;
        uplink.ip = c.ip;
        uplink.netmask = c.netmask;
        uplink.gateway = c.gateway;
        EXPECT_EQ(uplink.save(), c.saved) << c.what;
        EXPECT_EQ(row(32).is_null(), !c.saved) << c.what;
    }
}

// A mark and an MTU given as text are stored, written and rendered as the
// numbers they are, so the table file, the init script and the firewall agree.
TEST_F(Uplinks, NumbersAreStoredAndRenderedAsIntegers) {
    // The mark "10" must come out as the integer 10 in the row and in the document, and as table
    // 110 in the declaration.
    net::WAN uplink(31);
    uplink.name = "wtap1";
    uplink.routing_mark = "10";
    uplink.mtu = "1450";
    ASSERT_TRUE(uplink.save());
    // The numbers carry no quotes in the stored text, so a later reader gets integers whatever
    // type the caller used.
    EXPECT_EQ(row(31)["data"], R"({"mptcp_mode": "on", "routing_mark": 10, "mtu": 1450})");
    EXPECT_EQ(RedisClient("wan").connection().json_get("31"), (json{{"mark", 10}, {"name", "wtap1"}}));
    EXPECT_EQ(read_file(net::routing_table_file("wtap1")), "110 wtap1table");
    const std::string script = read_file(net::wan_init_script("wtap1"));
    EXPECT_EQ(script.find("010"), std::string::npos) << script;
    EXPECT_EQ(net::WAN(31).mtu, 1450);
    EXPECT_EQ(RedisClient("config").connection().get("tunnel_mtu"), "1370");
}

TEST_F(Uplinks, UpDownAndRefreshThroughIfupdown) {
    // No DHCP client is installed here: a stand-in that the shim then covers.
    const fs::path bin = "/tmp/vesk-wan-test-bin";
    vesk::testing::write_file(bin / "dhclient", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "dhclient", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
    Shim shim;
    shim.on_path({"ifup", "ifdown", "dhclient"});
    insert(40, "wtap1", R"({"mtu": 1400})");
    net::WAN uplink(40);
    ASSERT_TRUE(uplink.up());
    EXPECT_NE(sh("ip link show dev wtap1").output.find("mtu 1400"), std::string::npos);
    EXPECT_NE(sh("ip link show dev wtap1").output.find("UP"), std::string::npos);

    // ifup fails here with exit status 1 both times, and up() tells the cases apart by the
    // message: "File exists" counts as success, another error does not.
    shim.answer("ifup", "*", 1, "", "RTNETLINK answers: File exists");
    // Each step asks for an MTU not used just before (1300, 1280, 1400), so a value left by the
    // step before cannot pass for a new one.
    uplink.mtu = 1300;
    EXPECT_TRUE(uplink.up()) << "an address already there is no failure";
    EXPECT_NE(sh("ip link show dev wtap1").output.find("mtu 1300"), std::string::npos);
    shim.clear_rules();
    shim.answer("ifup", "*", 1, "", "ifup: unknown interface");
    uplink.mtu = 1280;
    EXPECT_FALSE(uplink.up());
    EXPECT_NE(sh("ip link show dev wtap1").output.find("mtu 1280"), std::string::npos)
        << "MTU set all the same";

    // A DHCP lease may take longer than the usual ten seconds of a command.
    shim.clear_rules();
    shim.run_instead("ifup", "*", "sleep 11");
    uplink.mtu = 1400;
    EXPECT_TRUE(uplink.up());

    shim.clear_rules();
    // The log still holds the ifup calls from above; cleared, it shows just what refresh() runs
    // and in which order. ifdown has to come first, as ifup skips an interface it believes to be
    // up.
    shim.clear_calls();
    EXPECT_TRUE(uplink.refresh());
    EXPECT_EQ(shim.lines(), (std::vector<std::string>{"ifdown wtap1", "ifup wtap1"}));

    shim.clear_calls();
    // A failing DHCP client makes reaquire_ip() return false. A static uplink has no lease to
    // renew, so the second call returns true without running dhclient, and the log keeps its
    // single line.
    shim.answer("dhclient", "*", 2, "", "no lease");
    EXPECT_FALSE(uplink.reaquire_ip());
    uplink.static_ = true;
    EXPECT_TRUE(uplink.reaquire_ip());
    EXPECT_EQ(shim.lines("dhclient"), (std::vector<std::string>{"dhclient wtap1"}));

    // VLAN and alias uplinks: the link commands name the whole interface.
    Shim ip_shim;
    ip_shim.on_path({"ip", "ifconfig"});
    // wtap1.20 does not exist as a link in this test, so its deletion is answered by the shim and
    // only the command line is checked.
    ip_shim.answer("ip", "link delete *", 0);
    ip_shim.answer("ifconfig", "*", 0);
    insert(41, "wtap1.20", "");
    insert(42, "wtap1:2", "");
    net::WAN(41).destroy();
    net::WAN(42).destroy();
    // A VLAN uplink is a link of its own and is deleted. An alias is just a labelled address on
    // its parent, so it is taken down with ifconfig, and no `ip link delete` may name it.
    const auto ip_lines = ip_shim.lines("ip");
    EXPECT_NE(std::find(ip_lines.begin(), ip_lines.end(), "ip link delete wtap1.20"), ip_lines.end());
    EXPECT_EQ(std::find(ip_lines.begin(), ip_lines.end(), "ip link delete wtap1:2"), ip_lines.end());
    EXPECT_EQ(ip_shim.lines("ifconfig"), (std::vector<std::string>{"ifconfig wtap1:2 down"}));
    EXPECT_TRUE(row(41).is_null());
    EXPECT_TRUE(row(42).is_null());
}

TEST_F(Uplinks, AliasAndVlanUplinksOnTheHost) {
    // An alias uplink: ifupdown gives wtap1 the labelled address.
    PrivateHost::write(
        "iface wtap1 inet manual\niface wtap1:2 inet static\n    address 10.66.0.2/24\n"
        "iface wtap1.20 inet static\n    address 10.67.0.2/24\n");
    insert(45, "wtap1:2", "");
    net::WAN alias(45);
    // Looks the address up by its label, because wtap1:2 is not a device that `ip` could show.
    const auto labelled = [] { return sh("ip -o addr show label wtap1:2").output; };
    ASSERT_TRUE(alias.up());
    EXPECT_NE(labelled().find("10.66.0.2/24"), std::string::npos);
    // Refreshing takes the address away and adds it again, so it must be present afterwards as
    // well.
    EXPECT_TRUE(alias.refresh());
    EXPECT_NE(labelled().find("10.66.0.2/24"), std::string::npos);
    EXPECT_TRUE(alias.down());
    EXPECT_EQ(labelled().find("10.66.0.2"), std::string::npos);

    // A VLAN uplink: this kernel has no 802.1Q, so the `ip` that ifupdown
    // runs makes a macvlan link in its place.
    Shim shim;
    // The cover lies over the binary itself, so a child process of ifupdown meets it whatever PATH
    // it was given.
    shim.bind_over("/usr/bin/ip");
    // The arguments are `link add link wtap1 name wtap1.20 ...`, so $4 is the parent and $6 the
    // new name. The pattern catches this one form; a changed order of arguments would miss it.
    shim.run_instead("ip", "link add link * name * type vlan id *",
                     R"($SHIM_REAL link add link "$4" name "$6" type macvlan)");
    insert(46, "wtap1.20", R"({"mtu": 1400})");
    net::WAN vlan(46);
    EXPECT_EQ(vlan.vlan_id, "20");
    ASSERT_TRUE(vlan.up());
    EXPECT_NE(sh("ip -o addr show dev wtap1.20").output.find("10.67.0.2/24"), std::string::npos);
    EXPECT_NE(sh("ip link show dev wtap1.20").output.find("mtu 1400"), std::string::npos);
    EXPECT_TRUE(vlan.refresh());
    EXPECT_TRUE(vlan.down());
    // The link may already be gone after down(), and destroy() must still report success.
    EXPECT_TRUE(vlan.destroy());
    EXPECT_FALSE(vesk::testing::network::link_exists("wtap1.20"));
    // The log holds the command as ifupdown issued it, not the macvlan call that replaced it, so
    // the VLAN id can be checked here.
    const auto lines = shim.lines("ip");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ip link add link wtap1 name wtap1.20 type vlan id 20"),
              lines.end());
}

TEST_F(Uplinks, RoutingTableAndInitScriptOnATap) {
    // The kernel accepts a gateway only on a link that is up and has a route to it, so wtap1 needs
    // its address before save() writes a default route through 10.77.0.1.
    sh("ip link set wtap1 up && ip addr add 10.77.0.2/24 dev wtap1 && ip link set wtap2 up");
    // The network of a VPN interface belongs in the uplink's table too, or marked traffic to it
    // would leave by the default route. The second row has a name no command may receive: its
    // network is left out and the rest is still written.
    mysql(
        "INSERT INTO vpn (interface_name, ip, network, purpose) VALUES ('wtap2', '10.88.0.1', "
        "'10.88.0.0/24', 'edge'), ('bad;name', '10.89.0.1', '10.89.0.0/24', 'edge')");
    insert(50, "wtap1", R"({"routing_mark": 5, "mtu": 1500})", "'10.77.0.2', '10.77.0.0/24', '10.77.0.1'");
    net::WAN uplink(50);
    ASSERT_TRUE(uplink.save());

    const std::string table_file = std::string(Paths::System::iproute) + "wtap1.conf";
    EXPECT_EQ(read_file(table_file), "105 wtap1table");
    // Asking for the table by name works only if `ip` reads the declaration just written, so this
    // checks the file's place and form as well as the routes.
    const auto table = sh("ip route show table wtap1table");
    EXPECT_EQ(table.status, 0) << table.output;
    EXPECT_NE(table.output.find("default via 10.77.0.1 dev wtap1"), std::string::npos) << table.output;
    EXPECT_NE(table.output.find("10.88.0.0/24 dev wtap2"), std::string::npos) << table.output;
    EXPECT_EQ(table.output.find("10.89.0.0"), std::string::npos) << table.output;

    const std::string script = net::wan_init_script("wtap1");
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // `bash -n` parses the script without running it.
    EXPECT_EQ(sh("bash -n " + script).status, 0);

    // Gathers the rules, routes and queueing set up for mark 5 as one text, so that two runs can
    // be compared whole.
    const auto snapshot = [] {
        return sh("ip rule show; ip route show table 105; tc qdisc show dev wtap1").output;
    };
    const std::string first = snapshot();
    EXPECT_NE(first.find("fwmark 0x5 lookup wtap1table"), std::string::npos) << first;
    EXPECT_NE(first.find("from 10.77.0.2 lookup wtap1table"), std::string::npos) << first;
    EXPECT_NE(first.find("qdisc htb 1: root"), std::string::npos) << first;
    EXPECT_NE(first.find("qdisc ingress ffff:"), std::string::npos) << first;
    // A second run must change nothing: a rule, route or qdisc added without removing the old one
    // would make the snapshots differ.
    net::update_wan_routes();
    EXPECT_EQ(snapshot(), first);
    EXPECT_EQ(read_file(table_file), "105 wtap1table") << "rewritten, not appended";

    // The mark as decimal text names the same kind of table.
    mysql(R"(UPDATE network_interfaces SET data = '{"routing_mark": "7"}' WHERE id = 50)");
    // The mark moves from 5 to 7, and the same file now declares 107 alone, since it is named
    // after the interface and not the table.
    net::WAN(50).create_routing_table();
    EXPECT_EQ(read_file(table_file), "107 wtap1table");

    // Destroying has to undo what saving set up: the declaration, the script, the Redis document,
    // the qdiscs on the link and the row.
    net::WAN(50).destroy();
    EXPECT_FALSE(fs::exists(table_file));
    EXPECT_FALSE(fs::exists(script));
    EXPECT_TRUE(RedisClient("wan").connection().get("50").is_null());
    const std::string qdiscs = sh("tc qdisc show dev wtap1").output;
    EXPECT_EQ(qdiscs.find("htb"), std::string::npos) << qdiscs;
    EXPECT_EQ(qdiscs.find("ingress"), std::string::npos) << qdiscs;
    EXPECT_TRUE(row(50).is_null());
}

// A stored row whose routes cannot be written (written before its values were
// checked, or by hand) costs only its own routes.
TEST_F(Uplinks, OneUplinksUnusableRowLeavesTheOthersRoutes) {
    sh("ip link set wtap1 up && ip addr add 10.77.0.2/24 dev wtap1");
    // Put in directly because save() would refuse 10.78.0.300. The row has a mark, so the update
    // does try to write its table.
    insert(49, "wtap2", R"({"routing_mark": 7})", "'10.78.0.300', '10.78.0.0/24', '10.78.0.1'");
    insert(50, "wtap1", R"({"routing_mark": 5})", "'10.77.0.2', '10.77.0.0/24', '10.77.0.1'");
    // The error of one uplink must stay inside the update; if it came out, wtap1 could be left
    // without its routes.
    EXPECT_NO_THROW(net::update_wan_routes());
    EXPECT_EQ(read_file(std::string(Paths::System::iproute) + "wtap1.conf"), "105 wtap1table");
    EXPECT_FALSE(fs::exists(std::string(Paths::System::iproute) + "wtap2.conf"));
    const auto table = sh("ip route show table wtap1table");
    EXPECT_NE(table.output.find("default via 10.77.0.1 dev wtap1"), std::string::npos) << table.output;
}

TEST_F(Uplinks, UplinkListAndTunnelMtu) {
    // With no uplinks the result is 1420, the same as for one of 1500: 1500 - 80.
    EXPECT_TRUE(net::get_wans().empty());
    EXPECT_EQ(net::calculate_tunnel_mtu(), 1420);

    struct Case {
        std::string what;
        std::vector<std::string> data;
        long long expected;
    };
    // The smallest usable MTU less 80 counts, and never more than 1420: 1500 and 1400 give 1400 -
    // 80 = 1320, while 9000 would give 8920 and is held at 1420. Text in plain decimal counts as a
    // number; "0150" is passed over.
    const std::vector<Case> cases = {
        {"1500 and 1400", {R"({"mtu": 1500})", R"({"mtu": 1400})"}, 1320},
        {"jumbo", {R"({"mtu": 9000})"}, 1420},
        {"null and empty", {"", "{}"}, 1420},
        {"no mtu", {R"({"routing_mark": 3})"}, 1420},
        {"text", {R"({"mtu": "1400"})"}, 1320},
        // A stored MTU no link can have names none (0 gave a tunnel MTU of -80).
        {"zero", {R"({"mtu": 0})", R"({"mtu": 1400})"}, 1320},
        {"octal-looking text", {R"({"mtu": "0150"})"}, 1420},
    };
    for (const auto& c : cases) {
        // Rows of an earlier case would take part in the minimum, so a leftover 1400 would turn
        // the next 1420 into 1320.
        vesk::testing::empty_tables();
        int id = 60;
        for (const auto& data : c.data) insert(id, "eth" + std::to_string(id), data), ++id;
        EXPECT_EQ(net::calculate_tunnel_mtu(), c.expected) << c.what;
        // The calculation also stores its result, and set_tunnel_mtu() later reads it from there.
        EXPECT_EQ(RedisClient("config").connection().get("tunnel_mtu"), std::to_string(c.expected)) << c.what;
    }

    vesk::testing::empty_tables();
    // If the PPPoE row counted, the result would be 1492 - 80 = 1412. The bridge must not appear
    // in the uplink list either.
    mysql(
        "INSERT INTO network_interfaces (id, name, type, data) VALUES (70, 'ppp0', 'pppoe', "
        "'{\"mtu\": 1492}'), (71, 'br0', 'bridge', NULL)");
    EXPECT_EQ(net::calculate_tunnel_mtu(), 1420) << "PPPoE rows do not count";
    insert(72, "eth72", "");
    insert(73, "eth73", "");
    const auto uplinks = net::get_wans();
    // The Ethernet uplinks come before the PPPoE one although its id is lower, so callers can rely
    // on the order of kinds, not of ids.
    ASSERT_EQ(uplinks.size(), 3u);
    EXPECT_EQ(net::uplink_name(uplinks[0]), "eth72");
    EXPECT_EQ(net::uplink_name(uplinks[1]), "eth73");
    EXPECT_EQ(net::uplink_name(uplinks[2]), "ppp0");
    EXPECT_TRUE(std::holds_alternative<net::PPPOE>(uplinks[2]));

    mysql("INSERT INTO vpn (interface_name) VALUES ('wtap1'), ('wtap2')");
    // 1300 differs from what the rows would give, which shows that the stored value is applied as
    // it is to the VPN interfaces.
    RedisClient("config").connection().set("tunnel_mtu", "1300");
    net::set_tunnel_mtu();
    for (const auto& tap : kTaps)
        EXPECT_NE(sh("ip link show dev " + tap).output.find("mtu 1300"), std::string::npos) << tap;
    // Without a stored value the links get 1420, which is also what the two uplinks without an MTU
    // lead to.
    RedisClient("config").connection().del({"tunnel_mtu"});
    net::set_tunnel_mtu();
    EXPECT_NE(sh("ip link show dev wtap1").output.find("mtu 1420"), std::string::npos);
}

}  // namespace
