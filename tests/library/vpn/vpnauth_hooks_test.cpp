// The hook program's commands against the stand-in cloud, MariaDB and
// Redis, judged by their exit statuses and what they stored and sent; and
// an OpenVPN server rendered from the remote-access template with a client
// over loopback running the hooks end to end.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "library/vpn/vpnauth.hpp"
#include "tests/library/vpn/vpnauth_fixture.hpp"

namespace {

using library::vpn::vpnauth::VPNAuth;
using namespace vpnauth_test;
using Env = std::map<std::string, std::string>;

// Wraps text in single quotes so that the shell passes it on as one unchanged word. A quote inside
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. The cases
// with bars, tabs and newlines in a name depend on this.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the hook program as OpenVPN does: a bare environment of the given
// variables. Its exit status.
int hook(const std::string& args, const Env& env = {}) {
    // env -i empties the environment, so a variable a test leaves out is truly unset for the hook
    // and never inherited from the shell that runs the tests.
    std::string command = "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    for (const auto& [name, value] : env) command += " " + name + "=" + quoted(value);
    // The error output is appended, so the file holds what earlier calls wrote as well.
    command += " " VPNAUTH_PROGRAM " " + args + " 2>>/tmp/vpnauth-hook.err";
    return vesk::testing::sh(command).status;
}

// Signs a user in through a credentials file, name on the first line and password on the second,
// so neither may hold a newline. The hook gets the file's path as its argument and env as its only
// other input.
int verify(const std::string& name, const std::string& password, const Env& env = {}) {
    vesk::testing::write_file("/tmp/vpnauth-credentials", name + "\n" + password + "\n");
    return hook("auth-user-pass-verify /tmp/vpnauth-credentials", env);
}

const Env kAnn = {{"username", "ann@example.com"}, {"UV_UUID", "abc"}};
// The MAC the hook derives from the uuid "abc" in kAnn. It is written out, not computed, so a
// change to the derivation fails these tests; change the uuid and this value together.
const std::string kAnnMac = "48:39:af:69:88:3c";

// Each hook call is a process of its own, so steps of a test share only what lies in Redis, the
// database and the files, and the tests look there for results.
class Hooks : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        // The node's own token for the cloud. A test that flushes Redis loses it and must store it
        // again if its hooks need it, as ALearntAddressStandsWhateverTheCloudAnswers does.
        RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "node-tok"}});
    }
    // Stores a bare token without running a sign-in. The document then has no session names or
    // sign-in times, unlike the one verify leaves behind, so the session tests further down sign
    // in through the hook instead.
    void sign_in_ann() {
        RedisClient("user_authentication")
            .connection()
            .json_set("ann@example.com", ".", json{{"token", "user-tok"}});
    }
    // Joins the device rows into one string for comparing, each as mac@ip with a space after it.
    // That is why the expected values end in a space, and why no rows give "".
    static std::string macs() {
        std::string out;
        for (const json& row : device_rows())
            out += row["mac"].get<std::string>() + "@" + row["ip"].get<std::string>() + " ";
        return out;
    }
};

