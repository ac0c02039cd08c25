// A connector tunnel against the sandbox's servers: the look-ups of the
// interface table (MariaDB) and of the uplink mark (Redis), the strongSwan
// files rendered from the installed templates, and the connector's rules and
// flows with the real iptables and conntrack of the sandbox's namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/vpn/connector.hpp"
#include "platform/ipaddr.hpp"
#include "platform/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

using library::vpn::connector::ConnectorTunnel;
using library::vpn::connector::ConnectorValueError;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace vesk::testing;

// The node's uplink 5 (mark 3) is the local peer.
void uplink() {
    // The id, name and address have to match local_peer in the records and the key written to
    // Redis below: the address comes from this table, the mark from there.
    mysql("INSERT INTO network_interfaces (id, name, type, ip) VALUES (5, 'mvct0', 'wan', '10.98.0.1')");
    // The rules expected later carry this mark as 0x3.
    library::database::kvlink::RedisClient("wan").connection().json_set("5", ".", json{{"name", "mvct0"}, {"mark", 3}});
}

// With PFS on, the group ends up in each ESP proposal. The flag lets one record hold a tunnel that
// must leave no trace in the files or rules.
json phase2(json locals, json remotes, bool enabled = true) {
    return {{"enabled", enabled},
            {"local_networks", std::move(locals)},
            {"remote_networks", std::move(remotes)},
            {"encryption_algorithm", {"aes256", "aes 128"}},
            {"authentication_algorithm", {"sha256"}},
            {"pfs_enabled", true},
            {"pfs_group", "modp2048"},
            {"tunnelled_protocol", "ALL"}};
}

// Two enabled tunnels: the first with two local and one remote selector, the
// second with one pair; a disabled third.
json two_tunnel_record() {
    // Interface 7 appears again as the number in the file names and as the comment that tags the
    // rules. "lan" and "grp" are resolved through kMap; the third tunnel carries networks found
    // nowhere else, so any output from it would show.
    return {{"name", "hq"},
            {"private_interface_id", 7},
            {"site_id", 3},
            {"local_peer", {{"id", 5}, {"name", "mvct0"}}},
            {"remote_peer", {{"id", "10.98.0.2"}}},
            {"phase1",
             {{"ike_version", "ikev2"},
              {"encryption_algorithm", {"aes256"}},
              {"authentication_algorithm", {"sha256"}},
              {"dh_group", "modp2048"},
              {"pre_shared_key", "s3cret 'with\" quotes\nand a line"}}},
            {"tunnels",
             {{{"id", 71}, {"phase2", phase2({{{"id", "lan"}}, {{"id", "192.168.20.0/24"}}}, {{{"id", "10.50.0.0/24"}}})}},
              {{"id", 72}, {"phase2", phase2({{{"id", "192.168.21.0/24"}}}, {{{"id", "grp"}}})}},
              {{"id", 73}, {"phase2", phase2({{{"id", "192.168.22.0/24"}}}, {{{"id", "10.70.0.0/24"}}}, false)}}}},
            {"parent", {{"id", "e-1"}}}};
}

// "nobody" is a known name with an empty list, unlike a name that is not in the map at all.
// Neither resolves to a network, and the tests use both.
const json kMap = {{"lan", "192.168.10.0/24"}, {"grp", {"10.60.0.1", "10.60.0.2"}}, {"nobody", json::array()}};

// For tests that need the uplink. ServersTest has to be set up first, since uplink writes to its
// database and to Redis.
class ConnectorServersTest : public ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        uplink();
    }
};

