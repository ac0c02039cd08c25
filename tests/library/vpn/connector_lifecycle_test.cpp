// A connector's bring-up and the connector refresh against a scripted
// `ipsec` and `systemctl`, with a real task worker whose stand-in
// `system.send_connector_status` notes each record it runs with; the refresh
// renders from the installed templates and writes its rules with the real
// iptables of the sandbox's namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/vpn/connector.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskhub.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace {

using library::vpn::connector::ConnectorHelper;
using library::vpn::connector::ConnectorTunnel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace vesk::testing;

const fs::path kConnectors = "/etc/vesk/connector";
// The address map kept from the last refresh. A refresh compares the newly resolved map with it to
// find the tunnels to render again.
const fs::path kMapFile = "/tmp/VESK_CONFIG/connector_tunnel_ips";
const fs::path kDevices = "/tmp/VESK_CONFIG/devices";
// The uplink's interface file. Its "name" becomes a key of the address map and its "ip" the value,
// which is how a changed uplink address reaches the comparison.
const fs::path kUplinkFile = "/etc/vesk/9931.config";
const fs::path kLogSettings = "/etc/vesk/log_settings.json";

// One phase 2 entry in the shape a stored record has. The nested braces around a single algorithm
// make a list of one, not a plain string.
json phase2(json locals, json remotes, bool enabled = true) {
    return {{"enabled", enabled},
            {"local_networks", std::move(locals)},
            {"remote_networks", std::move(remotes)},
            {"encryption_algorithm", {"aes256"}},
            {"authentication_algorithm", {"sha256"}},
            {"pfs_enabled", false},
            {"tunnelled_protocol", "ALL"}};
}

// Turns names into selectors: nets({"A"}) gives [{"id": "A"}]. An id is either a key of the
// address map or a network written out.
json nets(const std::vector<std::string>& ids) {
    json list = json::array();
    for (const auto& id : ids) list.push_back({{"id", id}});
    return list;
}

// The id does not enter the names of the children, which follow the tunnel's position. Two tunnels
// that both have id 1 start as hq_1_1_1 and hq_2_1_1, and one with id 71 still starts as hq_1_1_1.
json tunnel(json p2, int id = 1) {
    return {{"id", id}, {"phase2", std::move(p2)}};
}

// The interface number goes into the names of the rendered files and the tags of the rules; the
// name goes into those of the connections. Local peer 5 is the uplink that SetUp inserts. The
// default peer name matches no key of the refresh test's maps, so only a record given "mvct0"
// depends on the uplink's address.
json record(const std::string& name, int interface, json tunnels, const std::string& local_peer_name = "none") {
    return {{"name", name},
            {"private_interface_id", interface},
            {"site_id", 3},
            {"local_peer", {{"id", 5}, {"name", local_peer_name}}},
            {"remote_peer", {{"id", "10.98.0.2"}}},
            {"phase1",
             {{"ike_version", "ikev2"},
              {"encryption_algorithm", {"aes256"}},
              {"authentication_algorithm", {"sha256"}},
              {"dh_group", "modp2048"},
              {"pre_shared_key", "s3cret"}}},
            {"tunnels", std::move(tunnels)}};
}

// Folders of this program's own over /etc/vesk and /tmp/VESK_CONFIG, made
// once for the test thread (and the workers it starts): no other test meets
// the records, maps and settings written here, nor removes them.
void private_folders(const char* program) {
    // The static makes the work happen on the first call only; a later call with another name
    // changes nothing.
    static const bool done = [program] {
        // The process id keeps two runs at the same time out of each other's folders.
        const fs::path own = fs::temp_directory_path() / (std::string(program) + "-" + std::to_string(::getpid()));
        fs::create_directories(own / "etc");
        fs::create_directories(own / "runtime");
        // A bind mount needs an existing target, so both are made first.
        fs::create_directories("/etc/vesk");
        fs::create_directories("/tmp/VESK_CONFIG");
        vesk::testing::bind_privately_over(own / "etc", "/etc/vesk");
        vesk::testing::bind_privately_over(own / "runtime", "/tmp/VESK_CONFIG");
        return true;
    }();
    (void)done;
}

std::vector<json> status_records() {
    return redis_records("test:connector_status");
}

// Every chain is flushed before it is deleted, because iptables refuses to delete one that still
// has rules. Each name is tried in all three tables, and the errors for those that lack it are
// dropped.
void clean_chains() {
    sh("for t in filter nat mangle; do"
       " for c in CONNECTORINPUT CONNECTOROUTPUT CONNECTORPOSTROUTE CONNECTORPREROUTE CONNECTOR_ROUTING_MARK; do"
       " iptables -t $t -F $c 2>/dev/null; iptables -t $t -X $c 2>/dev/null; done; done");
}