// Status 0 lets the user in, 1 refuses, and 2 means the cloud's answer could not be used, being no
// JSON or having results that are no object.
TEST_F(Hooks, PasswordCheck) {
    struct Case {
        std::string name;
        std::string user;
        Env env;
        CannedReply reply;
        int status;
        // Checked apart from the status, since a sign-in accepted with an empty token exits with 0
        // and yet stores nothing.
        bool token_stored;
        // 0 where the name or uuid is refused before the cloud is asked; the canned reply would
        // have accepted those users, so the refusal can only be the hook's own.
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"accepted", "ann@example.com", {}, {200, kUserSignIn}, 0, true, 1},
        {"accepted, with uuid", "ann@example.com", {{"UV_UUID", "abc"}}, {200, kUserSignIn}, 0, true, 1},
        {"refused", "ann@example.com", {}, {401, R"({"status": false, "results": {}})"}, 1, false, 1},
        {"status false with a token",
         "ann@example.com",
         {},
         {200, R"({"status": false, "results": {"token": "t"}})"},
         1,
         false,
         1},
        // Only a 200 whose status is the JSON true lets the user in.
        {"500 with status error",
         "ann@example.com",
         {},
         {500, R"({"status": "error", "results": {"token": "t"}})"},
         1,
         false,
         1},
        {"401 with status 401",
         "ann@example.com",
         {},
         {401, R"({"status": 401, "results": {}})"},
         1,
         false,
         1},
        {"200 with the text false",
         "ann@example.com",
         {},
         {200, R"({"status": "false", "results": {"token": "t"}})"},
         1,
         false,
         1},
        {"200 with status 1",
         "ann@example.com",
         {},
         {200, R"({"status": 1, "results": {"token": "t"}})"},
         1,
         false,
         1},
        {"201 with status true", "ann@example.com", {}, {201, kUserSignIn}, 1, false, 1},
        {"accepted without token",
         "ann@example.com",
         {},
         {200, R"({"status": true, "results": {"token": ""}})"},
         0,
         false,
         1},
        {"no status member", "ann@example.com", {}, {200, R"({"results": {}})"}, 1, false, 1},
        {"answer no JSON", "ann@example.com", {}, {502, "<html>"}, 2, false, 1},
        {"results no object",
         "ann@example.com",
         {},
         {200, R"({"status": true, "results": []})"},
         2,
         false,
         1},
        {"bar in the name", "ann|02:00:00:00:00:01|x", {}, {200, kUserSignIn}, 1, false, 0},
        {"tab in the name", "ann\t@example.com", {}, {200, kUserSignIn}, 1, false, 0},
        {"long name", std::string(300, 'a'), {}, {200, kUserSignIn}, 1, false, 0},
        {"bad uuid", "ann@example.com", {{"UV_UUID", "a|b"}}, {200, kUserSignIn}, 1, false, 0},
    };
    for (const auto& c : cases) {
        // Without the flush a token stored by an accepted case would still be there for the next
        // one and spoil its token_stored check. The flush also takes the node's credential, which
        // is therefore stored again.
        vesk::testing::flush_redis();
        RedisClient("config").connection().json_set("credential", ".",
                                                    json{{"site_id", 7}, {"node_id", 5}, {"sdn_id", 3}});
        // Forgets the requests of the case before, so the count below is this case's alone.
        cloud_.clear();
        cloud_.on("POST", "/auth/user", c.reply);
        // The password holds a space and a double quote, which must pass through the file and into
        // the JSON body without breaking either.
        EXPECT_EQ(verify(c.user, "pa ss\"word", c.env), c.status) << c.name;
        // Looks under Ann's name in every case, so for the odd names it shows that none of them
        // stored a token as hers.
        EXPECT_EQ(user_document("ann@example.com").is_object(), c.token_stored) << c.name;
        EXPECT_EQ(requests_to("/auth/user").size(), c.requests) << c.name;
    }
    cloud_.clear();
    cloud_.on("POST", "/auth/user", CannedReply{200, kUserSignIn});
    verify("ann@example.com", "s3cr\u00e9t", {{"UV_UUID", "abc"}});
    const auto sent = requests_to("/auth/user").at(0);
    EXPECT_EQ(sent.body, R"({"email": "ann@example.com", "password": "s3cr\u00e9t", "sdn_id": "3"})");
    EXPECT_EQ(sent.header("Authorization"), "");

    cloud_.clear();
    // Points the sign-in service at a local port where no answer is expected. A connection that
    // fails refuses the user with 1, whereas an answer that cannot be read gives 2.
    vesk::testing::write_file("/etc/vesk/service_urls.json",
                              platform::json_text::compact(json{{"auth", "http://127.0.0.1:9"}}));
    EXPECT_EQ(verify("ann@example.com", "x"), 1) << "no connection: false";
}

