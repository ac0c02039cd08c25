// A connector's strongSwan files in a real IKE daemon: charon runs in the
// sandbox's namespace (started with `ipsec start`, as systemd would) with an
// /etc/ipsec.d of the test's own; the outside peer is a second charon in a
// network namespace with mounts of its own, joined by bridge-mode macvlan
// links. The kernel has no ESP here, so both load kernel-libipsec.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <algorithm>
#include <optional>
#include <ranges>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/vpn/connector.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/strongswan_conf.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace {

using vesk::testing::strongswan_conf;

using library::vpn::connector::ConnectorTunnel;
using library::vpn::connector::connector_lines;
using library::vpn::connector::ipsec_status_listing;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace vesk::testing;

const fs::path kWork = "/tmp/connector-strongswan";
const fs::path kPeer = kWork / "peer";
const std::string kSecret = "s3cret 'with\" quotes\nand a line";

// Goes through a shell, so commands may use && and redirections. A failing command is only
// reported in the result, which lets TearDown try steps that may have nothing to undo.
platform::process::Result run(const std::string& command, double timeout = 60) {
    return platform::process::run_shell(command, timeout);
}

// For steps the test cannot go on without: a non-zero status or a timeout throws, which gtest
// reports as a failure carrying the command and its output.
void must(const std::string& command) {
    const auto result = run(command);
    if (result.status != 0 || result.timed_out) throw std::runtime_error(command + ": " + result.out + result.err);
}

// Polls every 100 ms for up to 20 seconds and returns false on timeout, leaving it to the caller's
// ASSERT_TRUE to end the test and print the daemon's state.
bool wait_for(const std::function<bool()>& condition) {
    return vesk::testing::eventually(condition, std::chrono::seconds(20), std::chrono::milliseconds(100));
}

// The exit status is dropped on purpose of polling: while the daemon does not answer yet, the text
// simply lacks the names looked for and the caller asks again.
std::string statusall() {
    return run("ipsec statusall", 20).out;
}

// The blank in "aes 128" matters: the peer accepts only aes128-sha256-modp2048 for ESP, so the
// child comes up only if the second algorithm reaches strongSwan as "aes128".
json phase2(json locals, json remotes) {
    return {{"enabled", true},
            {"local_networks", std::move(locals)},
            {"remote_networks", std::move(remotes)},
            {"encryption_algorithm", {"aes256", "aes 128"}},
            {"authentication_algorithm", {"sha256"}},
            {"pfs_enabled", true},
            {"pfs_group", "modp2048"},
            {"tunnelled_protocol", "ALL"}};
}

// Children are named by position, not by id: tunnel 71 has two local and one remote selector and
// gives hq_1_1_1 and hq_1_2_1, tunnel 72 gives hq_2_1_1. "lan" and "grp" are no networks but keys
// of the map each test hands to ConnectorTunnel, and local peer 5 is the row SetUp inserts.
json record() {
    return {{"name", "hq"},
            {"private_interface_id", 7},
            {"local_peer", {{"id", 5}, {"name", "mvcs0"}}},
            {"remote_peer", {{"id", "10.97.0.2"}}},
            {"phase1",
             {{"ike_version", "ikev2"},
              {"encryption_algorithm", {"aes256"}},
              {"authentication_algorithm", {"sha256"}},
              {"dh_group", "modp2048"},
              {"pre_shared_key", kSecret}}},
            {"tunnels",
             {{{"id", 71}, {"phase2", phase2({{{"id", "lan"}}, {{"id", "192.168.20.0/24"}}}, {{{"id", "10.50.0.0/24"}}})}},
              {{"id", 72}, {"phase2", phase2({{{"id", "192.168.21.0/24"}}}, {{{"id", "grp"}}})}}}}};
}

