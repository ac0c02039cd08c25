// The network facade's private-network operations in the sandbox's network
// namespace: bridges (brctl and ifupdown recorded), VLANs (macvlan stand-ins
// made by the shim in front of `ip`), uplinks and PPPoE uplinks (ifupdown
// recorded; no PPP here) upserted and deleted with their configuration
// files, branch and node site sets in `ipset list`, the rebuild, failed
// steps, and hostile records that reach nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "library/database/kvlink.hpp"
#include "library/helper/settings.hpp"
#include "library/network/interface_config.hpp"
#include "module/network.hpp"
#include "tests/library/network/network_fixture.hpp"
#include "tests/library/network/site_tunnel_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = library::network::network;
using json = nlohmann::ordered_json;
using library::helper::settings::Paths;
using module::network::Network;
using module::network::StepFailed;
using vesk::testing::mysql;
using vesk::testing::sh;
using vesk::testing::Shim;
using vesk::testing::network::delete_link;
using vesk::testing::network::interfaces_from_tables;
using vesk::testing::network::link_exists;
using vesk::testing::network::make_tap;
using vesk::testing::network::PrivateHost;
using vesk::testing::network::RegenerationRecorder;

// The tap SetUp makes. It is the parent of the VLAN nftap1.10 and the physical interface of the
// PPPoE record. The relay test's SQL spells the name out, so a change here must be made there too.
constexpr const char* kCarrier = "nftap1";
// The regenerations a rebuild has to record, in this order. The tests look for them as a
// subsequence, so other names or repeats in between do not fail them.
const std::vector<std::string> kRebuildOrder = {"configure_interfaces", "configure_netplug", "configure_dhcp",
                                                "configure_dns", "configure_arp"};
// The copy is shown at this path, so a test that rewrites the copy changes what runs here while
// the script in the source tree stays as it is.
const fs::path kApplyAll{std::string(Paths::Scripts::apply_all_site_ipset)};
const fs::path kApplyAllCopy = "/tmp/vesk-facade-apply-all.sh";

// The tap is listed by hand because no test stores a row for it. The names of the stored VLAN and
// WAN rows follow, so the text changes with the tables and has to be built again after each change
// to them.
std::string interfaces_file() {
    std::vector<std::string> ports = {kCarrier};
    for (const auto& row : net::get_interfaces_info(json::array({"vlan", "wan"})))
        ports.push_back(row["name"].get<std::string>());
    return interfaces_from_tables(ports);
}

// Skips the header that ipset prints and takes each non-empty line after "Members:". A set that
// does not exist prints no such line and reads as empty, so a missing member does not prove that
// the set is there.
std::set<std::string> set_members(const std::string& set) {
    std::set<std::string> members;
    std::istringstream lines(sh("ipset list " + set).output);
    bool in_members = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Members:") {
            in_members = true;
            continue;
        }
        if (in_members && !line.empty()) members.insert(line);
    }
    return members;
}

// Deletes and rebuilds are sent with this same event name: which operation runs is decided by the
// method a test calls, not by the name in the event.
json event(const json& data) {
    return {{"id", "ev-1"}, {"event", "network.upsert_private_network"}, {"payload", {{"data", data}}}};
}