TEST(ConnectorLookups, EspAndProtocol) {
    // The methods tried here take their phase as an argument, so a record with just a name is
    // enough and no server is needed.
    ConnectorTunnel tunnel(9, json{{"name", "x"}}, json{{"a", "b"}});
    // A null argument leaves the key out altogether. This separates a missing pfs_enabled, which
    // is an error, from one that is false.
    const auto p2 = [](json enc, json auth, json pfs, json group = nullptr) {
        json phase = {{"encryption_algorithm", std::move(enc)}, {"authentication_algorithm", std::move(auth)}};
        if (!pfs.is_null()) phase["pfs_enabled"] = pfs;
        if (!group.is_null()) phase["pfs_group"] = group;
        return phase;
    };
    // Each encryption is paired with each authentication, encryption leading: two by two gives
    // four proposals, followed by one "!". Blanks go from encryption names only: "E 1" becomes E1
    // while "H 1" stays. The 0 shows that PFS is read by truth value, and an empty list on either
    // side leaves just "!".
    const std::pair<json, std::string> esp[] = {
        {p2({"E1", "E 2"}, {"H1", "H2"}, true, "G"), "E1-H1-G,E1-H2-G,E2-H1-G,E2-H2-G!"},
        {p2({"E1", "E 2"}, {"H1", "H2"}, false), "E1-H1,E1-H2,E2-H1,E2-H2!"},
        {p2({"E 1"}, {"H 1"}, 0), "E1-H 1!"},
        {p2(json::array(), {"H1"}, nullptr), "!"},  // no proposal: PFS never read
        {p2({"E1"}, json::array(), nullptr), "!"},
    };
    for (const auto& [phase, line] : esp) {
        SCOPED_TRACE(phase.dump());
        EXPECT_EQ(tunnel.generate_esp(phase), line);
    }
    // No authentication list at all is refused, unlike the empty one above.
    EXPECT_ANY_THROW(tunnel.generate_esp(json{{"encryption_algorithm", {"E1"}}}));
    EXPECT_ANY_THROW(tunnel.generate_esp(p2({"E1"}, {"H1"}, nullptr)));    // pfs_enabled missing
    EXPECT_ANY_THROW(tunnel.generate_esp(p2({"E1"}, {"H1"}, true)));       // pfs_group missing
    EXPECT_ANY_THROW(tunnel.generate_esp(p2({1}, {"H1"}, false)));         // a name that is no text

    // Empty text, null, 0 and "ALL" mean no restriction and give no suffix. The comparison heeds
    // case, so "all" is written out like a protocol name, and the number 17 is accepted as well as
    // text.
    const std::pair<json, std::string> protocols[] = {
        {"", ""}, {nullptr, ""}, {0, ""}, {"ALL", ""}, {"all", "[all]"}, {"udp", "[udp]"}, {17, "[17]"}, {"tcp", "[tcp]"},
    };
    for (const auto& [value, text] : protocols) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(tunnel.proto(json{{"tunnelled_protocol", value}}), text);
    }
    // A null value is accepted above, a missing key is not.
    EXPECT_ANY_THROW(tunnel.proto(json::object()));

    // "two" stands for a name with more than one network, "hostbits" for an address with bits set
    // beyond its /24 mask.
    ConnectorTunnel mapped(9, json{{"name", "x"}},
                           json{{"n", "10.0.0.0/24"}, {"h", "10.0.0.5"}, {"two", {"10.0.0.0/24", "10.0.1.0/24"}},
                                {"hostbits", "10.0.0.5/24"}});
    // Only the address comes back, without the prefix length. A single host is returned unchanged,
    // and text that is no key of the map is read as a network itself.
    EXPECT_EQ(mapped.id2network_address("n"), "10.0.0.0");
    EXPECT_EQ(mapped.id2network_address("h"), "10.0.0.5");
    EXPECT_EQ(mapped.id2network_address("10.1.2.0/24"), "10.1.2.0");
    for (const char* failing : {"missing", "two", "hostbits"}) {
        SCOPED_TRACE(failing);
        EXPECT_THROW(mapped.id2network_address(failing), platform::ipaddr::AddressValueError);
    }
}

TEST_F(ConnectorServersTest, InterfaceLookups) {
    ConnectorTunnel tunnel(9, json{{"name", "x"}}, json{{"a", "b"}});
    EXPECT_EQ(tunnel.if2ip("mvct0"), "10.98.0.1");
    EXPECT_EQ(tunnel.id2ifIp(5), "10.98.0.1");
    // Records may hold the id as number or as text; both find the row.
    EXPECT_EQ(tunnel.id2ifIp("5"), "10.98.0.1");
    EXPECT_EQ(tunnel.id2ifName(5), "mvct0");
    // An unknown interface gives a JSON null, not an exception, so callers have to check for it.
    EXPECT_TRUE(tunnel.if2ip("eth9").is_null());
    EXPECT_TRUE(tunnel.id2ifIp(6).is_null());
    EXPECT_TRUE(tunnel.id2ifName("x' OR '1'='1").is_null());  // a bound value, never SQL
    // A row without an address reads the same as no row at all.
    mysql("INSERT INTO network_interfaces (id, name, type) VALUES (6, 'lan1', 'lan')");
    EXPECT_TRUE(tunnel.id2ifIp(6).is_null());
}

