// VLANs on the host. This kernel has no 802.1Q links, so the shim in front
// of `ip` (bound over the program, for ifupdown too) records the VLAN command
// and makes a macvlan of that name on the parent tap instead; addressing,
// ifup, ifdown and `ip link delete` then act on a real link.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "library/helper/errors.hpp"
#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
using json = nlohmann::ordered_json;
using library::helper::errors::ErrorText;
using vesk::testing::mysql;
using vesk::testing::sh;
using vesk::testing::Shim;
using vesk::testing::network::delete_link;
using vesk::testing::network::interfaces_from_tables;
using vesk::testing::network::link_exists;
using vesk::testing::network::make_tap;
using vesk::testing::network::PrivateHost;
using vesk::testing::network::RegenerationRecorder;

namespace {

// The tests spell this name out in their VLAN names ("eth1.10"), in the expected commands and in
// the cleanup lists, so changing it here means changing those as well.
const char* kParent = "eth1";

// The taps and every stored VLAN as manual stanzas.
std::string interfaces_file() {
    // The list is read from the database on each call, so the result is only as fresh as the
    // stored rows. The tap comes first because it has no VLAN row of its own.
    std::vector<std::string> ports = {kParent};
    for (const auto& row : net::get_interfaces_info("vlan")) ports.push_back(row["name"].get<std::string>());
    return interfaces_from_tables(ports);
}

// Fixture that gives each test a fresh parent tap, a private interfaces file and a shim that
// records commands while real links are still made. Tests judge an operation from three sides: the
// recorded commands, the links in the kernel and the stored row.
class VlanHost : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::network::lan_services_stand_in();
        // Clears what an aborted run may have left behind, so that creating the same names again
        // cannot collide. A link under another name, such as eth1.12, goes with the parent,
        // because the kernel removes a macvlan together with its lower device.
        for (const char* link : {"eth1.10", "eth1.20", "eth1.30"}) delete_link(link);
        delete_link(kParent);
        make_tap(kParent);
        std::error_code ignored;
        // ifupdown keeps its record of raised interfaces here. A stale entry would make ifup take
        // a link for configured and do nothing. With the error code passed in, a missing directory
        // simply gives an empty loop.
        for (const auto& entry : std::filesystem::directory_iterator("/run/network", ignored))
            std::filesystem::remove_all(entry.path(), ignored);
        // Gives ifup and ifdown a file to read before the first regeneration has happened.
        PrivateHost::write(interfaces_file());
        shim.bind_over("/usr/sbin/ip");
        // In "link add link eth1 name eth1.10 type vlan id 10" the fourth word is the parent and
        // the sixth the new name. The id is dropped, since a macvlan has none, so only the
        // recorded command shows which VLAN number was asked for.
        shim.run_instead("ip", "link add link * name * type vlan id *",
                         R"(exec "$SHIM_REAL" link add link "$4" name "$6" type macvlan mode bridge)");
        shim.on_path({"ifup", "ifdown", "ifconfig"});
    }
    void TearDown() override {
        for (const char* link : {"eth1.10", "eth1.20", "eth1.30"}) delete_link(link);
        delete_link(kParent);
    }

    // The calls of our own commands (not ifupdown's or the look-ups').
    std::vector<std::string> commands() const {
        std::vector<std::string> picked;
        for (const auto& line : shim.lines()) {
            // A match at position 0 means "starts with". The prefix "ip -" covers calls that put
            // options first, such as the "ip -4 -o addr show" in addresses(). Adding and deleting
            // links, ifconfig, ifup and ifdown stay in the list.
            const bool look_up = line.rfind("ip link show", 0) == 0 || line.rfind("ip -", 0) == 0;
            const bool ifupdown_inner =
                line.rfind("ip link set", 0) == 0 || line.rfind("ip addr flush", 0) == 0;
            if (!look_up && !ifupdown_inner) picked.push_back(line);
        }
        return picked;
    }

    // A missing row comes back as JSON null, which is why tests compare with nullptr to prove a
    // deletion. Objects of ordered_json compare equal only with their keys in the same order, so
    // the column order here must match the whole-row literal in the upsert test.
    static json row(const std::string& name) {
        const json rows = mysql(
            "SELECT id, name, version, type, `static`, ip, network, gateway, `group`, data, netmask FROM "
            "network_interfaces WHERE name = '" +
            name + "'");
        return rows.empty() ? json() : rows[0];
    }

    PrivateHost host;
    Shim shim;
    // Regenerating the interfaces file has to take real effect, or ifup and ifdown would find no
    // stanza for a VLAN that was just stored. Any other regeneration is only recorded by name.
    RegenerationRecorder regenerations{[](const std::string& name) {
        if (name == "configure_interfaces") PrivateHost::write(interfaces_file());
    }};
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string addresses(const std::string& link) {
    return sh("ip -4 -o addr show dev " + link).output;
}

