// The hooks end to end: the remote-access OpenVPN server rendered from its
// template runs the installed hook program for a client that connects over
// loopback with a user name, a password and a uuid, and then leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "library/helper/settings.hpp"
#include "library/vpn/openvpn.hpp"
#include "library/vpn/vpnauth.hpp"
#include "tests/library/vpn/vpnauth_fixture.hpp"
#include "tests/support/shim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vpnauth_test;
using library::helper::settings::Paths;
using library::vpn::vpnauth::VPNAuth;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::write_file;

// Certificates, keys, login files and client configurations share this one fixed directory. The
// client configurations name these files by absolute path, and a later test overwrites what an
// earlier one left, so two tests of this file cannot run side by side.
const fs::path kPki = "/tmp/vpnauth-pki";

// Builds a throwaway PKI anew for each test: a CA, a server certificate marked serverAuth, and two
// client certificates whose common names are laptop and phone. The laptop's files are called
// client.*. OpenVPN by default lets a new connection push out an older one with the same common
// name, so two clients at once need two names.
void make_pki() {
    fs::create_directories(kPki);
    // In the raw string C++ leaves the backslashes and $ec alone: printf turns \n into line
    // breaks, and the shell splits the unquoted $ec into separate openssl options. The CRL is
    // generated after index.txt is emptied, so it revokes nobody. set -e ends the script at the
    // first command that fails.
    const auto made = sh("set -e; cd " + kPki.string() + R"(
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.crt -days 30 -subj /CN=test-ca 2>/dev/null
openssl req $ec -keyout server.key -out server.req -subj /CN=server 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.req -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 30 -extfile server.ext 2>/dev/null
openssl req $ec -keyout client.key -out client.req -subj /CN=laptop 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -in client.req -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 30 -extfile client.ext 2>/dev/null
openssl req $ec -keyout phone.key -out phone.req -subj /CN=phone 2>/dev/null
openssl x509 -req -in phone.req -CA ca.crt -CAkey ca.key -CAcreateserial -out phone.crt -days 30 -extfile client.ext 2>/dev/null
: > index.txt
echo 1000 > crlnumber
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n' > ca.cnf
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.crt -out crl.pem 2>/dev/null
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem
openvpn --genkey secret ta.key
)");
    // A failure here returns from make_pki only; gtest then skips the test body because a fatal
    // failure was recorded during SetUp.
    ASSERT_EQ(made.status, 0) << made.output;
}

// Returns the file's text rather than its path, because renew_ca and remove_client take contents.
std::string pki(const std::string& name) {
    return read_file(kPki / name);
}

// Polls every 100 ms, so the default of 30 means 300 tries plus a last one. Only the sleeps are
// counted: a condition that is slow itself stretches the wait beyond `seconds`. It returns as soon
// as the condition holds, which keeps passing tests fast.
bool eventually(const std::function<bool()>& condition, int seconds = 30) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop ends with a sleep, so one more check catches a condition that came true during it.
    return condition();
}

// Adds the certificates and the cleanup of the OpenVPN processes to NodeTest. Tests reach those
// processes only through the pid files that openvpn writes, so a process started without
// --writepid to one of these paths would outlive its test.
class HooksEndToEnd : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        vesk::testing::private_tmpfs("/etc/openvpn");
        sh("mkdir -p /etc/openvpn/easy-rsa/pki/issued /etc/openvpn/easy-rsa/pki/private "
           "/etc/openvpn/easy-rsa/pki/reqs");
        make_pki();
    }
    // The processes are told to quit before NodeTest is torn down, because their exit can still
    // run hooks that use what that fixture provides.
    void TearDown() override {
        // A test may fail before it has started either process, hence the check for each pid file.
        // In the first test server and client share a namespace, so the client's `dev tun` takes
        // the next free device, tun1, beside the server's tun0.
        sh("for p in /tmp/vpnauth-client.pid /tmp/vpnauth-server.pid; do [ -f $p ] && kill $(cat $p); done; "
           "sleep 0.5; ip link del tun0 2>/dev/null; ip link del tun1 2>/dev/null; true");
        NodeTest::TearDown();
    }
};