TEST(ConnectorChildren, NamesAndPairs) {
    ConnectorTunnel tunnel(7, two_tunnel_record(), kMap);
    std::vector<std::string> names;
    // Name, local selector and remote selector in one string, so a mismatch shows the whole child.
    for (const auto& child : tunnel.children()) names.push_back(child.name + " " + child.local_ts + " " + child.pair.remote_network);
    // The two addresses of "grp" are joined by a comma into one remote selector. The disabled
    // third tunnel yields no child.
    EXPECT_EQ(names, (std::vector<std::string>{"hq_1_1_1 192.168.10.0/24 10.50.0.0/24",
                                               "hq_1_2_1 192.168.20.0/24 10.50.0.0/24",
                                               "hq_2_1_1 192.168.21.0/24 10.60.0.1,10.60.0.2"}));

    // Unresolved entries keep their positions; names never meet across
    // tunnels; a missing list is an empty one.
    json record = {{"name", "hq"},
                   {"tunnels",
                    {{{"phase2", {{"enabled", true},
                                  {"local_networks", {{{"id", "nobody"}}, {{"id", "10.1.0.0/16"}}}},
                                  {"remote_networks", {{{"id", "missing"}}, {{"id", "10.2.0.0/16"}}, {{"id", "10.3.0.0/16"}}}}}}},
                     {{"phase2", {{"enabled", true}, {"local_networks", {{{"id", "10.4.0.0/16"}}}}}}},
                     {},
                     {{"phase2", {{"enabled", 1}, {"local_networks", {{{"id", "10.5.0.0/16"}}}},
                                  {"remote_networks", {{{"id", "10.6.0.0/16"}}}}}}}}}};
    // Only the constructor and children() run here, so the record can do without peers and phase
    // 1.
    ConnectorTunnel other(8, record, kMap);
    names.clear();
    for (const auto& child : other.children()) names.push_back(child.name);
    // In the first tunnel, local 1 ("nobody") and remote 1 ("missing") do not resolve, which
    // leaves local 2 with remotes 2 and 3: hq_1_2_2 and hq_1_2_3. Tunnels two and three give
    // nothing but still count, so the last is number 4. Its "enabled": 1 is taken as true.
    EXPECT_EQ(names, (std::vector<std::string>{"hq_1_2_2", "hq_1_2_3", "hq_4_1_1"}));

    // The name becomes part of a "conn" line, where a line break would open a section of its own.
    record["name"] = "hq\nconn x";
    EXPECT_THROW(ConnectorTunnel(8, record, kMap).children(), ConnectorValueError);
}

// ---------------------------------------------------------------------------
// strongSwan files

class RenderTest : public ConnectorServersTest {
protected:
    // Files left by another test are removed first, so whatever is found afterwards was written by
    // this one.
    void SetUp() override {
        ConnectorServersTest::SetUp();
        fs::create_directories("/etc/ipsec.d");
        for (const auto& path : {conf_, secrets_}) fs::remove(path);
    }
    void TearDown() override {
        for (const auto& path : {conf_, secrets_}) fs::remove(path);
    }
    // The 7 is the interface number passed to ConnectorTunnel; tests with another number would
    // need other paths.
    const std::string conf_ = "/etc/ipsec.d/7.ipsec.conf";
    const std::string secrets_ = "/etc/ipsec.d/7.ipsec.secrets";
};