TEST_F(Hooks, LearnAddressAndDisconnect) {
    sign_in_ann();
    struct Step {
        std::string name;
        std::string args;
        Env env;
        int status;
        std::string devices;  // mac@ip of every row
        // The counter as the text it is read back as, hence "1" and not 1.
        std::string counter;
        std::vector<std::string> device_calls;  // paths at the device service
        std::vector<std::string> events;
    };
    // Bob has Ann's uuid and so her MAC, which works only because her record is gone when his step
    // comes. He has no token document, so his steps expect no call to the device service.
    const Env bob = {{"username", "bob@example.com"}, {"UV_UUID", "abc"}};
    // The steps are one sequence: each starts from the records, counter and token the one before
    // left, so a step put in or moved changes what later ones must expect. A client without a uuid
    // gets a random MAC that its delete cannot derive again, so that row has to be found by its
    // address.
    const std::vector<Step> steps = {
        {"add",
         "learn-address add 10.8.0.6 x",
         kAnn,
         0,
         kAnnMac + "@10.8.0.6 ",
         "1",
         {"/device/login"},
         {"new"}},
        {"update: no second count",
         "learn-address update 10.8.0.6 x",
         kAnn,
         0,
         kAnnMac + "@10.8.0.6 ",
         "1",
         {"/device/login"},
         {"new"}},
        {"delete", "learn-address delete 10.8.0.6", kAnn, 0, "", "0", {"/device/logout"}, {"remove"}},
        {"add without uuid",
         "learn-address add 10.8.0.7 ann@example.com",
         {},
         0,
         "random@10.8.0.7 ",
         "1",
         {"/device/login"},
         {"new"}},
        {"delete without uuid finds the row",
         "learn-address delete 10.8.0.7",
         {{"username", "ann@example.com"}},
         0,
         "",
         "0",
         {"/device/logout"},
         {"remove"}},
        {"delete of an unknown address",
         "learn-address delete 10.8.0.7",
         {{"username", "ann@example.com"}},
         1,
         "",
         "0",
         {},
         {}},
        {"another option", "learn-address bogus 10.8.0.6", kAnn, 1, "", "0", {}, {}},
        {"not an address", "learn-address add '10.8.0.6;x'", kAnn, 1, "", "0", {}, {}},
        {"bar in the name", "learn-address add 10.8.0.6", {{"username", "a||b"}}, 1, "", "0", {}, {}},
        {"newline in the name",
         "learn-address add 10.8.0.6",
         {{"username", "ann\n@example.com"}},
         1,
         "",
         "0",
         {},
         {}},
        {"long uuid",
         "learn-address add 10.8.0.6",
         {{"username", "ann"}, {"UV_UUID", std::string(65, 'a')}},
         1,
         "",
         "0",
         {},
         {}},
        {"no token: recorded, not logged in",
         "learn-address add 10.8.0.8",
         bob,
         0,
         kAnnMac + "@10.8.0.8 ",
         "1",
         {},
         {"new"}},
        {"disconnect of bob (no token)",
         "client-disconnect",
         {{"username", "bob@example.com"}, {"ifconfig_pool_remote_ip", "10.8.0.8"}},
         0,
         "",
         "0",
         {},
         {"remove"}},
        {"add again",
         "learn-address add 10.8.0.6",
         kAnn,
         0,
         kAnnMac + "@10.8.0.6 ",
         "1",
         {"/device/login"},
         {"new"}},
        {"disconnect",
         "client-disconnect",
         {{"username", "ann@example.com"}, {"UV_UUID", "abc"}, {"ifconfig_pool_remote_ip", "10.8.0.6"}},
         0,
         "",
         "0",
         {"/device/logout"},
         {"remove"}},
        {"a late delete counts nothing twice", "learn-address delete 10.8.0.6", kAnn, 1, "", "0", {}, {}},
    };
    for (const auto& step : steps) {
        // Drops the requests of the step before, so the calls and events compared below belong to
        // this step only.
        cloud_.clear();
        cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
        cloud_.on("POST", "/device/login", CannedReply{200, "{}"});
        cloud_.on("POST", "/device/logout", CannedReply{200, "{}"});
        EXPECT_EQ(hook(step.args, step.env), step.status)
            << step.name << ": " << vesk::testing::read_file("/tmp/vpnauth-hook.err");
        std::string devices = macs();
        devices =
            std::regex_replace(devices, std::regex("05:00:00:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}"), "random");
        EXPECT_EQ(devices, step.devices) << step.name;
        EXPECT_EQ(counter(), step.counter) << step.name;
        std::vector<std::string> calls;
        // Keeps only the device service's paths, in the order they were called; the log service's
        // events are compared separately below.
        for (const auto& request : cloud_.requests())
            if (request.path.rfind("/device/", 0) == 0) calls.push_back(request.path);
        EXPECT_EQ(calls, step.device_calls) << step.name;
        std::vector<std::string> events;
        for (const json& event : bodies_to("/log/event")) events.push_back(event["event"]);
        EXPECT_EQ(events, step.events) << step.name;
    }
    EXPECT_TRUE(user_document("ann@example.com").is_null()) << "the disconnect deleted the token";

    // The device service's call: its body, in order, with the user's token.
    sign_in_ann();
    cloud_.clear();
    cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
    cloud_.on("POST", "/device/login", CannedReply{201, "{}"});
    EXPECT_EQ(hook("learn-address add 10.8.0.6", kAnn), 0) << "201 is no login, and cuts no one off";
    // at(0) throws when no request was made, so a missing login fails the test here instead of
    // reading past the end.
    const auto login = requests_to("/device/login").at(0);
    EXPECT_EQ(login.header("Authorization"), "Bearer user-tok");
    EXPECT_EQ(
        login.body,
        R"({"ip": "10.8.0.6", "mac": ")" + kAnnMac +
            R"(", "os": null, "hostname": null, "private_key": null, "connection_type": "openvpn", "site_id": 7, "node_id": 5})");

    // A disconnect that finds no record of its own logs nothing out, and
    // its session's token still goes.
    cloud_.clear();
    cloud_.on("POST", "/device/logout", CannedReply{200, "{}"});
    EXPECT_EQ(hook("client-disconnect",
                   {{"username", "ann@example.com"}, {"ifconfig_pool_remote_ip", "10.8.0.99"}}),
              1);
    // The message after << is evaluated only when the check fails, so at(0) does not run on the
    // empty list.
    EXPECT_TRUE(requests_to("/device/logout").empty()) << requests_to("/device/logout").at(0).body;
    EXPECT_TRUE(user_document("ann@example.com").is_null());
}

