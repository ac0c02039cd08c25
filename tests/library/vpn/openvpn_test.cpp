// The OpenVPN servers in the sandbox: the tunnel server's files, its init
// script running openvpn, the service commands in the stub record; the
// renewals of both servers with a PKI made by openssl, checked by openssl
// and by openvpn reaching its initialised state; the client files; the
// remote-access server's pool and DNS data; and refusals that leave a
// running server as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/helper/settings.hpp"
#include "library/vpn/openvpn.hpp"
#include "platform/json_text.hpp"
#include "platform/module_loader.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

namespace fs = std::filesystem;
using library::helper::settings::Paths;
using library::vpn::openvpn::Client;
using library::vpn::openvpn::ConfigurationError;
using library::vpn::openvpn::EdgeServerTunnel;
using library::vpn::openvpn::EdgeTunnelCertificate;
using json = nlohmann::ordered_json;
using vesk::testing::CannedReply;
using vesk::testing::read_file;
using vesk::testing::stub_calls;
using vesk::testing::write_file;

// Made once by the global environment and only read afterwards; tests pass its contents on as text
// and compare the written files with it.
const fs::path kPki = "/tmp/openvpn-test-pki";
const std::string kEdgeConf(Paths::System::edge_vpn_conf);
const std::string kEdgePki(Paths::System::edge_pki_dir);
const std::string kErrorLog = "/var/log/VESK/worker/error.log";

vesk::testing::ShellResult sh(const std::string& command) {
    return vesk::testing::sh(command);
}

// Returns the permission bits without the file type. A path that cannot be examined gives 0, so a
// missing file fails a comparison with 0600 or 0644 instead of passing unnoticed.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::string pki(const std::string& file) {
    return read_file(kPki / file);
}

// A CA, a server and a client certificate, a CRL, Diffie-Hellman
// parameters (the 2048-bit named group: Debian's OpenSSL refuses smaller)
// and a TLS key, made once.
void make_pki() {
    fs::create_directories(kPki);
    // `set -e` ends the script at the first failing command, so a later step never works on a
    // missing input. The empty index.txt and the crlnumber file are the small database `openssl ca
    // -gencrl` needs; with no entry in the index the resulting CRL revokes nothing.
    const std::string script = R"(set -e
cd )" + kPki.string() + R"(
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.crt -days 30 -subj /CN=test-ca 2>/dev/null
openssl req $ec -keyout server.key -out server.req -subj /CN=server 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.req -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 30 -extfile server.ext 2>/dev/null
openssl req $ec -keyout client.key -out client.req -subj /CN=client 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -in client.req -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 30 -extfile client.ext 2>/dev/null
: > index.txt
echo 1000 > crlnumber
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n' > ca.cnf
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.crt -out crl.pem 2>/dev/null
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem
openvpn --genkey secret ta.key
)";
    const auto made = sh(script);
    // The fatal assertion runs inside the global environment's SetUp, and gtest then runs no
    // tests, so none of them meets a half-made PKI.
    ASSERT_EQ(made.status, 0) << made.output;
}

// Starts openvpn on `configuration` and waits (at most 20 s) for it to
// finish its start; true when it did. The process is ended either way.
bool reaches_initialisation(const std::string& configuration) {
    // The log has a fixed name, so it is removed first; otherwise the success line of an earlier
    // run could be taken for this one's.
    const std::string log = "/tmp/openvpn-run.log";
    fs::remove(log);
    // The process goes to the background and the shell's status is that of `echo`, so a status of
    // 0 says nothing yet about openvpn itself. The log tells that, and the PID file is what the
    // kill below relies on.
    const auto started = sh("openvpn --config '" + configuration + "' --writepid /tmp/openvpn-run.pid > " +
                            log + " 2>&1 & echo started");
    if (started.status != 0) return false;
    bool reached = false;
    // 200 rounds of 100 ms make up the 20 seconds. A fatal error in the log ends the wait early,
    // so a broken configuration fails at once and not after the full time.
    for (int i = 0; i < 200 && !reached; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reached = read_file(log).find("Initialization Sequence Completed") != std::string::npos;
        if (read_file(log).find("Exiting due to fatal error") != std::string::npos) break;
    }
    // The half second gives the ended process time to let go of its port and interface before a
    // caller starts another server on the same configuration.
    sh("kill $(cat /tmp/openvpn-run.pid) 2>/dev/null; sleep 0.5");
    // The failure is recorded here, with openvpn's own log as its message; the caller's
    // expectation on the returned value adds which case it was.
    if (!reached) ADD_FAILURE() << read_file(log);
    return reached;
}

// Prepares once per process what the tests share: private mounts over the log and OpenVPN folders,
// the installed templates, the interface removal script and the PKI. The tests change the contents
// of these mounts freely, and the fixture below resets the OpenVPN folder between them.
class PrivateFolders : public ::testing::Environment {
public:
    void SetUp() override {
        vesk::testing::private_tmpfs("/var/log/VESK");
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        // As a mount of its own, this folder can be remounted read-only later, which is how a test
        // makes writes fail even for root.
        vesk::testing::private_tmpfs("/etc/openvpn");
        vesk::testing::install_templates("templates/vpn", std::string(Paths::Assets::vpn));
        const fs::path script(std::string(Paths::Scripts::delete_tunnel_interface));
        fs::create_directories(script.parent_path());
        // The real removal script from the source tree is put where the library looks for it, so
        // `self_destruct` and the script's own test run the shipped text and not a stub.
        fs::copy_file(vesk::testing::source_dir() / "scripts" / script.filename(), script,
                      fs::copy_options::overwrite_existing);
        make_pki();
    }
};
::testing::Environment* const private_folders = ::testing::AddGlobalTestEnvironment(new PrivateFolders);