TEST_F(VlanHost, CreateRestartAndDestroyOnTheStandInLink) {
    net::Vlan vlan(41);
    ASSERT_FALSE(vlan.exists);
    vlan.name = "eth1.10";
    vlan.parent = kParent;
    vlan.vlan_id = 10;
    vlan.ip = "10.70.10.1";
    vlan.netmask = "255.255.255.0";
    vlan.network = "10.70.10.0/24";
    ASSERT_TRUE(vlan.create());
    // The whole list is compared, so an extra command or another order fails too: the parent is
    // raised first, then the link is added, then it gets its address.
    EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig eth1 up",
                                                    "ip link add link eth1 name eth1.10 type vlan id 10",
                                                    "ifconfig eth1.10 10.70.10.1 netmask 255.255.255.0"}));
    EXPECT_NE(addresses("eth1.10").find("10.70.10.1/24"), std::string::npos) << addresses("eth1.10");
    EXPECT_TRUE(vlan.mac.is_string() && !vlan.mac.get<std::string>().empty());

    // save() has a third answer, an empty optional. Comparing with a filled one tells true from
    // both false and "nothing saved", which a plain truth test of the optional would not.
    ASSERT_EQ(vlan.save(), std::optional<bool>(true));
    // A Vlan built by hand keeps its default dhcp, an empty object. An upsert without dhcp stores
    // null instead, as the next test shows.
    EXPECT_EQ(row("eth1.10")["data"], R"({"dhcp": {}})");
    EXPECT_EQ(row("eth1.10")["static"], "true");

    shim.clear_calls();
    EXPECT_TRUE(vlan.restart());
    EXPECT_TRUE(contains(commands(), "ifdown eth1.10")) << testing::PrintToString(commands());
    EXPECT_TRUE(contains(commands(), "ifup eth1.10")) << testing::PrintToString(commands());
    EXPECT_TRUE(link_exists("eth1.10"));

    shim.clear_calls();
    // Forgets the regenerations that saving and restarting caused, so the list checked below
    // belongs to destroy() alone.
    regenerations.clear();
    net::Vlan loaded(41);
    ASSERT_TRUE(loaded.exists);
    // Parent and number are worked out from the stored name: "eth1.10" gives "eth1" and 10.
    EXPECT_EQ(loaded.parent, kParent);
    EXPECT_EQ(loaded.vlan_id, 10);
    // The stand-in DHCP server never starts: the VLAN goes, and the delete
    // says the server still serves its subnet.
    EXPECT_FALSE(loaded.destroy());
    EXPECT_TRUE(contains(commands(), "ip link delete eth1.10")) << testing::PrintToString(commands());
    EXPECT_FALSE(link_exists("eth1.10"));
    EXPECT_EQ(row("eth1.10"), nullptr);
    // A false result does not mean the work was cut short: the full sequence of regenerations
    // still ran, in this order.
    EXPECT_EQ(regenerations.names(),
              (std::vector<std::string>{"configure_interfaces", "prepare_dhcp_dns_config", "configure_dhcp",
                                        "configure_dns", "configure_arp"}));
}