// Runs one client twice against one server: first the auth service refuses the password and
// nothing may be stored, then it accepts and each trace of the session is checked, both while it
// lasts and after it ends.
TEST_F(HooksEndToEnd, SignInRecordCounterTokenAndDisconnect) {
    library::vpn::openvpn::Client server;
    // Six texts of much the same shape go in by position: CA certificate, CA key, DH parameters,
    // server certificate, server key, tls-auth key. The compiler would not notice two of them
    // swapped.
    ASSERT_EQ(server.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"),
                              pki("server.key"), pki("ta.key")),
              json(true));
    ASSERT_EQ(server.remove_client("1", pki("crl.pem")), json(true));
    json map = {{"purpose", "client"},
                {"vpn_type", "openvpn"},
                {"interface_type", "tun"},
                {"port", 11951},
                {"protocol", "udp"},
                {"interface_name", "tun0"},
                {"ip", nullptr},
                {"network", "10.8.0.0/24"},
                {"netmask", "255.255.255.0"},
                {"public_ip", "127.0.0.1"},
                {"network_ip", "10.8.0.0"}};
    ASSERT_TRUE(server.configure(map));
    const std::string configuration = read_file(server.configurtion_path);
    // Checked before anything is started: without the learn-address hook no device would be
    // recorded, and the test would fail much later on a timeout that says less.
    ASSERT_NE(configuration.find("learn-address"), std::string::npos) << configuration;

    // auth-user-pass reads the user name from the first line and the password from the second. The
    // space in the password shows whether it survives the way through the hook in one piece.
    write_file(kPki / "login.txt", "ann@example.com\npa ss\n");
    // push-peer-info makes the client send its UV_ variables, which is how UV_UUID reaches the
    // server's hooks. explicit-exit-notify has the client announce its exit; over UDP the server
    // would otherwise notice only when its keepalive runs out. remote-cert-tls server requires the
    // serverAuth usage that make_pki puts in server.ext.
    write_file(kPki / "client.conf",
               "client\ndev tun\nproto udp\nremote 127.0.0.1 11951\nnobind\n"
               "ca " +
                   (kPki / "ca.crt").string() + "\ncert " + (kPki / "client.crt").string() + "\nkey " +
                   (kPki / "client.key").string() + "\ntls-auth " + (kPki / "ta.key").string() +
                   " 1\nauth-user-pass " + (kPki / "login.txt").string() +
                   "\nsetenv UV_UUID abc\npush-peer-info\nremote-cert-tls server\n"
                   "explicit-exit-notify 1\nverb 3\n");
    // With the trailing & the shell returns at once, so status 0 says only that the command was
    // launched. Whether openvpn really came up is read from its log.
    ASSERT_EQ(sh("openvpn --config " + server.configurtion_path +
                 " --writepid /tmp/vpnauth-server.pid > /tmp/vpnauth-server.log 2>&1 &")
                  .status,
              0);
    ASSERT_TRUE(eventually([] {
        return read_file("/tmp/vpnauth-server.log").find("Initialization Sequence Completed") !=
               std::string::npos;
    })) << read_file("/tmp/vpnauth-server.log");
    // A password the cloud refuses keeps the client out.
    cloud_.on("POST", "/auth/user", CannedReply{401, R"({"status": false, "results": {}})"});
    ASSERT_EQ(sh("openvpn --config " + (kPki / "client.conf").string() +
                 " --writepid /tmp/vpnauth-client.pid > /tmp/vpnauth-client.log 2>&1 &")
                  .status,
              0);
    ASSERT_TRUE(eventually([] {
        return read_file("/tmp/vpnauth-client.log").find("AUTH_FAILED") != std::string::npos;
    })) << read_file("/tmp/vpnauth-client.log");
    // One request only: neither the hook nor the client tries the refused password again. The two
    // checks after it show that a refusal leaves no device row and no user document.
    EXPECT_EQ(requests_to("/auth/user").size(), 1u);
    EXPECT_TRUE(device_rows().empty());
    EXPECT_TRUE(user_document("ann@example.com").is_null());
    // By default an OpenVPN client quits on AUTH_FAILED, so the kill may find no process and its
    // error is dropped. The pauses let the refused session finish before the recorded requests are
    // cleared, so that nothing of it is counted below.
    sh("sleep 1; kill $(cat /tmp/vpnauth-client.pid) 2>/dev/null; sleep 0.5; true");
    cloud_.clear();
    cloud_.on("POST", "/auth/user", CannedReply{200, kUserSignIn});
    cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
    cloud_.on("POST", "/device/login", CannedReply{200, "{}"});
    cloud_.on("POST", "/device/logout", CannedReply{200, "{}"});

    ASSERT_EQ(sh("openvpn --config " + (kPki / "client.conf").string() +
                 " --writepid /tmp/vpnauth-client.pid > /tmp/vpnauth-client.log 2>&1 &")
                  .status,
              0);
    ASSERT_TRUE(eventually([] {
        return read_file("/tmp/vpnauth-client.log").find("Initialization Sequence Completed") !=
               std::string::npos;
    })) << read_file("/tmp/vpnauth-client.log")
        << read_file("/tmp/vpnauth-server.log");

    // Sign-in: the password went to the auth service, the token is kept.
    const auto sign_in = requests_to("/auth/user");
    ASSERT_EQ(sign_in.size(), 1u);
    // The whole body is compared, so an extra or missing field fails as well. JSON objects compare
    // without regard to the order of their keys, and sdn_id has to be a string, not a number.
    EXPECT_EQ(json::parse(sign_in[0].body),
              (json{{"email", "ann@example.com"}, {"password", "pa ss"}, {"sdn_id", "3"}}));
    EXPECT_EQ(user_document("ann@example.com").value("token", ""), "user-tok");

    // The address: the record under the uuid's MAC, the counter, the login.
    ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); }))
        << read_file("/tmp/vpnauth-server.log");
    // Rows, counter and the "new" event are read without a further wait. That relies on the hook
    // having dealt with all of them before it calls /device/login, the request just waited for.
    const json rows = device_rows();
    ASSERT_EQ(rows.size(), 1u);
    // This is what the uuid abc maps to, not the MAC of an interface. The literal pins the
    // mapping: mac_of would follow a change in the hash unnoticed, while records stored earlier
    // would no longer match.
    EXPECT_EQ(rows[0]["mac"], json("48:39:af:69:88:3c"));
    EXPECT_EQ(rows[0]["ip"], json("10.8.0.2"));
    EXPECT_EQ(counter(), "1");
    // The token was stored by the sign-in hook and is used here by the learn-address hook, so this
    // also shows the handover through the user document.
    EXPECT_EQ(requests_to("/device/login")[0].header("Authorization"), "Bearer user-tok");
    EXPECT_EQ(bodies_to("/log/event").at(0)["event"], json("new"));

    // The client leaves: logged out, record and token gone.
    sh("kill $(cat /tmp/vpnauth-client.pid)");
    // The logout request and the row's removal are separate effects of the disconnect, so both are
    // waited for together. The checks that follow poll too, since they concern later steps of the
    // same hook run.
    ASSERT_TRUE(eventually([this] {
        return !requests_to("/device/logout").empty() && device_rows().empty();
    })) << read_file("/tmp/vpnauth-server.log");
    EXPECT_TRUE(eventually([] { return user_document("ann@example.com").is_null(); }));
    // The event and the count follow the record's removal.
    EXPECT_TRUE(eventually([this] { return bodies_to("/log/event").back()["event"] == json("remove"); }));
    EXPECT_TRUE(eventually([] { return counter() == "0"; })) << "the client is no longer counted";
}