// The fixture gives each test an empty OpenVPN folder and a fresh record of stubbed commands. The
// `service` and `systemctl` calls are only recorded, so `configure` and `renew_ca` start no
// daemon; where a test wants a real server it runs openvpn or the init script itself.
class OpenVPN : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        // Only the contents are removed, because /etc/openvpn is a mount point and has to stay.
        // The init scripts lie outside it and need their own pattern.
        sh("rm -rf /etc/openvpn/* /etc/init.d/*-tunnel");
        sh("mkdir -p /etc/openvpn/easy-rsa/pki/issued /etc/openvpn/easy-rsa/pki/private "
           "/etc/openvpn/easy-rsa/pki/reqs");
    }
    void TearDown() override {
        // Some tests create real interfaces or start openvpn through the init script. Links and
        // processes left by a failed test would otherwise disturb the next one that uses the same
        // name or port.
        sh("ip link del tap7 2>/dev/null; ip link del tap9 2>/dev/null; ip link del tun0 2>/dev/null");
        sh("for p in /run/*-tunnel.pid; do [ -f \"$p\" ] && kill $(cat \"$p\"); done 2>/dev/null; true");
    }

    // A complete, valid input for the tunnel server. The name goes into both `interface_name` and
    // `name`, so one argument moves the whole tunnel to another interface; tests that need a bad
    // or missing field change their own copy.
    static json tunnel_map(const std::string& name = "tap7") {
        return {{"id", 12},
                {"purpose", "edge"},
                {"vpn_type", "openvpn"},
                {"interface_type", "tap"},
                {"port", 1194},
                {"protocol", "udp"},
                {"interface_name", name},
                {"ip", "10.9.0.1"},
                {"network", "10.9.0.0/24"},
                {"netmask", "255.255.255.0"},
                {"private_key", nullptr},
                {"public_key", nullptr},
                {"name", name},
                {"network_ip", "10.9.0.0"},
                {"public_ip", "192.0.2.10"}};
    }
    // Valid input for the remote-access server, with only the network variable. `configure` takes
    // the map by reference and adds the first and last assignable address to it, so callers need a
    // named object and build a new one for each run.
    static json client_map(const std::string& network = "10.8.0.0/24") {
        return {{"purpose", "client"},
                {"vpn_type", "openvpn"},
                {"interface_type", "tun"},
                {"port", 1195},
                {"protocol", "udp"},
                {"interface_name", "tun0"},
                {"ip", nullptr},
                {"network", network},
                {"netmask", "255.255.255.0"},
                {"public_ip", "192.0.2.10"},
                {"network_ip", "10.8.0.0"}};
    }
    // The tunnel's full certificate set from the test PKI.
    static bool renew_tunnel(const std::string& name = "tap7") {
        // The contents go in by position: CA certificate, CA key, dh, server certificate, server
        // key, ta key, then the optional CRL, index and request. The PKI's index.txt is empty, and
        // an empty optional content leaves its file alone, so the added "x" is what makes the
        // index get written.
        EdgeTunnelCertificate set(12, name);
        return set.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"), pki("server.key"),
                            pki("ta.key"), pki("crl.pem"), pki("index.txt") + "x",
                            pki("server.req")) == json(true);
    }
    static std::vector<std::string> service_calls() {
        // Lines of other stubbed programs are dropped and the recorded order is kept, so a test
        // can compare the exact sequence of service actions.
        std::vector<std::string> calls;
        for (const auto& line : stub_calls())
            if (line.rfind("service ", 0) == 0 || line.rfind("systemctl ", 0) == 0) calls.push_back(line);
        return calls;
    }
    // Every file below `folder` with its content.
    static std::map<std::string, std::string> snapshot(const fs::path& folder) {
        std::map<std::string, std::string> files;
        // A missing folder gives the same empty map as an empty one. Otherwise folders are listed
        // too, so a comparison also notices a folder or a leftover file that was added. Modes are
        // not part of it and are checked separately with `mode_of`.
        if (!fs::exists(folder)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            files[entry.path().string()] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
        return files;
    }
};

// ---------------------------------------------------------------------------
// The tunnel server

TEST_F(OpenVPN, TunnelPathsAndFolders) {
    // Constructing the tunnel object already creates its two folders; `configure` is not needed
    // for that.
    EdgeServerTunnel tunnel("tap7");
    EXPECT_EQ(tunnel.service_name(), "tap7-tunnel");
    EXPECT_EQ(tunnel.configuration_directory, kEdgeConf + "tap7");
    EXPECT_EQ(tunnel.configuration, kEdgeConf + "tap7/tap7-tunnel.conf");
    EXPECT_EQ(tunnel.pki_dir, kEdgePki + "/tap7-pki");
    EXPECT_EQ(tunnel.init_script_path, "/etc/init.d/tap7-tunnel");
    EXPECT_TRUE(fs::is_directory(tunnel.configuration_directory));
    EXPECT_TRUE(fs::is_directory(tunnel.pki_dir));

    // The certificate set names the same folder and makes nothing itself.
    EdgeTunnelCertificate set(12, "tap8");
    // This `pki_dir` ends with a slash while that of `EdgeServerTunnel` does not. File names are
    // appended directly here and with a leading slash there, so the two members cannot be
    // exchanged in a concatenation.
    EXPECT_EQ(set.pki_dir, kEdgePki + "/tap8-pki/");
    EXPECT_FALSE(fs::exists(set.pki_dir));
    // The second call meets folders that already exist and must accept them, since a renewal may
    // run on a set that is already in place.
    set.init_pki();
    set.init_pki();
    for (const char* sub : {"reqs", "issued", "private"}) EXPECT_TRUE(fs::is_directory(set.pki_dir + sub));
}

TEST_F(OpenVPN, ConfigureRendersTheFilesAndRunsTheServiceInOrder) {
    EdgeServerTunnel tunnel("tap7");
    EXPECT_TRUE(tunnel.configure(tunnel_map()));
    // The old server is stopped first, systemd is told about the rewritten init script before the
    // service is enabled, and the start comes last so that it sees the new files.
    EXPECT_EQ(service_calls(),
              (std::vector<std::string>{"service tap7-tunnel stop", "systemctl daemon-reload",
                                        "systemctl enable tap7-tunnel", "service tap7-tunnel start"}));
    EXPECT_EQ(mode_of(tunnel.init_script_path), 0755u);
    // `sh -n` only parses the script, which catches a template that renders to broken shell
    // without running anything.
    const auto syntax = sh("sh -n " + tunnel.init_script_path);
    EXPECT_EQ(syntax.status, 0) << syntax.output;
    const std::string script = read_file(tunnel.init_script_path);
    EXPECT_NE(script.find("CONF='" + tunnel.configuration + "'"), std::string::npos) << script;

    const std::string server = read_file(tunnel.configuration);
    // Each expected text carries its line end, so "port 1194" would not be satisfied by 11940. The
    // 0 after the tls-auth file is the key direction of the server side; a client uses 1.
    for (const std::string& line : std::vector<std::string>{
             "port 1194\n", "proto udp\n", "dev tap7\n", "dev-type tap\n",
             "ifconfig 10.9.0.1 255.255.255.0\n", "key " + kEdgePki + "/tap7-pki/private/server.key\n",
             "tls-auth " + kEdgePki + "/tap7-pki/ta.key 0\n",
             "crl-verify " + kEdgePki + "/tap7-pki/crl.pem\n"})
        EXPECT_NE(server.find(line), std::string::npos) << line << server;
    const std::string common = read_file(tunnel.pki_dir + "/client-common.txt");
    EXPECT_NE(common.find("remote 192.0.2.10\nport 1194\n"), std::string::npos) << common;

    // The result is that of the last start.
    vesk::testing::script_stub_call("service", "* start", {1, "", "failed"});
    EXPECT_FALSE(tunnel.configure(tunnel_map()));

    // Without an interface name the script still names the object's service.
    json bare = tunnel_map();
    // With the field gone the service name can only come from the object itself, so a
    // configuration that lacks it must still reach the tap7 service.
    bare.erase("interface_name");
    vesk::testing::reset_stubs();
    EXPECT_TRUE(tunnel.configure(bare));
    EXPECT_NE(read_file(tunnel.init_script_path).find("SERVICE='tap7-tunnel'"), std::string::npos);
    EXPECT_EQ(service_calls().back(), "service tap7-tunnel start");
}