TEST_F(VlanHost, UpsertNormalisesTheNameAndSavesTheRow) {
    ASSERT_TRUE(net::upsert_vlan({{"id", 42}, {"name", "eth1.010"}, {"network", "10.70.10.0/24"}}));
    EXPECT_TRUE(contains(commands(), "ip link add link eth1 name eth1.10 type vlan id 10"))
        << testing::PrintToString(commands());
    EXPECT_EQ(row("eth1.10"), json::parse(R"({"id": "42", "name": "eth1.10", "version": "v4", "type": "vlan",
        "static": "true", "ip": "10.70.10.1", "network": "10.70.10.0/24", "gateway": "10.70.10.1",
        "group": "local", "data": "{\"dhcp\": null}", "netmask": "255.255.255.0"})"));
    EXPECT_TRUE(link_exists("eth1.10"));

    // The same VLAN again with another middle part: an update, not a create.
    shim.clear_calls();
    // An upsert takes the first part of the name as parent and the last as number, so "eth1.5.10"
    // becomes eth1.10 again. The id is text this time and must still find the row stored under the
    // number 42.
    ASSERT_TRUE(net::upsert_vlan({{"id", "42"},
                                  {"name", "eth1.5.10"},
                                  {"network", "10.70.10.0/24"},
                                  {"ip", "10.70.10.9"},
                                  {"dhcp", {{"mode", "disable"}}}}));
    // (ifup adds the link itself when it is missing; our create would raise
    // the parent first.)
    EXPECT_FALSE(contains(commands(), "ifconfig eth1 up")) << testing::PrintToString(commands());
    EXPECT_EQ(row("eth1.10")["ip"], "10.70.10.9");
    EXPECT_EQ(row("eth1.10")["data"], R"({"dhcp": {"mode": "disable"}})");
    // A second row here would mean that the update had been handled as a create.
    EXPECT_EQ(mysql("SELECT COUNT(*) AS n FROM network_interfaces")[0]["n"], "1");
}

TEST_F(VlanHost, RenameDestroysTheOldVlanOnlyAfterTheNewOnePassedItsChecks) {
    ASSERT_TRUE(net::upsert_vlan({{"id", 43}, {"name", "eth1.20"}, {"network", "10.70.20.0/24"}}));
    ASSERT_TRUE(link_exists("eth1.20"));

    // Refused ip, refused netmask, unparsable network: the old VLAN stays.
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"ip", "10.70.99.5"}, {"network", "10.70.30.0/24"}}, "m_network042"},
        {{{"netmask", "255.255.0.0"}, {"network", "10.70.30.0/24"}}, "m_network043"},
        {{{"network", "10.70.30.5/24"}}, ""},
        {{{"network", "10.70.30.5/32"}}, ""},
    };
    for (const auto& [fields, code] : refused) {
        json description = fields;
        description["id"] = 43;
        description["name"] = "eth1.30";
        shim.clear_calls();
        try {
            net::upsert_vlan(description);
            ADD_FAILURE() << description.dump() << " was accepted";
        } catch (const ErrorText& error) {
            EXPECT_EQ(error.code(), code) << description.dump();
        } catch (const std::exception&) {
            EXPECT_EQ(code, "") << description.dump();
        }
        EXPECT_TRUE(commands().empty()) << description.dump() << testing::PrintToString(commands());
        EXPECT_TRUE(link_exists("eth1.20")) << description.dump();
        EXPECT_EQ(row("eth1.20")["id"], "43") << description.dump();
    }

    // A valid rename: the old sub-interface and row go, the new one comes.
    shim.clear_calls();
    ASSERT_TRUE(net::upsert_vlan({{"id", 43}, {"name", "eth1.30"}, {"network", "10.70.30.0/24"}}));
    // Kept in one variable because commands() builds a new vector on each call, and the two
    // iterators below can only be compared within the same one.
    const auto lines = commands();
    const auto deleted = std::find(lines.begin(), lines.end(), "ip link delete eth1.20");
    const auto added =
        std::find(lines.begin(), lines.end(), "ip link add link eth1 name eth1.30 type vlan id 30");
    ASSERT_NE(deleted, lines.end()) << testing::PrintToString(lines);
    // Must hold before the order is compared: a missing add would give the end iterator, which any
    // found delete precedes.
    ASSERT_NE(added, lines.end()) << testing::PrintToString(lines);
    EXPECT_LT(deleted, added);
    EXPECT_FALSE(link_exists("eth1.20"));
    EXPECT_TRUE(link_exists("eth1.30"));
    EXPECT_EQ(row("eth1.20"), nullptr);
    // The row under the new name keeps the id, so references by id survive a rename.
    EXPECT_EQ(row("eth1.30")["id"], "43");
}