TEST_F(RenderTest, BothFilesFromTheInstalledTemplates) {
    ConnectorTunnel tunnel(7, two_tunnel_record(), kMap);
    // The two renderers are called one by one here; generate_ipsec_files, which ties them
    // together, is tried in the next test.
    tunnel._generate_ipsec_secrets();
    tunnel.generate_ipsec_config();
    const std::string conf = read_file(conf_);
    for (const char* line : {"conn hq_1_1_1\n", "conn hq_1_2_1\n", "conn hq_2_1_1\n", "\tleft=10.98.0.1\n",
                             "\tright=10.98.0.2\n", "\tleftsubnet=192.168.20.0/24\n",
                             "\trightsubnet=10.60.0.1,10.60.0.2\n", "\tike=aes256-sha256-modp2048!\n",
                             "\tesp=aes256-sha256-modp2048,aes128-sha256-modp2048!\n", "\tkeyexchange=ikev2\n"})
        EXPECT_NE(conf.find(line), std::string::npos) << line << conf;
    // The third tunnel is disabled.
    EXPECT_EQ(conf.find("hq_3"), std::string::npos) << conf;
    // Holds the key in a form anyone could decode, so access is limited to the owner.
    EXPECT_EQ(fs::status(secrets_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string secrets = read_file(secrets_);
    // Computed by the shell's tools from the same bytes as the record's key, so the test does not
    // depend on the encoder it checks.
    const auto base64 = sh("printf '%s' 's3cret '\\''with\" quotes\nand a line' | base64 -w0").output;
    // The line breaks around the text make it match a whole line, with both addresses in front as
    // the selector of the key.
    EXPECT_NE(secrets.find("\n10.98.0.1 10.98.0.2 : PSK 0s" + base64 + "\n"), std::string::npos) << secrets;

    // A protocol narrows every selector item.
    json record = two_tunnel_record();
    // Only the second tunnel is changed; its remote side has two items, which shows whether the
    // suffix goes to each or just to the end of the list.
    record["tunnels"][1]["phase2"]["tunnelled_protocol"] = "tcp";
    ConnectorTunnel narrowed(7, record, kMap);
    narrowed.generate_ipsec_config();
    EXPECT_NE(read_file(conf_).find("\trightsubnet=10.60.0.1[tcp],10.60.0.2[tcp]\n"), std::string::npos);
    EXPECT_NE(read_file(conf_).find("\tleftsubnet=192.168.21.0/24[tcp]\n"), std::string::npos);
}

TEST_F(RenderTest, ARefusedRenderLeavesBothFiles) {
    write_file(conf_, "conf in force\n");
    write_file(secrets_, "secrets in force\n");
    // Hands back a changed copy of the full record, so each case differs from a valid one in a
    // single place.
    const auto with = [](auto change) {
        json record = two_tunnel_record();
        change(record);
        return record;
    };
    struct Case {
        const char* what;
        json record;
        json map;
    };
    // The first two cases each lack something one of the files needs; the others hold text that
    // would end its line, word or bracket early. In the last two groups the record is well formed
    // and the bad text comes out of the map.
    const Case cases[] = {
        {"a key the template reads is missing", with([](json& r) { r["phase1"].erase("ike_version"); }), kMap},
        {"no pre-shared key", with([](json& r) { r["phase1"].erase("pre_shared_key"); }), kMap},
        {"a name with a line break", with([](json& r) { r["name"] = "hq\nconn x"; }), kMap},
        {"an algorithm with a shell character",
         with([](json& r) { r["tunnels"][0]["phase2"]["encryption_algorithm"] = {"aes256;x"}; }), kMap},
        {"an IKE group with a blank", with([](json& r) { r["phase1"]["dh_group"] = "modp 2048"; }), kMap},
        {"a protocol with a bracket",
         with([](json& r) { r["tunnels"][0]["phase2"]["tunnelled_protocol"] = "tcp]"; }), kMap},
        {"a network that carries words", two_tunnel_record(),
         json{{"lan", "10.0.0.0/24 -j ACCEPT"}, {"grp", "10.60.0.1"}}},
        {"a remote peer that is no address", with([](json& r) { r["remote_peer"]["id"] = "peer"; }),
         json{{"lan", "10.0.0.0/24"}, {"grp", "10.60.0.1"}, {"peer", "10.0.0.1\nconn y"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectorTunnel tunnel(7, c.record, c.map);
        // Each renderer alone leaves its own file when it fails; both
        // together write neither unless both render.
        bool refused = false;
        // Which of the two refuses depends on the case, so both are tried and at least one has to
        // throw. A renderer that does not need the bad value may succeed and replace its own file.
        try {
            tunnel._generate_ipsec_secrets();
        } catch (const std::exception&) {
            refused = true;
            EXPECT_EQ(read_file(secrets_), "secrets in force\n");
        }
        try {
            tunnel.generate_ipsec_config();
        } catch (const std::exception&) {
            refused = true;
            EXPECT_EQ(read_file(conf_), "conf in force\n");
        }
        EXPECT_TRUE(refused);
        // Puts both texts back, as one renderer may just have written its file.
        write_file(conf_, "conf in force\n");
        write_file(secrets_, "secrets in force\n");
        // If it wrote the first file before rendering the second, a failure would leave a new file
        // beside an old one; the two checks below rule that out.
        EXPECT_ANY_THROW(tunnel.generate_ipsec_files());
        EXPECT_EQ(read_file(conf_), "conf in force\n");
        EXPECT_EQ(read_file(secrets_), "secrets in force\n");
    }
}

// ---------------------------------------------------------------------------
// Firewall rules and flows

// The connector lines of `iptables-save`, per table.
std::string saved(const std::string& table) {
    // The anchored pattern keeps rules appended to the connector chains and leaves out chain
    // declarations and the jumps from other chains. The order of iptables-save is kept, so tests
    // can compare the position of rules too.
    const auto result = sh("iptables-save -t " + table + " | grep -E '^-A CONNECTOR'");
    return result.output;
}

std::string flows() {
    // conntrack prints each flow in both directions. As [^=]* cannot run past the first "=", sed
    // keeps the first src/dst pair, which is the direction the flow was opened in. Loopback flows,
    // such as those to the test's servers, are dropped, and sorting makes the text comparable.
    return sh("conntrack -L 2>/dev/null | grep -v src=127. | sed -E 's/^[^=]*(src=[^ ]+ dst=[^ ]+) .*$/\\1/' | sort").output;
}

void flow(const std::string& src, const std::string& dst) {
    // Enters a flow in the kernel's table without any traffic. The 300 second timeout keeps it
    // from expiring during the test, so a flow that is gone was deleted.
    const auto result = sh("conntrack -I -s " + src + " -d " + dst +
                           " -p tcp --sport 1000 --dport 80 --state ESTABLISHED -t 300 -u SEEN_REPLY");
    ASSERT_EQ(result.status, 0) << result.output;
}

// Works on the real tables of the namespace, so the connector's chains and all flows are cleared
// both before and after each test.
class RulesTest : public ConnectorServersTest {
protected:
    void SetUp() override {
        ConnectorServersTest::SetUp();
        clean();
    }
    void TearDown() override { clean(); }
    // Chains are flushed before deletion, because one that still holds rules cannot be removed.
    // Errors from pairs of table and chain that do not exist are discarded.
    static void clean() {
        sh("conntrack -F 2>/dev/null; for t in filter nat mangle; do"
           " for c in CONNECTORINPUT CONNECTOROUTPUT CONNECTORPOSTROUTE CONNECTORPREROUTE CONNECTOR_ROUTING_MARK; do"
           " iptables -t $t -F $c 2>/dev/null; iptables -t $t -X $c 2>/dev/null; done; done");
    }
    // The log keeps growing across tests, so callers note its length first and look only at what
    // follows.
    static std::vector<std::string> errors() { return log_lines("/var/log/VESK/worker/error.log"); }
};

TEST_F(RulesTest, RulesOfARecordInTheFiveChains) {
    json record = two_tunnel_record();
    // The first local selector translated one to one, the second tunnel's
    // by source translation, a fourth tunnel sharing the first pair, and
    // selectors that resolve to nothing.
    record["tunnels"][0]["phase2"]["local_networks"][0] =
        json{{"id", "lan"}, {"nat_enabled", true}, {"nat_network_id", "10.200.0.0/24"}, {"binat", true}};
    // A single address without "binat": many hosts share it, so only source translation is
    // possible.
    record["tunnels"][1]["phase2"]["local_networks"][0] =
        json{{"id", "192.168.21.0/24"}, {"nat_enabled", true}, {"nat_network_id", "10.201.0.1"}};
    // (Its translated selector names a NAT network that does not resolve:
    // no NAT rules for it, its filter rules all the same.)
    record["tunnels"].push_back(
        json{{"phase2", phase2({{{"id", "lan"}, {"nat_enabled", true}, {"nat_network_id", "missing"}}, {{"id", "nobody"}}},
                               {{{"id", "missing"}}, {{"id", "10.50.0.0/24"}}})}});
    ConnectorTunnel tunnel(7, record, kMap);
    tunnel.generate_fw_rules();

    // Every rule carries the interface number as its comment, by which the rules are found again
    // for removal.
    const std::string c = " -m comment --comment 7";
    EXPECT_EQ(saved("filter"),
              "-A CONNECTORINPUT -s 10.98.0.2/32 -d 10.98.0.1/32 -i mvct0 -p udp -m multiport --dports 500,4500" + c + " -j ACCEPT\n"
              "-A CONNECTORINPUT -s 10.98.0.2/32 -d 10.98.0.1/32 -i mvct0 -p udp -m multiport --sports 500,4500" + c + " -j ACCEPT\n"
              "-A CONNECTORINPUT -s 10.98.0.2/32 -d 10.98.0.1/32 -i mvct0 -p esp" + c + " -j ACCEPT\n"
              "-A CONNECTORINPUT -s 10.50.0.0/24 -d 192.168.10.0/24" + c + " -j ACCEPT\n"
              "-A CONNECTORINPUT -s 10.50.0.0/24 -d 192.168.20.0/24" + c + " -j ACCEPT\n"
              "-A CONNECTORINPUT -s 10.60.0.1/32 -d 192.168.21.0/24" + c + " -j ACCEPT\n"
              "-A CONNECTORINPUT -s 10.60.0.2/32 -d 192.168.21.0/24" + c + " -j ACCEPT\n"
              "-A CONNECTORINPUT -s 10.50.0.0/24 -d 192.168.10.0/24" + c + " -j ACCEPT\n"
              "-A CONNECTOROUTPUT -s 10.98.0.1/32 -d 10.98.0.2/32 -o mvct0 -p udp -m multiport --dports 500,4500" + c + " -j ACCEPT\n"
              "-A CONNECTOROUTPUT -s 10.98.0.1/32 -d 10.98.0.2/32 -o mvct0 -p esp" + c + " -j ACCEPT\n"
              "-A CONNECTOROUTPUT -s 192.168.10.0/24 -d 10.50.0.0/24" + c + " -j ACCEPT\n"
              "-A CONNECTOROUTPUT -s 192.168.20.0/24 -d 10.50.0.0/24" + c + " -j ACCEPT\n"
              "-A CONNECTOROUTPUT -s 192.168.21.0/24 -d 10.60.0.1/32" + c + " -j ACCEPT\n"
              "-A CONNECTOROUTPUT -s 192.168.21.0/24 -d 10.60.0.2/32" + c + " -j ACCEPT\n"
              "-A CONNECTOROUTPUT -s 192.168.10.0/24 -d 10.50.0.0/24" + c + " -j ACCEPT\n");
    EXPECT_EQ(saved("nat"),
              "-A CONNECTORPOSTROUTE -s 192.168.10.0/24 -d 10.50.0.0/24" + c + " -j NETMAP --to 10.200.0.0/24\n"
              "-A CONNECTORPOSTROUTE -s 192.168.21.0/24 -d 10.60.0.1/32" + c + " -j SNAT --to-source 10.201.0.1\n"
              "-A CONNECTORPOSTROUTE -s 192.168.21.0/24 -d 10.60.0.2/32" + c + " -j SNAT --to-source 10.201.0.1\n"
              "-A CONNECTORPREROUTE -s 10.50.0.0/24 -d 10.200.0.0/24" + c + " -j NETMAP --to 192.168.10.0/24\n");
    // The mask 0x3 restricts both steps to the bits of mark 3, leaving the others as they are.
    const std::string mark = " -j MARK --set-xmark 0x3/0x3\n", save = " -j CONNMARK --save-mark --nfmask 0x3 --ctmask 0x3\n";
    const std::string head = "-A CONNECTOR_ROUTING_MARK -s 10.98.0.1/32 -d 10.98.0.2/32 -i mvct0 -p ";
    // Three matches with two rules each. MARK does not end the walk through the chain, so the same
    // packet goes on to the CONNMARK rule, which stores the mark just set; the other way round it
    // would store the old one.
    EXPECT_EQ(saved("mangle"),
              head + "udp -m multiport --dports 500,4500" + c + mark + head + "udp -m multiport --dports 500,4500" + c + save +
                  head + "udp -m multiport --sports 500,4500" + c + mark + head + "udp -m multiport --sports 500,4500" + c + save +
                  head + "esp" + c + mark + head + "esp" + c + save);

    // A second run leaves the same rules.
    const std::string before = saved("filter") + saved("nat") + saved("mangle");
    // Existing rules with the tag are replaced. Were they only added to, each rule would now stand
    // twice.
    tunnel.generate_fw_rules();
    EXPECT_EQ(saved("filter") + saved("nat") + saved("mangle"), before);
}

TEST_F(RulesTest, UnresolvedPeersNoTunnelsAndOtherConnectorsTags) {
    // Connector 12 and connector 1: removing 1's rules leaves 12's.
    json record = two_tunnel_record();
    // Both connectors use the same record and networks, so nothing but the comment tells their
    // rules apart.
    ConnectorTunnel twelve(12, record, kMap);
    twelve.generate_fw_rules();
    // Neither an address nor a name in the map, so the peer cannot be resolved.
    record["remote_peer"]["id"] = "unknown";  // no WAN and no mark rules
    ConnectorTunnel one(1, record, kMap);
    one.generate_fw_rules();
    // Connector 1 still gets the rules of its networks, which do not depend on the peer.
    EXPECT_NE(saved("filter").find("--comment 1 -j"), std::string::npos);
    // Counts the rules with the IKE ports that carry the tag. The " -j" after it keeps 1 from
    // matching 12, and the ESP rules are not counted, having no ports.
    const auto wan_rules = [](const std::string& tag) {
        const std::string all = saved("filter") + saved("mangle");
        std::size_t count = 0;
        for (std::size_t at = 0; (at = all.find("500,4500 -m comment --comment " + tag + " -j", at)) != std::string::npos; ++at)
            ++count;
        return count;
    };
    // Three in the filter table (two incoming, one outgoing) and four in mangle, where the two
    // port matches each have a MARK and a CONNMARK rule.
    EXPECT_EQ(wan_rules("12"), 7u);
    EXPECT_EQ(wan_rules("1"), 0u);

    const std::string of_twelve = saved("filter") + saved("nat") + saved("mangle");
    one._delete_fw_rules();
    const std::string after = saved("filter") + saved("nat") + saved("mangle");
    EXPECT_EQ(after.find("--comment 1 -j"), std::string::npos);
    std::string only_twelve;
    for (const auto& line : {saved("filter"), saved("nat"), saved("mangle")}) only_twelve += line;
    EXPECT_NE(only_twelve.find("--comment 12 -j"), std::string::npos);

    // No tunnels: the old rules go, none come, and it says so.
    const auto before = errors().size();
    ConnectorTunnel empty(12, json{{"name", "hq"}, {"tunnels", json::array()}}, kMap);
    empty.generate_fw_rules();
    // The tables are wholly empty because connector 1's rules were removed above and this run
    // removed those of 12.
    EXPECT_EQ(saved("filter") + saved("nat") + saved("mangle"), "");
    const auto lines = errors();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines.back(), "ERROR | ConnectorTunnel.generate_fw_rules: Cannot found tunnels config.");
}

TEST_F(RulesTest, AFailingGroupIsLoggedTheNextRunAndTheOperationFails) {
    Shim shim;
    // Only iptables is replaced, so iptables-save still shows the kernel's real state.
    shim.on_path({"iptables"});
    // The last command of the WAN group fails.
    shim.answer("iptables", "-w -A CONNECTORINPUT -i mvct0 -p esp *", 1, "", "iptables: refused esp");
    const auto before = errors().size();
    // The error comes at the end, after the remaining groups have been tried.
    EXPECT_THROW(ConnectorTunnel(7, two_tunnel_record(), kMap).generate_fw_rules(),
                 library::vpn::connector::ConnectorRulesError);
    const auto lines = errors();
    ASSERT_GT(lines.size(), before);
    // The search starts at the old length of the log, so the same message from an earlier run
    // cannot satisfy it.
    EXPECT_NE(std::find(lines.begin() + static_cast<long>(before), lines.end(),
                        "ERROR | ipsec: Cannot add connector wan rules. Err: iptables: refused esp"),
              lines.end());
    // The marking rules and the rules of the networks were added in spite of the failure in the
    // WAN group.
    EXPECT_NE(saved("mangle").find("--set-xmark 0x3/0x3"), std::string::npos);
    EXPECT_NE(saved("filter").find("-s 10.50.0.0/24 -d 192.168.10.0/24"), std::string::npos);
}

TEST_F(RulesTest, FlowsOfEachPairAreCleared) {
    json record = two_tunnel_record();
    ConnectorTunnel tunnel(7, record, kMap);
    // One flow for the first tunnel and one for each address of "grp", to show that a list of
    // addresses is cleared item by item.
    flow("192.168.10.5", "10.50.0.7");
    flow("192.168.21.3", "10.60.0.1");
    flow("192.168.21.3", "10.60.0.2");
    flow("192.168.99.1", "10.50.0.7");  // no selector of the connector
    tunnel.generate_fw_rules();
    // Flows opened before the rules would keep to their old path, so building the rules removes
    // those that run between a local and a remote selector. The unrelated one stays.
    EXPECT_EQ(flows(), "src=192.168.99.1 dst=10.50.0.7\n");

    // Removal without flows runs no listing and no conntrack.
    flow("192.168.10.5", "10.50.0.7");
    // Opened from the remote side, against the direction of the flows above.
    flow("10.50.0.7", "192.168.20.9");
    {
        // The inner block ends the shim's life, so the real conntrack is back for the steps that
        // follow.
        Shim shim;
        shim.on_path({"conntrack", "awk"});
        // False asks for the rules alone to be removed.
        tunnel._delete_fw_rules(false);
        EXPECT_TRUE(shim.calls("conntrack").empty());
        EXPECT_TRUE(shim.calls("awk").empty());
    }
    EXPECT_EQ(saved("filter"), "");
    // All three flows are still there although the rules are gone.
    EXPECT_EQ(flows(), "src=10.50.0.7 dst=192.168.20.9\nsrc=192.168.10.5 dst=10.50.0.7\nsrc=192.168.99.1 dst=10.50.0.7\n");

    // Removal with flows clears those between the addresses the rules named.
    // (The flow from the remote side stays through a rebuild of the rules.)
    tunnel.generate_fw_rules();
    EXPECT_EQ(flows(), "src=10.50.0.7 dst=192.168.20.9\nsrc=192.168.99.1 dst=10.50.0.7\n");
    flow("192.168.10.5", "10.50.0.7");
    flow("192.168.21.3", "10.60.0.2");
    tunnel._delete_fw_rules(true);
    EXPECT_EQ(saved("filter") + saved("nat") + saved("mangle"), "");
    EXPECT_EQ(flows(), "src=192.168.99.1 dst=10.50.0.7\n");

    // Nothing tagged: the listings give empty lines and no conntrack runs.
    Shim shim;
    // The shim records calls, so an empty record shows that the program was not run at all.
    shim.on_path({"conntrack"});
    tunnel._delete_fw_rules(true);
    EXPECT_TRUE(shim.calls("conntrack").empty());
}

TEST_F(RulesTest, HostileValuesLeaveTheRulesInForce) {
    // Valid rules come first, so there is something to lose if a bad value were noticed only after
    // the old ones had been deleted.
    ConnectorTunnel(7, two_tunnel_record(), kMap).generate_fw_rules();
    const std::string before = saved("filter") + saved("nat") + saved("mangle");
    struct Case {
        const char* what;
        json record;
        json map;
    };
    // "natnet" and "peer" look harmless in the record; the bad text appears only once the map
    // resolves them, so checking the record alone would not be enough.
    json hostile_nat = two_tunnel_record();
    hostile_nat["tunnels"][0]["phase2"]["local_networks"][0] =
        json{{"id", "lan"}, {"nat_enabled", true}, {"nat_network_id", "natnet"}};
    json hostile_peer = two_tunnel_record();
    hostile_peer["remote_peer"]["id"] = "peer";
    const Case cases[] = {
        {"a selector that carries words", two_tunnel_record(),
         json{{"lan", "10.0.0.0/24 -j ACCEPT"}, {"grp", "10.60.0.1"}}},
        {"a NAT network with a command", hostile_nat,
         json{{"lan", "10.0.0.0/24"}, {"grp", "10.60.0.1"}, {"natnet", "10.9.0.0/24; touch /tmp/owned"}}},
        {"a remote peer with a line break", hostile_peer,
         json{{"lan", "10.0.0.0/24"}, {"grp", "10.60.0.1"}, {"peer", "10.0.0.1\n-A INPUT -j ACCEPT"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // ConnectorValueError and not ConnectorRulesError: the value itself is refused, rather
        // than a command having failed.
        EXPECT_THROW(ConnectorTunnel(7, c.record, c.map).generate_fw_rules(), ConnectorValueError);
        EXPECT_EQ(saved("filter") + saved("nat") + saved("mangle"), before);
    }
    // The file would exist had the text after the semicolon been run by a shell.
    EXPECT_FALSE(fs::exists("/tmp/owned"));
}

}  // namespace