TEST_F(OpenVPN, RestartPausesThreeSecondsAndAnswersWithTheStart) {
    for (const bool started : {true, false}) {
        vesk::testing::reset_stubs();
        // The stop fails in both rounds, as it does for a server that is not running. The restart
        // must go on to the start regardless, and its answer follows the start alone.
        vesk::testing::script_stub_call("service", "* stop", {1, "", ""});
        if (!started) vesk::testing::script_stub_call("service", "* start", {1, "", ""});
        EdgeServerTunnel tunnel("tap7");
        Client client;
        std::vector<long> pauses;
        // Both objects get the same recording function in place of the real wait, so the list
        // holds one pause of 3 from the tunnel and one from the client, and the test takes no
        // seconds.
        tunnel.pause = client.pause = [&](std::chrono::seconds s) { pauses.push_back(s.count()); };
        EXPECT_EQ(tunnel.restart(), started);
        EXPECT_EQ(client.restart(), started);
        EXPECT_EQ(pauses, (std::vector<long>{3, 3}));
        EXPECT_EQ(service_calls(),
                  (std::vector<std::string>{"service tap7-tunnel stop", "service tap7-tunnel start",
                                            "service openvpn@server stop", "service openvpn@server start"}));
    }
}

TEST_F(OpenVPN, InitScriptRunsOpenvpnOnTheRenderedTunnel) {
    // The rendered configuration names files of the tap7 PKI folder, so the set has to be written
    // before openvpn can read it.
    ASSERT_TRUE(renew_tunnel());
    EdgeServerTunnel tunnel("tap7");
    ASSERT_TRUE(tunnel.configure(tunnel_map()));
    // First openvpn runs directly on the configuration, which separates a bad configuration from a
    // bad init script. The helper ends that process, so port and interface are free when the
    // script starts its own.
    EXPECT_TRUE(reaches_initialisation(tunnel.configuration));

    const auto started = sh(tunnel.init_script_path + " start");
    ASSERT_EQ(started.status, 0) << started.output;
    bool up = false;
    // The script returns before the interface has to exist, so the link is polled for up to 50
    // times 100 ms, that is 5 seconds.
    for (int i = 0; i < 50 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        up = sh("ip link show tap7").status == 0;
    }
    EXPECT_TRUE(up);
    EXPECT_EQ(sh(tunnel.init_script_path + " status").status, 0);
    // Nothing may be left after the stop: the status turns non-zero, and both the PID file and the
    // link are gone.
    EXPECT_EQ(sh(tunnel.init_script_path + " stop").status, 0);
    EXPECT_NE(sh(tunnel.init_script_path + " status").status, 0);
    EXPECT_FALSE(fs::exists("/run/tap7-tunnel.pid"));
    EXPECT_NE(sh("ip link show tap7").status, 0);
}

TEST_F(OpenVPN, SelfDestructTakesDownOnlyItsTunnel) {
    EdgeServerTunnel tunnel("tap7");
    ASSERT_TRUE(tunnel.configure(tunnel_map()));
    // The second name begins with the first, so a removal that matched by prefix, such as tap7*,
    // would also take away tap70 and be noticed below.
    EdgeServerTunnel other("tap70");
    ASSERT_TRUE(other.configure(tunnel_map("tap70")));
    // No openvpn runs here because the service call is a stub, so the link is made by hand to give
    // the removal script something to delete.
    ASSERT_EQ(sh("ip tuntap add dev tap7 mode tap").status, 0);
    vesk::testing::reset_stubs();

    tunnel.self_destruct();
    EXPECT_EQ(service_calls(),
              (std::vector<std::string>{"service tap7-tunnel stop", "systemctl disable tap7-tunnel",
                                        "systemctl daemon-reload"}));
    EXPECT_FALSE(fs::exists(tunnel.init_script_path));
    EXPECT_FALSE(fs::exists(tunnel.configuration_directory));
    // The PKI folder outlives the tunnel: only the init script and the configuration folder are
    // removed. The rebuilt tunnel below can therefore go on using the same folder.
    EXPECT_TRUE(fs::exists(tunnel.pki_dir + "/client-common.txt"));
    EXPECT_TRUE(fs::exists(other.configuration));
    EXPECT_TRUE(fs::exists(other.init_script_path));
    EXPECT_TRUE(fs::is_directory(kEdgeConf));
    EXPECT_NE(sh("ip link show tap7").status, 0) << "the removal script deletes the link";

    // A name never configured: each removal fails quietly, the script runs.
    ASSERT_EQ(sh("ip tuntap add dev tap9 mode tap").status, 0);
    // The constructor makes the folders, but there is no init script or configuration to remove.
    // The link made just before must still disappear, which shows that one failed removal does not
    // end the sequence.
    EXPECT_NO_THROW(EdgeServerTunnel("tap9").self_destruct());
    EXPECT_NE(sh("ip link show tap9").status, 0);

    // A new object and configure bring everything back.
    EdgeServerTunnel again("tap7");
    EXPECT_TRUE(again.configure(tunnel_map()));
    EXPECT_TRUE(fs::exists(again.configuration));
    EXPECT_TRUE(fs::exists(again.init_script_path));
}

TEST_F(OpenVPN, RemovalScriptTakesOnlyInterfaceNames) {
    const std::string script(Paths::Scripts::delete_tunnel_interface);
    EXPECT_EQ(sh("sh -n " + script).status, 0);
    // The inner quotes are for the shell, so a blank or a line break reaches the script inside a
    // single argument. The last name has 16 characters, one more than Linux allows for an
    // interface. Status 2 marks a refusal and differs from the 0 for a link that does not exist.
    for (const std::string bad : {"''", "..", "../x", "-x", "'a b'", "'a\nb'", "abcdefghijklmnop"})
        EXPECT_EQ(sh(script + " " + bad).status, 2) << bad;
    EXPECT_EQ(sh(script).status, 2);
    EXPECT_EQ(sh(script + " tap5").status, 0) << "a missing link is no error";
}

// ---------------------------------------------------------------------------
// Renewal of a tunnel's certificate set