// The connector tags that rules of the filter table carry.
std::set<std::string> rule_tags() {
    std::set<std::string> tags;
    std::string listing = sh("iptables -w -S").output;
    std::size_t at = 0;
    while ((at = listing.find("--comment ", at)) != std::string::npos) {
        // The length of "--comment ", which moves the position to the tag itself and lets the next
        // search start behind this match.
        at += 10;
        const auto end = listing.find(' ', at);
        tags.insert(listing.substr(at, end - at));
    }
    return tags;
}

class Lifecycle : public ServersTest {
protected:
    // The private folders come first, because the lines after them already write to and delete
    // from these paths. The scripted commands are in place before a test can start a worker.
    void SetUp() override {
        private_folders("connector-lifecycle");
        ServersTest::SetUp();
        mysql("INSERT INTO network_interfaces (id, name, type, ip) VALUES (5, 'mvct0', 'wan', '10.98.0.1')");
        // The mark belongs to uplink 5 alone. The test of a failing rule group adds an uplink 6
        // without such an entry to get a marking rule refused.
        library::database::kvlink::RedisClient("wan").connection().json_set("5", ".", json{{"name", "mvct0"}, {"mark", 3}});
        shim_.on_path({"ipsec", "systemctl"});
        shim_.answer("ipsec", "*", 0);
        shim_.answer("systemctl", "*", 0);
        clean();
        fs::create_directories("/etc/ipsec.d");
        fs::create_directories(kMapFile.parent_path());
        // Remembers whether there was a file at all, so that TearDown can tell putting back the
        // old text from removing the file.
        log_settings_ = fs::exists(kLogSettings) ? std::optional(read_file(kLogSettings)) : std::nullopt;
        write_file(kLogSettings, R"({"log_level": "debug"})");
    }
    // The worker goes first; otherwise it could still write records or rules while they are being
    // cleared.
    void TearDown() override {
        worker_.reset();
        clean();
        if (log_settings_)
            write_file(kLogSettings, *log_settings_);
        else
            fs::remove(kLogSettings);
    }
    // Called before and after each test, so it must cope with nothing being there; removing a
    // missing file or folder is no error. The three numbers are the interfaces whose files the
    // tests let be rendered.
    static void clean() {
        fs::remove_all(kConnectors);
        for (const char* id : {"7", "8", "9"})
            for (const char* suffix : {".ipsec.conf", ".ipsec.secrets"})
                fs::remove(std::string("/etc/ipsec.d/") + id + suffix);
        fs::remove(kMapFile);
        fs::remove(kDevices);
        fs::remove(kUplinkFile);
        clean_chains();
    }
    void start_worker() {
        worker_.emplace(std::vector<std::string>{"--imports", "tests.library.vpn.connector_jobs"});
    }
    std::vector<std::string> ipsec_lines() { return shim_.lines("ipsec"); }
    // The names of the children started, in call order. The prefix is 19 characters long, so
    // "ipsec stroke up-nb hq_1_1_1" gives "hq_1_1_1". Other ipsec calls are left out.
    std::vector<std::string> starts() {
        std::vector<std::string> lines;
        for (const auto& line : ipsec_lines())
            if (line.starts_with("ipsec stroke up-nb ")) lines.push_back(line.substr(19));
        return lines;
    }

    Shim shim_;
    // Empty in a test without a worker.
    std::optional<WorkerProcess> worker_;
    std::optional<std::string> log_settings_;
};

// Covers the forms a value can have: a single network as text, a list of addresses, and an empty
// list, which resolves to nothing. A selector such as "unknown" has no key at all.
const json kMap = {{"A", "192.168.1.0/24"}, {"B", "192.168.2.0/24"}, {"C", "10.1.0.0/24"},
                   {"D", {"10.2.0.1", "10.2.0.2"}}, {"none", json::array()}};

