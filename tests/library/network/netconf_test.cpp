// The host configuration regenerated from the tables: the interfaces file
// (its data from a fixture database, checked by ifupdown's own ifquery and
// ifup, and brought up on tap links), netplug's list, the site address-set
// scripts run with real ipset, and the DNS host bindings fetched from the
// stand-in cloud. Hostile values must never reach a file or a script.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network.hpp"
#include "library/network/network_internal.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "tests/library/network/network_fixture.hpp"
#include "tests/support/fake_cloud.hpp"

namespace net = library::network::network;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::database::kvlink::RedisClient;
using library::helper::settings::Paths;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::mysql;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::source_dir;
using vesk::testing::write_file;
using vesk::testing::network::delete_link;
using vesk::testing::network::make_tap;
using vesk::testing::network::PrivateHost;
using vesk::testing::network::RegenerationRecorder;

namespace {

// Tests write marker text to this path and read it back after a regeneration, so it has to be the
// same constant the library writes to. A copied literal could drift, and the "file untouched"
// checks would then pass on the wrong file.
const fs::path kInterfaces{std::string(Paths::System::interfaces)};
// Expected outputs kept in the source tree. `interfaces` and `netplugd.conf` are compared as whole
// text, so one changed blank in a template or writer shows up. `interfaces_data.json` is parsed
// first, so its layout does not matter.
const fs::path kGolden = source_dir() / "tests/library/network/golden";

// The templates of the source tree in the installed template folder.
void install_templates() {
    // Runs from SetUp for each test, because one test deletes the installed `interfaces.template`
    // and the next test needs it back.
    vesk::testing::install_templates("templates/network", std::string(Paths::Assets::network));
}

// Builds a MySQL literal by putting a backslash before quotes and backslashes: `a'b` becomes
// `'a\'b'`. Real line breaks pass through unchanged. A JSON escape such as backslash-n has its
// backslash doubled, so MySQL stores the two characters and only the later JSON parse turns them
// into a line break. The rows with broken lines depend on both.
std::string quoted(const std::string& value) {
    std::string text = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') text += '\\';
        text += c;
    }
    return text + "'";
}

// Text is stored as it stands, so a `data` column can hold any string, even one that is not JSON
// such as `{not json`. Null becomes the bare word NULL. Other values are written as quoted JSON
// text, so the id 1 is sent as '1' and MySQL converts it to the column's type.
std::string sql_value(const json& value) {
    if (value.is_null()) return "NULL";
    if (value.is_string()) return quoted(value.get<std::string>());
    return quoted(platform::json_text::compact(value));
}

// One network_interfaces row from the given columns.
void insert_row(const json& columns) {
    // Names and values grow in the same loop, so their positions always match: id 1 and name wan1
    // give (`id`, `name`) VALUES ('1', 'wan1'). The backticks are needed because `group` is a
    // reserved word in MySQL. Columns not given are not named, which leaves them to the table's
    // defaults.
    std::string names, values;
    for (const auto& [key, value] : columns.items()) {
        names += (names.empty() ? "`" : ", `") + key + "`";
        values += (values.empty() ? "" : ", ") + sql_value(value);
    }
    mysql("INSERT INTO network_interfaces (" + names + ") VALUES (" + values + ")");
}

// Neither name needs a row in network_interfaces. The fixture uses this for member ports such as
// port1, which exist in this table only.
void insert_slave(const std::string& master, const std::string& slave) {
    mysql("INSERT INTO network_slave_interfaces (master, slave) VALUES (" + quoted(master) + ", " +
          quoted(slave) + ")");
}

// `ip` and `network` are JSON so that a caller can pass null and get a real NULL, while the name
// and the purpose are always text.
void insert_vpn(const std::string& name, const json& ip, const json& network, const std::string& purpose) {
    mysql("INSERT INTO vpn (interface_name, ip, network, purpose) VALUES (" + quoted(name) + ", " +
          sql_value(ip) + ", " + sql_value(network) + ", " + quoted(purpose) + ")");
}