// A client in a namespace of its own, reached over a veth pair, so that its
// traffic really goes through the tunnel.
class ClientInANamespace : public HooksEndToEnd {
protected:
    void SetUp() override {
        HooksEndToEnd::SetUp();
        // vov1 gets its address only after the move, because an interface loses its addresses when
        // it changes namespace. The && chain makes the status cover each step.
        const auto made =
            sh("ip netns add ovpeer && ip link add vov0 type veth peer name vov1 && ip link set vov1 netns "
               "ovpeer"
               " && ip addr add 10.96.0.1/24 dev vov0 && ip link set vov0 up && ip netns exec ovpeer sh -c"
               " 'ip link set lo up && ip addr add 10.96.0.2/24 dev vov1 && ip link set vov1 up'");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    // The client is killed with -9 and its namespace removed before the base class stops the
    // server. Semicolons rather than && let the later deletions run when an earlier one finds
    // nothing; removing one end of a veth pair removes the other too.
    void TearDown() override {
        sh("[ -f /tmp/vpnauth-client.pid ] && kill -9 $(cat /tmp/vpnauth-client.pid); sleep 0.3;"
           " ip netns del ovpeer; ip link del vov0; ip link del tap0; true");
        HooksEndToEnd::TearDown();
    }

    // Starts the remote-access server rendered from its template with
    // `interface_type`, on port 11952.
    void start_server(const std::string& interface_type) {
        // The ASSERT macros return from this helper only, not from the test that calls it. A
        // caller that must not go on after a failed start has to wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        library::vpn::openvpn::Client server;
        ASSERT_EQ(server.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"),
                                  pki("server.key"), pki("ta.key")),
                  json(true));
        ASSERT_EQ(server.remove_client("1", pki("crl.pem")), json(true));
        // Only interface_type varies between tests; interface_name stays tun0 even for tap.
        // public_ip is the host's end of the first veth pair, the address this client's `remote`
        // line uses.
        json map = {{"purpose", "client"},
                    {"vpn_type", "openvpn"},
                    {"interface_type", interface_type},
                    {"port", 11952},
                    {"protocol", "udp"},
                    {"interface_name", "tun0"},
                    {"ip", nullptr},
                    {"network", "10.8.0.0/24"},
                    {"netmask", "255.255.255.0"},
                    {"public_ip", "10.96.0.1"},
                    {"network_ip", "10.8.0.0"}};
        ASSERT_TRUE(server.configure(map));
        ASSERT_EQ(sh("openvpn --config " + server.configurtion_path +
                     " --writepid /tmp/vpnauth-server.pid > /tmp/vpnauth-server.log 2>&1 &")
                      .status,
                  0);
        ASSERT_TRUE(eventually([] {
            return read_file("/tmp/vpnauth-server.log").find("Initialization Sequence Completed") !=
                   std::string::npos;
        })) << read_file("/tmp/vpnauth-server.log");
        write_file(kPki / "login.txt", "ann@example.com\npa ss\n");
        // The client's `dev` has to be of the server's type, as a tun and a tap end cannot
        // exchange traffic. This file serves connect(); TwoClients writes a configuration for each
        // device instead.
        write_file(kPki / "client.conf",
                   "client\ndev " + interface_type + "\nproto udp\nremote 10.96.0.1 11952\nnobind\nca " +
                       (kPki / "ca.crt").string() + "\ncert " + (kPki / "client.crt").string() + "\nkey " +
                       (kPki / "client.key").string() + "\ntls-auth " + (kPki / "ta.key").string() +
                       " 1\nauth-user-pass " + (kPki / "login.txt").string() +
                       "\nsetenv UV_UUID abc\npush-peer-info\nremote-cert-tls server\n"
                       "explicit-exit-notify 1\nverb 3\n");
    }
    // Starts the client in its namespace and waits until it is connected.
    void connect(const std::string& log) {
        // A second connection needs a log path of its own, since the first log already holds the
        // line waited for. The pid file, however, is shared: it names the latest client only. A
        // network namespace does not separate process ids, so that pid can be killed from the
        // host.
        ASSERT_EQ(sh("ip netns exec ovpeer openvpn --config " + (kPki / "client.conf").string() +
                     " --writepid /tmp/vpnauth-client.pid > " + log + " 2>&1 &")
                      .status,
                  0);
        ASSERT_TRUE(eventually([&log] {
            return read_file(log).find("Initialization Sequence Completed") != std::string::npos;
        })) << read_file(log)
            << read_file("/tmp/vpnauth-server.log");
    }
    // Whether the client reaches the server's end of the tunnel.
    static bool pings_through() {
        // Each failed ping itself waits up to one second, so the 10 given here is not the real
        // limit: 100 tries of 1 s plus 0.1 s sleep come to about 110 s before a dead tunnel is
        // reported.
        return eventually([] { return sh("ip netns exec ovpeer ping -c 1 -W 1 10.8.0.1").status == 0; }, 10);
    }
    // Clearing first also drops the requests recorded so far, so counts begin at zero.
    // device_status applies to login and logout alike, while sign-in and events still succeed. A
    // test that wants another answer for a path sets it after this call.
    void answer_everything(int device_status = 200) {
        cloud_.clear();
        cloud_.on("POST", "/auth/user", CannedReply{200, kUserSignIn});
        cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
        cloud_.on("POST", "/device/login", CannedReply{device_status, "{}"});
        cloud_.on("POST", "/device/logout", CannedReply{device_status, "{}"});
    }
};