TEST_F(Lifecycle, BringUpStartsEveryChildByNameThenAwaitsTheStatusReport) {
    start_worker();
    struct Case {
        const char* what;
        json tunnels;
        std::vector<std::string> starts;
    };
    // A child is named after the connector, then the positions of the tunnel, the local and the
    // remote selector, each counted from 1. Skipped entries still count: with "none" before "B"
    // the only child is hq_1_2_1, and a disabled first tunnel leaves hq_2_1_1. D has two addresses
    // but makes one child.
    const Case cases[] = {
        {"two local and two remote selectors",
         {tunnel(phase2(nets({"A", "B"}), nets({"C", "D"})))},
         {"hq_1_1_1", "hq_1_1_2", "hq_1_2_1", "hq_1_2_2"}},
        {"two tunnels", {tunnel(phase2(nets({"A"}), nets({"C"}))), tunnel(phase2(nets({"B"}), nets({"D"})))},
         {"hq_1_1_1", "hq_2_1_1"}},
        {"a disabled first tunnel",
         {tunnel(phase2(nets({"A"}), nets({"C"}), false)), tunnel(phase2(nets({"B"}), nets({"D"})))},
         {"hq_2_1_1"}},
        {"a first tunnel without phase2", {json{{"id", 1}}, tunnel(phase2(nets({"B"}), nets({"D"})))}, {"hq_2_1_1"}},
        {"a first local selector without address",
         {tunnel(phase2(nets({"none", "B"}), nets({"C"})))},
         {"hq_1_2_1"}},
        {"an unknown remote selector keeps its number",
         {tunnel(phase2(nets({"A"}), nets({"unknown", "C"})))},
         {"hq_1_1_2"}},
        {"two remote then one remote selector, each under its own name",
         {tunnel(phase2(nets({"A"}), nets({"C", "D"}))), tunnel(phase2(nets({"B"}), nets({"C"})))},
         {"hq_1_1_1", "hq_1_1_2", "hq_2_1_1"}},
        {"no enabled tunnel", {tunnel(phase2(nets({"A"}), nets({"C"}), false))}, {}},
        {"no tunnel", json::array(), {}},
    };
    // Reports expected so far; the list is not emptied between the cases.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectorTunnel connector(7, record("hq", 7, c.tunnels), kMap);
        json kwargs = event_record("connector.upsert");
        // Copied before the bring-up, which gives the record a new id and names this one as the
        // initiator.
        const json old_id = kwargs["id"];
        shim_.clear_calls();
        connector.ipsec_up(kwargs);
        EXPECT_EQ(starts(), c.starts);
        EXPECT_EQ(ipsec_lines().size(), c.starts.size());  // nothing else of strongSwan

        // Sent with the caller's record, derived in place, and answered.
        const auto records = status_records();
        // One more report in each case, also in those that start nothing.
        ASSERT_EQ(records.size(), ++sent);
        EXPECT_NE(kwargs["id"], old_id);
        EXPECT_EQ(kwargs["initiator_event_id"], old_id);
        EXPECT_EQ(kwargs["event"], "system.send_connector_status");
        EXPECT_EQ(records.back()["id"], kwargs["id"]);
        EXPECT_EQ(records.back()["initiator_event_id"], old_id);
        EXPECT_EQ(records.back()["correlation_id"], old_id);
    }

    // No record of the caller: a record of its own.
    ConnectorTunnel connector(7, record("hq", 7, json::array()), kMap);
    json none = json::object();
    connector.ipsec_up(none);
    // The derived record is not written into an empty one: the caller's object stays empty
    // although a report went out.
    EXPECT_EQ(none, json::object());
    ASSERT_EQ(status_records().size(), sent + 1);
    EXPECT_EQ(status_records().back()["event"], "system.send_connector_status");

    // A record whose tunnels need starting but whose name may not reach
    // strongSwan fails before any start and sends nothing.
    shim_.clear_calls();
    // The space in the name is what makes it unfit; the tunnel itself is one that would start.
    ConnectorTunnel bad(7, record("hq x", 7, {tunnel(phase2(nets({"A"}), nets({"C"})))}), kMap);
    json kwargs = event_record("connector.upsert");
    EXPECT_ANY_THROW(bad.ipsec_up(kwargs));
    EXPECT_EQ(ipsec_lines(), std::vector<std::string>{});
    EXPECT_EQ(status_records().size(), sent + 1);
}

TEST_F(Lifecycle, NoStatusAnswerWithinTheWaitFailsTheBringUpAfterItsStarts) {
    // No worker: the report is sent and never answered.
    ConnectorTunnel connector(7, record("hq", 7, {tunnel(phase2(nets({"A"}), nets({"C", "D"})))}), kMap);
    // Keeps the test short, since the wait is certain to run out.
    connector.status_wait = 1;
    json kwargs = event_record("connector.upsert");
    EXPECT_ANY_THROW(connector.ipsec_up(kwargs));
    // The starts come before the wait and are not undone when it fails. The caller's record has
    // already been derived by then as well.
    EXPECT_EQ(starts(), (std::vector<std::string>{"hq_1_1_1", "hq_1_1_2"}));
    EXPECT_EQ(kwargs["event"], "system.send_connector_status");
}