// A client whose end never ran (the server killed, a power cut) leaves its
// record at its pool address. The next client given the address takes its
// place: the old record goes, and that client's end logs out and removes
// its own record, never the other's.
TEST_F(Hooks, AStaleRecordAtAnAddressTakesNoOnesPlace) {
    // A uuid other than Ann's gives another MAC, so the two records collide in their address only.
    const std::string bob_mac = VPNAuth::integer_to_mac(VPNAuth::hashcode("def"));
    struct Case {
        const char* what;
        Env bob;
        std::string bob_devices;  // after bob's add
    };
    const Case cases[] = {
        {"bob with a uuid", {{"username", "bob@example.com"}, {"UV_UUID", "def"}}, bob_mac + "@10.8.0.6 "},
        {"bob without one", {{"username", "bob@example.com"}}, "random@10.8.0.6 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Called by hand so that the second case starts from the fixture's state and not from the
        // records, tokens and counter of the first.
        SetUp();
        sign_in_ann();
        RedisClient("user_authentication")
            .connection()
            .json_set("bob@example.com", ".", json{{"token", "bob-tok"}});
        ASSERT_EQ(hook("learn-address add 10.8.0.6", kAnn), 0);  // and no end
        ASSERT_EQ(counter(), "1");

        // Leaves Ann's own "new" event out of the list compared below, which is to hold only what
        // Bob's add caused.
        cloud_.clear();
        ASSERT_EQ(hook("learn-address add 10.8.0.6", c.bob), 0);
        const auto random = [](std::string text) {
            return std::regex_replace(text, std::regex("05:00:00:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}"),
                                      "random");
        };
        EXPECT_EQ(random(macs()), c.bob_devices);
        // Still 1: Ann's record was counted out and Bob's counted in.
        EXPECT_EQ(counter(), "1");
        std::vector<std::string> events;
        for (const json& event : bodies_to("/log/event"))
            events.push_back(event["event"].get<std::string>() + " " +
                             random(event["mac"].get<std::string>()));
        EXPECT_EQ(events,
                  (std::vector<std::string>{"remove " + kAnnMac, "new " + random(c.bob_devices.substr(
                                                                              0, c.bob_devices.find('@')))}));
        // Read back from the table because a random MAC cannot be known beforehand; the logout
        // below must name exactly this one.
        const std::string bobs = device_rows().at(0)["mac"];

        cloud_.clear();
        Env end = c.bob;
        // The disconnect command takes no address argument; the pool address in the environment
        // tells the hook which record is ending.
        end["ifconfig_pool_remote_ip"] = "10.8.0.6";
        EXPECT_EQ(hook("client-disconnect", end), 0);
        const auto logouts = requests_to("/device/logout");
        ASSERT_EQ(logouts.size(), 1u);
        EXPECT_EQ(json::parse(logouts[0].body)["mac"], json(bobs));
        // Bob's token and not Ann's, although the address was hers first.
        EXPECT_EQ(logouts[0].header("Authorization"), "Bearer bob-tok");
        EXPECT_EQ(macs(), "");
        EXPECT_EQ(counter(), "0");
    }
}

// The server's start clears the records its clients left in its networks
// and leaves every other device's.
TEST_F(Hooks, AServersStartClearsTheRecordsLeftInItsPool) {
    sign_in_ann();
    ASSERT_EQ(hook("learn-address add 10.8.0.6", kAnn), 0);
    ASSERT_EQ(hook("learn-address add 10.8.0.7 ann@example.com"), 0);
    // The uuid "def" gives this record a MAC of its own. With "abc" it would meet the first
    // record, and there would not be three to count.
    ASSERT_EQ(hook("learn-address add 10.9.0.6", {{"username", "ann@example.com"}, {"UV_UUID", "def"}}), 0);
    ASSERT_EQ(counter(), "3");
    cloud_.clear();
    EXPECT_EQ(hook("server-up tun0 1500 0 10.8.0.1 255.255.255.0 init",
                   {{"ifconfig_local", "10.8.0.1"}, {"ifconfig_netmask", "255.255.255.0"}}),
              0);
    EXPECT_EQ(macs(), VPNAuth::integer_to_mac(VPNAuth::hashcode("def")) + "@10.9.0.6 ");
    EXPECT_EQ(counter(), "1");
    EXPECT_EQ(bodies_to("/log/event").size(), 2u);
    EXPECT_EQ(hook("server-up tun0", {}), 0) << "without its networks nothing is cleared";
    EXPECT_EQ(counter(), "1");
}

// The MAC a client's uuid gives may be a LAN device's or another user's:
// such a record is never updated, taken over or deleted for the client; a
// record of one of this server's VPN clients of the same user (or of no
// user known) is.
TEST_F(Hooks, ADerivedMacTakesOverNoOtherDevice) {
    sign_in_ann();
    const Env server = {{"ifconfig_local", "10.8.0.1"}, {"ifconfig_netmask", "255.255.255.0"}};
    struct Case {
        std::string name;
        std::string stored_ip;  // of the record under the uuid's MAC
        // When false, the hook cannot place a stored address in its network, so only a record at
        // the very address it was called with counts as its own.
        bool server_known;      // the hook gets the server's network
        std::string operation;
        int status;
        std::string ip_after;    // "" when the record is gone
        // Empty means that no vpn_user tag is stored, so the record belongs to no known user.
        std::string owner = "";  // the user the stored record belongs to
    };
    const std::vector<Case> cases = {
        {"add over a LAN device", "192.168.1.20", true, "add", 1, "192.168.1.20"},
        {"update over a LAN device", "192.168.1.20", true, "update", 1, "192.168.1.20"},
        {"delete of a LAN device", "192.168.1.20", true, "delete", 1, "192.168.1.20"},
        {"add over a LAN device, server unknown", "192.168.1.20", false, "add", 1, "192.168.1.20"},
        {"add over a stale VPN record", "10.8.0.9", true, "add", 0, "10.8.0.6"},
        {"add over another VPN address, server unknown", "10.8.0.9", false, "add", 1, "10.8.0.9"},
        {"update of its own record", "10.8.0.6", false, "update", 0, "10.8.0.6"},
        {"delete of another VPN address", "10.8.0.9", true, "delete", 1, "10.8.0.9"},
        {"delete of its own record", "10.8.0.6", true, "delete", 0, ""},
        {"add over another user's record", "10.8.0.9", true, "add", 1, "10.8.0.9", "bob@example.com"},
        {"update of another user's record", "10.8.0.6", true, "update", 1, "10.8.0.6", "bob@example.com"},
        {"delete of another user's record", "10.8.0.6", true, "delete", 1, "10.8.0.6", "bob@example.com"},
        {"add over the user's own stale record", "10.8.0.9", true, "add", 0, "10.8.0.6", "ann@example.com"},
    };
    for (const auto& c : cases) {
        vesk::testing::empty_tables();
        // Written straight to the table, so the record has no owner unless the next statement adds
        // one.
        vesk::testing::mysql("INSERT INTO device (mac, ip, site_id, node_id) VALUES ('" + kAnnMac + "', '" +
                             c.stored_ip + "', 7, 5)");
        if (!c.owner.empty())
            vesk::testing::mysql("INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES (7, 5, '" +
                                 kAnnMac + "', 'vpn_user', '{\"user\": \"" + c.owner + "\"}')");
        cloud_.clear();
        cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
        cloud_.on("POST", "/device/login", CannedReply{200, "{}"});
        cloud_.on("POST", "/device/logout", CannedReply{200, "{}"});
        Env env = kAnn;
        if (c.server_known) env.insert(server.begin(), server.end());
        EXPECT_EQ(hook("learn-address " + c.operation + " 10.8.0.6", env), c.status) << c.name;
        const json rows = device_rows();
        EXPECT_EQ(rows.empty() ? "" : rows[0]["ip"].get<std::string>(), c.ip_after) << c.name;
        // A refused operation must also be silent. A login or logout sent under this MAC would
        // change the state of a device that is not this client's.
        if (c.status != 0) {
            EXPECT_TRUE(requests_to("/device/login").empty()) << c.name;
            EXPECT_TRUE(requests_to("/device/logout").empty()) << c.name << ": no logout of another device";
            EXPECT_TRUE(requests_to("/log/event").empty()) << c.name;
        }
    }
}

// What the cloud's device and log services answer is logged: the address
// learnt stands, recorded and counted.
TEST_F(Hooks, ALearntAddressStandsWhateverTheCloudAnswers) {
    struct Case {
        std::string name;
        CannedReply login;
        CannedReply event;
        bool signed_in;
        std::string logged;  // in the event log
    };
    const CannedReply fine{200, R"({"results": {}})"};
    const std::vector<Case> cases = {
        {"login 500", {500, "{}"}, fine, true, "refused the login"},
        {"login 201", {201, "{}"}, fine, true, "refused the login"},
        {"login late",
         {200, "{}", "application/json", 4000},
         fine,
         true,
         "login at the device service failed"},
        {"no token", {200, "{}"}, fine, false, "no token"},
        {"log service 500, no JSON", {200, "{}"}, {500, "<html>", "text/html"}, true, "log service failed"},
        {"log service late", {200, "{}"}, {200, "{}", "application/json", 4000}, true, ""},
    };
    for (const auto& c : cases) {
        // The flush takes the credential, the cloud token and the list of nodes along with the
        // last case's token and counter, so all that the hook reads is stored again before it
        // runs.
        vesk::testing::flush_redis();
        vesk::testing::empty_tables();
        RedisClient("config").connection().json_set("credential", ".",
                                                    json{{"site_id", 7}, {"node_id", 5}, {"sdn_id", 3}});
        RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "node-tok"}});
        RedisClient("node").connection().json_set("nodes", ".", json{{"master", 5}});
        if (c.signed_in) sign_in_ann();
        // The short deadline makes the replies held back by 4000 come too late, which is what the
        // two "late" cases need.
        vesk::testing::write_file("/etc/vesk/vpnauth.json", R"({"cloud_deadline": 1.5})");
        // The log must start empty, or a line from an earlier case could satisfy the search below.
        std::filesystem::remove(VPNAuth::event_log);
        cloud_.clear();
        cloud_.on("POST", "/device/login", c.login);
        cloud_.on("POST", "/log/event", c.event);
        EXPECT_EQ(hook("learn-address add 10.8.0.6", kAnn), 0) << c.name;
        EXPECT_EQ(macs(), kAnnMac + "@10.8.0.6 ") << c.name;
        EXPECT_EQ(counter(), "1") << c.name;
        EXPECT_NE(vesk::testing::read_file(VPNAuth::event_log).find(c.logged), std::string::npos)
            << c.name << ": " << vesk::testing::read_file(VPNAuth::event_log);
    }
}