// The fixture node: plain, VLAN and alias uplinks; PPPoE with and without
// data; a LAN bridge and a GRE bridge; VLANs with each kind of `data`; the
// DNS loopback; a client and a server VPN; member ports.
void fixture_node() {
    // The only plain port among the uplinks: no VLAN number, alias or PPP link. That is why the
    // tests below expect netplug, and not the boot, to raise it.
    insert_row({{"id", 1},
                {"name", "wan1"},
                {"type", "wan"},
                {"version", "v4"},
                {"static", "true"},
                {"mac", "02:00:00:00:00:01"},
                {"ip", "203.0.113.2"},
                {"netmask", "255.255.255.0"},
                {"network", "203.0.113.0/24"},
                {"gateway", "203.0.113.1"},
                {"data",
                 R"J({"mtu": 1400, "routing_mark": 5, "is_default_route": true, "mptcp_mode": "backup"})J"}});
    // The parent wan2 has no row of its own. The number 20 comes from the name alone, and
    // ifupdown's planned commands are checked for a link wan2.20 on wan2 with id 20.
    insert_row({{"id", 2},
                {"name", "wan2.20"},
                {"type", "wan"},
                {"version", "v4"},
                {"static", "false"},
                {"mac", "02:00:00:00:00:02"}});
    // An alias shares the MAC of its base wan1. Its netmask is a prefix length while wan1 has the
    // dotted form, so both spellings pass through the generator.
    insert_row({{"id", 3},
                {"name", "wan1:2"},
                {"type", "wan"},
                {"version", "v4"},
                {"static", "true"},
                {"mac", "02:00:00:00:00:01"},
                {"ip", "198.51.100.2"},
                {"netmask", "24"}});
    // The user name and the password are the exact texts searched for in the rendered file, so a
    // change here must be made in that test too. The carrier wan3 appears only inside `data`, not
    // as a row.
    insert_row({{"id", 4},
                {"name", "ppp0"},
                {"type", "pppoe"},
                {"version", "v4"},
                {"mac", "02:00:00:00:00:04"},
                {"data", R"J({"username": "user@isp", "password": "pa ss", "physical_interface": "wan3",
                             "vlan_id": null, "mtu": 1492, "mptcp_mode": "on"})J"}});
    insert_row(
        {{"id", 5}, {"name", "ppp1"}, {"type", "pppoe"}, {"version", "v4"}, {"mac", "02:00:00:00:00:05"}});
    insert_row({{"id", 6},
                {"name", "br-lan"},
                {"type", "bridge"},
                {"version", "v4"},
                {"static", "true"},
                {"mac", "02:00:00:00:00:06"},
                {"ip", "10.10.0.1"},
                {"netmask", "255.255.255.0"},
                {"network", "10.10.0.0/24"},
                {"gateway", "10.10.0.1"},
                {"group", "local"},
                {"data", R"J({"dhcp": {"mode": "server"}, "wifi_cred": []})J"}});
    insert_row({{"id", 7},
                {"name", "gre1"},
                {"type", "bridge"},
                {"version", "v4"},
                {"static", "true"},
                {"mac", "02:00:00:00:00:07"},
                {"ip", "10.20.0.1"},
                {"netmask", "255.255.255.252"},
                {"network", "10.20.0.0/30"},
                {"switch", "edge-3"}});
    insert_row({{"id", 8},
                {"name", "eth5.10"},
                {"type", "vlan"},
                {"version", "v4"},
                {"static", "true"},
                {"mac", "02:00:00:00:00:08"},
                {"ip", "10.30.0.1"},
                {"netmask", "255.255.255.0"},
                {"network", "10.30.0.0/24"},
                {"data", "{}"}});
    insert_row({{"id", 9},
                {"name", "eth5.11"},
                {"type", "vlan"},
                {"version", "v4"},
                {"static", "true"},
                {"mac", "02:00:00:00:00:09"},
                {"ip", "10.31.0.1"},
                {"netmask", "24"},
                {"data", ""}});
    insert_row({{"id", 10},
                {"name", "eth5.12"},
                {"type", "vlan"},
                {"version", "v4"},
                {"static", "false"},
                {"mac", "02:00:00:00:00:0a"},
                {"data", R"J({"dhcp": {"mode": "relay"}})J"}});
    // Without this row the data still holds a loopback entry named lo:dns with a null address, and
    // the file then gets no stanza for it; EmptyTablesStillWriteTheFile checks that side.
    insert_row({{"id", 11},
                {"name", "lo:dns"},
                {"type", "loopback"},
                {"version", "v4"},
                {"mac", "00:00:00:00:00:00"},
                {"ip", "10.255.254.254"},
                {"network", "10.255.254.254/32"}});
    // These ports get stanzas although they have no row in network_interfaces. The rendered order
    // is gre1gretap, port1, port2, which differs from the order of insertion here.
    insert_slave("br-lan", "port1");
    insert_slave("br-lan", "port2");
    insert_slave("gre1", "gre1gretap");
    // One VPN of each purpose, so that the golden data can tell them apart. Neither name is among
    // the stanzas expected in the rendered file.
    insert_vpn("wg0", "10.8.0.1", "10.8.0.0/24", "client");
    insert_vpn("tun9", "10.9.0.1", "10.9.0.0/24", "server");
}

// ifupdown's own reading of a file: the stanza names, or the error.
std::string ifquery_list(const fs::path& file) {
    // Without a class, `--list` prints only the stanzas marked auto, so the result can be shorter
    // than that of stanza_names. The error stream is joined to the output, and the prefix makes a
    // file that ifupdown rejects differ from any expected list while showing the reason.
    const auto listed = sh("ifquery -i " + file.string() + " --list 2>&1");
    return listed.status == 0 ? listed.output : "FAILED: " + listed.output;
}

// Every "iface NAME" of a file.
std::vector<std::string> stanza_names(const std::string& text) {
    // Reads the text directly and not through ifupdown, so stanzas that are not marked auto are
    // found as well, in file order.
    std::vector<std::string> names;
    std::istringstream lines(text);
    // The name starts after the six characters of "iface " and runs to the next blank. In "iface
    // wan1 inet static" that blank is at position 10, so 10 - 6 = 4 characters are taken: wan1.
    // With no further blank, the count is huge and substr takes the rest of the line.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("iface ", 0) == 0) names.push_back(line.substr(6, line.find(' ', 6) - 6));
    return names;
}

// Base of the other fixtures here. A derived SetUp has to call this one first, since the servers,
// the templates and the stubs must be ready before it adds its own state.
class Netconf : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        install_templates();
        // Tests compare the whole list of stub calls, so calls from an earlier test must be gone,
        // and the failing `service` that one netplug test scripts must not carry over to the next.
        vesk::testing::clear_stub_calls();
        vesk::testing::reset_stubs();
    }
};

// Covers the step from tables to data alone, without the template. When this test and the
// rendering test both fail, start here: the data feeds the template. On a mismatch the actual data
// is printed indented, which makes the comparison with the golden file easy.
TEST_F(Netconf, InterfacesDataFromTheTablesMatchesTheGolden) {
    fixture_node();
    const json data = net::detail::interfaces_config();
    const json golden = json::parse(read_file(kGolden / "interfaces_data.json"));
    EXPECT_EQ(data, golden) << platform::json_text::indented(data, 2);
    // The key order is part of the contract with the template.
    std::vector<std::string> keys;
    // Iteration gives insertion order because `json` is ordered_json here. With plain
    // nlohmann::json the keys would come out sorted, starting with bridges, and the check would
    // say nothing about the generator.
    for (const auto& [key, value] : data.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"wans", "pppoes", "bridges", "vlans", "loopback", "client_vpns",
                                              "physicals"}));
}

TEST_F(Netconf, EmptyTablesStillWriteTheFile) {
    // Old content proves that the file is replaced: with empty tables a generator that simply
    // skipped the write would otherwise be hard to notice.
    write_file(kInterfaces, "stale\n");
    EXPECT_EQ(net::detail::interfaces_config(), json::parse(R"J({"wans": [], "pppoes": [], "bridges": [],
        "vlans": [], "loopback": {"name": "lo:dns", "ip": null}, "client_vpns": [], "physicals": []})J"));
    ASSERT_TRUE(net::configure_interfaces());
    const std::string text = read_file(kInterfaces);
    // Only lo remains. The null loopback address gives no lo:dns stanza, and the empty lists add
    // nothing.
    EXPECT_EQ(stanza_names(text), (std::vector<std::string>{"lo"}));
    EXPECT_NE(text.find("source /etc/network/interfaces.d/*\n"), std::string::npos);
    EXPECT_EQ(ifquery_list(kInterfaces), "lo\n");
}