TEST_F(OpenVPN, TunnelRenewalWritesTheSetThatOpensslAccepts) {
    ASSERT_TRUE(renew_tunnel());
    const std::string dir = kEdgePki + "/tap7-pki/";
    // A renewal is one stop and one start. Unlike `configure` it touches neither the unit
    // registration nor the enabled state, since no init script changes.
    EXPECT_EQ(service_calls(),
              (std::vector<std::string>{"service tap7-tunnel stop", "service tap7-tunnel start"}));
    // The pairs are target below the PKI folder and source in the test PKI; certificates, keys and
    // the request each go to a subfolder, while the shared files stay at the top.
    const std::vector<std::pair<std::string, std::string>> placed = {{"ca.crt", "ca.crt"},
                                                                     {"private/ca.key", "ca.key"},
                                                                     {"issued/server.crt", "server.crt"},
                                                                     {"private/server.key", "server.key"},
                                                                     {"ta.key", "ta.key"},
                                                                     {"dh.pem", "dh.pem"},
                                                                     {"crl.pem", "crl.pem"},
                                                                     {"reqs/server.req", "server.req"}};
    for (const auto& [target, source] : placed) EXPECT_EQ(read_file(dir + target), pki(source)) << target;
    EXPECT_EQ(read_file(dir + "index.txt"), "x");
    // Private keys and the shared TLS key may be read by the owner alone; the public parts stay
    // readable for others.
    for (const char* key : {"private/ca.key", "private/server.key", "ta.key"})
        EXPECT_EQ(mode_of(dir + key), 0600u) << key;
    for (const char* plain : {"ca.crt", "issued/server.crt", "dh.pem"})
        EXPECT_EQ(mode_of(dir + plain), 0644u);

    // Equal bytes show only that the copy worked. openssl also confirms that the placed files fit
    // together: the server certificate chains to the placed CA, and the Diffie-Hellman parameters
    // are usable.
    EXPECT_EQ(sh("openssl verify -CAfile " + dir + "ca.crt " + dir + "issued/server.crt").status, 0);
    EXPECT_EQ(sh("openssl crl -in " + dir + "crl.pem -CAfile " + dir + "ca.crt -noout").status, 0);
    EXPECT_EQ(sh("openssl dhparam -in " + dir + "dh.pem -check -noout").status, 0);
    // No temporary file is left beside the targets.
    for (const auto& [path, content] : snapshot(dir))
        EXPECT_EQ(fs::path(path).filename().string().front() == '.', false) << path;
}

TEST_F(OpenVPN, TunnelRenewalCases) {
    const std::string dir = kEdgePki + "/tap7-pki/";
    ASSERT_TRUE(renew_tunnel());
    const auto before = snapshot(dir);
    const json ca = pki("ca.crt"), key = pki("ca.key"), dh = pki("dh.pem"), crt = pki("server.crt"),
               skey = pki("server.key"), ta = pki("ta.key");
    EdgeTunnelCertificate set(12, "tap7");

    // Optional contents missing or empty: their files keep their content.
    vesk::testing::reset_stubs();
    EXPECT_EQ(set.renew_ca(ca, key, dh, crt, skey, "new-ta", nullptr, nullptr, nullptr), json(true));
    EXPECT_EQ(read_file(dir + "ta.key"), "new-ta");
    EXPECT_EQ(read_file(dir + "crl.pem"), before.at(dir + "crl.pem"));
    EXPECT_EQ(read_file(dir + "index.txt"), "x");
    // An empty text in the last three positions counts as "not given", exactly like null. In the
    // required positions the two differ, as the empty dh below shows.
    EXPECT_EQ(set.renew_ca(ca, key, dh, crt, skey, ta, "", "", ""), json(true));
    EXPECT_EQ(read_file(dir + "crl.pem"), before.at(dir + "crl.pem"));
    EXPECT_EQ(read_file(dir + "reqs/server.req"), before.at(dir + "reqs/server.req"));

    // An empty dh is written as an empty file and the server starts.
    vesk::testing::reset_stubs();
    EXPECT_EQ(set.renew_ca(ca, key, "", crt, skey, ta, nullptr, nullptr, nullptr), json(true));
    EXPECT_EQ(read_file(dir + "dh.pem"), "");
    EXPECT_EQ(service_calls().back(), "service tap7-tunnel start");
    // Restores the real dh and ta contents, so that the snapshot taken next is a complete set to
    // compare the refusals with.
    ASSERT_TRUE(renew_tunnel());

    // A missing or non-text content in any of the nine positions (an
    // optional one may be missing): false, nothing stopped or written.
    const auto kept = snapshot(dir);
    // Null, a number, an object and a list are each put into one position at a time. Positions 0
    // to 5 are required and 6 to 8 optional, so null is left out for the last three, where it is
    // allowed: 6 tries for null and 9 for each other value, 33 in all.
    for (const json& bad : {json(), json(42), json::object(), json::array({"x"})}) {
        for (std::size_t position = 0; position < 9; ++position) {
            if (position >= 6 && bad.is_null()) continue;
            // The list is rebuilt for each try, so exactly one content is bad and the refusal
            // cannot come from an earlier position's value.
            std::vector<json> contents = {ca, key, dh, crt, skey, ta, nullptr, nullptr, nullptr};
            contents[position] = bad;
            vesk::testing::reset_stubs();
            EXPECT_EQ(set.renew_ca(contents[0], contents[1], contents[2], contents[3], contents[4],
                                   contents[5], contents[6], contents[7], contents[8]),
                      json(false))
                << position << " " << bad;
            EXPECT_TRUE(service_calls().empty()) << position << " " << bad;
            EXPECT_EQ(snapshot(dir), kept) << position << " " << bad;
        }
    }

    // A failed start: false, the new files in place.
    vesk::testing::reset_stubs();
    vesk::testing::script_stub_call("service", "tap7-tunnel start", {1, "", ""});
    // The contents are in place before the start is tried and are not rolled back when it fails;
    // false here means "written, but not running", unlike the false of the refusals above.
    EXPECT_EQ(set.renew_ca(ca, key, dh, crt, skey, "ta-2", nullptr, nullptr, nullptr), json(false));
    EXPECT_EQ(read_file(dir + "ta.key"), "ta-2");

    // A removed PKI folder is made again before the first write.
    fs::remove_all(dir);
    vesk::testing::reset_stubs();
    ASSERT_TRUE(renew_tunnel());
    for (const char* sub : {"reqs", "issued", "private"}) EXPECT_TRUE(fs::is_directory(dir + sub));
    EXPECT_EQ(read_file(dir + "private/server.key"), pki("server.key"));
}

TEST_F(OpenVPN, FailingWriteLeavesFilesAndServerAsTheyWere) {
    const std::string dir = kEdgePki + "/tap7-pki/";
    ASSERT_TRUE(renew_tunnel());
    const auto kept = snapshot(dir);
    // Only the subfolder with the private keys becomes a mount of its own. Made read-only, it lets
    // writes to the rest of the set succeed while those of the keys fail, so the failure falls in
    // the middle of a renewal.
    vesk::testing::private_tmpfs(dir + "private");
    // The new mount hides the files that were there, so they are written again from the snapshot.
    // The second snapshot then describes the state that must survive.
    for (const auto& [path, content] : kept)
        if (path.rfind(dir + "private/", 0) == 0) write_file(path, content);
    const auto before = snapshot(dir);
    ASSERT_EQ(sh("mount -o remount,ro '" + dir + "private'").status, 0);
    vesk::testing::reset_stubs();
    // A write failure is thrown and not turned into false, which is kept for refused contents and
    // failed starts. No service call is recorded, so the error arises before the server is
    // stopped.
    EXPECT_THROW(renew_tunnel(), std::system_error);
    EXPECT_TRUE(service_calls().empty());
    EXPECT_EQ(snapshot(dir), before);
    // Without this a later test that renews tap7 would still meet the read-only folder.
    sh("umount '" + dir + "private'");

    // The remote-access server: a main folder that cannot be written.
    Client client;
    // Plain letters are accepted, because `renew_ca` asks for non-empty text and does not judge
    // whether it is a certificate.
    ASSERT_EQ(client.renew_ca("a", "b", "c", "d", "e", "f"), json(true));
    json map = client_map();
    ASSERT_TRUE(client.configure(map));
    const auto main_before = snapshot("/etc/openvpn");
    ASSERT_EQ(sh("mount -o remount,ro /etc/openvpn").status, 0);
    vesk::testing::reset_stubs();
    EXPECT_THROW(client.renew_ca("a2", "b2", "c2", "d2", "e2", "f2"), std::system_error);
    // The earlier successful `configure` has written into the map, so the failing run gets an
    // untouched one.
    map = client_map();
    EXPECT_THROW(client.configure(map), std::system_error);
    EXPECT_TRUE(service_calls().empty());
    // The folder is made writable again before the comparison, also because the next test's SetUp
    // has to empty it.
    ASSERT_EQ(sh("mount -o remount,rw /etc/openvpn").status, 0);
    EXPECT_EQ(snapshot("/etc/openvpn"), main_before);
}