// A user's token document without its sign-in times, which it must carry
// (a session's entry and the latest sign-in's), as a whole number.
json tokens_of(json document) {
    // A missing document comes back as it is, so the caller's comparison fails and shows it.
    if (!document.is_object()) return document;
    // A document stored by hand, as sign_in_ann does, has no session and so no sign-in time to
    // check.
    if (document.contains("session")) {
        EXPECT_TRUE(document["signed_in"].is_number_integer()) << document;
        document.erase("signed_in");
    }
    // Cuts each entry down to its token after checking its time: {"token": "first", "signed_in":
    // 123} becomes "first". The caller can then compare with fixed values, whatever the clock
    // said. The document was passed by value, so only a copy is changed.
    if (document.contains("sessions"))
        for (auto& [name, entry] : document["sessions"].items()) {
            EXPECT_TRUE(entry["signed_in"].is_number_integer()) << document;
            entry = entry["token"];
        }
    return document;
}

// OpenVPN's order when a client reconnects before its old session timed
// out: the new sign-in, the old session's end, then the address learnt
// again for the new one. The old end leaves the new session its token.
TEST_F(Hooks, ADisconnectEndsOnlyItsOwnSession) {
    const auto from = [](const std::string& port, const std::string& kind) {
        Env env = kAnn;
        env[kind + "_ip"] = "198.51.100.7";
        env[kind + "_port"] = port;
        env["ifconfig_pool_remote_ip"] = "10.8.0.6";
        return env;
    };
    cloud_.on("POST", "/auth/user", CannedReply{200, R"({"status": true, "results": {"token": "first"}})"});
    ASSERT_EQ(verify("ann@example.com", "pw", from("1000", "untrusted")), 0);
    // The top-level token and session are those of the latest sign-in, while sessions keeps a
    // token for each one that has not ended.
    EXPECT_EQ(tokens_of(user_document("ann@example.com")),
              (json{{"token", "first"},
                    {"session", "198.51.100.7 1000"},
                    {"sessions", {{"198.51.100.7 1000", "first"}}}}));
    ASSERT_EQ(hook("learn-address add 10.8.0.6", from("1000", "trusted")), 0);

    cloud_.clear();
    cloud_.on("POST", "/auth/user", CannedReply{200, R"({"status": true, "results": {"token": "second"}})"});
    cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
    cloud_.on("POST", "/device/login", CannedReply{200, "{}"});
    cloud_.on("POST", "/device/logout", CannedReply{200, "{}"});
    // The second sign-in comes before the first session's end, so for a moment both tokens are
    // stored and the end has to pick the right one by its port.
    ASSERT_EQ(verify("ann@example.com", "pw", from("2000", "untrusted")), 0);
    EXPECT_EQ(hook("client-disconnect", from("1000", "trusted")), 0);
    EXPECT_EQ(tokens_of(user_document("ann@example.com")),
              (json{{"token", "second"},
                    {"session", "198.51.100.7 2000"},
                    {"sessions", {{"198.51.100.7 2000", "second"}}}}))
        << "the new session's token stays";
    ASSERT_EQ(requests_to("/device/logout").size(), 1u);
    EXPECT_EQ(requests_to("/device/logout")[0].header("Authorization"), "Bearer first")
        << "the old session logs out with its own token";
    // OpenVPN sends an update here and no add, but the old session's end has removed the record.
    // The update must therefore create and count it anew, not just refresh it.
    EXPECT_EQ(hook("learn-address update 10.8.0.6", from("2000", "trusted")), 0);
    EXPECT_EQ(macs(), kAnnMac + "@10.8.0.6 ");
    EXPECT_EQ(counter(), "1") << "the record the old end removed is counted again";
    EXPECT_EQ(requests_to("/device/login").back().header("Authorization"), "Bearer second");

    EXPECT_EQ(hook("client-disconnect", from("2000", "trusted")), 0);
    // With its last session ended the whole document goes, not only that session's entry.
    EXPECT_TRUE(user_document("ann@example.com").is_null());
    // The cloud's requests were not cleared since the first end, so this is the second logout of
    // two.
    ASSERT_EQ(requests_to("/device/logout").size(), 2u);
    EXPECT_EQ(requests_to("/device/logout")[1].header("Authorization"), "Bearer second");
    EXPECT_EQ(macs(), "");
    EXPECT_EQ(counter(), "0");
}