// A client killed without a word and started again signs in anew before
// the server drops its old session: that session's end must leave the new
// one its token, its record and its traffic.
TEST_F(ClientInANamespace, AReconnectingClientKeepsItsTraffic) {
    // The replies may be set after the server is up, because the first request is expected only
    // when a client connects.
    start_server("tun");
    answer_everything();
    connect("/tmp/vpnauth-client.log");
    ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); }))
        << read_file("/tmp/vpnauth-server.log");
    EXPECT_TRUE(pings_through()) << read_file("/tmp/vpnauth-server.log");

    // SIGKILL leaves the client no chance to send its exit notice, so the server still holds the
    // old session when the new one signs in.
    sh("kill -9 $(cat /tmp/vpnauth-client.pid); sleep 0.5");
    // From here on the recorded requests belong to the reconnection. The different token in the
    // next reply tells the two sessions apart in each later check.
    cloud_.clear();
    cloud_.on("POST", "/auth/user",
              CannedReply{200, R"({"status": true, "results": {"token": "second-tok"}})"});
    cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
    cloud_.on("POST", "/device/login", CannedReply{200, "{}"});
    cloud_.on("POST", "/device/logout", CannedReply{200, "{}"});
    connect("/tmp/vpnauth-client-2.log");
    ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); }))
        << read_file("/tmp/vpnauth-server.log");
    EXPECT_TRUE(pings_through()) << read_file("/tmp/vpnauth-server.log");
    // OpenVPN does not learn an address whose learn-address hook exits with an error, and the
    // client's traffic is then not routed.
    EXPECT_EQ(read_file("/tmp/vpnauth-server.log").find("Learn FAILED"), std::string::npos)
        << read_file("/tmp/vpnauth-server.log");
    // The old session's end runs after this token was stored. Had it removed the user document
    // without regard to the session, the token would be gone here.
    EXPECT_EQ(user_document("ann@example.com").value("token", ""), "second-tok");
    EXPECT_EQ(requests_to("/device/login").back().header("Authorization"), "Bearer second-tok");
    // The old session logged its device out with its own token before the
    // new one logged it in again.
    const auto logouts = requests_to("/device/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].header("Authorization"), "Bearer user-tok");
    // Keeps the path of the last request that begins with /device/; rfind with position 0 matches
    // at the start only. With logout last, the device service would take a connected client for
    // one that has left.
    std::string last_device_call;
    for (const auto& request : cloud_.requests())
        if (request.path.rfind("/device/", 0) == 0) last_device_call = request.path;
    EXPECT_EQ(last_device_call, "/device/login");
    const json rows = device_rows();
    // Both sessions present the uuid abc and so the same MAC, which must give one row. A count of
    // 2 would mean the old session was not taken off, 0 that its end took the new one off as well.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["mac"], json("48:39:af:69:88:3c"));
    EXPECT_EQ(counter(), "1");

    // The new session's own end removes what it stored.
    sh("kill $(cat /tmp/vpnauth-client.pid)");
    // Two logouts are expected because the requests were not cleared after the reconnection: the
    // old session's and this one.
    EXPECT_TRUE(eventually([this] {
        return device_rows().empty() && requests_to("/device/logout").size() == 2;
    })) << read_file("/tmp/vpnauth-server.log");
    EXPECT_EQ(requests_to("/device/logout").back().header("Authorization"), "Bearer second-tok");
    EXPECT_TRUE(eventually([] { return user_document("ann@example.com").is_null(); }));
    EXPECT_TRUE(eventually([] { return counter() == "0"; })) << counter();
}

// The device and log services failing never cost a client its address.
TEST_F(ClientInANamespace, AFailingDeviceServiceCutsNoClientOff) {
    start_server("tun");
    // The 500 applies to both device calls. The next line makes the log service fail too, with an
    // HTML body, so the hook also meets an answer that is not JSON.
    answer_everything(500);
    cloud_.on("POST", "/log/event", CannedReply{500, "<html>down</html>", "text/html"});
    connect("/tmp/vpnauth-client.log");
    ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); }))
        << read_file("/tmp/vpnauth-server.log");
    EXPECT_TRUE(pings_through()) << read_file("/tmp/vpnauth-server.log");
    // The row is there although the login was answered with 500, so storing the record does not
    // depend on the device service.
    EXPECT_EQ(device_rows().size(), 1u);
}