TEST_F(OpenVPN, CertificatesFromTheCloud) {
    vesk::testing::FakeCloud cloud;
    // The registration, the version, the service address and the token in Redis give the cloud
    // request what a registered node would have; the address points at the fake server of this
    // test.
    write_file("/etc/vesk/cloud_registration.json", R"({"client_id": "node-7", "client_secret": "s3cret"})");
    write_file("/opt/control.setvesk/version", "3.1.0\n");
    write_file("/etc/vesk/service_urls.json",
               platform::json_text::compact(json{{"config", cloud.url() + "/"}}));
    library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".",
                                                                           json{{"token", "tok-1"}});
    // Seven of the nine fields are given. Those for the index and the request are missing, which
    // must leave these files alone and not create them empty.
    const json answer = {{"ca.crt", pki("ca.crt")},
                         {"ca.key", pki("ca.key")},
                         {"dh.pem", pki("dh.pem")},
                         {"server.crt", pki("server.crt")},
                         {"server.key", pki("server.key")},
                         {"ta.key", pki("ta.key")},
                         {"crl", pki("crl.pem")}};
    cloud.on("GET", "/interfaces/private/12/certificates", CannedReply{200, answer.dump()});

    EdgeTunnelCertificate set(12, "tap7");
    EXPECT_EQ(set.update_certificates(), answer);
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].path, "/interfaces/private/12/certificates");
    EXPECT_EQ(read_file(set.pki_dir + "crl.pem"), pki("crl.pem")) << "crl goes in position 7";
    EXPECT_EQ(read_file(set.pki_dir + "ta.key"), pki("ta.key"));
    EXPECT_FALSE(fs::exists(set.pki_dir + "index.txt"));
    EXPECT_EQ(service_calls(),
              (std::vector<std::string>{"service tap7-tunnel stop", "service tap7-tunnel start"}));

    // Each of the nine fields reaches its own file.
    const json full = {{"ca.crt", "1"},     {"ca.key", "2"},     {"dh.pem", "3"},
                       {"server.crt", "4"}, {"server.key", "5"}, {"ta.key", "6"},
                       {"crl", "7"},        {"index", "8"},      {"req", "9"}};
    cloud.on("GET", "/interfaces/private/12/certificates", CannedReply{200, full.dump()});
    EXPECT_EQ(set.update_certificates(), full);
    const std::vector<std::string> positions = {
        "ca.crt", "private/ca.key", "dh.pem",    "issued/server.crt", "private/server.key",
        "ta.key", "crl.pem",        "index.txt", "reqs/server.req"};
    for (std::size_t i = 0; i < positions.size(); ++i)
        EXPECT_EQ(read_file(set.pki_dir + positions[i]), std::to_string(i + 1)) << positions[i];

    // An empty answer: nothing, no server action; the id as decimal text.
    cloud.clear();
    cloud.on("GET", "/interfaces/private/13/certificates", CannedReply{200, "{}"});
    vesk::testing::reset_stubs();
    // The id is a text here and a number above; both lead to the same form of path. An answer
    // without fields gives null, which a caller can tell from a set that was written.
    EXPECT_TRUE(EdgeTunnelCertificate("13", "tap7").update_certificates().is_null());
    EXPECT_TRUE(service_calls().empty());
    EXPECT_EQ(cloud.requests().size(), 1u);

    // An answer that is a list: an error, nothing written or stopped.
    const auto kept = snapshot(set.pki_dir);
    cloud.on("GET", "/interfaces/private/13/certificates", CannedReply{200, R"(["ca.crt"])"});
    EXPECT_ANY_THROW(EdgeTunnelCertificate("13", "tap7").update_certificates());
    EXPECT_TRUE(service_calls().empty());
    EXPECT_EQ(snapshot(set.pki_dir), kept);
    EXPECT_EQ(cloud.requests().size(), 2u);

    // An id that is no whole number never reaches the cloud.
    for (const json& id : {json("1/../2"), json(""), json(1.5), json()})
        EXPECT_THROW(EdgeTunnelCertificate(id, "tap7").update_certificates(), ConfigurationError) << id;
    EXPECT_EQ(cloud.requests().size(), 2u);
    // The fake cloud ends with this test, so its address must not stay behind for the tests that
    // follow.
    fs::remove("/etc/vesk/service_urls.json");
}

// ---------------------------------------------------------------------------
// Client files

TEST_F(OpenVPN, TunnelClientFiles) {
    EdgeTunnelCertificate set(12, "tap7");
    set.init_pki();
    const std::string dir = set.pki_dir;
    // The log collects lines from earlier tests as well. Remembering its length lets `new_errors`
    // return just what this test has added.
    const auto errors_before = vesk::testing::log_lines(kErrorLog).size();
    const auto new_errors = [&] {
        auto lines = vesk::testing::log_lines(kErrorLog);
        return std::vector<std::string>(lines.begin() + static_cast<long>(errors_before), lines.end());
    };

    EXPECT_EQ(set.add_client(42, "cert", "key"), json(true));
    EXPECT_EQ(read_file(dir + "issued/42.crt"), "cert");
    EXPECT_EQ(read_file(dir + "private/42.key"), "key");
    EXPECT_EQ(mode_of(dir + "private/42.key"), 0600u);
    EXPECT_EQ(mode_of(dir + "issued/42.crt"), 0644u);
    // The text "42" names the same files as the number 42, and a second call replaces the contents
    // without an error.
    EXPECT_EQ(set.add_client("42", "c2", "k2"), json(true));
    EXPECT_EQ(read_file(dir + "issued/42.crt"), "c2");
    // `add_client` writes no request, so one is placed by hand to show that `remove_client`
    // deletes it too.
    write_file(dir + "reqs/42.req", "req");

    EXPECT_EQ(set.remove_client("42", "crl-1"), json(true));
    for (const char* gone : {"issued/42.crt", "private/42.key", "reqs/42.req"})
        EXPECT_FALSE(fs::exists(dir + gone));
    EXPECT_EQ(read_file(dir + "crl.pem"), "crl-1");
    EXPECT_EQ(set.remove_client("77", "crl-2"), json(true)) << "no client files: only the CRL";
    EXPECT_EQ(read_file(dir + "crl.pem"), "crl-2");
    EXPECT_TRUE(new_errors().empty());

    // Client 5 really exists, so the refused removals below have something they could wrongly
    // delete.
    set.add_client("5", "c", "k");
    const auto files = snapshot(dir);
    // For a tunnel an empty text and the number 0 both mean "no id". The remote-access server
    // below accepts the two, so the checks cannot be shared between the classes as they are.
    EXPECT_EQ(set.add_client("", "c", "k"), json(false));
    EXPECT_EQ(set.add_client(0, "c", "k"), json(false));
    EXPECT_EQ(set.remove_client("5", ""), json(false));
    // Both the id and the CRL are missing here, and the log names the id: it is checked first.
    EXPECT_EQ(set.remove_client(nullptr, ""), json(false));
    EXPECT_EQ(set.add_client("a/b", "c", "k"), json(false));
    EXPECT_EQ(set.remove_client("a/b", "crl"), json(false));
    EXPECT_EQ(set.add_client("6", 17, "k"), json(false));
    EXPECT_EQ(set.remove_client("5", json::object()), json(false));
    EXPECT_EQ(snapshot(dir), files);
    // Eight calls were refused but six lines are expected: the two with "a/b" return false without
    // logging. The texts are compared letter by letter, so any change of wording in the library
    // has to be made here as well.
    EXPECT_EQ(new_errors(), (std::vector<std::string>{
                                "ERROR | openvpn.Switch.add_client: No client id provided.",
                                "ERROR | openvpn.Switch.add_client: No client id provided.",
                                "ERROR | opepvn.Switch.remove_client: No CRL file provided.",
                                "ERROR | opepvn.remove_client: No client id provided.",
                                "ERROR | openvpn.Switch.add_client: No client certificate or key provided.",
                                "ERROR | opepvn.Switch.remove_client: No CRL file provided."}));
    EXPECT_TRUE(service_calls().empty()) << "the tunnel server is left alone";
}