class PrivateNetwork : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        vesk::testing::network::lan_services_stand_in();  // site 7, node 3
        for (const auto& folder : {std::string(Paths::System::iproute), std::string("/etc/ppp")})
            vesk::testing::private_tmpfs(folder);
        vesk::testing::install_templates("templates/network", std::string(Paths::Assets::network));
        // Run before the test as well as after it, so a tap or set left by a run that never
        // reached TearDown cannot get in the way of make_tap.
        clean();
        make_tap(kCarrier);
        PrivateHost::write(interfaces_file());
        // The apply-all script, shown through a copy this test may break.
        fs::copy_file(vesk::testing::source_dir() / "scripts/apply_all_site_ipset.sh", kApplyAllCopy,
                      fs::copy_options::overwrite_existing);
        // The copy is renewed for each test, which also undoes the failing script that
        // FailedStepsAreNamed writes into it.
        fs::permissions(kApplyAllCopy, fs::perms(0755));
        static bool bound = false;
        // Bound once per process: later tests rewrite the copy behind the bind, and binding again
        // would only stack another one on the same path.
        if (!bound) vesk::testing::bind_privately_over(kApplyAllCopy, kApplyAll);
        bound = true;
        shim.bind_over("/usr/sbin/ip");
        // The fourth argument is the parent and the sixth the new name. For the VLAN of these
        // tests they are nftap1 and nftap1.10, so a macvlan nftap1.10 is made on nftap1 and the
        // VLAN id is dropped. A real link appears, which link_exists can find.
        shim.run_instead("ip", "link add link * name * type vlan id *",
                         R"(exec "$SHIM_REAL" link add link "$4" name "$6" type macvlan mode bridge)");
        shim.on_path({"brctl", "ifup", "ifdown", "ifconfig"});
        // Each of these succeeds without doing anything. No bridge is created and no uplink comes
        // up, so the recorded calls are the only evidence a test has of them.
        for (const char* program : {"brctl", "ifup", "ifdown", "ifconfig"}) shim.answer(program, "*", 0);
    }
    void TearDown() override { clean(); }
    // Has to cope with everything being absent, since it also runs before the first test has made
    // anything. The VLAN goes before the tap it sits on.
    static void clean() {
        delete_link(std::string(kCarrier) + ".10");
        delete_link(kCarrier);
        // What the rebuild's run of the marked uplink's script made.
        delete_link("ifb103");
        // One "ip rule del" removes one rule and fails once none is left, which ends the loop. The
        // routes of the table are flushed after that.
        sh("while ip rule del table 103; do :; done; ip route flush table 103");
        fs::remove_all("/etc/vesk/sites");
        // Covers ids 20 to 39. A record upserted under an id outside this range would leave its
        // file behind for the next test.
        for (int id = 20; id < 40; ++id) fs::remove("/etc/vesk/" + std::to_string(id) + ".config");
        sh("for set in $(ipset list -n | grep -e site_ -e new-site-); do ipset destroy $set; done");
    }
    // Gives null when no row has the id, which the checks after a removal rely on. Indexing that
    // null yields null again, so a missing row fails a comparison instead of throwing.
    static json row(int id) {
        const json rows =
            mysql("SELECT id, name, type FROM network_interfaces WHERE id = " + std::to_string(id));
        return rows.empty() ? json() : rows[0];
    }
    static std::optional<json> config(int id) { return net::read_interface_config(id); }
    // The facade takes the event by mutable reference, so it gets one built here and the caller's
    // record stays unchanged for the comparisons that follow.
    json upsert(const json& data) {
        json kwargs = event(data);
        return network.upsert_private_network(kwargs);
    }
    json remove(const json& data) {
        json kwargs = event(data);
        return network.delete_private_network(kwargs);
    }

    // Destroyed in reverse order: the facade goes first, while the recorder, the shim and the
    // private host it works against still exist.
    PrivateHost host;
    Shim shim;
    // Regenerating the interfaces writes the host's file again from the tables, so it follows the
    // row an upsert or delete has just changed. The callback does nothing for other names.
    RegenerationRecorder regenerations{[](const std::string& name) {
        if (name == "configure_interfaces") PrivateHost::write(interfaces_file());
    }};
    Network network;
};