// A TAP server learns MAC addresses: the client's device is recorded under
// its pool address and its uuid's MAC, and its traffic flows.
TEST_F(ClientInANamespace, ATapServerRecordsItsClients) {
    start_server("tap");
    answer_everything();
    connect("/tmp/vpnauth-client.log");
    ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); }))
        << read_file("/tmp/vpnauth-server.log");
    EXPECT_TRUE(pings_through()) << read_file("/tmp/vpnauth-server.log");
    const json rows = device_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["mac"], json("48:39:af:69:88:3c"));
    EXPECT_EQ(rows[0]["ip"], json("10.8.0.2"));
    EXPECT_EQ(counter(), "1");

    // The client's frames come from another MAC: OpenVPN learns it behind
    // the same client, whose device is already recorded and counted.
    const auto learnt = [] {
        const std::string log = read_file(VPNAuth::event_log);
        std::size_t count = 0;
        for (std::size_t at = log.find("add 10.8.0.2 "); at != std::string::npos;
             at = log.find("add 10.8.0.2 ", at + 1))
            ++count;
        return count;
    };
    // The event log is only appended to during the session, so the new MAC shows as a rise over
    // this number rather than as a fixed count.
    const std::size_t before = learnt();
    // The change alone tells the server nothing. The ping that follows sends frames from the new
    // address, and those make OpenVPN learn it and run the hook again.
    ASSERT_EQ(sh("ip netns exec ovpeer ip link set tap0 address 02:00:00:00:00:77").status, 0);
    EXPECT_TRUE(pings_through()) << read_file("/tmp/vpnauth-server.log");
    // Without this wait the two checks below could pass simply because the hook had not run yet.
    ASSERT_TRUE(eventually([&] { return learnt() > before; })) << read_file(VPNAuth::event_log);
    EXPECT_EQ(device_rows().size(), 1u);
    EXPECT_EQ(counter(), "1") << "one client, counted once";

    sh("kill $(cat /tmp/vpnauth-client.pid)");
    EXPECT_TRUE(eventually([] { return device_rows().empty(); })) << read_file("/tmp/vpnauth-server.log");
    EXPECT_TRUE(eventually([] { return counter() == "0"; })) << counter();
}

// One device of a VPN client: its certificate, the namespace it runs in and
// the server's address there, and what it signs in with.
struct Device {
    std::string name;  // of its certificate and its files
    // Namespace the client runs in; `server` has to be the host's end of the veth pair that leads
    // there.
    std::string netns;
    std::string server;
    std::string user;
    std::string uuid;
};
// Laptop and phone share the user but differ in uuid, certificate and namespace, so they make two
// device rows and one user document.
const Device kLaptop{"laptop", "ovpeer", "10.96.0.1", "ann@example.com", "abc"};
const Device kPhone{"phone", "ovpeer2", "10.96.1.1", "ann@example.com", "def"};
// Another user who presents the laptop's uuid.
const Device kBobsPhone{"phone", "ovpeer2", "10.96.1.1", "bob@example.com", "abc"};

// Two clients of the remote-access server at once, each in a namespace of
// its own.
class TwoClients : public ClientInANamespace {
protected:
    void SetUp() override {
        ClientInANamespace::SetUp();
        const auto made =
            sh("ip netns add ovpeer2 && ip link add vov2 type veth peer name vov3 && ip link set vov3 netns "
               "ovpeer2 && ip addr add 10.96.1.1/24 dev vov2 && ip link set vov2 up && ip netns exec ovpeer2"
               " sh -c 'ip link set lo up && ip addr add 10.96.1.2/24 dev vov3 && ip link set vov3 up'");
        ASSERT_EQ(made.status, 0) << made.output;
        // Tests wait for particular lines in this log; a line left by an earlier test would end
        // such a wait too soon.
        std::filesystem::remove(VPNAuth::event_log);
    }
    void TearDown() override {
        // Does nothing for a device that was not started or has already been stopped, as stop()
        // checks for the pid file and removes it.
        for (const char* name : {"laptop", "phone"}) stop(name, "-9");
        sh("sleep 0.3; ip netns del ovpeer2; ip link del vov2; true");
        ClientInANamespace::TearDown();
    }

    // Files go by the device's name, not its user. kPhone and kBobsPhone are both called phone, so
    // they would overwrite each other's files and cannot be connected at the same time.
    static std::string pid_file(const std::string& name) { return "/tmp/vpnauth-" + name + ".pid"; }
    static std::string log_file(const std::string& name) { return "/tmp/vpnauth-" + name + ".log"; }

    // Starts the device's client and waits until it is connected.
    static void start(const Device& device) {
        const fs::path login = kPki / (device.name + "-login.txt");
        const fs::path configuration = kPki / (device.name + ".conf");
        // make_pki stores the certificate with common name laptop as client.crt, so this one name
        // is translated; phone is used as it is.
        const std::string key = device.name == "laptop" ? "client" : device.name;
        write_file(login, device.user + "\npa ss\n");
        // The device type is fixed to tun here, so these clients need a server started with
        // start_server("tun").
        write_file(configuration,
                   "client\ndev tun\nproto udp\nremote " + device.server + " 11952\nnobind\nca " +
                       (kPki / "ca.crt").string() + "\ncert " + (kPki / (key + ".crt")).string() + "\nkey " +
                       (kPki / (key + ".key")).string() + "\ntls-auth " + (kPki / "ta.key").string() +
                       " 1\nauth-user-pass " + login.string() + "\nsetenv UV_UUID " + device.uuid +
                       "\npush-peer-info\nremote-cert-tls server\nexplicit-exit-notify 1\nverb 3\n");
        const std::string log = log_file(device.name);
        ASSERT_EQ(sh("ip netns exec " + device.netns + " openvpn --config " + configuration.string() +
                     " --writepid " + pid_file(device.name) + " > " + log + " 2>&1 &")
                      .status,
                  0);
        ASSERT_TRUE(eventually([&log] {
            return read_file(log).find("Initialization Sequence Completed") != std::string::npos;
        })) << read_file(log)
            << read_file("/tmp/vpnauth-server.log");
    }
    // Ends the device's client: with SIGTERM it tells the server it leaves.
    static void stop(const std::string& name, const std::string& signal = "-TERM") {
        // Returns without waiting for the client to end, so callers poll for the effect. Removing
        // the pid file makes a second stop harmless: it cannot hit another process that has since
        // been given the same pid.
        const std::string pid = pid_file(name);
        sh("[ -f " + pid + " ] && kill " + signal + " $(cat " + pid + "); rm -f " + pid + "; true");
    }