TEST_F(OpenVPN, RemoteAccessClientFiles) {
    Client client;
    const std::string dir = client.pki_dir;
    // The number 0 is an ordinary id here, and an empty one gives a file named just ".crt".
    EXPECT_EQ(client.add_client(0, "cert", "key"), json(true));
    EXPECT_EQ(read_file(dir + "issued/0.crt"), "cert");
    EXPECT_EQ(mode_of(dir + "private/0.key"), 0600u);
    EXPECT_EQ(client.add_client("", "c", "k"), json(true));
    EXPECT_TRUE(fs::exists(dir + "issued/.crt"));
    // Each added client leads to one reload; the server is neither stopped nor started for it.
    EXPECT_EQ(service_calls(),
              (std::vector<std::string>{"service openvpn@server reload", "service openvpn@server reload"}));

    write_file(dir + "reqs/0.req", "req");
    vesk::testing::reset_stubs();
    // The CRL is written twice, to the main folder and to the PKI folder, and one reload follows
    // after the three client files are gone.
    EXPECT_EQ(client.remove_client(0, "crl"), json(true));
    EXPECT_EQ(read_file(client.main_dir + "crl.pem"), "crl");
    EXPECT_EQ(read_file(dir + "crl.pem"), "crl");
    for (const char* gone : {"issued/0.crt", "private/0.key", "reqs/0.req"})
        EXPECT_FALSE(fs::exists(dir + gone));
    EXPECT_EQ(service_calls(), (std::vector<std::string>{"service openvpn@server reload"}));

    // A failed reload: false, the files in place.
    vesk::testing::script_stub_call("service", "openvpn@server reload", {1, "", ""});
    // The files are written before the reload, and a failed reload does not take them back. The
    // caller gets false although the client is already on disk.
    EXPECT_EQ(client.add_client("7", "c7", "k7"), json(false));
    EXPECT_EQ(read_file(dir + "issued/7.crt"), "c7");

    vesk::testing::reset_stubs();
    const auto files = snapshot("/etc/openvpn");
    // Null, a text with a slash and a list cannot name a file in the folder. Both calls refuse
    // them before touching a file or the service.
    for (const json& id : {json(), json("a/b"), json::array()}) {
        EXPECT_EQ(client.add_client(id, "c", "k"), json(false)) << id;
        EXPECT_EQ(client.remove_client(id, "crl"), json(false)) << id;
    }
    EXPECT_EQ(client.remove_client("7", ""), json(false));
    EXPECT_EQ(client.remove_client("7", nullptr), json(false));
    EXPECT_EQ(client.add_client("7", nullptr, "k"), json(false));
    EXPECT_EQ(snapshot("/etc/openvpn"), files);
    EXPECT_TRUE(service_calls().empty());
}

// ---------------------------------------------------------------------------
// The remote-access server

TEST_F(OpenVPN, RemoteAccessRenewal) {
    Client client;
    // A client's certificate is placed first to show that renewing the server's set leaves the PKI
    // folder with the issued clients untouched.
    write_file(client.pki_dir + "issued/9.crt", "client");
    const auto pki_before = snapshot(client.pki_dir);
    EXPECT_EQ(client.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"),
                              pki("server.key"), pki("ta.key")),
              json(true));
    EXPECT_EQ(service_calls(),
              (std::vector<std::string>{"service openvpn@server stop", "service openvpn@server start"}));
    // Here the six files lie side by side in the main folder, without the issued and private
    // subfolders of a tunnel's set.
    for (const char* file : {"ca.crt", "ca.key", "server.crt", "server.key", "ta.key", "dh.pem"})
        EXPECT_EQ(read_file(client.main_dir + file), pki(file)) << file;
    for (const char* key : {"ca.key", "server.key", "ta.key"})
        EXPECT_EQ(mode_of(client.main_dir + key), 0600u);
    EXPECT_EQ(mode_of(client.main_dir + "ca.crt"), 0644u);
    EXPECT_EQ(snapshot(client.pki_dir), pki_before);
    EXPECT_EQ(sh("openssl verify -CAfile /etc/openvpn/ca.crt /etc/openvpn/server.crt").status, 0);

    const auto files = snapshot("/etc/openvpn");
    // An empty text is refused as well, whereas the tunnel's renewal takes an empty dh and writes
    // it. All refusals come before the stop, so the running server keeps its files.
    for (const json& bad : {json(""), json(), json(7)}) {
        vesk::testing::reset_stubs();
        EXPECT_EQ(client.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"),
                                  pki("server.key"), bad),
                  json(false));
        EXPECT_TRUE(service_calls().empty());
        EXPECT_EQ(snapshot("/etc/openvpn"), files);
    }
    vesk::testing::script_stub_call("service", "openvpn@server start", {1, "", ""});
    EXPECT_EQ(client.renew_ca("a", "b", "c", "d", "e", "f"), json(false));
    // As with the tunnel, a failed start leaves the new contents in place.
    EXPECT_EQ(read_file("/etc/openvpn/ta.key"), "f");
}