// Regenerations of the file run one at a time under the lock beside it, each
// reading the tables under the lock: a slower one never puts an older view
// in force after a newer one.
TEST_F(Netconf, RegenerationsOfTheFileWaitForTheLockBesideIt) {
    write_file(kInterfaces, "stale\n");
    // Written by the thread and read by the test while both run, so a plain bool would be a data
    // race.
    std::atomic<bool> done{false};
    // Declared outside the block because the join has to come after the lock is released. Joining
    // while `held` still exists would wait forever on a thread that waits for that lock. The
    // checks inside the block are EXPECT, not ASSERT, since an early return would destroy a
    // running thread and end the program.
    std::thread regeneration;
    {
        // Released by its destructor at the end of the block, and that is what lets the
        // regeneration go on.
        const platform::apply::FileLock held{kInterfaces};
        EXPECT_TRUE(fs::exists(kInterfaces.string() + ".lock"));
        regeneration = std::thread([&] {
            net::configure_interfaces();
            done = true;
        });
        // Gives the regeneration time to run past the lock if it does not respect it. A slow start
        // of the thread cannot fail the two checks that follow, because they expect that nothing
        // has happened yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(done) << "the regeneration ran while another held the file";
        EXPECT_EQ(read_file(kInterfaces), "stale\n");
        // What changes while it waits is in the file it writes.
        insert_row({{"id", 1}, {"name", "br9"}, {"type", "bridge"}, {"static", "false"}});
    }
    regeneration.join();
    EXPECT_TRUE(done);
    // br9 was inserted after the thread had started but before the lock was free. Its stanza shows
    // that the tables are read after the lock is taken, not before.
    EXPECT_EQ(stanza_names(read_file(kInterfaces)), (std::vector<std::string>{"lo", "br9"}));
}

TEST_F(Netconf, RenderedFileIsTheGoldenAndIfupdownTakesEveryStanza) {
    fixture_node();
    // Has to exist before the call, so that the regeneration made by it is recorded. The exact
    // list then shows that one regeneration of the interfaces file does not set off others.
    RegenerationRecorder regenerations;
    ASSERT_TRUE(net::configure_interfaces());
    EXPECT_EQ(regenerations.names(), (std::vector<std::string>{"configure_interfaces"}));
    const std::string text = read_file(kInterfaces);
    EXPECT_EQ(text, read_file(kGolden / "interfaces")) << text;
    struct stat status {};
    ASSERT_EQ(stat(kInterfaces.c_str(), &status), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so the mode
    // has to be exactly 0644 and not merely contain it.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // No secret is written: the PPPoE credentials stay in pppd's files.
    EXPECT_EQ(text.find("user@isp"), std::string::npos);
    EXPECT_EQ(text.find("pa ss"), std::string::npos);

    // Eleven of the fifteen stanzas are marked auto. wan1 is missing because netplug raises it,
    // and the member ports port1, port2 and gre1gretap are missing too. Marking one of them auto
    // changes this list.
    EXPECT_EQ(ifquery_list(kInterfaces),
              "lo\nlo:dns\nwan2.20\nwan1:2\nppp0\nppp1\nbr-lan\ngre1\neth5.10\neth5.11\neth5.12\n");
    const std::vector<std::string> names = stanza_names(text);
    // The text scan sees all fifteen stanzas, auto or not. The order matters: it is the order of
    // the template's sections, with the member ports last.
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "lo:dns", "wan1", "wan2.20", "wan1:2", "ppp0", "ppp1",
                                               "br-lan", "gre1", "eth5.10", "eth5.11", "eth5.12",
                                               "gre1gretap", "port1", "port2"}));
    // `--no-act` prints the commands ifup would run without running them, so no link has to exist.
    // `--force` ignores any recorded state, and the separate state folder keeps the trial away
    // from ifupdown's real records. A stanza with a missing or malformed option gives a non-zero
    // status here.
    for (const auto& name : names) {
        if (name == "lo") continue;
        const auto planned = sh("ifup --no-act --force -i " + kInterfaces.string() +
                                " --state-dir /tmp/netconf-noact " + name);
        EXPECT_EQ(planned.status, 0) << name << ": " << planned.output;
    }
    // Shows that the stanza hands over to pppd by the peer name, which is why the credentials need
    // not be in this file.
    const auto ppp =
        sh("ifup --no-act --force -i " + kInterfaces.string() + " --state-dir /tmp/netconf-noact ppp0");
    EXPECT_NE(ppp.output.find("pon ppp0"), std::string::npos) << ppp.output;
    const auto vlan =
        sh("ifup --no-act --force -i " + kInterfaces.string() + " --state-dir /tmp/netconf-noact wan2.20");
    EXPECT_NE(vlan.output.find("ip link add link wan2 name wan2.20 type vlan id 20"), std::string::npos)
        << vlan.output;
}

// After a reboot every uplink comes up: the boot raises the "auto" stanzas
// (ifup -a, that is --allow=auto), and netplug raises a listed uplink when
// its link comes up, which needs a link the host has before anything is
// raised. A VLAN, an alias or a PPP link exists only once raised.
TEST_F(Netconf, EveryUplinkIsRaisedAtBoot) {
    fixture_node();
    const std::vector<std::string> ports = {"wan1", "wan2", "wan3"};  // the node's own ports
    // Any link left over from an earlier run is removed first, so that make_tap starts clean. wan2
    // and wan3 have no rows: they carry wan2.20 and ppp0.
    for (const auto& port : ports) {
        delete_link(port);
        make_tap(port);
    }
    ASSERT_TRUE(net::configure_interfaces());
    net::configure_netplug();

    // Asks ifupdown itself which stanzas the boot would raise, so a misspelled auto line counts as
    // missing even if it looks right in the text.
    std::set<std::string> at_boot;
    std::istringstream listed(sh("ifquery -i " + kInterfaces.string() + " --list --allow=auto").output);
    for (std::string name; std::getline(listed, name);) at_boot.insert(name);
    // The list netplug would follow, one name a line, with comment and blank lines dropped.
    std::set<std::string> watched;
    std::istringstream netplug(read_file(std::string(Paths::System::netplug)));
    for (std::string line; std::getline(netplug, line);)
        if (!line.empty() && line[0] != '#') watched.insert(line);
    // Being marked auto is enough for the boot. Netplug needs three things together: the name in
    // its list, a link that exists now, and a stanza for ifup to read. If wan2.20 lost its auto
    // mark, it would give "nothing" even when listed, since only wan1, wan2 and wan3 exist as
    // links at this point.
    const auto raised_by = [&](const std::string& uplink) -> std::string {
        if (at_boot.count(uplink)) return "boot";
        const bool has_link = sh("ip link show dev " + uplink).status == 0;
        const bool has_stanza = sh("ifquery -i " + kInterfaces.string() + " " + uplink).status == 0;
        if (watched.count(uplink) && has_link && has_stanza) return "netplug";
        return "nothing";
    };

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wan1", "netplug"}, {"wan2.20", "boot"}, {"wan1:2", "boot"}, {"ppp0", "boot"}, {"ppp1", "boot"},
    };
    for (const auto& [uplink, expected] : cases) EXPECT_EQ(raised_by(uplink), expected) << uplink;
    // Goes by the table and not by the list above, so an uplink added to fixture_node is checked
    // for some way up even when nobody adds a case for it.
    for (const auto& row : mysql("SELECT name FROM network_interfaces WHERE type IN ('wan', 'pppoe')"))
        EXPECT_NE(raised_by(row["name"].get<std::string>()), "nothing") << row["name"];
    for (const auto& port : ports) delete_link(port);
}