    // The sign-ins answer with these tokens in turn.
    void answer_sign_ins(const std::vector<std::string>& tokens) {
        // Must come first, since it clears the replies and sets a single one for /auth/user, which
        // the list below replaces.
        answer_everything();
        std::vector<CannedReply> replies;
        // The raw string is split around the token: laptop-tok becomes {"status": true, "results":
        // {"token": "laptop-tok"}}. Tokens go out by order of sign-in, not by device, so a test
        // has to connect its clients one after the other.
        for (const auto& token : tokens)
            replies.push_back({200, R"({"status": true, "results": {"token": ")" + token + R"("}})"});
        cloud_.on("POST", "/auth/user", replies);
    }
    // The device service's calls on `path`: "MAC IP TOKEN" each, in order.
    std::vector<std::string> device_calls(const std::string& path) const {
        std::vector<std::string> calls;
        for (const auto& request : requests_to(path)) {
            const json body = json::parse(request.body);
            calls.push_back(body["mac"].dump() + " " + body["ip"].dump() + " " +
                            request.header("Authorization"));
        }
        return calls;
    }
    static bool recorded(const std::string& mac) {
        for (const json& row : device_rows())
            if (row["mac"] == json(mac)) return true;
        return false;
    }
};

// Uses the hook's own functions, so the result follows any change in them. The tests that compare
// with a literal MAC are the ones that pin the value.
std::string mac_of(const Device& device) {
    return VPNAuth::integer_to_mac(VPNAuth::hashcode(device.uuid));
}

// Two devices of one user, each signed in with a token of its own: each
// one that leaves is logged out with the token it logged in with, whichever
// leaves first.
TEST_F(TwoClients, EachDeviceOfAUserIsLoggedOutWhenItLeaves) {
    start_server("tun");
    // Both rounds run against the same server, so the second also shows that the first left no
    // row, user document or count behind.
    for (const bool laptop_first : {true, false}) {
        const std::string order = laptop_first ? "laptop leaves first" : "phone leaves first";
        answer_sign_ins({"laptop-tok", "phone-tok"});
        // start() can only return from itself when one of its ASSERTs fails; this macro carries
        // the failure on and ends the test.
        ASSERT_NO_FATAL_FAILURE(start(kLaptop));
        // The phone may start only after the laptop's login has arrived. Otherwise the phone could
        // receive laptop-tok, and logins[0] would not surely be the laptop's.
        ASSERT_TRUE(eventually([this] { return requests_to("/device/login").size() == 1; })) << order;
        ASSERT_NO_FATAL_FAILURE(start(kPhone));
        ASSERT_TRUE(eventually([this] { return requests_to("/device/login").size() == 2; }))
            << order << read_file("/tmp/vpnauth-server.log");
        const std::vector<std::string> logins = device_calls("/device/login");
        ASSERT_EQ(device_rows().size(), 2u) << order;
        EXPECT_EQ(counter(), "2") << order;

        const Device& first = laptop_first ? kLaptop : kPhone;
        const Device& second = laptop_first ? kPhone : kLaptop;
        stop(first.name);
        // The second client is stopped only after the first one's row is gone, which fixes the
        // order in which the logouts arrive.
        ASSERT_TRUE(eventually([&] { return !recorded(mac_of(first)); }))
            << order << read_file("/tmp/vpnauth-server.log");
        stop(second.name);
        EXPECT_TRUE(eventually([this] {
            return device_rows().empty() && requests_to("/device/logout").size() >= 2;
        })) << order
            << ": logouts sent: " << requests_to("/device/logout").size();
        // logins holds the laptop's call, then the phone's. When the phone leaves first the
        // logouts come the other way round, so the entries are swapped. Each entry carries MAC,
        // address and token, so a logout with the other device's token fails the comparison.
        const std::vector<std::string> expected =
            laptop_first ? logins : std::vector<std::string>{logins[1], logins[0]};
        EXPECT_EQ(device_calls("/device/logout"), expected) << order;
        EXPECT_TRUE(eventually([] { return user_document("ann@example.com").is_null(); }))
            << order << ": " << user_document("ann@example.com");
        EXPECT_TRUE(eventually([] { return counter() == "0"; })) << order << ": " << counter();
    }
}