// Each record is followed through four places: its row, its record file, the host and the node's
// site set. The bridge can be seen on the host only as a brctl call, while the VLAN is a real
// link.
TEST_F(PrivateNetwork, InterfacesUpsertedAndDeletedWithTheirFiles) {
    struct Case {
        const char* what;
        json record;
        std::function<bool()> on_host;  // after the upsert; its opposite after the delete
    };
    // One id is a number and the other a text, so both forms are shown to be accepted.
    const std::vector<Case> cases = {
        {"a bridge",
         {{"id", 21}, {"type", "bridge"}, {"name", "nfbr0"}, {"network", "10.61.0.0/24"}},
         [this] { return !shim.lines().empty() && shim.calls("brctl").size() > 0; }},
        {"a VLAN",
         {{"id", "22"},
          {"type", "vlan"},
          {"name", std::string(kCarrier) + ".10"},
          {"network", "10.62.0.0/24"}},
         [] { return link_exists(std::string(kCarrier) + ".10"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Brings both forms to an int: the number 21 is turned into text first, the text "22" is
        // read as it is.
        const int id = std::stoi(c.record["id"].is_string() ? c.record["id"].get<std::string>()
                                                            : std::to_string(c.record["id"].get<int>()));
        // Without this the bridge check could be met by calls recorded earlier.
        shim.clear_calls();
        ASSERT_EQ(upsert(c.record), true);
        EXPECT_EQ(row(id)["type"], c.record["type"]);
        ASSERT_TRUE(config(id).has_value());
        // A JSON text never equals a JSON number, so for the VLAN this also shows that the id "22"
        // was written to the file as the number 22.
        EXPECT_EQ((*config(id))["id"], id);
        EXPECT_EQ((*config(id))["network"], c.record["network"]);
        EXPECT_TRUE(c.on_host());
        EXPECT_TRUE(set_members("site_7").count(c.record["network"].get<std::string>()));

        // The stand-in DHCP server never starts: the removal is finished
        // (row, file, site set) and then answers failure, naming the step.
        try {
            // This has to throw. ADD_FAILURE does not end the test, so the checks on what the
            // removal left behind run either way.
            remove({{"id", id}, {"type", c.record["type"]}});
            ADD_FAILURE() << "a removal whose DHCP step failed answered success";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("the DHCP server was not reprogrammed"),
                      std::string::npos)
                << error.what();
        }
        EXPECT_TRUE(row(id).is_null());
        EXPECT_FALSE(config(id).has_value());
        EXPECT_FALSE(set_members("site_7").count(c.record["network"].get<std::string>()));
    }
    // The link is checked here because only the VLAN ever had one.
    EXPECT_FALSE(link_exists(std::string(kCarrier) + ".10"));
}

// Neither uplink gets a working link here, so being brought up means a recorded "ifup nfwan0" or
// "ifup ppp9". The PPPoE record has no address of its own and names its carrier inside "data".
TEST_F(PrivateNetwork, UplinksSavedBroughtUpAndDestroyed) {
    const json wan = {{"id", 23},
                      {"type", "wan"},
                      {"name", "nfwan0"},
                      {"static", true},
                      {"ip", "192.0.2.10"},
                      {"netmask", "255.255.255.0"},
                      {"network", "192.0.2.0/24"},
                      {"gateway", "192.0.2.1"}};
    const json pppoe = {
        {"id", 24},
        {"type", "pppoe"},
        {"name", "ppp9"},
        {"data", {{"physical_interface", kCarrier}, {"username", "user"}, {"password", "pw"}}}};
    for (const json& record : {wan, pppoe}) {
        SCOPED_TRACE(record["type"]);
        const int id = record["id"].get<int>();
        shim.clear_calls();
        ASSERT_EQ(upsert(record), true);
        EXPECT_EQ(row(id)["name"], record["name"]);
        ASSERT_TRUE(config(id).has_value());
        EXPECT_EQ((*config(id))["id"], id);
        // A new uplink is brought up.
        bool raised = false;
        // The whole line has to match, but one match among any number of ifup calls is enough.
        for (const auto& call : shim.calls("ifup"))
            raised |= call.line() == "ifup " + record["name"].get<std::string>();
        EXPECT_TRUE(raised) << testing::PrintToString(shim.lines());

        // Unlike the bridge and the VLAN above, an uplink is removed with success although the
        // DHCP server does not start.
        ASSERT_EQ(remove({{"id", id}, {"type", record["type"]}}), true);
        EXPECT_TRUE(row(id).is_null());
        EXPECT_FALSE(config(id).has_value());
    }
}

// Three rebuilds share this test: without a DHCP server, with one, and with a stored bridge that
// cannot be served. The one without has to come first, because the Kea made later lives until the
// end of the test.
TEST_F(PrivateNetwork, BranchSiteSetAndTheRebuild) {
    // The branch's site stands in its private interfaces, not in the record itself: site_id 9
    // leads to the set site_9, which must hold that one network and nothing else.
    ASSERT_EQ(upsert({{"id", 25},
                      {"type", "branch"},
                      {"private_interfaces",
                       json::array({{{"type", "lan"}, {"site_id", 9}, {"network", "10.65.0.0/24"}}})}}),
              true);
    EXPECT_EQ(set_members("site_9"), std::set<std::string>{"10.65.0.0/24"});
    EXPECT_TRUE(config(25).has_value());
    EXPECT_TRUE(fs::exists("/etc/vesk/sites/7.sh")) << "the node's own set follows";

    // The rebuild regenerates in order; no kea control agent answers here,
    // so the DHCP server's programming fails: DNS and ARP watch still
    // follow, and the rebuild then fails naming the step.
    regenerations.clear();
    // A rebuild works from what is stored, so its event carries no record. The same event serves
    // all three rebuilds.
    json kwargs = event(nullptr);
    try {
        network.rebuild(kwargs);
        ADD_FAILURE() << "the DHCP step did not fail";
    } catch (const StepFailed& failed) {
        EXPECT_EQ(std::string(failed.what()),
                  "DHCP was not fully applied: the DHCP server did not take its configuration");
    }
    const auto& names = regenerations.names();
    std::size_t at = 0;
    // The index moves on only when the name is the next one expected. For interfaces, dns,
    // netplug, dhcp it stops at 3: the early dns is passed over, and dns is still awaited at the
    // end. Reaching 5 means all five came in order.
    for (const auto& name : names)
        if (at < kRebuildOrder.size() && name == kRebuildOrder[at]) ++at;
    EXPECT_EQ(at, kRebuildOrder.size()) << testing::PrintToString(names);

    // With a DHCP server answering the whole rebuild runs: a marked uplink's
    // routing table is written again, and DHCP, DNS and ARP watch follow.
    vesk::testing::reset_stubs();
    // Needed by everything below, up to the removal of the uplink in the last line.
    const vesk::testing::site_tunnel::Kea kea;
    ASSERT_EQ(upsert({{"id", 30},
                      {"type", "wan"},
                      {"name", "nfwan3"},
                      {"static", true},
                      {"ip", "192.0.2.30"},
                      {"netmask", "255.255.255.0"},
                      {"network", "192.0.2.0/24"},
                      {"gateway", "192.0.2.1"},
                      {"routing_mark", 3}}),
              true);
    const fs::path table = std::string(Paths::System::iproute) + "nfwan3.conf";
    // Taken away so that only the rebuild can account for the file being there afterwards.
    fs::remove(table);
    // The upsert above recorded regenerations of its own, which would otherwise count towards the
    // rebuild's order.
    regenerations.clear();
    EXPECT_EQ(network.rebuild(kwargs), true);
    EXPECT_TRUE(fs::exists(table));
    std::size_t next = 0;
    for (const auto& name : regenerations.names())
        if (next < kRebuildOrder.size() && name == kRebuildOrder[next]) ++next;
    EXPECT_EQ(next, kRebuildOrder.size()) << testing::PrintToString(regenerations.names());
    EXPECT_EQ(kea.check().status, 0) << kea.check().output;

    // A bridge stored before its pools were checked, whose pool lies outside
    // its subnet, hands out nothing: the rest is in force (DNS and ARP watch
    // follow) and the rebuild fails naming it.
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (id, name, version, type, `static`, mac, ip, network, netmask, "
        "`group`, "
        "data) VALUES (41, 'br-far', 'v4', 'bridge', 'true', '02:00:00:00:00:41', '192.168.41.1', "
        "'192.168.41.0/24', '255.255.255.0', 'local', '{\"dhcp\": {\"mode\": \"server\", \"server\": "
        "{\"domain_name_servers\": {\"DNS1\": \"\", \"DNS2\": \"\"}, \"gateway\": \"192.168.41.1\", "
        "\"netmask\": \"255.255.255.0\", \"pools\": [{\"pool\": \"192.168.99.100-192.168.99.200\"}], "
        "\"lease_time\": 3600}}}')");
    regenerations.clear();
    try {
        network.rebuild(kwargs);
        ADD_FAILURE() << "a LAN left out of DHCP was answered as configured";
    } catch (const StepFailed& failed) {
        // Searching backwards from position 0 can match only at the very start, so this tests the
        // prefix and leaves the wording after "pool " open.
        EXPECT_EQ(
            std::string(failed.what()).rfind("DHCP was not fully applied: DHCP of \"br-far\": pool ", 0), 0u)
            << failed.what();
    }
    std::size_t after = 0;
    for (const auto& name : regenerations.names())
        if (after < kRebuildOrder.size() && name == kRebuildOrder[after]) ++after;
    EXPECT_EQ(after, kRebuildOrder.size()) << testing::PrintToString(regenerations.names());
    // The row went in by SQL and goes out the same way, before the uplink is removed through the
    // facade.
    vesk::testing::mysql("DELETE FROM network_interfaces WHERE id = 41");
    ASSERT_EQ(remove({{"id", 30}, {"type", "wan"}}), true);
}

// While another LAN is left out of DHCP, a delete answers for its own LAN:
// kea was reprogrammed without it, so the delete succeeds; the LAN left out
// is the rebuild's to answer.
TEST_F(PrivateNetwork, ADeleteAnswersForItsOwnLan) {
    vesk::testing::reset_stubs();  // the DHCP server starts
    const vesk::testing::site_tunnel::Kea kea;
    const vesk::testing::site_tunnel::LanLeftOut left_out;
    json kwargs = event(nullptr);
    // Gives the failure's text, or an empty text when the rebuild succeeds. An empty text cannot
    // start with the expected prefix, so a success fails the check too. Exceptions of other types
    // pass through and fail the test.
    const auto rebuild_failure = [&]() -> std::string {
        try {
            network.rebuild(kwargs);
        } catch (const StepFailed& failed) {
            return failed.what();
        }
        return "";
    };
    // Checked here and again at the end, so the LAN is known to be left out both before and after
    // the deletes. The rebuild in the message runs only if the check fails.
    EXPECT_EQ(rebuild_failure().rfind(vesk::testing::site_tunnel::LanLeftOut::kNamed, 0), 0u)
        << rebuild_failure();

    for (const json& record :
         {json{{"id", 21}, {"type", "bridge"}, {"name", "nfbr0"}, {"network", "10.61.0.0/24"}},
          json{{"id", 22},
               {"type", "vlan"},
               {"name", std::string(kCarrier) + ".10"},
               {"network", "10.62.0.0/24"}}}) {
        SCOPED_TRACE(record["type"]);
        ASSERT_EQ(upsert(record), true);
        json answer;
        // If the removal throws, the answer stays null and the next check fails as well.
        EXPECT_NO_THROW(answer = remove({{"id", record["id"]}, {"type", record["type"]}}));
        EXPECT_EQ(answer, true);
        EXPECT_TRUE(row(record["id"].get<int>()).is_null());
        EXPECT_FALSE(config(record["id"].get<int>()).has_value());
    }
    EXPECT_FALSE(link_exists(std::string(kCarrier) + ".10"));
    EXPECT_EQ(rebuild_failure().rfind(vesk::testing::site_tunnel::LanLeftOut::kNamed, 0), 0u)
        << rebuild_failure();
}

// A relay that does not start fails the rebuild, naming the relayed LAN.
TEST_F(PrivateNetwork, ARelayThatDoesNotStartFailsTheRebuild) {
    vesk::testing::reset_stubs();  // the DHCP server starts
    // With kea answering, the relay is the step left to fail, so the message has to name the relay
    // and its LAN rather than the DHCP server.
    const vesk::testing::site_tunnel::Kea kea;
    mysql(
        "INSERT INTO network_interfaces (id, name, version, type, `static`, mac, ip, network, netmask, "
        "`group`, data) VALUES (43, 'nfrly0', 'v4', 'bridge', 'true', '02:00:00:00:00:43', '192.168.43.1', "
        "'192.168.43.0/24', '255.255.255.0', 'local', '{\"dhcp\": {\"mode\": \"relay\", \"relay\": "
        "{\"server_ip\": \"10.0.0.53\", \"server_interface\": \"nftap1\"}}}')");
    vesk::testing::script_stub_call("service", "isc-dhcp-relay start", {1, "", "cannot start"});
    json kwargs = event(nullptr);
    try {
        network.rebuild(kwargs);
        ADD_FAILURE() << "a relay that did not start was answered as configured";
    } catch (const StepFailed& failed) {
        EXPECT_EQ(std::string(failed.what()),
                  "DHCP was not fully applied: DHCP relay of \"nfrly0\": the relay service failed");
    }
    mysql("DELETE FROM network_interfaces WHERE id = 43");
}

TEST_F(PrivateNetwork, FailedStepsAreNamed) {
    // A refused uplink save.
    try {
        // The id and the type are well formed, so the record gets as far as the saving step and is
        // refused there for its name.
        upsert({{"id", 26}, {"type", "wan"}, {"name", "bad name;"}});
        ADD_FAILURE() << "no failure";
    } catch (const StepFailed& failed) {
        EXPECT_NE(std::string(failed.what()).find("saving the uplink"), std::string::npos) << failed.what();
    }
    EXPECT_TRUE(row(26).is_null());

    // A failing apply-all script, for an upsert, a delete and the rebuild.
    vesk::testing::write_file(kApplyAllCopy, "#!/bin/sh\nexit 1\n");
    // Turns an operation into the text of its failed step. Success gives an empty text, which
    // matches none of the expected messages.
    const auto step_of = [](const std::function<void()>& operation) -> std::string {
        try {
            operation();
        } catch (const StepFailed& failed) {
            return failed.what();
        }
        return "";
    };
    json branch = event({{"id", 25},
                         {"type", "branch"},
                         {"private_interfaces",
                          json::array({{{"type", "lan"}, {"site_id", 9}, {"network", "10.65.0.0/24"}}})}});
    // A branch has a set for its own site, so its failure is worded differently from that of the
    // node's set in the two cases below.
    EXPECT_EQ(step_of([&] { network.upsert_private_network(branch); }),
              "applying the branch site's address set failed");
    // No row is stored under 29. The delete still goes on to the address set instead of stopping
    // at the absent uplink.
    json removal = event({{"id", 29}, {"type", "wan"}});
    EXPECT_EQ(step_of([&] { network.delete_private_network(removal); }),
              "applying the site address set failed");
    EXPECT_EQ(step_of([&] { network.rebuild(removal); }), "applying the site address set failed");
}

// Each record has to be refused by the upsert and by the delete with invalid_argument, not
// StepFailed: the refusal comes before any program runs or anything is regenerated.
TEST_F(PrivateNetwork, HostileRecordsReachNothing) {
    const std::vector<std::pair<const char*, json>> cases = {
        {"an id that is a path", json{{"id", "../x"}, {"type", "bridge"}}},
        {"a fractional id", json{{"id", 1.5}, {"type", "bridge"}}},
        {"an id that is a map", json{{"id", {{"a", 1}}}, {"type", "bridge"}}},
        {"no id", json{{"type", "bridge"}}},
        {"data that is not JSON", json("{not json")},
        {"data that is a list", json::array({1})},
        {"no data", json(nullptr)},
        {"an unknown type", json{{"id", 27}, {"type", "bond"}, {"name", "x"}}},
        {"no type", json{{"id", 28}}},
    };
    for (const auto& [what, data] : cases) {
        SCOPED_TRACE(what);
        shim.clear_calls();
        regenerations.clear();
        json kwargs = event(data);
        // Removes the key itself, so this case is an event without "data" rather than one whose
        // data is null.
        if (data.is_null()) kwargs["payload"].erase("data");
        EXPECT_THROW(network.upsert_private_network(kwargs), std::invalid_argument);
        EXPECT_THROW(network.delete_private_network(kwargs), std::invalid_argument);
        EXPECT_TRUE(shim.lines().empty()) << testing::PrintToString(shim.lines());
        EXPECT_TRUE(regenerations.names().empty());
        // These are the two cases with a usable id, so they are the ones that could have left a
        // file under a number.
        for (int id : {27, 28}) EXPECT_FALSE(config(id).has_value());
    }
    // Put into the record path unchecked, the id "../x" would give /etc/vesk/../x.config, which is
    // this file.
    EXPECT_FALSE(fs::exists("/etc/x.config"));
    // SetUp removed this folder, so finding it would mean that a site set had been written.
    EXPECT_FALSE(fs::exists("/etc/vesk/sites"));
}

// The record holds the tunnels' keys and the uplinks' passwords: its file is
// the owner's only from its creation, an older file others could read is
// corrected at the next write, and a refused upsert leaves the file as it
// was (none, or the earlier record).
TEST_F(PrivateNetwork, TheRecordFileIsTheOwnersOnlyAndARefusedUpsertLeavesNone) {
    // The key is a marker: it has to come back whole through read_interface_config and must not
    // show up when another user tries to read the file.
    const json bridge = {{"id", 21},
                         {"type", "bridge"},
                         {"name", "nfbr0"},
                         {"network", "10.61.0.0/24"},
                         {"private_key", "c2EagyO6ZUrhjF=="}};
    const json refused = {{"id", 26}, {"type", "wan"}, {"name", "bad name;"}, {"password", "ppp-secret"}};
    struct Case {
        const char* what;
        json record;
        std::optional<std::string> before;  // the file's text before, made 0644
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a new record", bridge, std::nullopt, true},
        {"a record over a file others could read", bridge, "{\"id\": 21, \"name\": \"old\"}\n", true},
        {"a refused new record", refused, std::nullopt, false},
        {"a refused record over an earlier one", refused, "{\"id\": 26, \"name\": \"earlier\"}\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int id = c.record["id"].get<int>();
        const fs::path file = "/etc/vesk/" + std::to_string(id) + ".config";
        // The cases share ids in pairs, 21 and 26, so each one first drops the file the case
        // before it left.
        fs::remove(file);
        if (c.before) {
            vesk::testing::write_file(file, *c.before);
            fs::permissions(file, fs::perms(0644));
        }
        if (c.accepted) {
            EXPECT_EQ(upsert(c.record), true);
        } else {
            // The refusal comes from the saving step, as for the same bad name in
            // FailedStepsAreNamed.
            EXPECT_THROW(upsert(c.record), StepFailed);
        }
        if (!c.accepted && !c.before) {
            // Looks at the path without following a link, so even a dangling link left there would
            // count as a file.
            EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
            continue;
        }
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        if (c.accepted) {
            // The mask drops the file type and keeps the permission, setuid, setgid and sticky
            // bits. In the second case the file started as 0644, so an upsert that only rewrote
            // the text would fail here.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ((*config(id))["private_key"], "c2EagyO6ZUrhjF==");
            // Tries the read as an unprivileged user as well, so the result does not rest on the
            // mode bits alone. The text searched for is the beginning of the stored key.
            const auto peek =
                sh("setpriv --reuid=nobody --regid=nogroup --clear-groups cat " + file.string());
            EXPECT_NE(peek.status, 0);
            EXPECT_EQ(peek.output.find("c2VjcmV0"), std::string::npos) << peek.output;
        } else {
            EXPECT_EQ(vesk::testing::read_file(file), *c.before);
        }
    }
}

}  // namespace