TEST_F(OpenVPN, RemoteAccessPools) {
    // A network with the lowest and highest address that `configure` must put into the map, or
    // with empty texts when it must refuse the network.
    struct Case {
        std::string network;
        std::string first, last;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"10.8.0.0/24", "10.8.0.1", "10.8.0.254"},
        {"10.8.0.0/30", "10.8.0.1", "10.8.0.2"},
        {"10.0.0.0/8", "10.0.0.1", "10.255.255.254"},
        {"fd00::/64", "fd00::1", "fd00::ffff:ffff:ffff:fffe"},
        {"fd00::/126", "fd00::1", "fd00::2"},
        {"10.8.0.0/31", "", ""},
        {"10.8.0.7/32", "", ""},
        {"fd00::/127", "", ""},
        {"fd00::/128", "", ""},
        {"10.8.0.1/24", "", ""},
        {"not a network", "", ""},
    };
    Client client;
    for (const auto& c : cases) {
        vesk::testing::reset_stubs();
        // The files of the previous case are removed, so a configuration found after a refusal
        // could only come from the current one.
        sh("rm -f /etc/openvpn/server.conf /etc/openvpn/client-common.txt");
        json map = client_map(c.network);
        if (c.first.empty()) {
            EXPECT_THROW(client.configure(map), ConfigurationError) << c.network;
            EXPECT_TRUE(service_calls().empty()) << c.network;
            EXPECT_FALSE(fs::exists(client.configurtion_path));
            continue;
        }
        EXPECT_TRUE(client.configure(map)) << c.network;
        EXPECT_EQ(map["first_assignable_ip"], c.first);
        EXPECT_EQ(map["last_assignable_ip"], c.last);
        // Compared with a tunnel's sequence there is no `systemctl enable` here.
        EXPECT_EQ(service_calls(),
                  (std::vector<std::string>{"service openvpn@server stop", "systemctl daemon-reload",
                                            "service openvpn@server start"}));
        const std::string server = read_file(client.configurtion_path);
        // A colon occurs only in the IPv6 cases. The character after the address, a blank or a
        // slash, keeps an expected .1 from matching .10.
        if (c.network.find(':') == std::string::npos)
            EXPECT_NE(server.find("ifconfig " + c.first + " "), std::string::npos) << server;
        else
            EXPECT_NE(server.find("ifconfig-ipv6 " + c.first + "/"), std::string::npos) << server;
    }
    json missing = client_map();
    missing.erase("network");
    EXPECT_THROW(client.configure(missing), ConfigurationError);

    vesk::testing::script_stub_call("service", "openvpn@server start", {1, "", ""});
    json map = client_map();
    EXPECT_FALSE(client.configure(map));
    // False reports the failed start alone; the rendered configuration stays.
    EXPECT_TRUE(fs::exists(client.configurtion_path));
}

TEST_F(OpenVPN, RemoteAccessDnsData) {
    const std::string settings(Paths::Configurations::dns_settings);
    // An existing settings file is kept in memory and put back at the end, because the cases
    // overwrite or delete it.
    const bool had = fs::exists(settings);
    const std::string saved = had ? read_file(settings) : "";
    // The settings file's content with the lists expected from it. `domains` is false, and not an
    // empty list, when there are none.
    struct Case {
        json file;  // null: no settings file
        json servers;
        json domains;
    };
    const json defaults = json::array({"1.1.1.1", "1.0.0.1"});
    // The `dchp` text is split at commas and each piece is trimmed. Empty pieces are kept:
    // "alpha.lan,,beta.lan" gives three entries, the middle one empty. An empty text or false
    // gives no list at all. Without a `dns` entry the two default servers stand in, even when the
    // file exists.
    const std::vector<Case> cases = {
        {nullptr, defaults, false},
        {json::object(), defaults, false},
        {{{"dns", "9.9.9.9,2620:fe::fe"}, {"dchp", " alpha.lan, beta .lan "}},
         json::array({"9.9.9.9", "2620:fe::fe"}),
         json::array({"alpha.lan", "beta.lan"})},
        {{{"dchp", "alpha.lan,,beta.lan"}}, defaults, json::array({"alpha.lan", "", "beta.lan"})},
        {{{"dchp", "alpha.lan,"}}, defaults, json::array({"alpha.lan", ""})},
        {{{"dchp", ""}}, defaults, false},
        {{{"dchp", false}}, defaults, false},
    };
    Client client;
    for (const auto& c : cases) {
        if (c.file.is_null())
            fs::remove(settings);
        else
            write_file(settings, c.file.dump());
        json map = client_map();
        const json common = Client::common_configuration(map);
        EXPECT_EQ(common, json({{"interface_type", "tun"},
                                {"port", 1195},
                                {"public_ip", "192.0.2.10"},
                                {"dns_servers", c.servers},
                                {"domains", c.domains}}))
            << c.file;
        ASSERT_TRUE(client.configure(map));
        const std::string text = read_file(client.main_dir + "client-common.txt");
        // Builds the lines the client file must contain: first one per server, then one per
        // non-empty domain. For "alpha.lan," that makes two DNS lines with the defaults and one
        // DOMAIN-SEARCH line, although the data holds two domains.
        std::string expected;
        for (const auto& server : c.servers)
            expected += "dhcp-option DNS " + server.get<std::string>() + "\n";
        if (c.domains.is_array())
            for (const auto& domain : c.domains)
                if (!domain.get<std::string>().empty())
                    expected += "dhcp-option DOMAIN-SEARCH " + domain.get<std::string>() + "\n";
        // Looking for the block directly behind the "verb 3" line also fixes its order and that
        // nothing stands in between.
        EXPECT_NE(text.find("verb 3\n" + expected), std::string::npos) << text;
        EXPECT_EQ(text.find("DOMAIN-SEARCH \n"), std::string::npos);
        // The options belong to the client file alone; the server's configuration must not contain
        // them.
        const std::string server = read_file(client.configurtion_path);
        EXPECT_EQ(server.find("dhcp-option"), std::string::npos);
    }

    // Unusable settings are refused before the server is stopped.
    for (const json& file : {json{{"dns", "8.8.8.8\npush x"}}, json{{"dchp", "a.lan\nscript-security 2"}},
                             json{{"dchp", 5}}, json{{"dns", "not-an-address"}}}) {
        // A line break inside a value would start a new directive in the rendered file, such as
        // the `script-security 2` used here. The other two are a domain setting that is no text
        // and a server that is no address.
        write_file(settings, file.dump());
        vesk::testing::reset_stubs();
        json map = client_map();
        EXPECT_THROW(client.configure(map), ConfigurationError) << file;
        EXPECT_TRUE(service_calls().empty());
    }
    if (had)
        write_file(settings, saved);
    else
        fs::remove(settings);
}

TEST_F(OpenVPN, RenderedRemoteAccessServerStarts) {
    Client client;
    ASSERT_EQ(client.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"),
                              pki("server.key"), pki("ta.key")),
              json(true));
    // No client 1 exists, so this call serves only to place the PKI's CRL, which the server's
    // configuration refers to.
    EXPECT_EQ(client.remove_client("1", pki("crl.pem")), json(true));
    // IPv4 and IPv6 are rendered with different directives, and the /120 adds a small IPv6 pool.
    // openvpn itself judges whether it accepts each of them.
    for (const std::string network : {"10.8.0.0/24", "fd00::/64", "fd00::/120"}) {
        json map = client_map(network);
        ASSERT_TRUE(client.configure(map));
        EXPECT_TRUE(reaches_initialisation(client.configurtion_path)) << network;
    }
}

