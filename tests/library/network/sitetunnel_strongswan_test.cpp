// The branch tunnel against a real IKE daemon: charon runs in the sandbox's
// namespace (started with `ipsec start`, as systemd would; the `systemctl`
// stub answers that it is active), and a hand-written peer runs in a second
// network namespace with mounts of its own. The namespaces are joined by
// bridge-mode macvlan links over a bridge. The kernel has no ESP, so both
// daemons load kernel-libipsec (user-space ESP over a TUN device) from a
// strongswan.conf of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "library/network/sitetunnel.hpp"
#include "platform/process.hpp"
#include "tests/library/network/sitetunnel_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/strongswan_conf.hpp"

namespace {

using vesk::testing::strongswan_conf;

using library::network::sitetunnel::EdgeTunnel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace vesk::testing;
using namespace vesk::testing::sitetunnel;

const fs::path kWork = "/tmp/sitetunnel-strongswan";
const fs::path kPeer = kWork / "peer";
const std::string kOurAddress = "10.99.0.1";
const std::string kSecret = "S3cret'quote\"x";

platform::process::Result run(const std::string& command, double timeout = 60) {
    return platform::process::run_shell(command, timeout);
}

void must(const std::string& command) {
    const auto result = run(command);
    if (result.status != 0 || result.timed_out)
        throw std::runtime_error(command + ": " + result.out + result.err);
}

bool wait_for(const std::function<bool()>& condition) {
    return vesk::testing::eventually(condition, std::chrono::seconds(20), std::chrono::milliseconds(100));
}

std::string statusall() {
    return run("ipsec statusall", 20).out;
}

// The last lines of both daemons' logs, for a failure's message.
std::string logs() {
    return "--- ours\n" + run("grep -v CFG " + (kWork / "ours.log").string() + " | tail -n 60").out + "--- peer\n" +
           run("grep -v CFG " + (kWork / "peer.log").string() + " | tail -n 60").out;
}

std::string base64(const std::string& text) {
    return sh("printf '%s' '" + text + "' | base64 -w0").output;
}

// The branch side, written by hand: one connection per tunnel, each from
// an address of its own.
void write_peer(const Pki& ours, const Pki& foreign) {
    fs::remove_all(kPeer);
    for (const char* sub : {"cacerts", "certs", "private", "crls", "reqs"}) fs::create_directories(kPeer / "ipsec.d" / sub);
    write_file(kPeer / "ipsec.d/cacerts/ca.pem", ours.ca);
    write_file(kPeer / "ipsec.d/certs/branch7.pem", ours.certs.at("branch7"));
    write_file(kPeer / "ipsec.d/private/branch7.key", ours.keys.at("branch7"));
    write_file(kPeer / "ipsec.d/certs/branch10.pem", foreign.certs.at("branch10"));
    write_file(kPeer / "ipsec.d/private/branch10.key", foreign.keys.at("branch10"));
    auto conn = [](const std::string& name, const std::string& address, const std::string& auth) {
        return "conn " + name + "\n\tkeyexchange=ikev2\n\ttype=tunnel\n\tleft=" + address +
               "\n\tleftprotoport=gre\n\tright=" + kOurAddress + "\n\trightprotoport=gre\n" + auth + "\tauto=add\n";
    };
    write_file(kPeer / "ipsec.conf",
               "config setup\n\n" +
                   conn("cert7", "10.99.0.2",
                        "\tleftauth=pubkey\n\tleftcert=branch7.pem\n\trightauth=pubkey\n\trightid=\"CN=server7\"\n") +
                   conn("psk8", "10.99.0.3", "\tleftauth=psk\n\trightauth=psk\n") +
                   conn("psk9", "10.99.0.4", "\tleftauth=psk\n\trightauth=psk\n") +
                   conn("cert10", "10.99.0.5",
                        "\tleftauth=pubkey\n\tleftcert=branch10.pem\n\trightauth=pubkey\n\trightid=\"CN=server10\"\n"));
    write_file(kPeer / "ipsec.secrets",
               ": RSA branch7.key\n: RSA branch10.key\n"
               "10.99.0.3 " + kOurAddress + " : PSK 0s" + base64("S3cret'\\''quote\"x") + "\n"
               "10.99.0.4 " + kOurAddress + " : PSK 0s" + base64("not-the-secret") + "\n");
    write_file(kPeer / "strongswan.conf", strongswan_conf((kWork / "peer.log").string()));
}

class BranchTunnelIke : public ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        fs::remove_all(kWork);
        fs::create_directories(kWork);
        // The daemon's own files: the sandbox's /etc with strongSwan as
        // installed, and an /etc/ipsec.d of the test's own.
        fs::create_directories(kWork / "ipsec.d");
        for (const auto& entry : fs::directory_iterator(kIpsecDir))
            if (entry.is_directory()) fs::create_directories(kWork / "ipsec.d" / entry.path().filename());
        fs::permissions(kWork / "ipsec.d/private", fs::perms::owner_all);
        bind_privately_over(kWork / "ipsec.d", kIpsecDir);
        write_file(kWork / "strongswan.conf", strongswan_conf((kWork / "ours.log").string()));
        ::setenv("STRONGSWAN_CONF", (kWork / "strongswan.conf").c_str(), 1);