TEST_F(Netconf, BadDataFailsBeforeTheFileIsTouched) {
    write_file(kInterfaces, "in force\n");
    // The broken `data` has to stop the whole regeneration before the write, so the marker text
    // stays in place.
    insert_row({{"id", 20}, {"name", "eth6.5"}, {"type", "vlan"}, {"data", "{not json"}});
    EXPECT_ANY_THROW(net::configure_interfaces());
    EXPECT_EQ(read_file(kInterfaces), "in force\n");

    // The bad row is removed so that the second failure can come only from the missing template.
    // Only the installed copy is deleted; the source tree keeps its own, and the next SetUp
    // installs it again.
    mysql("DELETE FROM network_interfaces");
    const fs::path installed = fs::path(std::string(Paths::Assets::network)) / "interfaces.template";
    fs::remove(installed);
    EXPECT_ANY_THROW(net::configure_interfaces());
    EXPECT_EQ(read_file(kInterfaces), "in force\n");
}

// Hostile values in the tables: each entry carrying one is left out, the
// rest of the file stays usable, and nothing of the value reaches the file.
TEST_F(Netconf, HostileValuesNeverReachTheInterfacesFile) {
    // `slaves` holds pairs of master and slave, for the cases where the bad value is a member name
    // and not a column of the row.
    struct Case {
        const char* what;
        json row;
        std::vector<std::pair<std::string, std::string>> slaves;
    };
    const json plain_wan = {{"type", "wan"}, {"static", "false"}, {"mac", "02:00:00:00:00:99"}};
    // Takes the row by value, so plain_wan stays as it is for the next case. A change replaces a
    // key already there: the static cases turn "static" from "false" to "true".
    auto with = [](json row, const json& changes) {
        for (const auto& [key, value] : changes.items()) row[key] = value;
        return row;
    };
    // Where the bad value can carry text it contains "pwned", which the loop searches for. The
    // netmask with holes and the VLAN number 4095 carry no such text, so those two rest on the
    // other checks. The J in the raw strings is needed: the value $(touch /tmp/pwned) followed by
    // a quote contains the characters that would end an undelimited raw string.
    const std::vector<Case> cases = {
        {"uplink name with a line break", with(plain_wan, {{"name", "wanx\n    up touch /tmp/pwned"}}), {}},
        {"uplink name with a command", with(plain_wan, {{"name", "$(touch /tmp/pwned)"}}), {}},
        {"uplink name with a leading dash", with(plain_wan, {{"name", "-pwned"}}), {}},
        {"static address with a line break",
         with(plain_wan, {{"name", "wanx"},
                          {"static", "true"},
                          {"ip", "192.0.2.1\n    up touch /tmp/pwned"},
                          {"netmask", "24"}}),
         {}},
        {"gateway that is no address",
         with(plain_wan, {{"name", "wanx"},
                          {"static", "true"},
                          {"ip", "192.0.2.1"},
                          {"netmask", "24"},
                          {"gateway", "192.0.2.254 pwned"}}),
         {}},
        {"netmask with holes",
         with(plain_wan,
              {{"name", "wanx"}, {"static", "true"}, {"ip", "192.0.2.1"}, {"netmask", "255.0.255.0"}}),
         {}},
        {"MPTCP mode with a line break",
         with(plain_wan, {{"name", "wanx"}, {"data", R"J({"mptcp_mode": "on\n    up touch /tmp/pwned"})J"}}),
         {}},
        {"MTU out of range",
         with(plain_wan, {{"name", "wanx"},
                          {"static", "true"},
                          {"ip", "192.0.2.1"},
                          {"netmask", "24"},
                          {"data", R"J({"mtu": "1500; touch /tmp/pwned"})J"}}),
         {}},
        {"PPPoE carrier with a command",
         {{"name", "pppx"},
          {"type", "pppoe"},
          {"mac", "02:00:00:00:00:98"},
          {"data", R"J({"physical_interface": "$(touch /tmp/pwned)"})J"}},
         {}},
        {"bridge member with a leading dash",
         {{"name", "brx"}, {"type", "bridge"}, {"mac", "02:00:00:00:00:97"}},
         {{"brx", "-pwned"}}},
        {"bridge member with a line break",
         {{"name", "brx"}, {"type", "bridge"}, {"mac", "02:00:00:00:00:97"}},
         {{"brx", "p1\n    up touch /tmp/pwned"}}},
        {"VLAN number out of range",
         {{"name", "eth7.4095"}, {"type", "vlan"}, {"mac", "02:00:00:00:00:96"}},
         {}},
        {"VLAN with a hostile parent",
         {{"name", "$(pwned).5"}, {"type", "vlan"}, {"mac", "02:00:00:00:00:96"}},
         {}},
        {"loopback address with a line break",
         {{"name", "lo:dns"},
          {"type", "loopback"},
          {"mac", "00:00:00:00:00:00"},
          {"ip", "10.255.254.254\n    up touch /tmp/pwned"}},
         {}},
    };
    for (const auto& c : cases) {
        // Each case starts from empty tables, or the rows of the case before would clash on their
        // ids and hide which value did harm.
        vesk::testing::empty_tables();
        // A plain uplink beside the bad entry. Without it, a generator that dropped everything
        // would pass the search for "pwned" too.
        insert_row({{"id", 1},
                    {"name", "good0"},
                    {"type", "wan"},
                    {"static", "false"},
                    {"mac", "02:00:00:00:00:01"}});
        // Copied because the case is const. The id is set here, and the case rows carry none, so
        // it cannot collide with good0.
        json row = c.row;
        row["id"] = 2;
        insert_row(row);
        for (const auto& [master, slave] : c.slaves) insert_slave(master, slave);
        ASSERT_TRUE(net::configure_interfaces()) << c.what;
        const std::string text = read_file(kInterfaces);
        EXPECT_EQ(text.find("pwned"), std::string::npos) << c.what << "\n" << text;
        const auto names = stanza_names(text);
        EXPECT_NE(std::find(names.begin(), names.end(), "good0"), names.end()) << c.what;
        // rfind with position 0 only looks at the start of the text, so this asks whether ifupdown
        // rejected the file, not whether the word occurs somewhere in it.
        EXPECT_EQ(ifquery_list(kInterfaces).rfind("FAILED", 0), std::string::npos) << c.what;
    }
}