// Every refusal of upsert_vlan: the code (empty for an error without one),
// and nothing run or stored.
TEST_F(VlanHost, UpsertChecksRefuseBeforeAnythingRuns) {
    // Valid as it stands. Each case changes a single field of it, so the refusal can be pinned to
    // that field's check.
    const json good = {{"id", 44}, {"name", "eth1.10"}, {"network", "10.70.10.0/24"}};
    const auto with = [&good](const json& changes) {
        json description = good;
        for (const auto& [key, value] : changes.items()) {
            // A marker for leaving the key out altogether, which is a different input from an
            // empty or null value.
            if (value == "<absent>")
                description.erase(key);
            else
                description[key] = value;
        }
        return description;
    };
    // Linux interface names hold at most 15 characters: "abcdefghijklm.10" has 13 + 1 + 2 = 16 and
    // is refused, although its parent alone would fit.
    const std::vector<std::pair<json, std::string>> cases = {
        {with({{"name", "<absent>"}}), "m_network037"},
        {with({{"name", ""}}), "m_network037"},
        {with({{"name", ".10"}}), "m_network037"},
        {with({{"name", "-eth1.10"}}), "m_network037"},
        {with({{"name", "et h1.10"}}), "m_network037"},
        {with({{"name", "et\nh1.10"}}), "m_network037"},
        {with({{"name", "eth1;reboot.10"}}), "m_network037"},
        {with({{"name", "abcdefghijklmnop.1"}}), "m_network037"},  // 16-character parent
        {with({{"name", "abcdefghijklm.10"}}), "m_network037"},    // normalised name of 16
        {with({{"name", "eth1."}}), "m_network039"},
        {with({{"name", "eth1"}}), "m_network040"},
        {with({{"name", "eth1.1x"}}), "m_network040"},
        {with({{"name", "eth1.0x10"}}), "m_network040"},
        {with({{"network", "<absent>"}}), "m_network041"},
        {with({{"network", ""}}), "m_network041"},
        {with({{"network", 5}}), "m_network018"},
        {with({{"ip", 5}}), "m_network019"},
        {with({{"netmask", 24}}), "m_network020"},
        {with({{"dhcp", json::array({1})}}), "m_network021"},
        {with({{"ip", "10.70.11.5"}}), "m_network042"},
        {with({{"netmask", "255.255.0.0"}}), "m_network043"},
        {with({{"netmask", "24"}}), "m_network043"},
        {with({{"network", "-x"}}), ""},
        {with({{"network", "1.2.3.4/99"}}), ""},
        {with({{"network", "10.70.10.0/24\n"}}), ""},
        {with({{"ip", "-x"}}), ""},
        {with({{"name", 5}}), ""},
        {with({{"data", "{"}}), ""},
        {with({{"id", "x"}}), ""},
        // A number no VLAN can have: its link would never come up again.
        {with({{"name", "eth1.0"}}), "m_network040"},
        {with({{"name", "eth1.4095"}}), "m_network040"},
    };
    // A stored row with an id, so that an unusable id fails at the scan.
    mysql("INSERT INTO network_interfaces (id, name, type) VALUES (7, 'vbr-x', 'bridge')");
    for (const auto& [description, code] : cases) {
        shim.clear_calls();
        try {
            net::upsert_vlan(description);
            ADD_FAILURE() << description.dump() << " was accepted";
        } catch (const ErrorText& error) {
            EXPECT_EQ(error.code(), code) << description.dump() << " " << error.what();
        } catch (const std::exception& error) {
            EXPECT_EQ(code, "") << description.dump() << " " << error.what();
        }
        EXPECT_TRUE(commands().empty()) << description.dump() << testing::PrintToString(commands());
        // The bridge row stored above does not count here, since the look-up asks for type "vlan"
        // only.
        EXPECT_EQ(net::get_interfaces_info("vlan"), json::array()) << description.dump();
    }
    // The counterpart to the refused 4095: 4094 is the highest number accepted, and the base
    // description does pass once its name is valid.
    EXPECT_TRUE(net::upsert_vlan(with({{"name", "eth1.4094"}})));
}

