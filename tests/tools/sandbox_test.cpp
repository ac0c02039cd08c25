// The sandbox the tests run in, and the servers and stand-in cloud inside it.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace vt = vesk::testing;
namespace fs = std::filesystem;

namespace {

// Compares whole lines, so a call with one more argument does not count as a match.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// An unscripted stub records its call and exits with 0. The resets at both ends keep the calls and
// the scripted answer for "service" from leaking between tests.
TEST(Sandbox, StubsRecordInsteadOfRunning) {
    vt::reset_stubs();
    EXPECT_EQ(vt::sh("systemctl restart mysql").status, 0);
    // Called by its full path, the stub still answers, and the call is recorded under the bare
    // program name, as the check below expects.
    EXPECT_EQ(vt::sh("/usr/bin/systemctl stop redis-server").status, 0);
    EXPECT_EQ(vt::sh("vesk receiver start").status, 0);
    // This answer holds for every call of the program, whatever its arguments.
    vt::script_stub("service", 3, "not running\n");
    const auto status = vt::sh("service squid status");
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.output, "not running\n");
    const auto calls = vt::stub_calls();
    EXPECT_TRUE(contains(calls, "systemctl restart mysql"));
    EXPECT_TRUE(contains(calls, "systemctl stop redis-server"));
    EXPECT_TRUE(contains(calls, "vesk receiver start"));
    EXPECT_TRUE(contains(calls, "service squid status"));
    vt::reset_stubs();
}

// Rules are tried in the order they were added and the first match wins. "isc-kea-dhcp4-server
// status" fits both "* status" and "*", and gets 0 and "active" from the earlier one. The
// program-wide answer comes after the rules, so "fallback" never shows here: "*" takes every
// remaining call.
TEST(Sandbox, StubsScriptedPerCall) {
    vt::reset_stubs();
    vt::script_stub("service", 4, "fallback\n");
    // The three values are the exit status, the text for standard output and the text for standard
    // error.
    vt::script_stub_call("service", "isc-kea-dhcp4-server start", {1, "", "start failed\n"});
    vt::script_stub_call("service", "* status", {0, "active\n", ""});
    vt::script_stub_call("service", "*", {7, "", ""});  // later than "* status": loses to it
    vt::script_stub_call("systemctl", "enable *", {5, "", "no unit\n"});
    // The expected output holds both streams, which is why "start failed" appears although its
    // rule writes it to standard error.
    struct Case {
        std::string command;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"service isc-kea-dhcp4-server start", 1, "start failed\n"},
        {"service isc-kea-dhcp4-server status", 0, "active\n"},
        {"service isc-kea-dhcp4-server stop", 7, ""},
        {"systemctl enable isc-kea-dhcp4-server", 5, "no unit\n"},
        {"systemctl disable isc-kea-dhcp4-server", 0, ""},  // no rule, never scripted
        {"service 'a;b' start", 7, ""},                     // arguments are matched, never run
    };
    for (const auto& c : cases) {
        const auto result = vt::sh(c.command);
        EXPECT_EQ(result.status, c.status) << c.command;
        EXPECT_EQ(result.output, c.output) << c.command;
    }
    // The error text goes to standard error only.
    EXPECT_EQ(vt::sh("service isc-kea-dhcp4-server start 2>/dev/null").output, "");
    // Six cases and the redirected call make seven. Calls that matched no rule are recorded too.
    EXPECT_EQ(vt::stub_calls().size(), cases.size() + 1);
    vt::reset_stubs();
    // Status 0 shows that the reset also dropped the program-wide answer, which would have given
    // 4.
    EXPECT_EQ(vt::sh("service isc-kea-dhcp4-server start").status, 0);  // rules gone
    vt::reset_stubs();
}

TEST(Sandbox, NestedSandboxLeavesItsParentUntouched) {
    const auto sandbox = (vt::source_dir() / "tools" / "sandbox").string();
    // A file left from before would make the later check for its absence fail without cause.
    fs::remove("/etc/vesk/probe");
    // The steps are joined with &&, so status 0 means that each one worked inside. The single
    // quotes leave $VESK_SANDBOX to the inner shell, which therefore prints the nested sandbox's
    // stub log and not the parent's.
    const auto inside = vt::sh(sandbox +
                               " sh -c 'ip link add vesk-probe type bridge && mkdir -p /etc/vesk && "
                               "touch /etc/vesk/probe /var/log/VESK/probe /opt/control.setvesk/probe /dev/vesk-probe /usr/local/vesk-probe && "
                               "ip -br link show vesk-probe && systemctl restart mysql && "
                               "cat \"$VESK_SANDBOX/stubs.log\" && ls /etc/vesk/probe'");
    ASSERT_EQ(inside.status, 0) << inside.output;
    EXPECT_NE(inside.output.find("vesk-probe"), std::string::npos) << inside.output;
    EXPECT_NE(inside.output.find("systemctl restart mysql"), std::string::npos) << inside.output;

    // The bridge was made in the nested sandbox's own network, so looking it up from here must
    // fail.
    EXPECT_NE(vt::sh("ip link show vesk-probe").status, 0);
    for (const char* path : {"/etc/vesk/probe", "/var/log/VESK/probe", "/opt/control.setvesk/probe", "/dev/vesk-probe",
                             "/usr/local/vesk-probe"})
        EXPECT_FALSE(fs::exists(path)) << path;
    // The nested call went to the nested log alone; finding it here would mean that the two
    // sandboxes share one.
    EXPECT_FALSE(contains(vt::stub_calls(), "systemctl restart mysql"));
}