// An option line the file cannot hold is left out, never its uplink: the
// uplink keeps its stanza with its addressing, and ifupdown reads it.
TEST_F(Netconf, AnUnwritableOptionLeavesOutTheLineNotTheUplink) {
    struct Case {
        const char* what;
        std::string data;
        std::string left_out;  // text of the line that must not be there
    };
    // Each case breaks one option inside `data` while the addressing stays valid. The text in
    // `left_out` is the option's word in the file where the whole line must go, or the injected
    // word where the line break is the point. "Off" shows that the mode is matched by case.
    const std::vector<Case> cases = {
        {"MPTCP mode with a capital", R"J({"mptcp_mode": "Off"})J", "multipath"},
        {"MPTCP mode with a line break", R"J({"mptcp_mode": "on\n    up touch /tmp/pwned"})J", "pwned"},
        {"MTU out of range", R"J({"mtu": "1500; touch /tmp/pwned"})J", "mtu"},
    };
    for (const auto& c : cases) {
        vesk::testing::empty_tables();
        insert_row({{"id", 2},
                    {"name", "wanx"},
                    {"type", "wan"},
                    {"static", "true"},
                    {"mac", "02:00:00:00:00:99"},
                    {"ip", "192.0.2.1"},
                    {"netmask", "24"},
                    {"data", c.data}});
        ASSERT_TRUE(net::configure_interfaces()) << c.what;
        const std::string text = read_file(kInterfaces);
        const auto names = stanza_names(text);
        EXPECT_NE(std::find(names.begin(), names.end(), "wanx"), names.end()) << c.what << "\n" << text;
        EXPECT_NE(text.find("address 192.0.2.1"), std::string::npos) << c.what << "\n" << text;
        // The row holds the prefix length 24; the file gets the dotted form, 24 one bits being
        // 255.255.255.0.
        EXPECT_NE(text.find("netmask 255.255.255.0"), std::string::npos) << c.what << "\n" << text;
        EXPECT_EQ(text.find(c.left_out), std::string::npos) << c.what << "\n" << text;
        // Asking for one name makes ifupdown print the stanza's options as "key: value", so the
        // address is checked as ifupdown understood it and not only as text in the file.
        const auto queried = sh("ifquery -i " + kInterfaces.string() + " wanx 2>&1");
        EXPECT_EQ(queried.status, 0) << c.what << ": " << queried.output;
        EXPECT_NE(queried.output.find("address: 192.0.2.1"), std::string::npos) << c.what << queried.output;
    }
}

// ifup from the rendered file in the sandbox's namespace: a static uplink
// and its alias on a tap, and a bridge with two tap members.
class InterfacesOnTheHost : public Netconf {
protected:
    void SetUp() override {
        Netconf::SetUp();
        // With an error code the iterator does not throw when /run/network is missing; the loop
        // then has nothing to visit.
        std::error_code ignored;
        // ifupdown records raised interfaces here. A record left by an earlier run would make ifup
        // take nctap0 as already configured and do nothing.
        for (const auto& entry : fs::directory_iterator("/run/network", ignored))
            fs::remove_all(entry.path(), ignored);
        delete_link("ncbr0");
        for (const auto& tap : kTaps) {
            delete_link(tap);
            make_tap(tap);
        }
    }
    void TearDown() override {
        delete_link("ncbr0");
        for (const auto& tap : kTaps) delete_link(tap);
    }
    // Members are initialised before SetUp runs, so the names are ready for both SetUp and
    // TearDown.
    const std::vector<std::string> kTaps = {"nctap0", "nctap1", "nctap2"};
    PrivateHost host;
};

// The real run after the dry ones: the rendered file has to work with the kernel, not only be
// readable. The uplink, its alias and the bridge are raised one at a time so that a failure names
// its stanza.
TEST_F(InterfacesOnTheHost, IfupBringsUpUplinkAliasAndBridge) {
    insert_row({{"id", 1},
                {"name", "nctap0"},
                {"type", "wan"},
                {"static", "true"},
                {"mac", "02:00:00:00:00:01"},
                {"ip", "192.0.2.2"},
                {"netmask", "255.255.255.0"},
                {"gateway", "192.0.2.1"}});
    insert_row({{"id", 2},
                {"name", "nctap0:3"},
                {"type", "wan"},
                {"static", "true"},
                {"mac", "02:00:00:00:00:01"},
                {"ip", "198.51.100.3"},
                {"netmask", "24"}});
    insert_row({{"id", 3},
                {"name", "ncbr0"},
                {"type", "bridge"},
                {"static", "true"},
                {"mac", "02:00:00:00:00:03"},
                {"ip", "10.40.0.1"},
                {"netmask", "255.255.255.0"}});
    insert_slave("ncbr0", "nctap1");
    insert_slave("ncbr0", "nctap2");
    ASSERT_TRUE(net::configure_interfaces());
    // The ifup calls below have no -i and so read ifupdown's default file. Stopping here if the
    // two texts differ keeps a failure of the setup from looking like a failure of the rendered
    // stanzas.
    ASSERT_EQ(read_file(PrivateHost::fixture()), read_file(kInterfaces));

    const auto uplink = sh("ifup nctap0 2>&1");
    ASSERT_EQ(uplink.status, 0) << uplink.output;
    EXPECT_NE(sh("ip -4 addr show dev nctap0").output.find("inet 192.0.2.2/24"), std::string::npos);
    // Raised after nctap0 because the alias is only a second address on that device, found by its
    // label. The prefix length 24 from the row appears again in the address the kernel reports.
    const auto alias = sh("ifup nctap0:3 2>&1");
    ASSERT_EQ(alias.status, 0) << alias.output;
    EXPECT_NE(sh("ip -4 addr show label nctap0:3").output.find("inet 198.51.100.3/24"), std::string::npos);

    const auto bridge = sh("ifup ncbr0 2>&1");
    ASSERT_EQ(bridge.status, 0) << bridge.output;
    EXPECT_NE(sh("ip -4 addr show dev ncbr0").output.find("inet 10.40.0.1/24"), std::string::npos);
    // Maps each port to its bridge. The comparison is exact, so nctap0 must not have become a
    // member.
    EXPECT_EQ(vesk::testing::network::host_membership(),
              (std::map<std::string, std::string>{{"nctap1", "ncbr0"}, {"nctap2", "ncbr0"}}));
    // Taken down in the opposite order, so the alias goes while its base device is still
    // configured.
    EXPECT_EQ(sh("ifdown ncbr0 2>&1").status, 0);
    EXPECT_EQ(sh("ifdown nctap0:3 2>&1").status, 0);
    EXPECT_EQ(sh("ifdown nctap0 2>&1").status, 0);
}