TEST_F(VlanHost, DeleteVlanCodes) {
    const std::vector<std::pair<json, std::string>> cases = {
        {0, R"({"code": "m_network012", "text": "Invalid id provided"})"},
        {"", R"({"code": "m_network012", "text": "Invalid id provided"})"},
        {nullptr, R"({"code": "m_network012", "text": "Invalid id provided"})"},
        {json::array({12}), R"({"code": "m_network012", "text": "Invalid id provided"})"},
        {1.5, R"({"code": "m_network012", "text": "Invalid id provided"})"},
        {12, R"({"code": "m_network010", "text": "12 does not exist"})"},
        {"12", R"({"code": "m_network010", "text": "12 does not exist"})"},
        // Converted as delete_bridge converts its id: no VLAN 12 behind "12abc".
        {"12abc", R"({"code": "m_network012", "text": "Invalid id provided"})"},
        {"12 OR 1=1", R"({"code": "m_network012", "text": "Invalid id provided"})"},
    };
    // VLAN 12 has to exist while the bad ids are tried. If "12abc" were read as far as its digits
    // go, this VLAN would be removed and the check after the loop would notice.
    ASSERT_TRUE(net::upsert_vlan({{"id", 12}, {"name", "eth1.12"}, {"network", "10.70.12.0/24"}}));
    for (const auto& [id, text] : cases) {
        // These two are valid ids and would delete the VLAN now. They are tried further down, once
        // it is gone. JSON does not treat the number 12 and the text "12" as equal, so both need
        // naming.
        if (id == 12 || id == "12") continue;
        try {
            net::delete_vlan(id);
            ADD_FAILURE() << id.dump();
        } catch (const ErrorText& error) {
            EXPECT_EQ(std::string(error.what()), text) << id.dump();
        }
    }
    EXPECT_NE(row("eth1.12"), nullptr) << "a refused id removed a VLAN";
    // Spaces around the number are accepted, unlike trailing letters. The loop below confirms the
    // removal, as the same id is then reported as not existing.
    EXPECT_FALSE(net::delete_vlan(" 12 "));  // removed, but no DHCP server took the change
    for (const json& id : {json(12), json("12")}) {
        try {
            net::delete_vlan(id);
            ADD_FAILURE() << id.dump();
        } catch (const ErrorText& error) {
            EXPECT_EQ(std::string(error.what()), R"({"code": "m_network010", "text": "12 does not exist"})");
        }
    }
    ASSERT_TRUE(net::upsert_vlan({{"id", 45}, {"name", "eth1.10"}, {"network", "10.70.10.0/24"}}));
    EXPECT_FALSE(net::delete_vlan("45"));
    EXPECT_FALSE(link_exists("eth1.10"));
    EXPECT_EQ(row("eth1.10"), nullptr);
}

TEST_F(VlanHost, LoadingAStoredNameWithoutAVlanNumberFails) {
    mysql(
        "INSERT INTO network_interfaces (id, name, type, data) VALUES (51, 'eth7', 'vlan', NULL), "
        "(52, 'eth7.x', 'vlan', NULL), (53, ' eth7 . 20 .3', 'vlan', '{\"wifi_cred\": [1]}')");
    EXPECT_THROW(net::Vlan(51), std::invalid_argument);
    EXPECT_THROW(net::Vlan(52), std::invalid_argument);
    // Loading trims the parts and takes the second one as the number, so " eth7 . 20 .3" gives 20
    // and the 3 is ignored. An upsert would take the last part.
    net::Vlan third(53);
    EXPECT_EQ(third.parent, "eth7");
    EXPECT_EQ(third.vlan_id, 20);
    // Stored data without a dhcp key loads as null, not as the empty object that a new Vlan starts
    // with.
    EXPECT_EQ(third.dhcp, nullptr);
    ASSERT_TRUE(third.wifi_credentials.has_value());
    // The key is "wifi_cred" in the stored data but "wifi_credentials" among the attributes, and
    // it is left out there when nothing was stored.
    EXPECT_EQ(third.attributes()["wifi_credentials"], json::array({1}));

    // Id 0 gives an unloaded Vlan with a null id, and saving it answers with the empty optional,
    // neither true nor false.
    net::Vlan none(0);
    EXPECT_FALSE(none.exists);
    EXPECT_EQ(none.id, nullptr);
    EXPECT_EQ(none.dhcp, json::object());
    EXPECT_FALSE(none.attributes().contains("wifi_credentials"));
    EXPECT_EQ(none.save(), std::nullopt);
}

}  // namespace