// A client that reconnects from the same address and port (a fixed port
// over TCP) signs in under the same session name: the old session's end,
// which began longer before that sign-in than a sign-in takes, leaves the
// new token, and the new session's own end removes it.
TEST_F(Hooks, AnEndRemovesOnlyATokenStoredBeforeItsSessionBegan) {
    Env env = kAnn;
    // Sign-in and later hooks see the same address and port, and both sessions use this one
    // environment, so the session name alone cannot tell them apart.
    env["untrusted_ip"] = env["trusted_ip"] = "198.51.100.7";
    env["untrusted_port"] = env["trusted_port"] = "1194";
    env["ifconfig_pool_remote_ip"] = "10.8.0.6";
    // Taken before either sign-in, so that now - 120 lies at least two minutes before the second
    // token was stored.
    const long long now = static_cast<long long>(std::time(nullptr));
    cloud_.on("POST", "/auth/user", CannedReply{200, R"({"status": true, "results": {"token": "first"}})"});
    ASSERT_EQ(verify("ann@example.com", "pw", env), 0);
    ASSERT_EQ(hook("learn-address add 10.8.0.6", env), 0);

    cloud_.clear();
    cloud_.on("POST", "/auth/user", CannedReply{200, R"({"status": true, "results": {"token": "second"}})"});
    cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
    cloud_.on("POST", "/device/login", CannedReply{200, "{}"});
    cloud_.on("POST", "/device/logout", CannedReply{200, "{}"});
    // Replaces the first session's entry, since the name is the same; from here on only "second"
    // is stored.
    ASSERT_EQ(verify("ann@example.com", "pw", env), 0);
    Env old_end = env;
    // The hook compares this start with the stored sign-in time. A token stored some 120 seconds
    // after the session began cannot come from that session's own sign-in, so it is kept.
    old_end["time_unix"] = std::to_string(now - 120);  // began well before the new sign-in
    EXPECT_EQ(hook("client-disconnect", old_end), 0);
    EXPECT_EQ(tokens_of(user_document("ann@example.com")),
              (json{{"token", "second"},
                    {"session", "198.51.100.7 1194"},
                    {"sessions", {{"198.51.100.7 1194", "second"}}}}))
        << "the new session's token stays";
    EXPECT_EQ(hook("learn-address update 10.8.0.6", env), 0);
    ASSERT_FALSE(requests_to("/device/login").empty());
    EXPECT_EQ(requests_to("/device/login").back().header("Authorization"), "Bearer second");

    Env new_end = env;
    // This session began about when its token was stored, so the token counts as its own and is
    // removed.
    new_end["time_unix"] = std::to_string(static_cast<long long>(std::time(nullptr)));
    EXPECT_EQ(hook("client-disconnect", new_end), 0);
    EXPECT_TRUE(user_document("ann@example.com").is_null()) << user_document("ann@example.com");
}