// --- netplug

class Netplug : public Netconf {
protected:
    void SetUp() override {
        Netconf::SetUp();
        // As on a node where netplug is not installed yet: the list's folder
        // is made.
        fs::remove_all(netplug.parent_path());
    }
    const fs::path netplug{std::string(Paths::System::netplug)};
};

TEST_F(Netplug, ListsUplinksThenHaPortsAndRestarts) {
    // The two kinds of uplink are mixed with a bridge, so the golden list checks the choice by
    // type as well as the order.
    insert_row({{"id", 1}, {"name", "wan1"}, {"type", "wan"}});
    insert_row({{"id", 2}, {"name", "ppp0"}, {"type", "pppoe"}});
    insert_row({{"id", 3}, {"name", "br0"}, {"type", "bridge"}});
    insert_row({{"id", 4}, {"name", "wan2"}, {"type", "wan"}});
    // The HA ports are members of a Redis set, not rows of a table, so configure_netplug joins two
    // sources.
    vesk::testing::redis({"SADD", "s_links", "ha1"}, vesk::testing::kRedisPort, 15);
    RegenerationRecorder regenerations;
    EXPECT_TRUE(net::configure_netplug());
    EXPECT_EQ(regenerations.names(), (std::vector<std::string>{"configure_netplug"}));
    EXPECT_EQ(read_file(netplug), read_file(kGolden / "netplugd.conf"));
    // Exactly one restart for the whole list, however many names it holds.
    EXPECT_EQ(vesk::testing::stub_calls(), (std::vector<std::string>{"service netplug restart"}));
}

TEST_F(Netplug, NothingToWatchAndAFailedRestart) {
    // The refusal comes after the write: the call answers false, yet the file below holds the new
    // text, here just the heading since there is nothing to watch.
    vesk::testing::script_stub("service", 1, "netplug: unrecognized service");
    EXPECT_FALSE(net::configure_netplug());
    // The new file stays in place.
    EXPECT_EQ(read_file(netplug),
              "# Interfaces netplug brings up and down with their link: the uplinks, then\n"
              "# the HA link ports. Rewritten whole by the agent.\n");
    EXPECT_EQ(vesk::testing::stub_calls(), (std::vector<std::string>{"service netplug restart"}));
}

TEST_F(Netplug, HostileNamesAreLeftOut) {
    insert_row({{"id", 1}, {"name", "wan1"}, {"type", "wan"}});
    insert_row({{"id", 2}, {"name", "wan*"}, {"type", "wan"}});
    insert_row({{"id", 3}, {"name", "-x"}, {"type", "pppoe"}});
    // The first member is one value with a line break inside. It has to be dropped whole: cutting
    // it at the break would let both ha1 and lo through as names. ha2 shows that the other members
    // of the set are still used.
    vesk::testing::redis({"SADD", "s_links", "ha1\nlo", "$(reboot)", "ha2"}, vesk::testing::kRedisPort, 15);
    EXPECT_TRUE(net::configure_netplug());
    const std::string text = read_file(netplug);
    // Searched with the line ends on both sides, so that only a complete line counts.
    EXPECT_NE(text.find("\nwan1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nha2\n"), std::string::npos) << text;
    for (const char* hostile : {"wan*", "-x", "ha1", "reboot", "\nlo\n"})
        EXPECT_EQ(text.find(hostile), std::string::npos) << hostile << "\n" << text;
}

// --- site address sets

std::set<std::string> set_members(const std::string& set) {
    const auto listed = sh("ipset list " + set + " 2>&1");
    // A missing set gives one odd member holding the error, not an empty result. A test that
    // expects an empty set therefore also proves that the set exists.
    if (listed.status != 0) return {"<no set: " + listed.output + ">"};
    std::set<std::string> members;
    std::istringstream lines(listed.output);
    bool in_members = false;
    for (std::string line; std::getline(lines, line);) {
        // Stands before the check for the "Members:" line so that the heading itself is not
        // collected. The header lines before it are skipped because the flag is still false.
        if (in_members && !line.empty()) members.insert(line);
        if (line == "Members:") in_members = true;
    }
    return members;
}

// A missing folder gives the same empty result as an empty one, so tests that care check for the
// folder separately.
std::set<std::string> site_scripts() {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/etc/vesk/sites", ignored))
        names.insert(entry.path().filename().string());
    return names;
}

class SiteSets : public Netconf {
protected:
    void SetUp() override {
        Netconf::SetUp();
        clean();
    }
    void TearDown() override { clean(); }
    // Kernel sets and script files both outlive a test, so this runs before and after each one,
    // and between cases inside a loop. The pattern also takes sets named new-site-, which an
    // interrupted update could leave behind. The stored site id is not touched.
    static void clean() {
        fs::remove_all("/etc/vesk/sites");
        sh("for set in $(ipset list -n | grep -e site_ -e new-site-); do ipset destroy $set; done");
    }
    // Keeps the JSON type of the id, so tests can store text, a number or a negative number and
    // see how each is taken.
    static void site_id(const json& id) {
        RedisClient("config").connection().json_set("credential", ".",
                                                    json{{"node_id", "3"}, {"site_id", id}});
    }
};