// A node that never revoked anyone has no CRL from the cloud, while both
// servers name one: the renewal gives each an empty list signed by its CA,
// and keeps a list the cloud sent.
TEST_F(OpenVPN, ServersStartOnANodeThatNeverRevokedAnyone) {
    // Two checks in one: openssl tests the list's signature against the given CA, then the
    // readable form must say that nothing is revoked. Either failing gives false.
    const auto empty_and_signed = [](const std::string& crl, const std::string& ca) {
        return sh("openssl crl -in '" + crl + "' -CAfile '" + ca + "' -noout").status == 0 &&
               sh("openssl crl -in '" + crl + "' -noout -text | grep -q 'No Revoked Certificates'").status ==
                   0;
    };
    Client client;
    // This `renew_ca` has no position for a CRL, so the list found afterwards can only have been
    // made by the renewal itself from the CA certificate and key.
    ASSERT_EQ(client.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"),
                              pki("server.key"), pki("ta.key")),
              json(true));
    EXPECT_TRUE(empty_and_signed(client.main_dir + "crl.pem", client.main_dir + "ca.crt"));
    EXPECT_EQ(mode_of(client.main_dir + "crl.pem"), 0644u);
    json map = client_map();
    ASSERT_TRUE(client.configure(map));
    EXPECT_TRUE(reaches_initialisation(client.configurtion_path));
    // The cloud's list, once there is one, stays through a renewal.
    ASSERT_EQ(client.remove_client("1", pki("crl.pem")), json(true));
    // The same renewal again, now with a crl.pem in place: it fills a gap and never replaces a
    // list that exists.
    ASSERT_EQ(client.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"),
                              pki("server.key"), pki("ta.key")),
              json(true));
    EXPECT_EQ(read_file(client.main_dir + "crl.pem"), pki("crl.pem"));

    EdgeTunnelCertificate set(12, "tap9");
    const std::string dir = kEdgePki + "/tap9-pki/";
    ASSERT_EQ(set.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"), pki("server.key"),
                           pki("ta.key"), nullptr, nullptr, nullptr),
              json(true));
    EXPECT_TRUE(empty_and_signed(dir + "crl.pem", dir + "ca.crt"));
    EdgeServerTunnel tunnel("tap9");
    ASSERT_TRUE(tunnel.configure(tunnel_map("tap9")));
    EXPECT_TRUE(reaches_initialisation(tunnel.configuration));
    // The text is not a real CRL on purpose: the renewal that follows must keep it by its mere
    // presence, without reading or judging it. The CRL position then holds an empty text where the
    // first renewal had null; both count as "not given".
    ASSERT_EQ(set.remove_client("4", "cloud-crl"), json(true));
    ASSERT_EQ(set.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"), pki("server.key"),
                           pki("ta.key"), "", nullptr, nullptr),
              json(true));
    EXPECT_EQ(read_file(dir + "crl.pem"), "cloud-crl");

    // A CA and key that sign nothing give no list; the start then tells.
    fs::remove(client.main_dir + "crl.pem");
    // Signing a list fails with these texts, but that alone does not make the renewal fail, and no
    // broken or empty crl.pem is left. A real server would then report the missing file at its
    // start.
    EXPECT_EQ(client.renew_ca("not a certificate", "not a key", pki("dh.pem"), pki("server.crt"),
                              pki("server.key"), pki("ta.key")),
              json(true))
        << "the stand-in service starts";
    EXPECT_FALSE(fs::exists(client.main_dir + "crl.pem"));
}

// ---------------------------------------------------------------------------
// Hostile input

TEST_F(OpenVPN, HostileInputIsRefusedBeforeAnythingChanges) {
    const auto folders = snapshot(kEdgeConf);
    // The names become parts of paths and service names, so both constructors check them. The
    // comparison afterwards shows that the check comes before the constructor makes its folders.
    for (const std::string name : {"", "..", "../x", "-x", "a\nb", "a/b", "abcdefghijklmnop"}) {
        EXPECT_THROW(EdgeServerTunnel{name}, ConfigurationError) << name;
        EXPECT_THROW(EdgeTunnelCertificate(12, name), ConfigurationError) << name;
    }
    EXPECT_EQ(snapshot(kEdgeConf), folders);

    EdgeServerTunnel tunnel("tap7");
    ASSERT_TRUE(tunnel.configure(tunnel_map()));
    const auto files = snapshot(kEdgeConf);
    const auto script = read_file(tunnel.init_script_path);
    // Each entry spoils one field of a valid map. The texts with a line break would add a
    // directive of their own to the configuration; the others are values outside the permitted
    // range, such as port 65536, one above the highest, or a prefix length of 33.
    const std::vector<std::pair<std::string, json>> bad = {
        {"port", "1194\nscript-security 2"},
        {"port", 0},
        {"port", 65536},
        {"protocol", "udp\nup /bin/sh"},
        {"protocol", "icmp"},
        {"interface_type", "tun\n"},
        {"interface_type", "ppp"},
        {"interface_name", "../x"},
        {"interface_name", "a\nb"},
        {"ip", "10.9.0.1\nx"},
        {"netmask", "255.255.255.0 up"},
        {"public_ip", "host\nscript-security 2"},
        {"network", "10.9.0.0/33"},
    };
    for (const auto& [key, value] : bad) {
        json map = tunnel_map();
        map[key] = value;
        vesk::testing::reset_stubs();
        // A plain try block is used so that the message can be read: it must name the very field
        // that was spoiled, which shows that no other check refused the map.
        try {
            tunnel.configure(map);
            ADD_FAILURE() << key << " " << value;
        } catch (const ConfigurationError& error) {
            EXPECT_EQ(std::string(error.what()), "OpenVPN configuration: unusable " + key);
        }
        // `configure` begins with a stop, so an empty record means the refusal came before the
        // first action and a running server is left alone.
        EXPECT_TRUE(service_calls().empty()) << key;
        EXPECT_EQ(snapshot(kEdgeConf), files) << key;
        EXPECT_EQ(read_file(tunnel.init_script_path), script);
    }
}

TEST_F(OpenVPN, ModuleRegistersItsMakers) {
    namespace ports = library::vpn::edge_openvpn;
    // The makers are looked up by module and entry name, the way code that does not know the
    // classes gets at them. Calling each one checks that the registered function has the expected
    // signature and returns an object.
    const auto make_tunnel =
        platform::module_loader::entry<ports::MakeTunnel>(ports::module_name, ports::tunnel_entry);
    EXPECT_NE(make_tunnel("tap7"), nullptr);
    const auto make_set =
        platform::module_loader::entry<ports::MakeCertificate>(ports::module_name, ports::certificate_entry);
    EXPECT_NE(make_set(12, "tap7"), nullptr);
    const auto make_client =
        platform::module_loader::entry<ports::MakeClient>(ports::module_name, ports::client_entry);
    EXPECT_NE(make_client(), nullptr);
}

}  // namespace