// A disconnect whose logout at the device service is late or cannot be
// made still removes the record and uncounts the client, so that the next
// client given the address is recorded as itself.
TEST_F(TwoClients, ARecordGoesWhateverTheDeviceServiceDoes) {
    start_server("tun");
    // Kept so that the file can be put back after each case, since the second one rewrites it.
    const std::string urls = read_file("/etc/vesk/service_urls.json");
    struct Case {
        std::string name;
        std::function<void()> fault;
    };
    const std::vector<Case> cases = {
        {"logout late",
         [this] {
             // The two numbers belong together: the delay of the logout reply has to outlast the
             // deadline, or the logout would simply succeed and test nothing.
             write_file("/etc/vesk/vpnauth.json", R"({"cloud_deadline": 3})");
             cloud_.on("POST", "/device/logout", CannedReply{200, "{}", "application/json", 5000});
         }},
        {"device service unreachable",
         [urls] {
             // Only the device entry changes, so the other services stay reachable. Nothing is
             // expected to listen on port 1 of loopback, so the connection is refused at once
             // instead of hanging.
             json addresses = json::parse(urls);
             addresses["device"] = "http://127.0.0.1:1/device";
             write_file("/etc/vesk/service_urls.json", platform::json_text::compact(addresses));
         }},
    };
    for (const auto& c : cases) {
        answer_everything();
        ASSERT_NO_FATAL_FAILURE(start(kLaptop));
        ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); })) << c.name;
        // Injected after the login has succeeded, so that only the disconnect meets the fault.
        c.fault();
        stop(kLaptop.name);
        EXPECT_TRUE(eventually([] { return device_rows().empty(); }))
            << c.name << ": " << device_rows() << read_file("/tmp/vpnauth-server.log");
        EXPECT_TRUE(eventually([] { return counter() == "0"; })) << c.name << ": " << counter();

        // The service is back; the next client on the laptop's certificate
        // is given the same address.
        write_file("/etc/vesk/service_urls.json", urls);
        // Together with the restored addresses and the fresh replies below, this undoes whichever
        // fault was active. The replies also drop the recorded requests, so the wait for a login
        // cannot be met by the earlier client's.
        std::filesystem::remove("/etc/vesk/vpnauth.json");
        answer_everything();
        // The same certificate as before but another user and uuid, so a row left by the laptop
        // would show as a wrong MAC or a second row.
        const Device next{"laptop", "ovpeer", "10.96.0.1", "bob@example.com", "def"};
        ASSERT_NO_FATAL_FAILURE(start(next));
        ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); })) << c.name;
        const json rows = device_rows();
        ASSERT_EQ(rows.size(), 1u) << c.name << ": " << rows;
        EXPECT_EQ(rows[0]["mac"], json(mac_of(next))) << c.name;
        EXPECT_EQ(counter(), "1") << c.name;
        // Leaves no client, row or count for the next case to start with.
        stop(next.name);
        EXPECT_TRUE(eventually([] { return device_rows().empty(); })) << c.name << ": " << device_rows();
        EXPECT_TRUE(eventually([] { return counter() == "0"; })) << c.name << ": " << counter();
    }
}

// Another user presenting the laptop's uuid neither takes the laptop's
// record over nor removes it when leaving; the laptop's own end does.
TEST_F(TwoClients, AUserTakesOverNoOtherUsersDevice) {
    start_server("tun");
    answer_sign_ins({"ann-tok", "bob-tok"});
    ASSERT_NO_FATAL_FAILURE(start(kLaptop));
    ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); }));
    // The complete rows are kept, so the comparisons below catch any changed field, not just a new
    // MAC.
    const json before = device_rows();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["mac"], json(mac_of(kLaptop)));

    ASSERT_NO_FATAL_FAILURE(start(kBobsPhone));
    // No /device/login is expected for bob, so the end of his hook run has to be seen elsewhere:
    // in its line in the event log, which names his user and the uuid abc.
    ASSERT_TRUE(eventually([] {
        return read_file(VPNAuth::event_log).find("bob@example.com||abc: ") != std::string::npos;
    })) << read_file("/tmp/vpnauth-server.log");
    EXPECT_EQ(device_rows(), before) << "the laptop's record is not bob's";
    EXPECT_EQ(counter(), "1");

    stop(kBobsPhone.name);
    // The removal of bob's user document is the sign that his disconnect hook has run. Checked any
    // earlier, the laptop's row would still be there for no better reason than that nothing had
    // happened yet.
    ASSERT_TRUE(eventually([] { return user_document("bob@example.com").is_null(); }))
        << read_file("/tmp/vpnauth-server.log");
    EXPECT_EQ(device_rows(), before) << "bob's end leaves the laptop's record";
    EXPECT_TRUE(requests_to("/device/logout").empty()) << "bob had no record to log out";
    EXPECT_EQ(counter(), "1");

    stop(kLaptop.name);
    EXPECT_TRUE(eventually([] { return device_rows().empty(); })) << device_rows();
    const auto logouts = device_calls("/device/logout");
    // Read as soon as the row is gone, which relies on the hook sending the logout before it
    // removes the record.
    EXPECT_EQ(logouts.back(), "\"" + mac_of(kLaptop) + "\" " + before[0]["ip"].dump() + " Bearer ann-tok");
    EXPECT_TRUE(eventually([] { return counter() == "0"; })) << counter();
}