TEST_F(Lifecycle, TearDownStopsOnlyTheConnectorsOwnConnections) {
    // A listing as strongSwan writes it: hq's IKE and child lines beside
    // xhq's and those of a connector named hq_1.
    const std::string listing =
        "Security Associations (3 up, 1 connecting):\n"
        "     xhq_1_1_1[3]: ESTABLISHED 4 seconds ago, 10.98.0.1[10.98.0.1]...10.98.0.2[10.98.0.2]\n"
        "     xhq_1_1_1{3}:  INSTALLED, TUNNEL, reqid 3, ESP SPIs: c1_i c2_o\n"
        "     xhq_1_1_1{3}:   192.168.1.0/24 === 10.1.0.0/24\n"
        "      hq_1_1_1[1]: ESTABLISHED 9 seconds ago, 10.98.0.1[10.98.0.1]...10.98.0.2[10.98.0.2]\n"
        "      hq_1_1_1{1}:  INSTALLED, TUNNEL, reqid 1, ESP SPIs: c3_i c4_o\n"
        "      hq_1_1_1{1}:   192.168.1.0/24 === 10.1.0.0/24\n"
        "      hq_1_1_1{2}:  INSTALLED, TUNNEL, reqid 2, ESP SPIs: c5_i c6_o\n"
        "      hq_1_1_1{2}:   192.168.1.0/24 === 10.1.0.0/24\n"
        "    hq_1_1_1_1[4]: ESTABLISHED 2 seconds ago, 10.98.0.1[10.98.0.1]...10.98.0.2[10.98.0.2]\n"
        "      hq_2_1_1[5]: CONNECTING, 10.98.0.1[%any]...10.98.0.2[%any]\n";
    // SetUp's catch-all for ipsec covers "status" too, so it is cleared and put back after the
    // answer for "status".
    shim_.clear_rules();
    shim_.answer("ipsec", "status", 0, listing);
    shim_.answer("ipsec", "*", 0);
    ConnectorTunnel connector(7, record("hq", 7, json::array()), kMap);
    connector._ipsec_down();
    // An IKE line, with its number in square brackets, is stopped by name and number; child lines,
    // in curly brackets, by the bare name. The four child lines of hq_1_1_1 lead to a single call.
    // A connection still connecting is stopped as well, and xhq's are left alone.
    EXPECT_EQ(ipsec_lines(), (std::vector<std::string>{"ipsec status", "ipsec stroke down-nb hq_1_1_1[1]",
                                                      "ipsec stroke down-nb hq_1_1_1",
                                                      "ipsec stroke down-nb hq_2_1_1[5]"}));
    shim_.clear_calls();
    // The name must be followed by exactly three numbers. hq_1_1_1_1 is therefore a child of hq_1
    // and not of hq, while hq_1_1_1 leaves only two numbers after hq_1 and is not touched here.
    ConnectorTunnel other(8, record("hq_1", 8, json::array()), kMap);
    other._ipsec_down();
    EXPECT_EQ(ipsec_lines(),
              (std::vector<std::string>{"ipsec status", "ipsec stroke down-nb hq_1_1_1_1[4]"}));
    shim_.clear_calls();
    ConnectorTunnel absent(9, record("branch", 9, json::array()), kMap);
    absent._ipsec_down();
    // The status is asked for, but no line matches, so no stop follows.
    EXPECT_EQ(ipsec_lines(), std::vector<std::string>{"ipsec status"});
    // No name: nothing can be matched, nothing runs.
    shim_.clear_calls();
    ConnectorTunnel nameless(9, json{{"tunnels", json::array()}}, kMap);
    EXPECT_ANY_THROW(nameless._ipsec_down());
    EXPECT_EQ(ipsec_lines(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Refresh

// A record file of the folder.
void store(const std::string& file, const json& value) {
    fs::create_directories(kConnectors);
    write_file(kConnectors / file, platform::json_text::indented(value, 4, true));
}

// A devices configuration in which only the tags hold entries; the keys of the tags become keys of
// the address map.
json devices(const json& tags) {
    return {{"Users", json::object()}, {"Groups", json::object()}, {"Devices", json::object()}, {"Tags", tags}};
}

TEST_F(Lifecycle, RefreshRendersSyncsAndStartsOnlyTheTunnelsWhoseAddressesChanged) {
    start_worker();
    // hq (file 7.config) uses "lan"; branch (file "other.config", interface
    // 8) uses "grp" and its local peer's address; a backup copy (interface 9)
    // and a folder named like a record are no records.
    store("7.config", record("hq", 7, {tunnel(phase2(nets({"lan"}), nets({"10.50.0.0/24"})), 71)}));
    store("other.config",
          record("branch", 8, {tunnel(phase2(nets({"192.168.30.0/24"}), nets({"grp"})), 81)}, "mvct0"));
    store("9.config.bak", record("bak", 9, {tunnel(phase2(nets({"lan"}), nets({"10.90.0.0/24"})), 91)}));
    fs::create_directories(kConnectors / "sub.config");

    // The braces make a list of one address, unlike the uplink's address, which enters the map as
    // plain text.
    const json lan = {"192.168.10.0/24"};
    const json grp = {"10.60.0.1", "10.60.0.2"};
    struct Case {
        const char* what;
        json tags;                        // of the devices configuration; null: none
        std::optional<std::string> wan;   // the uplink's address in its interface file
        std::optional<json> stored;       // the stored map; nothing: no file
        bool force;
        std::vector<std::string> changed;  // interfaces rendered again, in order
        bool written;
        std::optional<std::vector<std::string>> starts = std::nullopt;  // when not every child of them
    };
    // The map that the configuration resolves to when both tags and the uplink file are there.
    // Cases differ from it either in what is resolved now or in what was stored before.
    const json full = {{"lan", lan}, {"grp", grp}, {"mvct0", "10.98.0.1"}};
    // A stored map that differs from the full one in a single key; null drops the key. With "grp"
    // dropped, the refresh sees grp as added, and only branch, which uses it, is rendered again.
    const auto with = [&full](const char* key, json value) {
        json map = full;
        if (value.is_null())
            map.erase(key);
        else
            map[key] = std::move(value);
        return map;
    };
    // Each change is traced to the connectors using the key: lan to 7, grp and the uplink's
    // address to 8. A key nobody uses still gets the map written but renders nothing. Forcing
    // renders all, except with an empty map, which renders and writes nothing. Without a stored
    // map every resolved key counts as changed, so lan alone brings only 7.
    const std::vector<Case> cases = {
        {"equal maps", {{"lan", lan}, {"grp", grp}}, "10.98.0.1", full, false, {}, false},
        {"equal maps in another order", {{"grp", grp}, {"lan", lan}}, "10.98.0.1", full, false, {}, false},
        {"forced with a full map", {{"lan", lan}, {"grp", grp}}, "10.98.0.1", full, true, {"7", "8"}, true},
        {"forced with an empty map", nullptr, std::nullopt, full, true, {}, false},
        {"no stored map", {{"lan", lan}}, std::nullopt, std::nullopt, false, {"7"}, true},
        {"a key added", {{"lan", lan}, {"grp", grp}}, "10.98.0.1", with("grp", nullptr), false, {"8"}, true},
        // branch's remote selector now resolves to nothing: nothing to start.
        {"a key removed", {{"lan", lan}}, "10.98.0.1", full, false, {"8"}, true, std::vector<std::string>{}},
        {"an unused key removed", {{"lan", lan}, {"grp", grp}}, "10.98.0.1", with("old", "10.1.1.1"), false, {},
         true},
        {"a key changed", {{"lan", lan}, {"grp", grp}}, "10.98.0.1", with("lan", {"192.168.11.0/24"}), false, {"7"},
         true},
        {"the local peer's address changed", {{"lan", lan}, {"grp", grp}}, "10.98.0.1", with("mvct0", "10.98.0.9"),
         false, {"8"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A missing file is itself a case, so nothing may be left over from the one before.
        fs::remove(kDevices);
        fs::remove(kUplinkFile);
        fs::remove(kMapFile);
        if (!c.tags.is_null()) write_file(kDevices, devices(c.tags).dump());
        if (c.wan) write_file(kUplinkFile, json{{"name", "mvct0"}, {"ip", *c.wan}}.dump());
        // Stored without indentation, while a refresh writes with an indent of 4. Even rewriting
        // the same content would therefore change the text, which is how the check below sees that
        // the file was left alone.
        const std::string stored_text = c.stored ? c.stored->dump() : "";
        if (c.stored) write_file(kMapFile, stored_text);
        // With the rendered files gone beforehand, one found after the refresh was made by this
        // case.
        for (const char* id : {"7", "8", "9"}) fs::remove(std::string("/etc/ipsec.d/") + id + ".ipsec.conf");
        clean_chains();
        shim_.clear_calls();
        // Resolved from the same files just before the refresh, so it is the map that has to be
        // stored.
        const json fresh = ConnectorHelper().new_tunnel_ips();
        // Reports and log lines pile up over the cases; only the growth from here on is judged.
        const std::size_t reports = status_records().size();
        const auto info_before = log_lines("/var/log/VESK/worker/info.log").size();

        const json kwargs = event_record("system.update_connector_tunnel", {{"force_update", c.force}});
        ConnectorHelper().update_tunnels_ips(kwargs);

        // Interface 9 is looked for as well, since the backup copy must never be rendered.
        std::vector<std::string> rendered;
        for (const char* id : {"7", "8", "9"})
            if (fs::exists(std::string("/etc/ipsec.d/") + id + ".ipsec.conf")) rendered.push_back(id);
        EXPECT_EQ(rendered, c.changed);
        std::vector<std::string> expected_starts;
        // Each of the two records has one tunnel with one selector on either side, so one child is
        // all that can start.
        for (const auto& id : c.changed) expected_starts.push_back(id == "7" ? "hq_1_1_1" : "branch_1_1_1");
        EXPECT_EQ(starts(), c.starts.value_or(expected_starts));
        const auto lines = ipsec_lines();
        // One reload of strongSwan's configuration for each connector rendered, and below one
        // status report for each.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "ipsec update"), static_cast<long>(c.changed.size()));
        EXPECT_EQ(status_records().size(), reports + c.changed.size());
        // Every record's rules, changed or not; never the backup's.
        EXPECT_EQ(rule_tags(), (std::set<std::string>{"7", "8"}));
        // Three outcomes are told apart: the new map written, the old text untouched, or still no
        // file where there was none.
        if (c.written)
            EXPECT_EQ(read_file(kMapFile), platform::json_text::indented(fresh, 4));
        else if (c.stored)
            EXPECT_EQ(read_file(kMapFile), stored_text);
        else
            EXPECT_FALSE(fs::exists(kMapFile));
        // The update line names the record's interface, not its file.
        auto info = log_lines("/var/log/VESK/worker/info.log");
        // Drops the lines of earlier cases, which may name the same interface.
        info.erase(info.begin(), info.begin() + static_cast<long>(std::min(info_before, info.size())));
        for (const auto& id : c.changed)
            EXPECT_NE(std::find_if(info.begin(), info.end(),
                                   [&](const std::string& l) {
                                       return l.ends_with("ipsec: connector tunnel config updated " + id);
                                   }),
                      info.end());
        // The task's record is the caller's: no bring-up derived it.
        EXPECT_EQ(kwargs["event"], "system.update_connector_tunnel");
    }
}

// One record that raises (a selector list that is no list, a local peer
// named by text) or a bring-up whose status report never comes stops no
// other record: every connector's rules are in, every bring-up was tried,
// the map is stored, and the refresh fails at the end.
TEST_F(Lifecycle, ARefreshGoesOnPastEveryFailingRecordAndFailsAtTheEnd) {
    // Text where a list of selectors belongs. The rest of the record is sound, so the failure
    // comes from this value.
    json broken = record("broken", 6, {tunnel(phase2(nets({"lan"}), nets({"10.40.0.0/24"})), 61)});
    broken["tunnels"][0]["phase2"]["local_networks"] = "lan";
    store("6.config", broken);
    json named = record("named", 65, {tunnel(phase2(nets({"lan"}), nets({"10.45.0.0/24"})), 651)});
    named["local_peer"]["id"] = "wan-a";
    store("65.config", named);
    store("7.config", record("hq", 7, {tunnel(phase2(nets({"lan"}), nets({"10.50.0.0/24"})), 71)}));
    store("8.config", record("branch", 8, {tunnel(phase2(nets({"lan"}), nets({"10.51.0.0/24"})), 81)}));
    write_file(kDevices, devices({{"lan", {"192.168.10.0/24"}}}).dump());
    const auto errors_before = log_lines("/var/log/VESK/worker/error.log").size();

    // No worker: no status report is ever answered.
    ConnectorHelper helper;
    // Set on the helper, and it has to apply to every connector the helper brings up: with no
    // answer coming, each of them waits its full time.
    helper.status_wait = 1;
    const json kwargs = event_record("system.update_connector_tunnel", {{"force_update", true}});
    // Thrown only after all records were handled, so the checks below still find the rules, the
    // starts and the stored map.
    EXPECT_THROW(helper.update_tunnels_ips(kwargs), library::vpn::connector::ConnectorRulesError);

    EXPECT_EQ(rule_tags(), (std::set<std::string>{"7", "8"}));
    // The search takes the starts in any order; that the second connector was tried at all after
    // the first one failed is the point.
    const auto started = starts();
    for (const char* child : {"hq_1_1_1", "branch_1_1_1"})
        EXPECT_NE(std::find(started.begin(), started.end(), child), started.end()) << child;
    EXPECT_EQ(read_file(kMapFile), platform::json_text::indented(ConnectorHelper().new_tunnel_ips(), 4));
    auto errors = log_lines("/var/log/VESK/worker/error.log");
    errors.erase(errors.begin(), errors.begin() + static_cast<long>(std::min(errors_before, errors.size())));
    // Refused records are mentioned by file, failed bring-ups by interface number. The text for
    // "6.config" does not occur in the one for "65.config", so each needs a line of its own.
    for (const char* mention : {"6.config left as it was", "65.config left as it was",
                                       "connector 7 did not come up", "connector 8 did not come up"})
        EXPECT_NE(
            std::find_if(errors.begin(), errors.end(),
                         [&](const std::string& line) { return line.find(mention) != std::string::npos; }),
            errors.end())
            << mention;
}

// A record whose rules cannot be made (a local peer named by text, a one-way
// NAT to a network, which iptables's SNAT refuses while strongSwan would
// announce it) is refused before anything changes.
TEST_F(Lifecycle, AnUpsertWhoseRulesCannotBeMadeChangesNothing) {
    // A connector whose local selector is translated to the given network or map key; binat
    // chooses between 1:1 and one-way translation.
    const auto translated = [](const char* nat, bool binat) {
        json entry = {{"id", "lan"}, {"nat_enabled", true}, {"nat_network_id", nat}, {"binat", binat}};
        return record("hq", 7, {tunnel(phase2(json::array({entry}), nets({"10.50.0.0/24"})), 71)});
    };
    json text_peer = record("hq", 7, {tunnel(phase2(nets({"lan"}), nets({"10.50.0.0/24"})), 71)});
    text_peer["local_peer"]["id"] = "wan-a";
    const std::pair<const char*, json> refused[] = {
        {"a local peer named by text", text_peer},
        {"one-way NAT to a network", translated("192.168.99.0/24", false)},
        {"one-way NAT to two addresses", translated("natpair", false)},
    };
    // "natpair" resolves to two addresses, which one-way translation has to refuse just like a
    // whole network.
    const json map = {{"lan", "192.168.10.0/24"}, {"natpair", {"192.168.99.1", "192.168.99.2"}}};
    for (const auto& [what, value] : refused) {
        SCOPED_TRACE(what);
        shim_.clear_calls();
        json kwargs = value;
        // In an upsert the arguments are the connector's record itself, and the event's record
        // travels in it under "parent".
        kwargs["parent"] = event_record("connector.upsert");
        // Built without a record: the one to be stored comes with the upsert's arguments.
        ConnectorTunnel connector(7, nullptr, map);
        connector.status_wait = 5;  // a refusal that fails to come ends soon
        EXPECT_ANY_THROW(connector.upsert(kwargs));
        // The stored record, the rendered file, the rules and the calls to strongSwan are all
        // checked, so the refusal has to come before the first of these steps.
        EXPECT_FALSE(fs::exists(kConnectors / "7.config"));
        EXPECT_FALSE(fs::exists("/etc/ipsec.d/7.ipsec.conf"));
        EXPECT_EQ(rule_tags(), std::set<std::string>{});
        EXPECT_EQ(ipsec_lines(), std::vector<std::string>{});
    }

    // One address, or a network translated 1:1, goes in.
    start_worker();
    // The network is the one refused above; only the 1:1 flag makes it acceptable.
    for (const auto& [nat, binat] : {std::pair{"192.168.99.1", false}, std::pair{"192.168.99.0/24", true}}) {
        SCOPED_TRACE(nat);
        json kwargs = translated(nat, binat);
        kwargs["parent"] = event_record("connector.upsert");
        ConnectorTunnel connector(7, nullptr, map);
        connector.upsert(kwargs);
        EXPECT_TRUE(fs::exists(kConnectors / "7.config"));
        EXPECT_NE(sh("iptables -w -t nat -S CONNECTORPOSTROUTE").output.find(nat), std::string::npos);
    }
}

// The connections running carry the stored record's name: a renamed
// connector's go down by it. A rule group that fails fails the upsert, after
// the rest is in and the connector is up.
TEST_F(Lifecycle, AnUpsertTakesDownTheStoredNamesConnectionsAndFailsOnAFailedRuleGroup) {
    // Stored under the same interface number but another name, so the upsert below is a renaming.
    store("7.config", record("old", 7, {tunnel(phase2(nets({"lan"}), nets({"10.50.0.0/24"})), 71)}));
    shim_.clear_rules();
    shim_.answer("ipsec", "status", 0,
                 "Security Associations (1 up, 0 connecting):\n"
                 "     old_1_1_1[1]: ESTABLISHED 4 seconds ago, 10.98.0.1[10.98.0.1]...10.98.0.2[10.98.0.2]\n"
                 "     old_1_1_1{1}:  INSTALLED, TUNNEL, reqid 1, ESP SPIs: c1_i c2_o\n");
    shim_.answer("ipsec", "*", 0);
    start_worker();
    const json map = {{"lan", "192.168.10.0/24"}};
    json kwargs = record("hq", 7, {tunnel(phase2(nets({"lan"}), nets({"10.50.0.0/24"})), 71)});
    kwargs["parent"] = event_record("connector.upsert");
    ConnectorTunnel(7, nullptr, map).upsert(kwargs);
    const auto lines = ipsec_lines();
    // Both the IKE connection and the child have to go down by the old name; the new one matches
    // nothing in the listing.
    for (const char* down : {"ipsec stroke down-nb old_1_1_1[1]", "ipsec stroke down-nb old_1_1_1"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), down), lines.end()) << down;
    EXPECT_EQ(starts(), std::vector<std::string>{"hq_1_1_1"});

    // An uplink without a mark: its marking group is refused by iptables.
    mysql("INSERT INTO network_interfaces (id, name, type, ip) VALUES (6, 'mvct1', 'wan', '10.98.0.5')");
    // Forgets the first upsert's calls, so the start found at the end belongs to the second.
    shim_.clear_calls();
    json unmarked = record("hq", 7, {tunnel(phase2(nets({"lan"}), nets({"10.50.0.0/24"})), 71)});
    // This uplink is in the table, but SetUp stored a mark only for number 5.
    unmarked["local_peer"]["id"] = 6;
    unmarked["parent"] = event_record("connector.upsert");
    EXPECT_THROW(ConnectorTunnel(7, nullptr, map).upsert(unmarked),
                 library::vpn::connector::ConnectorRulesError);
    // In spite of the error the connector's filter rules are in and its child was started.
    EXPECT_EQ(rule_tags(), std::set<std::string>{"7"});
    EXPECT_EQ(starts(), std::vector<std::string>{"hq_1_1_1"});
}

TEST_F(Lifecycle, TheRefreshTaskAnswersUnderItsOwnIdAndItsReportsDeriveOneRecordInTurn) {
    store("7.config", record("hq", 7, {tunnel(phase2(nets({"lan"}), nets({"10.50.0.0/24"})), 71)}));
    store("8.config", record("branch", 8, {tunnel(phase2(nets({"lan"}), nets({"10.51.0.0/24"})), 81)}));
    write_file(kDevices, devices({{"lan", {"192.168.10.0/24"}}}).dump());
    start_worker();
    Answers answers;
    // A chosen id lets the answer be found afterwards and compared with the one the reports name.
    const std::string id = "refresh-" + std::to_string(::getpid());
    tasks::taskevents::EventOptions options{.event = "system.update_connector_tunnel",
                                            .payload_data = json{{"force_update", true}}};
    options.id = id;
    tasks::taskhub::send_event_and_wait(options, 120);
    const auto answer = answers.of(id);
    ASSERT_TRUE(answer.has_value());
    // The reports derive new ids while the task runs, yet the answer still carries the id that was
    // sent, so they must not work on the task's own record.
    EXPECT_EQ((*answer)["kwargs"]["id"], id);
    EXPECT_EQ((*answer)["kwargs"]["event"], "system.update_connector_tunnel");
    EXPECT_EQ((*answer)["kwargs"]["payload"]["success"], true);
    // The first report names the refresh as its initiator, the second the
    // first: each bring-up derives the record the one before left.
    const auto reports = status_records();
    // One report for each of the two connectors, as the refresh is forced.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["initiator_event_id"], id);
    EXPECT_EQ(reports[1]["initiator_event_id"], reports[0]["id"]);
    EXPECT_NE(reports[1]["id"], reports[0]["id"]);
    EXPECT_EQ(starts(), (std::vector<std::string>{"hq_1_1_1", "branch_1_1_1"}));
}

// ---------------------------------------------------------------------------
// Remote networks

TEST_F(Lifecycle, RemoteNetworksOfTheStoredRecordsEachOnce) {
    // "grp" is used by both records, once as the last and once as the first remote selector.
    store("7.config", record("hq", 7, {tunnel(phase2(nets({"lan"}), nets({"10.50.0.0/24", "grp"})))}));
    store("8.config", record("branch", 8, {tunnel(phase2(nets({"lan"}), nets({"grp", "10.70.0.0/24"})))}));
    ConnectorHelper helper;
    // In the order first met, with the second "grp" dropped. Selectors are given as stored: "grp"
    // stays a name and is not resolved to addresses.
    EXPECT_EQ(helper.get_all_remote_networks(), (json{"10.50.0.0/24", "grp", "10.70.0.0/24"}));
    fs::remove_all(kConnectors);
    // A missing folder counts as no records and gives an empty list, not an error.
    EXPECT_EQ(helper.get_all_remote_networks(), json::array());
}

}  // namespace
