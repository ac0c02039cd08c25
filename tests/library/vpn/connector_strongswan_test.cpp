// A connector's strongSwan files in a real IKE daemon: charon runs in the
// sandbox's namespace (started with `ipsec start`, as systemd would) with an
// /etc/ipsec.d of the test's own; the outside peer is a second charon in a
// network namespace with mounts of its own, joined by bridge-mode macvlan
// links. The kernel has no ESP here, so both load kernel-libipsec.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/vpn/connector.hpp"
#include "platform/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

using library::vpn::connector::ConnectorTunnel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace vesk::testing;

const fs::path kWork = "/tmp/connector-strongswan";
const fs::path kPeer = kWork / "peer";
const std::string kSecret = "s3cret 'with\" quotes\nand a line";

platform::process::Result run(const std::string& command, double timeout = 60) {
    return platform::process::run_shell(command, timeout);
}

void must(const std::string& command) {
    const auto result = run(command);
    if (result.status != 0 || result.timed_out) throw std::runtime_error(command + ": " + result.out + result.err);
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

std::string statusall() {
    return run("ipsec statusall", 20).out;
}

std::string strongswan_conf(const std::string& log) {
    return "charon {\n"
           "\tload_modular = yes\n"
           "\tplugins {\n"
           "\t\tinclude /etc/strongswan.d/charon/*.conf\n"
           "\t\tkernel-libipsec {\n\t\t\tload = yes\n\t\t\tallow_peer_ts = yes\n\t\t}\n"
           "\t\tkernel-netlink {\n\t\t\tfwmark = !0x42\n\t\t}\n"
           "\t\tsocket-default {\n\t\t\tfwmark = 0x42\n\t\t}\n"
           "\t\tforecast {\n\t\t\tload = no\n\t\t}\n"
           "\t}\n"
           "\tfilelog {\n\t\ttest {\n\t\t\tpath = " + log + "\n\t\t\tdefault = 1\n\t\t\tflush_line = yes\n\t\t}\n\t}\n"
           "}\n";
}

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

class ConnectorIke : public ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        mysql("INSERT INTO network_interfaces (id, name, type, ip) VALUES (5, 'mvcs0', 'wan', '10.97.0.1')");
        fs::remove_all(kWork);
        fs::create_directories(kWork / "ipsec.d");
        for (const auto& entry : fs::directory_iterator("/etc/ipsec.d"))
            if (entry.is_directory()) fs::create_directories(kWork / "ipsec.d" / entry.path().filename());
        bind_privately_over(kWork / "ipsec.d", "/etc/ipsec.d");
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

    void TearDown() override {
        if (peer_.joinable()) {
            write_file(kWork / "peer.stop", "");
            peer_.join();
        }
        run("ipsec stop", 30);
        run("ip addr del 192.168.10.1/24 dev lo; ip link del mvcs0; ip netns del cspeer; ip link del brcs0", 30);
        ::unsetenv("STRONGSWAN_CONF");
    }

    // The outside peer, written by hand: the mirror of the first child.
    void start_peer() {
        fs::create_directories(kPeer / "ipsec.d");
        write_file(kPeer / "ipsec.conf",
                   "config setup\n\nconn office\n\tkeyexchange=ikev2\n\ttype=tunnel\n\tauthby=secret\n"
                   "\tleft=10.97.0.2\n\tleftsubnet=10.50.0.0/24\n\tright=10.97.0.1\n\trightsubnet=192.168.10.0/24\n"
                   "\tike=aes256-sha256-modp2048!\n\tesp=aes128-sha256-modp2048!\n\tauto=add\n");
        const std::string base64 = sh("printf '%s' 's3cret '\\''with\" quotes\nand a line' | base64 -w0").output;
        write_file(kPeer / "ipsec.secrets", "10.97.0.2 10.97.0.1 : PSK 0s" + base64 + "\n");
        write_file(kPeer / "strongswan.conf", strongswan_conf((kWork / "peer.log").string()));
        const std::string peer = kPeer.string();
        const std::string script =
            "mount -t tmpfs tmpfs /run && mount --bind " + peer + "/ipsec.d /etc/ipsec.d"
            " && mount --bind " + peer + "/ipsec.conf /etc/ipsec.conf"
            " && mount --bind " + peer + "/ipsec.secrets /etc/ipsec.secrets"
            " && export STRONGSWAN_CONF=" + peer + "/strongswan.conf && ipsec start"
            " && i=0; while ! ipsec statusall 2>/dev/null | grep -q 'office:' && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done;"
            " touch " + kWork.string() + "/peer.ready;"
            " while [ ! -e " + kWork.string() + "/peer.stop ]; do sleep 0.1; done; ipsec stop";
        peer_ = std::thread([script] {
            platform::process::run_args(
                {"ip", "netns", "exec", "cspeer", "unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                120);
        });
        ASSERT_TRUE(wait_for([] { return fs::exists(kWork / "peer.ready"); })) << read_file(kWork / "peer.log");
    }

    std::thread peer_;
};

TEST_F(ConnectorIke, EveryChildLoadsByNameAndTheSecretAuthenticates) {
    ConnectorTunnel tunnel(7, record(), json{{"lan", "192.168.10.0/24"}, {"grp", {"10.60.0.1", "10.60.0.2"}}});
    tunnel.generate_ipsec_files();
    ASSERT_TRUE(fs::exists("/etc/ipsec.d/7.ipsec.conf"));

    must("ipsec start");
    ASSERT_TRUE(wait_for([] { return statusall().find("hq_2_1_1:") != std::string::npos; })) << statusall();
    const std::string status = statusall();
    // Children of one peer configuration are listed under the first one's.
    for (const char* child : {"hq_1_1_1:  10.97.0.1...10.97.0.2  IKEv2",
                              "hq_1_1_1:   child:  192.168.10.0/24 === 10.50.0.0/24 TUNNEL",
                              "hq_1_2_1:   child:  192.168.20.0/24 === 10.50.0.0/24 TUNNEL",
                              "hq_2_1_1:   child:  192.168.21.0/24 === 10.60.0.1/32 10.60.0.2/32 TUNNEL"})
        EXPECT_NE(status.find(child), std::string::npos) << child << "\n" << status;

    start_peer();
    const auto up = run("ipsec up hq_1_1_1", 30);
    EXPECT_NE(up.out.find("connection 'hq_1_1_1' established successfully"), std::string::npos)
        << up.out << sh("grep -v CFG " + (kWork / "peer.log").string() + " | tail -n 40").output;
    EXPECT_NE(statusall().find("hq_1_1_1{"), std::string::npos);
}

}  // namespace