TEST_F(SiteSets, ControllerSetFollowsTheTables) {
    insert_row({{"id", 1}, {"name", "br0"}, {"type", "bridge"}, {"network", "10.1.0.0/24"}});
    insert_row({{"id", 2}, {"name", "eth1.5"}, {"type", "vlan"}, {"network", "10.2.0.0/24"}});
    insert_row({{"id", 3}, {"name", "wan1"}, {"type", "wan"}, {"network", "203.0.113.0/24"}});
    insert_row({{"id", 4}, {"name", "br1"}, {"type", "bridge"}});  // no network: left out
    insert_vpn("wg0", "10.8.0.1", "10.8.0.0/24", "client");
    insert_vpn("tun0", "10.1.0.9", "10.1.0.0/24", "server");  // also a bridge's: listed twice, kept once
    site_id("7");

    ASSERT_TRUE(net::create_controller_site_ipset());
    EXPECT_EQ(site_scripts(), (std::set<std::string>{"7.sh"}));
    struct stat status {};
    ASSERT_EQ(stat("/etc/vesk/sites/7.sh", &status), 0);
    // The script has to be executable by its owner, besides being present under the site's number.
    EXPECT_TRUE(status.st_mode & S_IXUSR);
    EXPECT_EQ(set_members("site_7"), (std::set<std::string>{"10.1.0.0/24", "10.2.0.0/24", "10.8.0.0/24"}));

    // A network taken away leaves the set; the set itself stays.
    mysql("DELETE FROM network_interfaces WHERE id = 2");
    ASSERT_TRUE(net::create_controller_site_ipset());
    EXPECT_EQ(set_members("site_7"), (std::set<std::string>{"10.1.0.0/24", "10.8.0.0/24"}));
    // grep counts no set with the temporary name, so the update leaves only the final set behind.
    EXPECT_EQ(sh("ipset list -n | grep -c new-site-").output, "0\n");

    // Nothing at all: an empty set.
    vesk::testing::empty_tables();
    // The site id is in Redis and survives the emptied tables, so the same set is addressed again
    // and must now exist with no members.
    ASSERT_TRUE(net::create_controller_site_ipset());
    EXPECT_EQ(set_members("site_7"), std::set<std::string>{});
}

TEST_F(SiteSets, ControllerWithoutAUsableSiteId) {
    insert_row({{"id", 1}, {"name", "br0"}, {"type", "bridge"}, {"network", "10.1.0.0/24"}});
    // Null means that no credential is written at all. It has to come first: clean() removes
    // scripts and sets but not the credential, so after the next case an id would be stored.
    for (const json& id : {json(nullptr), json(""), json(0), json(-1)}) {
        clean();
        if (!id.is_null()) site_id(id);
        EXPECT_FALSE(net::create_controller_site_ipset()) << id;
        // The folder is made even when the site id is refused.
        EXPECT_TRUE(fs::is_directory("/etc/vesk/sites")) << id;
        EXPECT_EQ(site_scripts(), std::set<std::string>{}) << id;
    }
}

TEST_F(SiteSets, BranchConfigurations) {
    // `site_id` is the second argument of the call, null where the configuration itself should
    // supply the number. `set` names the expected ipset, and `members` is its whole content.
    struct Case {
        const char* what;
        json configuration;
        json site_id;
        bool result;
        std::string set;  // empty: no script
        std::set<std::string> members;
    };
    auto branch = [](const json& interfaces) {
        return json{{"type", "branch"}, {"private_interfaces", interfaces}};
    };
    const std::vector<Case> cases = {
        {"not a branch", {{"type", "controller"}, {"private_interfaces", json::array()}}, 4, true, "", {}},
        {"no type", json::object(), nullptr, true, "", {}},
        {"the argument names the set",
         branch(json::parse(R"J([{"type": "bridge", "site_id": 3, "network": "10.5.0.0/24"}])J")),
         9,
         true,
         "site_9",
         {"10.5.0.0/24"}},
        {"first site id of a bridge or lan",
         branch(json::parse(R"J([{"type": "lan", "network": "10.6.0.0/24"},
                                {"type": "bridge", "site_id": "12", "network": "10.7.0.0/24"},
                                {"type": "lan", "site_id": 13, "network": "10.7.1.0/24"}])J")),
         nullptr,
         true,
         "site_12",
         {"10.6.0.0/24", "10.7.0.0/24", "10.7.1.0/24"}},
        {"vlan and wan interfaces count for nothing",
         branch(json::parse(R"J([{"type": "vlan", "site_id": 5, "network": "10.8.0.0/24"},
                                {"type": "wan", "network": "10.9.0.0/24"},
                                {"type": "lan", "site_id": 6}])J")),
         nullptr,
         true,
         "site_6",
         {}},
        {"no bridge or lan and no argument",
         branch(json::parse(R"J([{"type": "vlan", "site_id": 5, "network": "10.8.0.0/24"}])J")),
         nullptr,
         false,
         "",
         {}},
        {"hostile networks are left out",
         branch(json::parse(R"J([{"type": "lan", "site_id": 8, "network": "10.1.2.3/24"},
                                {"type": "lan", "network": "10.3.0.0/24; touch /tmp/pwned"},
                                {"type": "lan", "network": "$(touch /tmp/pwned)"},
                                {"type": "lan", "network": "-exist"},
                                {"type": "lan", "network": "10.4.0.0/24\nadd site_8 0.0.0.0/1"},
                                {"type": "lan", "network": 5},
                                {"type": "lan", "network": "fd00::/64"}])J")),
         nullptr,
         true,
         "site_8",
         {"10.1.2.0/24"}},
        // hash:net takes no /0: the whole space is written as its two halves,
        // and the other networks still reach the set.
        {"the whole address space",
         branch(json::parse(R"J([{"type": "lan", "site_id": 10, "network": "0.0.0.0/0"},
                                {"type": "bridge", "network": "10.1.0.0/24"}])J")),
         nullptr,
         true,
         "site_10",
         {"0.0.0.0/1", "128.0.0.0/1", "10.1.0.0/24"}},
        {"site id climbing out of the folder",
         branch(json::parse(R"J([{"type": "lan", "site_id": "../x", "network": "10.1.0.0/24"}])J")),
         nullptr,
         false,
         "",
         {}},
        {"negative site id",
         branch(json::parse(R"J([{"type": "lan", "network": "10.1.0.0/24"}])J")),
         -1,
         false,
         "",
         {}},
        {"site id with a command",
         branch(
             json::parse(R"J([{"type": "lan", "site_id": "7;rm -rf /tmp/x", "network": "10.1.0.0/24"}])J")),
         nullptr,
         false,
         "",
         {}},
    };
    for (const auto& c : cases) {
        clean();
        // The result alone does not tell the cases apart: a configuration that is no branch gives
        // true and leaves no set, so the scripts and the sets are checked as well.
        EXPECT_EQ(net::create_edge_site_ipset(c.configuration, c.site_id), c.result) << c.what;
        EXPECT_TRUE(fs::is_directory("/etc/vesk/sites")) << c.what;
        if (c.set.empty()) {
            EXPECT_EQ(site_scripts(), std::set<std::string>{}) << c.what;
            EXPECT_EQ(sh("ipset list -n | grep -c site_").output, "0\n") << c.what;
        } else {
            // The first five characters are "site_", so site_12 gives 12 and the script name
            // 12.sh. The exact set of names also shows that no second script was written.
            EXPECT_EQ(site_scripts(), (std::set<std::string>{c.set.substr(5) + ".sh"})) << c.what;
            EXPECT_EQ(set_members(c.set), c.members) << c.what;
        }
        // The commands in the bad networks would create this file if a shell ever ran them.
        EXPECT_FALSE(fs::exists("/tmp/pwned")) << c.what;
    }
}