// A client whose end never ran (the server killed) leaves its record. The
// server's next start clears it; a record left while the server runs (its
// start could not reach the database) gives way to the next client given
// the address, whose end then logs out and removes its own record only.
TEST_F(TwoClients, ARecordLeftByAClientGoneTakesNoOnesPlace) {
    start_server("tun");
    answer_sign_ins({"ann-tok", "bob-tok"});
    ASSERT_NO_FATAL_FAILURE(start(kLaptop));
    ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); }));
    const json left = device_rows();
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0]["ip"], json("10.8.0.2"));
    // The client goes without an exit notice, and the server is killed before it could time the
    // client out, so no disconnect hook runs. Removing tun0 clears the name for the server started
    // below.
    stop(kLaptop.name, "-9");
    sh("kill -9 $(cat /tmp/vpnauth-server.pid); sleep 0.5; ip link del tun0 2>/dev/null; true");
    ASSERT_EQ(device_rows(), left) << "no end ran";

    answer_sign_ins({"bob-tok"});
    // start_server returns once the server reports that it is initialized, so the checks after it
    // need no wait of their own.
    start_server("tun");
    EXPECT_TRUE(device_rows().empty()) << "the server's start clears its pool: " << device_rows();
    EXPECT_EQ(counter(), "0");

    // Left while the server runs, at the address the next client gets.
    ASSERT_EQ(sh("env -i PATH=/usr/bin:/bin username=ann@example.com UV_UUID=abc "
                 "/opt/control.setvesk/bin/vesk-vpnauth learn-address add 10.8.0.2")
                  .status,
              0);
    ASSERT_EQ(counter(), "1");
    // The hand-run hook may have called the device service too; its requests must go, or the wait
    // for bob's login could end early.
    cloud_.clear();
    answer_sign_ins({"bob-tok"});
    // The uuid def gives another MAC than the leftover row's, so the checks can tell a replaced
    // record from one that merely stayed.
    const Device bob{"phone", "ovpeer2", "10.96.1.1", "bob@example.com", "def"};
    ASSERT_NO_FATAL_FAILURE(start(bob));
    ASSERT_TRUE(eventually([this] { return !requests_to("/device/login").empty(); }));
    const json rows = device_rows();
    // The leftover row was already counted once. One row and a count of 1 mean that it was
    // replaced, not joined by a second.
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["mac"], json(mac_of(bob)));
    EXPECT_EQ(rows[0]["ip"], json("10.8.0.2"));
    EXPECT_EQ(counter(), "1");

    stop(bob.name);
    EXPECT_TRUE(eventually([] { return device_rows().empty(); })) << device_rows();
    // The list is compared in full, so a logout sent for the leftover laptop record would fail
    // here as well.
    EXPECT_EQ(device_calls("/device/logout"),
              std::vector<std::string>{"\"" + mac_of(bob) + "\" \"10.8.0.2\" Bearer bob-tok"});
    EXPECT_TRUE(eventually([] { return counter() == "0"; })) << counter();
}

// No client connects in this test: the edge tunnel's server alone is started and stopped, and its
// hooks report the state in Redis under keys that begin with the tunnel's id.
TEST_F(HooksEndToEnd, EdgeTunnelUpAndDown) {
    vesk::testing::private_tmpfs(std::string(Paths::System::edge_pki_dir));
    // The id 12 and the name tap7 must match those in the map below; the id is also the prefix of
    // the keys 12_status and 12_connected_at read later.
    library::vpn::openvpn::EdgeTunnelCertificate set(12, "tap7");
    ASSERT_EQ(set.renew_ca(pki("ca.crt"), pki("ca.key"), pki("dh.pem"), pki("server.crt"), pki("server.key"),
                           pki("ta.key"), pki("crl.pem"), pki("index.txt") + "x", pki("server.req")),
              json(true));
    library::vpn::openvpn::EdgeServerTunnel tunnel("tap7");
    json map = {{"id", 12},
                {"purpose", "edge"},
                {"vpn_type", "openvpn"},
                {"interface_type", "tap"},
                {"port", 11961},
                {"protocol", "udp"},
                {"interface_name", "tap7"},
                {"ip", "10.9.0.1"},
                {"network", "10.9.0.0/24"},
                {"netmask", "255.255.255.0"},
                {"name", "tap7"},
                {"network_ip", "10.9.0.0"},
                {"public_ip", "192.0.2.10"}};
    ASSERT_TRUE(tunnel.configure(map));
    ASSERT_EQ(sh("openvpn --config " + tunnel.configuration +
                 " --writepid /tmp/vpnauth-server.pid > /tmp/vpnauth-server.log 2>&1 &")
                  .status,
              0);
    auto config = RedisClient("config").connection();
    // The values are compared as JSON strings: "1" for up and "0" for down, not the numbers.
    ASSERT_TRUE(eventually([&] { return config.get("12_status") == json("1"); }))
        << read_file("/tmp/vpnauth-server.log");
    EXPECT_NE(config.get("12_connected_at"), json("0"));
    // A plain kill sends SIGTERM, on which OpenVPN shuts down in order and runs its down hook.
    // After -9 the status would stay at "1".
    sh("kill $(cat /tmp/vpnauth-server.pid)");
    EXPECT_TRUE(eventually([&] { return config.get("12_status") == json("0"); }))
        << read_file("/tmp/vpnauth-server.log");
    // Read without a wait, so the hook must have reset this key by the time the status turns to
    // "0".
    EXPECT_EQ(config.get("12_connected_at"), json("0"));

    // A tunnel whose status cannot be recorded still comes up.
    std::filesystem::remove("/etc/vesk/cloud_registration.json");
    // Clears a device left by the first run, so that the second can create tap7 again.
    sh("ip link del tap7 2>/dev/null");
    ASSERT_EQ(sh("openvpn --config " + tunnel.configuration +
                 " --writepid /tmp/vpnauth-server.pid > /tmp/vpnauth-server.log 2>&1 &")
                  .status,
              0);
    // EXPECT rather than ASSERT, so that a failure still reaches the cleanup below, which TearDown
    // does not cover: it removes neither tap7 nor the files of this tunnel.
    EXPECT_TRUE(eventually([] {
        return read_file("/tmp/vpnauth-server.log").find("Initialization Sequence Completed") !=
               std::string::npos;
    })) << read_file("/tmp/vpnauth-server.log");
    sh("kill $(cat /tmp/vpnauth-server.pid); sleep 0.5; ip link del tap7 2>/dev/null");
    sh("rm -rf /etc/init.d/tap7-tunnel '" + tunnel.configuration_directory + "'");
}

}  // namespace