// Builds the two-node network around each test. A test writes the connector's files and starts the
// sandbox's daemon itself, and calls start_peer only when it needs somebody to answer; TearDown
// copes with either case.
class ConnectorIke : public ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        // The rendered connection takes its own address from this row, found through the local
        // peer's id 5, so it must equal the address given to mvcs0 below.
        mysql("INSERT INTO network_interfaces (id, name, type, ip) VALUES (5, 'mvcs0', 'wan', '10.97.0.1')");
        fs::remove_all(kWork);
        fs::create_directories(kWork / "ipsec.d");
        // The bind mount below hides the real folder, so its subfolders are recreated empty under
        // the same names. The loop has to run before the mount, while /etc/ipsec.d still shows the
        // original.
        for (const auto& entry : fs::directory_iterator("/etc/ipsec.d"))
            if (entry.is_directory()) fs::create_directories(kWork / "ipsec.d" / entry.path().filename());
        bind_privately_over(kWork / "ipsec.d", "/etc/ipsec.d");
        // Written before STRONGSWAN_CONF points at it. The variable is inherited by the commands
        // the test runs, so it must be set before any "ipsec start".
        write_file(kWork / "strongswan.conf", strongswan_conf((kWork / "ours.log").string()));
        ::setenv("STRONGSWAN_CONF", (kWork / "strongswan.conf").c_str(), 1);
        must("ip link add brcs0 type bridge && ip link set brcs0 up"
             " && ip link add mvcs0 link brcs0 type macvlan mode bridge"
             " && ip link add mvcs1 link brcs0 type macvlan mode bridge"
             " && ip netns add cspeer && ip link set mvcs1 netns cspeer"
             " && ip addr add 10.97.0.1/24 dev mvcs0 && ip link set mvcs0 up"
             " && ip netns exec cspeer sh -c 'ip link set lo up && ip link set mvcs1 up"
             " && ip addr add 10.97.0.2/24 dev mvcs1 && ip addr add 10.50.0.1/24 dev lo'"
             // Each end holds an address of its own selector, as a gateway does.
             " && ip addr add 192.168.10.1/24 dev lo");
    }

    // Runs even when SetUp or the test body failed, so each step has to bear that its counterpart
    // was never made. The order is the reverse of the set-up: peer, daemon, mount, then links.
    void TearDown() override {
        if (peer_.joinable()) {
            // Ends the waiting loop of the peer's script, which then stops its own charon and lets
            // the thread return. Without the file the join would last until the script's 120
            // second limit.
            write_file(kWork / "peer.stop", "");
            // A std::thread that is still joinable when destroyed terminates the whole program, so
            // the join cannot be left out.
            peer_.join();
        }
        // The daemon goes before the folder and the links it is using are taken from under it.
        run("ipsec stop", 30);
        // The next test binds a folder of its own there.
        run("umount /etc/ipsec.d", 30);
        // Separated by semicolons rather than &&, so one link that does not exist does not keep
        // the others from being deleted. mvcs1 needs no command, since it disappears with its
        // namespace.
        run("ip addr del 192.168.10.1/24 dev lo; ip link del mvcs0; ip netns del cspeer; ip link del brcs0", 30);
        ::unsetenv("STRONGSWAN_CONF");
    }

    // The outside peer, written by hand: the mirror of the first child.
    void start_peer() {
        // The folder must exist before the script runs, since a bind mount needs its source.
        fs::create_directories(kPeer / "ipsec.d");
        // Left and right are swapped against hq_1_1_1. The "!" makes the proposals strict, so a
        // mismatch fails instead of falling back to defaults, and auto=add loads the connection
        // without starting it: the test is the one that initiates.
        write_file(kPeer / "ipsec.conf",
                   "config setup\n\nconn office\n\tkeyexchange=ikev2\n\ttype=tunnel\n\tauthby=secret\n"
                   "\tleft=10.97.0.2\n\tleftsubnet=10.50.0.0/24\n\tright=10.97.0.1\n\trightsubnet=192.168.10.0/24\n"
                   "\tike=aes256-sha256-modp2048!\n\tesp=aes128-sha256-modp2048!\n\tauto=add\n");
        // Encodes the bytes of kSecret with a tool independent of the code under test. '\'' puts a
        // single quote inside a single-quoted shell word, printf '%s' adds no line break of its
        // own, and -w0 keeps the result on one line.
        const std::string base64 = sh("printf '%s' 's3cret '\\''with\" quotes\nand a line' | base64 -w0").output;
        // The 0s prefix tells strongSwan that the secret is base64, so the quotes and the line
        // break need no escaping here.
        write_file(kPeer / "ipsec.secrets", "10.97.0.2 10.97.0.1 : PSK 0s" + base64 + "\n");
        // A log of its own keeps the peer's messages apart from the sandbox daemon's, and is what
        // the tests print when the connection fails.
        write_file(kPeer / "strongswan.conf", strongswan_conf((kWork / "peer.log").string()));
        const std::string peer = kPeer.string();
        // The tmpfs over /run comes first: a network namespace does not separate files, and the
        // two daemons would otherwise meet in the same pid files and sockets. The binds then put
        // the peer's files in the standard places. The script waits for "office" in the status
        // before it touches peer.ready, and stays alive until peer.stop appears.
        const std::string script =
            "mount -t tmpfs tmpfs /run && mount --bind " + peer + "/ipsec.d /etc/ipsec.d"
            " && mount --bind " + peer + "/ipsec.conf /etc/ipsec.conf"
            " && mount --bind " + peer + "/ipsec.secrets /etc/ipsec.secrets"
            " && export STRONGSWAN_CONF=" + peer + "/strongswan.conf && ipsec start"
            " && i=0; while ! ipsec statusall 2>/dev/null | grep -q 'office:' && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done;"
            " touch " + kWork.string() + "/peer.ready;"
            " while [ ! -e " + kWork.string() + "/peer.stop ]; do sleep 0.1; done; ipsec stop";
        // run_args blocks until the script ends, hence the thread. It holds its own copy of the
        // script because start_peer returns long before. The private mount namespace keeps the
        // script's mounts over /run and /etc from showing in the sandbox.
        peer_ = std::thread([script] {
            platform::process::run_args(
                {"ip", "netns", "exec", "cspeer", "unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                120);
        });
        // Initiating earlier could reach a peer that has not loaded its connection. On failure the
        // peer's own log is printed, since its output goes to the thread and is not kept.
        ASSERT_TRUE(wait_for([] { return fs::exists(kWork / "peer.ready"); })) << read_file(kWork / "peer.log");
    }

    // Joinable exactly when start_peer ran, which is how TearDown knows whether there is a peer to
    // stop.
    std::thread peer_;
};

TEST_F(ConnectorIke, EveryChildLoadsByNameAndTheSecretAuthenticates) {
    // "lan" resolves to one network and "grp" to two addresses. The two addresses stay in one
    // child as a list of selectors, which is why three children are expected and not four.
    ConnectorTunnel tunnel(7, record(), json{{"lan", "192.168.10.0/24"}, {"grp", {"10.60.0.1", "10.60.0.2"}}});
    tunnel.generate_ipsec_files();
    ASSERT_TRUE(fs::exists("/etc/ipsec.d/7.ipsec.conf"));

    must("ipsec start");
    // Waits for the last child of the record, as the daemon may still be loading when "ipsec
    // start" returns.
    ASSERT_TRUE(wait_for([] { return statusall().find("hq_2_1_1:") != std::string::npos; })) << statusall();
    // One listing is kept for the expectations below, so they all judge the same moment.
    const std::string status = statusall();
    // Children of one peer configuration are listed under the first one's.
    for (const char* child : {"hq_1_1_1:  10.97.0.1...10.97.0.2  IKEv2",
                              "hq_1_1_1:   child:  192.168.10.0/24 === 10.50.0.0/24 TUNNEL",
                              "hq_1_2_1:   child:  192.168.20.0/24 === 10.50.0.0/24 TUNNEL",
                              "hq_2_1_1:   child:  192.168.21.0/24 === 10.60.0.1/32 10.60.0.2/32 TUNNEL"})
        EXPECT_NE(status.find(child), std::string::npos) << child << "\n" << status;

    start_peer();
    // "ipsec up" returns once the attempt has ended, so its output already tells the outcome.
    // Success needs the same key and matching proposals on both ends.
    const auto up = run("ipsec up hq_1_1_1", 30);
    EXPECT_NE(up.out.find("connection 'hq_1_1_1' established successfully"), std::string::npos)
        << up.out << sh("grep -v CFG " + (kWork / "peer.log").string() + " | tail -n 40").output;
    // strongSwan lists an IKE association as name[n] and a child as name{n}. The brace therefore
    // shows that the tunnel itself exists, not merely the authenticated connection.
    EXPECT_NE(statusall().find("hq_1_1_1{"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Lifecycle on the real daemon: strongSwan's unit is reported active, so a
// sync is "ipsec update" and "ipsec rereadall" on the charon of the test; the
// status report is a stand-in task on a real worker.

// Folders of this program's own over /etc/vesk and /tmp/VESK_CONFIG, made
// once for the test thread (and the workers it starts): no other test meets
// the records, maps and settings written here, nor removes them.
void private_folders(const char* program) {
    // The initialiser of a function-local static runs once per process. Later calls do nothing,
    // whatever name they pass, so the binds are not stacked on top of each other test after test.
    static const bool done = [program] {
        // The process id keeps test programs running at the same time out of each other's folders.
        const fs::path own = fs::temp_directory_path() / (std::string(program) + "-" + std::to_string(::getpid()));
        fs::create_directories(own / "etc");
        fs::create_directories(own / "runtime");
        // A mount point must exist before something can be bound over it.
        fs::create_directories("/etc/vesk");
        fs::create_directories("/tmp/VESK_CONFIG");
        vesk::testing::bind_privately_over(own / "etc", "/etc/vesk");
        vesk::testing::bind_privately_over(own / "runtime", "/tmp/VESK_CONFIG");
        return true;
    }();
    (void)done;
}

// The text has to lie within a single line; a match never spans two.
bool has_line_with(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Gathers the rules from the three tables the connector writes to, as "iptables -S" prints them.
// An empty result means that no rule with the tag is left, which is how the tests check removal.
std::string tagged_rules(const std::string& tag) {
    std::string rules;
    for (const char* table : {"filter", "nat", "mangle"})
        for (const auto& line : sh(std::string("iptables -w -t ") + table + " -S").output | std::views::split('\n')) {
            const std::string text(line.begin(), line.end());
            // The blank after the tag ends the number: searching for 7 must not find the rules of
            // connector 70 or 71.
            if (text.find("--comment " + tag + " ") != std::string::npos) rules += text + "\n";
        }
    return rules;
}

// Adds to the two daemons what a whole upsert or delete touches besides strongSwan: the record
// folder, the firewall chains, the uplink's mark in Redis, and a worker to take the status report.
class ConnectorLifecycle : public ConnectorIke {
protected:
    void SetUp() override {
        // Comes before the first write below /etc/vesk, which would otherwise land in the
        // sandbox's shared folder.
        private_folders("connector-strongswan");
        // The upsert test looks for a DEBUG line, so the level is set before anything logs.
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        ConnectorIke::SetUp();
        // The mark belongs to uplink 5, the record's local peer; the connector's marking rules are
        // built from it.
        library::database::kvlink::RedisClient("wan").connection().json_set("5", ".", json{{"name", "mvcs0"}, {"mark", 3}});
        shim_.on_path({"systemctl"});
        shim_.answer("systemctl", "is-active *", 0);
        fs::remove_all("/etc/vesk/connector");
        clean_chains();
        // Started last, so the worker inherits the private folders, the settings and the changed
        // PATH.
        worker_.emplace(std::vector<std::string>{"--imports", "tests.library.vpn.connector_jobs"});
    }
    // The worker stops first, so no task is still running while folders and chains are removed.
    // The base class goes last because it takes away the daemon and the network.
    void TearDown() override {
        worker_.reset();
        fs::remove_all("/etc/vesk/connector");
        clean_chains();
        ConnectorIke::TearDown();
    }
    // A chain must be flushed before it can be deleted. Every name is tried in every table and the
    // errors are discarded, since most of these pairs do not exist.
    static void clean_chains() {
        sh("for t in filter nat mangle; do"
           " for c in CONNECTORINPUT CONNECTOROUTPUT CONNECTORPOSTROUTE CONNECTORPREROUTE CONNECTOR_ROUTING_MARK; do"
           " iptables -t $t -F $c 2>/dev/null; iptables -t $t -X $c 2>/dev/null; done; done");
    }

    Shim shim_;
    std::optional<WorkerProcess> worker_;
};

const json kLifecycleMap = {{"lan", "192.168.10.0/24"}, {"grp", {"10.60.0.1", "10.60.0.2"}}};

TEST_F(ConnectorLifecycle, UpsertReplacesEverythingABadRecordChangesNothingDeleteRemovesAll) {
    must("ipsec start");
    // A status of 0 means the daemon answers. The upsert's "ipsec update" needs a running one.
    ASSERT_TRUE(wait_for([] { return run("ipsec status", 10).status == 0; }));

    // The log is shared with earlier tests, so only lines past this count may be taken as this
    // test's.
    const auto info_before = log_lines("/var/log/VESK/worker/info.log").size();
    // Starts with an empty record, since upsert receives the real one as its argument.
    ConnectorTunnel tunnel(7, json(), kLifecycleMap);
    json kwargs = record();
    kwargs["parent"] = event_record("connector.upsert");
    // Copied beforehand because upsert replaces kwargs["parent"] in place with the event it
    // derives; the checks below need both.
    const json first_parent = kwargs["parent"];
    tunnel.upsert(kwargs);

    // Record (with its parent), files, rules, and the children loaded.
    json stored = json::parse(read_file("/etc/vesk/connector/7.config"));
    // ordered_json compares keys in their order, nlohmann::json regardless of it. Both sides are
    // converted so that only the content counts.
    EXPECT_EQ(nlohmann::json(stored["parent"]), nlohmann::json(first_parent));  // keys sorted in the file
    // The record holds the pre-shared key, so only its owner may read or write it.
    EXPECT_EQ(fs::status("/etc/vesk/connector/7.config").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists("/etc/ipsec.d/7.ipsec.conf"));
    EXPECT_TRUE(fs::exists("/etc/ipsec.d/7.ipsec.secrets"));
    EXPECT_NE(tagged_rules("7").find("-A CONNECTOROUTPUT -s 192.168.10.0/24 -d 10.50.0.0/24"), std::string::npos)
        << tagged_rules("7");
    for (const char* child : {"hq_1_1_1:", "hq_1_2_1:", "hq_2_1_1:"})
        EXPECT_NE(statusall().find(child), std::string::npos) << child << statusall();
    // The status report went out with the parent derived in place.
    auto reports = redis_records("test:connector_status");
    ASSERT_EQ(reports.size(), 1u);
    // The chain of events: the report names the caller's event as its initiator, and the report's
    // own id is now the parent in kwargs.
    EXPECT_EQ(reports[0]["initiator_event_id"], first_parent["id"]);
    EXPECT_EQ(kwargs["parent"]["id"], reports[0]["id"]);
    // The debug line shows the record with its key masked.
    auto info = log_lines("/var/log/VESK/worker/info.log");
    // The min keeps the erase within range should the log have become shorter in the meantime.
    info.erase(info.begin(), info.begin() + static_cast<long>(std::min(info_before, info.size())));
    EXPECT_TRUE(has_line_with(info, "DEBUG | ipsec: ipsec upserted, private interface config:, {")) << info.size();
    // The masked key proves that the record was logged at all; without it, the absence of the
    // secret below would prove nothing.
    EXPECT_TRUE(has_line_with(info, "\"pre_shared_key\": \"********\""));
    EXPECT_FALSE(has_line_with(info, "s3cret"));

    // A second record: one tunnel, the other selector.
    json second = record();
    // The former second tunnel now stands first, so its child changes its name from hq_2_1_1 to
    // hq_1_1_1. The same name must come back with other networks.
    second["tunnels"] = json::array({second["tunnels"][1]});
    second["parent"] = event_record("connector.upsert");
    tunnel.upsert(second);
    // The old name's disappearance is the sign that the daemon has taken the update; the new
    // selectors are looked at only then.
    ASSERT_TRUE(wait_for([] { return statusall().find("hq_2_1_1:") == std::string::npos; })) << statusall();
    EXPECT_NE(statusall().find("hq_1_1_1:   child:  192.168.21.0/24 === 10.60.0.1/32 10.60.0.2/32"),
              std::string::npos)
        << statusall();
    // The network of the dropped tunnel must be gone from all three tables, so the second upsert
    // replaced the rules instead of adding to them.
    EXPECT_EQ(tagged_rules("7").find("192.168.10.0/24"), std::string::npos);
    EXPECT_NE(tagged_rules("7").find("-A CONNECTOROUTPUT -s 192.168.21.0/24 -d 10.60.0.2/32"), std::string::npos)
        << tagged_rules("7");
    EXPECT_EQ(redis_records("test:connector_status").size(), 2u);

    // Refused records change nothing: a name strongSwan may not see, an
    // algorithm that is no word, no parent.
    const std::string record_text = read_file("/etc/vesk/connector/7.config");
    const std::string conf_text = read_file("/etc/ipsec.d/7.ipsec.conf");
    const std::string rules = tagged_rules("7");
    const std::string loaded = statusall();
    json bad_name = second;
    bad_name["name"] = "hq; reboot";
    json bad_algorithm = second;
    // "!" closes a proposal line in ipsec.conf, so an algorithm containing it would change the
    // meaning of the line.
    bad_algorithm["tunnels"][0]["phase2"]["authentication_algorithm"] = {"sha256!"};
    json no_parent = second;
    no_parent.erase("parent");
    // Pointers, because upsert may write to the record it gets and the three are meant to be used
    // in place rather than copied.
    for (json* bad : {&bad_name, &bad_algorithm, &no_parent}) {
        EXPECT_ANY_THROW(tunnel.upsert(*bad));
        EXPECT_EQ(read_file("/etc/vesk/connector/7.config"), record_text);
        EXPECT_EQ(read_file("/etc/ipsec.d/7.ipsec.conf"), conf_text);
        EXPECT_EQ(tagged_rules("7"), rules);
    }
    EXPECT_NE(statusall().find("hq_1_1_1:   child:  192.168.21.0/24"), std::string::npos);
    // Still the two reports of the accepted records: a refused one sends none.
    EXPECT_EQ(redis_records("test:connector_status").size(), 2u);

    // Delete: built from the stored record, as a caller would.
    ConnectorTunnel stored_tunnel(7, json(), kLifecycleMap);
    stored_tunnel.delete_();
    EXPECT_FALSE(fs::exists("/etc/vesk/connector/7.config"));
    EXPECT_FALSE(fs::exists("/etc/ipsec.d/7.ipsec.conf"));
    EXPECT_FALSE(fs::exists("/etc/ipsec.d/7.ipsec.secrets"));
    // An empty text covers the filter, nat and mangle tables at once.
    EXPECT_EQ(tagged_rules("7"), "");
    ASSERT_TRUE(wait_for([] { return statusall().find("hq_") == std::string::npos; })) << statusall();
}

TEST_F(ConnectorLifecycle, AConnectorWithAnInvalidOrMissingRecordIsStillRemoved) {
    must("ipsec start");
    // Three states of the stored record: valid JSON without content, JSON cut short, and no file
    // at all. The element type is spelled out because nullptr stands among the strings.
    for (const char* text : std::vector<const char*>{"{}", "{\"name\": ", nullptr}) {
        SCOPED_TRACE(text ? text : "no record");
        // The valid record passed here only creates files and rules to be removed; what lies in
        // the store is spoiled afterwards.
        ConnectorTunnel tunnel(7, record(), kLifecycleMap);
        tunnel.generate_ipsec_files();
        tunnel.generate_fw_rules();
        // Without rules in place the later check for none would pass by itself.
        ASSERT_NE(tagged_rules("7"), "");
        if (text)
            write_file("/etc/vesk/connector/7.config", text);
        else
            fs::remove("/etc/vesk/connector/7.config");
        if (text) {
            // The ordinary way of building from the store refuses such a record, which is why
            // removal needs a constructor of its own.
            EXPECT_ANY_THROW({ ConnectorTunnel invalid(7, json(), kLifecycleMap); });
        }
        // Nor does a stored map that does not parse keep it.
        write_file("/tmp/VESK_CONFIG/connector_tunnel_ips", "{");
        // Works from the interface number alone: files and rules are found by it, while taking
        // connections down needs the connector's name. That one step is skipped with a log line,
        // and the rest still goes.
        ConnectorTunnel::for_removal(7).delete_();
        fs::remove("/tmp/VESK_CONFIG/connector_tunnel_ips");
        EXPECT_FALSE(fs::exists("/etc/vesk/connector/7.config"));
        EXPECT_FALSE(fs::exists("/etc/ipsec.d/7.ipsec.conf"));
        EXPECT_FALSE(fs::exists("/etc/ipsec.d/7.ipsec.secrets"));
        EXPECT_EQ(tagged_rules("7"), "");
        EXPECT_TRUE(has_line_with(log_lines("/var/log/VESK/worker/error.log"),
                                  "ipsec tear-down skipped: no record names the connector of interface 7"));
    }
}

TEST_F(ConnectorLifecycle, TearDownAndSiteStatusTellHqFromXhq) {
    // xhq mirrors the peer and comes up; hq talks to an address nobody holds
    // and stays connecting.
    json xhq = record();
    // "hq" is contained in "xhq", so a plain text search for the shorter name would also hit the
    // other connector's lines.
    xhq["name"] = "xhq";
    // The number names the files, so the two connectors do not overwrite each other's.
    xhq["private_interface_id"] = 8;
    xhq["tunnels"] = json::array({xhq["tunnels"][0]});
    json hq = record();
    hq["remote_peer"]["id"] = "10.97.0.3";
    ConnectorTunnel(8, xhq, kLifecycleMap).generate_ipsec_files();
    ConnectorTunnel hq_tunnel(7, hq, kLifecycleMap);
    hq_tunnel.generate_ipsec_files();
    must("ipsec start");
    // The daemon must know the connection before it can be told to bring it up.
    ASSERT_TRUE(wait_for([] { return statusall().find("xhq_1_1_1:") != std::string::npos; })) << statusall();
    start_peer();
    const auto up = run("ipsec up xhq_1_1_1", 30);
    ASSERT_NE(up.out.find("established successfully"), std::string::npos) << up.out;
    // The non-blocking form returns at once. A plain "ipsec up" would wait for an address that
    // never answers.
    run("ipsec stroke up-nb hq_1_1_1", 10);
    ASSERT_TRUE(wait_for([] { return !connector_lines(ipsec_status_listing(), "hq").empty(); }))
        << ipsec_status_listing();

    // Both connectors are judged on the same listing. ESTABLISHED under hq could only come from a
    // line of xhq.
    const std::string listing = ipsec_status_listing();
    EXPECT_TRUE(has_line_with(connector_lines(listing, "xhq"), "ESTABLISHED")) << listing;
    EXPECT_FALSE(has_line_with(connector_lines(listing, "hq"), "ESTABLISHED")) << listing;

    // Must end hq's pending attempt alone; the check below finds xhq still established.
    hq_tunnel._ipsec_down();
    ASSERT_TRUE(wait_for([] { return connector_lines(ipsec_status_listing(), "hq").empty(); }))
        << ipsec_status_listing();
    EXPECT_TRUE(has_line_with(connector_lines(ipsec_status_listing(), "xhq"), "ESTABLISHED"))
        << ipsec_status_listing();
}

}  // namespace