TEST_F(SiteSets, AFailingApplyAllScriptGivesFalse) {
    // SetUp has just removed the folder, so the other site's script needs it made by hand.
    fs::create_directories("/etc/vesk/sites");
    write_file("/etc/vesk/sites/99.sh", "exit 3\n");
    const json configuration = json::parse(R"J({"type": "branch",
        "private_interfaces": [{"type": "lan", "site_id": 4, "network": "10.4.0.0/24"}]})J");
    // The call runs the scripts of all sites, not only its own, and one failing status is enough
    // for false. The site id 4 comes from the lan interface, as no argument is given.
    EXPECT_FALSE(net::create_edge_site_ipset(configuration));
    // The other sites' scripts still ran.
    EXPECT_EQ(set_members("site_4"), (std::set<std::string>{"10.4.0.0/24"}));
    // With the failing script gone the same call gives true, so the earlier false came from 99.sh
    // and not from the configuration.
    fs::remove("/etc/vesk/sites/99.sh");
    EXPECT_TRUE(net::create_edge_site_ipset(configuration));
}

// --- DNS host bindings

class HostBindings : public Netconf {
protected:
    // Puts in place what the request to the cloud draws on: the registration, the agent's version,
    // the service address and the token. The address ends in a slash, and the recorded path must
    // still be /dns-hosts with a single one.
    void SetUp() override {
        Netconf::SetUp();
        write_file("/etc/vesk/cloud_registration.json",
                   R"J({"client_id": "node-7", "client_secret": "s3cret"})J");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::indented(json{{"config", cloud.url() + "/"}}, 4));
        RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "tok-1"}});
    }
    // The address belongs to a server that goes away with this fixture, so the file must not stay
    // for later tests.
    void TearDown() override { fs::remove("/etc/vesk/service_urls.json"); }
    // Called again for each case inside the loops, so the newest answer for the path has to be the
    // one that is served.
    void answer(const std::string& body, int status = 200) {
        cloud.on("GET", "/dns-hosts", CannedReply{status, body});
    }

    FakeCloud cloud;
    const fs::path file{std::string(Paths::Configurations::dhcp_settings)};
};

TEST_F(HostBindings, AddressBindingsAreKeptInTheCloudsOrder) {
    // Of the eleven entries three are kept: those whose destination is of type ip and whose domain
    // and address are both usable. Incomplete entries and ones that are not maps are skipped
    // without failing the rest.
    answer(R"J([
        {"domain": "printer.lan", "destination": {"type": "ip", "id": "10.0.0.5"}},
        {"domain": "nas.lan", "destination": {"type": "device", "id": "10.0.0.6"}},
        {"domain": "", "destination": {"type": "ip", "id": "10.0.0.7"}},
        {"destination": {"type": "ip", "id": "10.0.0.8"}},
        {"domain": "noid.lan", "destination": {"type": "ip"}},
        {"domain": "nodest.lan"},
        {"domain": "café.lan", "destination": {"type": "ip", "id": "10.0.0.9"}},
        {"domain": "v6.lan", "destination": {"type": "ip", "id": "fd00::5"}},
        {"domain": "printer2.lan", "destination": {"type": "ip", "id": "10.0.0.5"}},
        "not a map",
        {"domain": "x.lan", "destination": "not a map"}
    ])J");
    const json expected = json::parse(
        R"J([{"10.0.0.5": "printer.lan"}, {"fd00::5": "v6.lan"}, {"10.0.0.5": "printer2.lan"}])J");
    EXPECT_EQ(net::fetch_dhcp_settings(), expected);
    // The file's exact text: four blanks for each level and no line end after the closing bracket.
    EXPECT_EQ(
        read_file(file),
        "[\n    {\n        \"10.0.0.5\": \"printer.lan\"\n    },\n    {\n        \"fd00::5\": \"v6.lan\"\n"
        "    },\n    {\n        \"10.0.0.5\": \"printer2.lan\"\n    }\n]");
    const auto requests = cloud.requests();
    // ASSERT, since the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /dns-hosts");
}

TEST_F(HostBindings, EmptyAndMapAnswersWriteAnEmptyArray) {
    // The second body is valid JSON but not a list. It counts as no bindings, and its inner list
    // is not searched.
    for (const char* body : {"[]", R"J({"hosts": [{"domain": "a.lan"}]})J"}) {
        write_file(file, "old");
        answer(body);
        EXPECT_EQ(net::fetch_dhcp_settings(), json::array()) << body;
        EXPECT_EQ(read_file(file), "[]") << body;
    }
}

TEST_F(HostBindings, AFailedRequestLeavesTheFile) {
    write_file(file, "in force");
    // One answer has a good body with an error status, the other a good status with a body that is
    // not JSON. Both must throw before the write, so the bindings in force survive a cloud that is
    // down or answers with a web page.
    for (const auto& [body, status] :
         std::vector<std::pair<std::string, int>>{{"[]", 500}, {"<html>", 200}}) {
        answer(body, status);
        EXPECT_THROW(net::fetch_dhcp_settings(), library::helper::api::RequestError) << body;
        EXPECT_EQ(read_file(file), "in force") << body;
    }
}

TEST_F(HostBindings, HostileBindingsAreSkipped) {
    answer(R"J([
        {"domain": "a.lan\n10.0.0.66 evil.lan", "destination": {"type": "ip", "id": "10.0.0.1"}},
        {"domain": "with blank.lan", "destination": {"type": "ip", "id": "10.0.0.2"}},
        {"domain": "-lead.lan", "destination": {"type": "ip", "id": "10.0.0.3"}},
        {"domain": "ok.lan", "destination": {"type": "ip", "id": "10.0.0.4\n10.0.0.66"}},
        {"domain": "ok.lan", "destination": {"type": "ip", "id": "$(reboot)"}},
        {"domain": "ok.lan", "destination": {"type": "ip", "id": 167772165}},
        {"domain": "good.lan", "destination": {"type": "ip", "id": "10.0.0.5"}}
    ])J");
    EXPECT_EQ(net::fetch_dhcp_settings(), json::parse(R"J([{"10.0.0.5": "good.lan"}])J"));
}

}  // namespace