// Sign-ins whose client never connects: the document keeps the newest 16.
TEST_F(Hooks, TheTokenDocumentStaysBounded) {
    // Ports 2000 to 2039 make 40 different session names. The newest 16 are 2024 to 2039, since 39
    // - 16 + 1 = 24, so 2023 is the first that must be gone.
    for (int n = 0; n < 40; ++n) {
        cloud_.on("POST", "/auth/user",
                  CannedReply{
                      200, R"({"status": true, "results": {"token": "tok-)" + std::to_string(n) + R"("}})"});
        Env env = kAnn;
        env["untrusted_ip"] = "198.51.100.7";
        env["untrusted_port"] = std::to_string(2000 + n);
        ASSERT_EQ(verify("ann@example.com", "pw", env), 0);
    }
    const json document = tokens_of(user_document("ann@example.com"));
    EXPECT_EQ(document["token"], json("tok-39"));
    ASSERT_EQ(document["sessions"].size(), 16u) << document;
    EXPECT_EQ(document["sessions"]["198.51.100.7 2039"], json("tok-39"));
    EXPECT_EQ(document["sessions"]["198.51.100.7 2024"], json("tok-24"));
    EXPECT_FALSE(document["sessions"].contains("198.51.100.7 2023"));
}

// A TAP server passes the client's MAC address: the device is recorded
// under the client's pool address.
TEST_F(Hooks, ATapServersMacAddresses) {
    sign_in_ann();
    Env env = kAnn;
    env["ifconfig_pool_remote_ip"] = "10.8.0.6";
    // The argument is the client's MAC with a VLAN number after the @. The record still gets the
    // MAC derived from the uuid, and its address comes from the pool variable.
    EXPECT_EQ(hook("learn-address add 16:15:7e:6e:48:de@0", env), 0);
    EXPECT_EQ(macs(), kAnnMac + "@10.8.0.6 ");
    // Accepted with 0 although nothing is stored; the counter below stays at the 1 of the first
    // add.
    EXPECT_EQ(hook("learn-address add 16:15:7e:6e:48:de@0", kAnn), 0) << "no pool address: nothing to record";
    EXPECT_EQ(counter(), "1");
    EXPECT_EQ(hook("learn-address delete 16:15:7e:6e:48:de@0", env), 0);
    EXPECT_EQ(macs(), "");
    // A VLAN part that is no number, a MAC of five groups, and dashes in place of colons are
    // refused, even with a pool address given.
    for (const char* odd : {"16:15:7e:6e:48:de@x", "16:15:7e:6e:48@0", "16-15-7e-6e-48-de@0"})
        EXPECT_EQ(hook(std::string("learn-address add ") + odd, env), 1) << odd;
}