TEST(Sandbox, OnlyLoopbackAndOwnProcesses) {
    // The comparison is with the whole list of names, so a link left behind by another test would
    // fail here.
    const auto links = vt::sh("ip -br link | awk '{print $1}'");
    EXPECT_EQ(links.output, "lo\n");
    EXPECT_EQ(vt::sh("ip -br addr show lo | grep -c 127.0.0.1").output, "1\n");
    // A fresh PID namespace: process 1 is the sandbox's own command, not the host's init.
    EXPECT_NE(vt::read_file("/proc/1/environ").find("VESK_SANDBOX="), std::string::npos);
}

// Loopback's second IPv4 address keeps 127.0.0.1 resolvable for lookups that
// ask for the configured address families, whatever IPv6 addresses the
// tests' links get.
TEST(Sandbox, LoopbackResolvesBesideIpv6Links) {
    // AI_ADDRCONFIG returns addresses only for families configured on the system. A failed lookup
    // raises in Python, which then exits with a status other than 0.
    const auto lookup = [] {
        return vt::sh("/usr/bin/python3 -c \"import socket; socket.getaddrinfo('127.0.0.1', 9, 0, socket.SOCK_STREAM, 0, "
                      "socket.AI_ADDRCONFIG)\"");
    };
    // "nodad" skips duplicate address detection, so the IPv6 address is usable at once and the
    // lookup does not race with it.
    ASSERT_EQ(vt::sh("ip link add sbxv6 type bridge && ip -6 addr add fd00:99::1/64 dev sbxv6 nodad && "
                     "ip link set sbxv6 up")
                  .status,
              0);
    const auto resolved = lookup();
    // Removed before the result is checked, so a failed lookup leaves no extra link for later
    // tests.
    vt::sh("ip link del sbxv6");
    EXPECT_EQ(resolved.status, 0) << resolved.output;
}

class Servers : public vt::ServersTest {};

TEST_F(Servers, RedisOnBothPortsAndMariaDbReachable) {
    EXPECT_EQ(vt::redis({"PING"}, vt::kRedisPort), "PONG");
    EXPECT_EQ(vt::redis({"PING"}, vt::kSecondRedisPort), "PONG");
    vt::redis({"SET", "k", "v"}, vt::kRedisPort, 3);
    EXPECT_EQ(vt::redis({"GET", "k"}, vt::kRedisPort, 3), "v");
    // The key was set in the same database number on the first port. "(nil)" shows that the second
    // port is a separate server.
    EXPECT_EQ(vt::redis({"GET", "k"}, vt::kSecondRedisPort, 3), "(nil)");

    // The application account of /etc/vesk/mysql.ini reaches the schema.
    const auto out = vt::sh(
        "mariadb --no-defaults -h127.0.0.1 -uvesk -p\"$(awk -F' = ' '/^password/{print $2}' /etc/vesk/mysql.ini)\" "
        "vesk -N -e 'SELECT COUNT(*) FROM network_interfaces'");
    EXPECT_EQ(out.status, 0) << out.output;
    // With -N the client prints no column name, so the output is the bare count. It also shows
    // that the table exists and starts empty.
    EXPECT_EQ(out.output, "0\n");
}

TEST_F(Servers, FixtureEmptiesStoresBetweenTests) {
    vt::mysql("INSERT INTO vpn (interface_name) VALUES ('tun0')");
    vt::redis({"SET", "left", "over"});
    // Called by hand to stand for the start of the next test, after a row and a key have been left
    // behind.
    SetUp();
    EXPECT_TRUE(vt::mysql("SELECT * FROM vpn").empty());
    EXPECT_EQ(vt::redis({"EXISTS", "left"}), "0");
}

TEST(FakeCloud, AnswersCannedRepliesAndRecordsRequests) {
    vt::FakeCloud cloud;
    // Replies are handed out in order and the last one repeats: three posts get 200, 401 and 401.
    cloud.on("POST", "/node", {{200, R"({"results": {"token": "t1"}})"}, {401, R"({"error": "again"})"}});
    httplib::Client client("127.0.0.1", cloud.port());
    httplib::Headers headers{{"Authorization", "Bearer abc"}};
    auto first = client.Post("/node?client_id=7", headers, R"({"a": 1})", "application/json");
    auto second = client.Post("/node", R"({})", "application/json");
    auto third = client.Post("/node", R"({})", "application/json");
    auto unknown = client.Get("/nothing");
    // A result is false when the connection failed, and reading it through -> would then be
    // invalid, so this check must come first.
    ASSERT_TRUE(first && second && third && unknown);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, R"({"results": {"token": "t1"}})");
    EXPECT_EQ(second->status, 401);
    EXPECT_EQ(third->status, 401);
    EXPECT_EQ(unknown->status, 404);

    const auto requests = cloud.requests();
    // The request without a route got 404 and is recorded all the same, which makes four.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    // The query is split from the path, both for choosing the reply and in the record; its values
    // are found in params.
    EXPECT_EQ(requests[0].path, "/node");
    EXPECT_EQ(requests[0].params.find("client_id")->second, "7");
    // The header was sent as "Authorization", so the lookup does not depend on upper or lower
    // case.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer abc");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"a": 1})");
    EXPECT_EQ(requests[3].method, "GET");
}