        must("ip link add brst0 type bridge && ip link set brst0 up"
             " && ip link add mvst0 link brst0 type macvlan mode bridge"
             " && ip link add mvst1 link brst0 type macvlan mode bridge"
             " && ip netns add stpeer && ip link set mvst1 netns stpeer"
             " && ip addr add " + kOurAddress + "/24 dev mvst0 && ip link set mvst0 up"
             " && ip netns exec stpeer sh -c 'ip link set lo up && ip link set mvst1 up"
             " && for a in 2 3 4 5; do ip addr add 10.99.0.$a/24 dev mvst1; done'"
             // This node's way to the Internet leaves from its tunnel address.
             " && ip route add 8.8.8.8/32 via 10.99.0.2");
        shim_.on_path({"systemctl"});
        shim_.answer("systemctl", "*", 0);
    }

    void TearDown() override {
        if (peer_.joinable()) {
            write_file(kWork / "peer.stop", "");
            peer_.join();
        }
        run("ipsec stop", 30);
        run("ip route del 8.8.8.8/32; ip link del mvst0; ip netns del stpeer; ip link del brst0", 30);
        ::unsetenv("STRONGSWAN_CONF");
    }

    void start_ours() {
        must("ipsec start");
        ASSERT_TRUE(wait_for([] { return run("ipsec status", 10).status == 0; })) << statusall();
    }

    // The peer's charon, in its own network and mount namespaces, until the
    // test writes the stop file.
    void start_peer() {
        const std::string peer = kPeer.string();
        const std::string script =
            "mount -t tmpfs tmpfs /run && mount --bind " + peer + "/ipsec.d /etc/ipsec.d"
            " && mount --bind " + peer + "/ipsec.conf /etc/ipsec.conf"
            " && mount --bind " + peer + "/ipsec.secrets /etc/ipsec.secrets"
            " && export STRONGSWAN_CONF=" + peer + "/strongswan.conf && ipsec start"
            " && i=0; while ! ipsec statusall 2>/dev/null | grep -q 'cert10:' && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done;"
            " touch " + kWork.string() + "/peer.ready;"
            " while [ ! -e " + kWork.string() + "/peer.stop ]; do sleep 0.1; done; ipsec stop";
        peer_ = std::thread([script] {
            platform::process::run_args(
                {"ip", "netns", "exec", "stpeer", "unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                120);
        });
        ASSERT_TRUE(wait_for([] { return fs::exists(kWork / "peer.ready"); })) << read_file(kWork / "peer.log");
    }

    Shim shim_;
    std::thread peer_;
};

TEST_F(BranchTunnelIke, TunnelsConfiguredSyncedEstablishedAndRemoved) {
    // The installation makes strongSwan read the tunnel files.
    EXPECT_NE(read_file("/etc/ipsec.conf").find("\ninclude /etc/ipsec.d/*.ipsec.conf\n"), std::string::npos);
    EXPECT_NE(read_file("/etc/ipsec.secrets").find("\ninclude /etc/ipsec.d/*.ipsec.secrets\n"), std::string::npos);

    CloudNode node;
    const Pki ours = make_pki(kWork / "pki", "Site CA", {"server7", "branch7", "server10", "branch10"});
    const Pki foreign = make_pki(kWork / "foreign", "Foreign CA", {"branch10"});
    node.certificates(7, certificates_answer(ours, "server7", "branch7"));
    node.certificates(10, certificates_answer(ours, "server10", "branch10"));
    node.certificates(8, json::object());
    node.certificates(9, json::object());
    insert_tunnel(7, "'gre7'", sql_text({{"branch_ip", "10.99.0.2"}, {"auth_method", "branch"}}));
    insert_tunnel(8, "'gre8'", sql_text({{"branch_ip", "10.99.0.3"}, {"auth_method", "secret"}, {"secret", kSecret}}));
    insert_tunnel(9, "'gre9'", sql_text({{"branch_ip", "10.99.0.4"}, {"auth_method", "secret"}, {"secret", "the-secret"}}));
    insert_tunnel(10, "'gre10'", sql_text({{"branch_ip", "10.99.0.5"}}));
    write_peer(ours, foreign);
    start_ours();

    ::testing::internal::CaptureStdout();
    for (int id : {7, 8, 9, 10}) EXPECT_TRUE(EdgeTunnel(id).configure()) << id;
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(read_file("/etc/ipsec.d/branch-gre7.ipsec.conf").find("left=" + kOurAddress + "\n"), std::string::npos);
    // Each configure synced the running daemon.
    EXPECT_EQ(shim_.lines(), std::vector<std::string>(4, "systemctl is-active --quiet strongswan-starter"));

    ASSERT_TRUE(wait_for([] {
        const auto status = statusall();
        return status.find("\n           7:") != std::string::npos && status.find("\n          10:") != std::string::npos;
    })) << statusall();
    const std::string status = statusall();
    for (const char* conn : {"           7:  10.99.0.1...10.99.0.2  IKEv2", "           8:  10.99.0.1...10.99.0.3  IKEv2"})
        EXPECT_NE(status.find(conn), std::string::npos) << conn << "\n" << status;
    const std::string certificates = run("ipsec listcerts").out;
    for (const char* subject : {"CN=server7", "CN=branch7", "CN=server10"})
        EXPECT_NE(certificates.find(subject), std::string::npos) << subject << "\n" << certificates;
    EXPECT_NE(run("ipsec listcacerts").out.find("CN=Site CA"), std::string::npos);

    start_peer();
    struct Up {
        const char* what;
        std::string connection;
        bool established;
        std::string says;
    };
    const Up ups[] = {
        {"certificates of the tunnel's CA", "7", true, "TS 10.99.0.1/32[gre] === 10.99.0.2/32[gre]"},
        {"the pre-shared secret, quotes and all", "8", true, "TS 10.99.0.1/32[gre] === 10.99.0.3/32[gre]"},
        {"a peer with another secret", "9", false, "received AUTHENTICATION_FAILED notify error"},
        {"a branch certificate of a foreign CA", "10", false, "issuer is \"CN=Foreign CA\""},
    };
    for (const auto& up : ups) {
        SCOPED_TRACE(up.what);
        const auto result = run("ipsec up " + up.connection, 20);
        EXPECT_NE(result.out.find(up.says), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("connection '" + up.connection + "' established successfully") != std::string::npos,
                  up.established)
            << result.out << logs();
        const std::string after = statusall();
        EXPECT_EQ(after.find(up.connection + "[") != std::string::npos &&
                      after.find(up.connection + "{") != std::string::npos &&
                      after.find("INSTALLED, TUNNEL") != std::string::npos,
                  up.established)
            << after;
    }
    const std::string established = statusall();
    EXPECT_NE(established.find("7{"), std::string::npos);
    EXPECT_NE(established.find("8{"), std::string::npos);

    // Removal: the connection is taken down, the row and eight files go,
    // the CRL and request files stay, and the daemon forgets the connection.
    EdgeTunnel seven(7);
    write_file(seven.crl_path, "crl");
    write_file(seven.reqs_path, "reqs");
    shim_.clear_calls();
    EXPECT_TRUE(seven.delete_());
    EXPECT_TRUE(mysql("SELECT id FROM network_interfaces WHERE id = 7").empty());
    for (const auto& path : {*seven.config_path, *seven.secrets_config_path, seven.ca_crt_path, seven.server_cert_path,
                             seven.client_cert_path, seven.server_key_path, seven.client_key_path, seven.ca_key_path})
        EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(seven.crl_path));
    EXPECT_TRUE(fs::exists(seven.reqs_path));
    EXPECT_TRUE(wait_for([] {
        const auto status = statusall();
        return status.find("\n           7:") == std::string::npos && status.find("7{") == std::string::npos;
    })) << statusall();
    EXPECT_NE(statusall().find("\n           8:"), std::string::npos);
}

}  // namespace