// Calls the worker directly with the string of name, MAC and uuid joined by bars. A given MAC wins
// and is stored in lower case; with "null" or a blank in its place the uuid decides. A malformed
// MAC, an extra bar, an empty name, or a uuid that is too long or holds a newline is refused and
// stores nothing.
TEST_F(Hooks, UserStringsTheWorkerTakes) {
    sign_in_ann();
    VPNAuth worker;
    struct Case {
        std::string user;
        bool result;
        std::string mac;  // stored, "" for none
    };
    const std::vector<Case> cases = {
        {"ann@example.com|02:AA:bb:cc:dd:EE|abc", true, "02:aa:bb:cc:dd:ee"},
        {"ann@example.com|null|abc", true, kAnnMac},
        {"ann@example.com| |abc", true, kAnnMac},
        {"ann@example.com||", true, "14:17:fe:86:07:c0"},
        {"ann@example.com|zz:zz|abc", false, ""},
        {"ann@example.com|02:00:00:00:00:01; drop|abc", false, ""},
        {"ann@example.com||||abc", false, ""},
        {"|02:00:00:00:00:01|abc", false, ""},
        {"ann@example.com||" + std::string(300, 'u'), false, ""},
        {"ann@example.com||ab\nc", false, ""},
    };
    for (const auto& c : cases) {
        // One record at most may exist per case, or rows[0] could be one left by the case before.
        vesk::testing::empty_tables();
        EXPECT_EQ(worker.learn_address("add", c.user, "10.8.0.6"), c.result) << c.user;
        const json rows = device_rows();
        EXPECT_EQ(rows.empty() ? "" : rows[0]["mac"].get<std::string>(), c.mac) << c.user;
    }
    EXPECT_FALSE(worker.learn_address("add", "", "10.8.0.6"));
    EXPECT_FALSE(worker.learn_address("add", "ann", ""));
}

TEST_F(Hooks, EdgeTunnelStatus) {
    auto config = RedisClient("config").connection();
    // The arguments after the id are those OpenVPN adds to an up command. The id 12 forms the
    // keys, 12_status and 12_connected_at.
    EXPECT_EQ(hook("edge-up 12 tap7 1500 1622 10.9.0.1 255.255.255.0 init"), 0);
    EXPECT_EQ(config.get("12_status"), json("1"));
    const long long at = std::stoll(config.get("12_connected_at").get<std::string>());
    // The time is stored as text and taken in another process, so a few seconds' difference is
    // allowed.
    EXPECT_LE(std::abs(at - static_cast<long long>(std::time(nullptr))), 5);
    EXPECT_EQ(hook("edge-down 12 tap7 1500 1622 10.9.0.1 255.255.255.0 init"), 0);
    // The end sets both keys to 0 and does not delete them.
    EXPECT_EQ(config.get("12_status"), json("0"));
    EXPECT_EQ(config.get("12_connected_at"), json("0"));
    for (const char* id : {"0", "", "x1", "012", "-3"}) {
        // The quotes keep the empty id as an argument of its own; without them the shell would
        // drop it.
        EXPECT_EQ(hook(std::string("edge-up '") + id + "'"), 1) << id;
        // Only 12_status may exist, so a refused id has written no status under any name.
        EXPECT_EQ(config.keys("*_status").size(), 1u) << id;
    }
    VPNAuth worker;
    EXPECT_FALSE(worker.edge_connect(0));
    EXPECT_FALSE(worker.edge_connect(""));
    // The worker itself takes a name such as tun-a, while the edge-up command above refuses x1:
    // the rule that an id is a plain number is the command's.
    EXPECT_TRUE(worker.edge_connect("tun-a"));
    EXPECT_EQ(config.get("tun-a_status"), json("1"));
}

TEST_F(Hooks, FailuresExitWithTwo) {
    std::filesystem::remove("/etc/vesk/cloud_registration.json");
    // Status 2 marks a hook that could not do its work, apart from the 1 of a refusal it decided
    // on. The error text has to reach the error output, where the next check looks for its code.
    EXPECT_EQ(hook("edge-up 12"), 2) << "no client id: the worker cannot be built";
    EXPECT_NE(vesk::testing::read_file("/tmp/vpnauth-hook.err").find("apilib.001"), std::string::npos);
    EXPECT_EQ(hook("nonsense"), 2);
    EXPECT_EQ(hook("auth-user-pass-verify /tmp/no-such-file"), 2);
}

}  // namespace
