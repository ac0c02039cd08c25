// The server's control: the control-agent exchange against a stand-in agent
// on 127.0.0.1:8000, and the service switches and save paths against the
// sandbox's recording `service` and `systemctl`, with a clock of the test's
// own.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "library/network/leasesrv.hpp"
#include "platform/http.hpp"
#include "tests/library/network/leasesrv_support.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/servers.hpp"

using leasesrv_test::json;
using leasesrv_test::LogMark;
using library::network::leasesrv::DhcpServer;
namespace vt = vesk::testing;

namespace {

constexpr int kAgentPort = 8000;

vt::CannedReply answer(const std::string& body, int status = 200) {
    return {status, body, "application/json"};
}

const std::string kReady = R"([{"arguments": {"pid": 1, "sockets": {"status": "ready"}}, "result": 0}])";
const std::string kFailed =
    R"([{"arguments": {"pid": 1, "sockets": {"status": "failed", "errors": ["x"]}}, "result": 0}])";
const std::string kDone = R"([{"result": 0, "text": "done"}])";
const std::string kRefused = R"([{"result": 1, "text": "refused"}])";

json running_config() {
    return json::parse(R"({"interfaces-config": {"interfaces": ["eth9"], "re-detect": true},
        "subnet4": [{"subnet": "10.9.9.0/24", "id": 1}], "valid-lifetime": 7200,
        "lease-database": {"type": "memfile", "password": "kept as it is"}})");
}

std::string config_get_answer(const json& dhcp4) {
    return json::array({{{"arguments", {{"Dhcp4", dhcp4}}}, {"result", 0}}}).dump();
}

// The server's lines of the log, without other writers' lines.
std::vector<std::string> server_lines(const LogMark& mark) {
    std::vector<std::string> lines;
    for (const auto& line : mark.lines())
        if (line.find("| DhcpServer.") != std::string::npos) lines.push_back(line);
    return lines;
}

std::vector<std::string> commands_sent(const vt::FakeCloud& agent) {
    std::vector<std::string> commands;
    for (const auto& request : agent.requests()) commands.push_back(json::parse(request.body).at("command"));
    return commands;
}

std::vector<std::string> repeated(const std::string& line, int times) {
    return std::vector<std::string>(static_cast<std::size_t>(times), line);
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class Control : public vt::ServersTest {
protected:
    void SetUp() override {
        vt::ServersTest::SetUp();
        vt::reset_stubs();
        vt::script_stub_call("service", "* status", {0, "active (running)\n", ""});
        server.clock.now = [this] { return now; };
        server.clock.sleep = [this](std::chrono::seconds wait) {
            now += wait;
            ++sleeps;
        };
    }
    void TearDown() override { vt::reset_stubs(); }

    std::chrono::steady_clock::time_point now{};
    int sleeps = 0;
    vt::FakeCloud agent{kAgentPort};
    DhcpServer server;
    LogMark mark;
};

}  // namespace

TEST_F(Control, RequestsAsTheAgentExpectsThem) {
    agent.on("POST", "/",
             {answer(config_get_answer(running_config())), answer(kDone), answer(kDone), answer(kReady)});
    EXPECT_EQ(server.get_config(), json::parse(config_get_answer(running_config())));
    EXPECT_TRUE(server.set_config(json{{"valid-lifetime", 60}}));
    EXPECT_TRUE(server.write_config());
    EXPECT_TRUE(server.get_dhcp_status());
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::vector<std::string> bodies = {
        R"({"command": "config-get", "service": ["dhcp4"]})",
        R"({"command": "config-set", "service": ["dhcp4"], "arguments": {"Dhcp4": {"valid-lifetime": 60}}})",
        R"({"command": "config-write", "service": ["dhcp4"], "arguments": {"filename": "/etc/kea/kea-dhcp4.conf"}})",
        R"({"command": "status-get", "service": ["dhcp4"]})",
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, "/");
        EXPECT_EQ(requests[i].header("Content-type"), "application/json");
        EXPECT_EQ(requests[i].header("Authorization"), "");
        EXPECT_EQ(requests[i].body, bodies[i]);
    }
    EXPECT_EQ(server_lines(mark), std::vector<std::string>{});
}

TEST_F(Control, AgentAnswersThatAreNoSuccess) {
    struct Case {
        std::string what;
        vt::CannedReply reply;
        std::string status_warning;
    };
    const std::string lost = "WARNING | DhcpServer.get_status: Cannot get data from DHCP server, ";
    const std::vector<Case> cases = {
        {"status 500, body not parsed", answer("<html>not json</html>", 500),
         lost + "<Response [500]> <html>not json</html>"},
        {"result 1", answer(kRefused), lost + "<Response [200]> " + kRefused},
        {"empty list", answer("[]"), lost + "<Response [200]> []"},
    };
    for (const auto& c : cases) {
        agent.on("POST", "/", c.reply);
        LogMark case_mark;
        EXPECT_EQ(server.get_config(), json::array()) << c.what;
        EXPECT_FALSE(server.set_config(running_config())) << c.what;
        EXPECT_FALSE(server.write_config()) << c.what;
        EXPECT_FALSE(server.get_dhcp_status()) << c.what;
        EXPECT_EQ(server_lines(case_mark), std::vector<std::string>{c.status_warning}) << c.what;
    }
}

// With the agent's credential files on the host, every command carries them
// as basic authentication, each file's content whole (its line end too).
TEST_F(Control, CredentialFilesGoAsBasicAuthentication) {
    char name[] = "/tmp/kea-client-XXXXXX";
    const std::string folder = mkdtemp(name);
    vt::write_file(folder + "/user", "vesk-agent");
    vt::write_file(folder + "/password", "s3cret\n");
    server.agent_user_file = folder + "/user";
    server.agent_password_file = folder + "/password";
    agent.on("POST", "/", {answer(config_get_answer(running_config())), answer(kDone), answer(kReady)});
    server.get_config();
    EXPECT_TRUE(server.set_config(json{{"valid-lifetime", 60}}));
    EXPECT_TRUE(server.get_dhcp_status());
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_EQ(request.header("Authorization"), "Basic dmVzay1hZ2VudDpzM2NyZXQK") << request.body;
    std::filesystem::remove_all(folder);
}

TEST_F(Control, RetryingCountsAsUpWithTheErrorsJoined) {
    agent.on(
        "POST", "/",
        answer(R"([{"arguments": {"sockets": {"status": "retrying", "errors": ["eth1 busy", "eth2 gone"]}},
                         "result": 0}])"));
    EXPECT_TRUE(server.get_dhcp_status());
    EXPECT_EQ(server_lines(mark),
              std::vector<std::string>{"WARNING | DhcpServer.get_status: eth1 busy,eth2 gone"});

    LogMark failed_mark;
    agent.on("POST", "/", answer(kFailed));
    EXPECT_FALSE(server.get_dhcp_status());
    EXPECT_EQ(server_lines(failed_mark),
              std::vector<std::string>{
                  "WARNING | DhcpServer.get_status: Cannot get data from DHCP server, <Response [200]> " +
                  kFailed});
}

TEST_F(Control, ExchangeFailuresPassUp) {
    agent.on("POST", "/", answer("this is not JSON"));
    EXPECT_ANY_THROW(server.get_config());
    EXPECT_ANY_THROW(server.set_config(running_config()));
    EXPECT_ANY_THROW(server.write_config());
    EXPECT_ANY_THROW(server.get_dhcp_status());

    agent.on("POST", "/", answer(R"([{"result": 0}])"));  // no arguments to read
    EXPECT_ANY_THROW(server.get_dhcp_status());
}

TEST(ControlWithoutAgent, NoListenerPassesUp) {
    vt::reset_stubs();
    vt::script_stub_call("service", "* status", {0, "active\n", ""});
    DhcpServer server;
    EXPECT_THROW(server.get_config(), platform::http::TransportError);
    EXPECT_THROW(server.set_config(json::object()), platform::http::TransportError);
    EXPECT_THROW(server.write_config(), platform::http::TransportError);
    EXPECT_THROW(server.get_dhcp_status(), platform::http::TransportError);
    vt::reset_stubs();
}

// The control agent starts beside the server and may listen only seconds
// later (at boot, or when the start pulls it in): until it answers, the
// server counts as not up yet, and a start that never sees it answer fails
// like one whose server never gets ready.
TEST(ControlWithoutAgent, AnAgentThatComesUpLateIsWaitedFor) {
    const std::string start = "service isc-kea-dhcp4-server start";
    const std::string status = "service isc-kea-dhcp4-server status";
    const std::string restart = "service isc-kea-dhcp4-server restart";
    struct Case {
        std::string what;
        int listens_after_sleeps;  // -1: never
        bool saved;
        std::vector<std::string> calls;
        std::size_t unanswered;  // status queries the agent did not answer
    };
    const std::vector<Case> cases = {
        {"answers in the first wait", 2, true,
         joined({{start}, repeated(status, 3), {"systemctl enable isc-kea-dhcp4-server"}}), 2},
        {"answers only after the restart", 6, true,
         joined({{start},
                 repeated(status, 5),
                 {restart},
                 repeated(status, 2),
                 {"systemctl enable isc-kea-dhcp4-server"}}),
         6},
        {"never answers", -1, false, joined({{start}, repeated(status, 5), {restart}, repeated(status, 5)}),
         10},
    };
    for (const auto& c : cases) {
        vt::reset_stubs();
        vt::script_stub_call("service", "* status", {0, "active\n", ""});
        std::chrono::steady_clock::time_point now{};
        int sleeps = 0;
        std::unique_ptr<vt::FakeCloud> agent;
        DhcpServer server;
        server.clock.now = [&] { return now; };
        server.clock.sleep = [&](std::chrono::seconds wait) {
            now += wait;
            if (++sleeps != c.listens_after_sleeps) return;
            agent = std::make_unique<vt::FakeCloud>(kAgentPort);
            agent->on(
                "POST", "/",
                {answer(kReady), answer(config_get_answer(running_config())), answer(kDone), answer(kDone)});
        };
        server.reservations = json::object();
        server.interfaces = std::vector<std::string>{"br0"};
        LogMark mark;
        bool saved = false;
        EXPECT_NO_THROW(saved = server.save()) << c.what;
        EXPECT_EQ(saved, c.saved) << c.what;
        EXPECT_EQ(vt::stub_calls(), c.calls) << c.what;
        const auto lines = server_lines(mark);
        const std::string unanswered = "WARNING | DhcpServer.get_status: Cannot get data from DHCP server, ";
        EXPECT_EQ(static_cast<std::size_t>(
                      std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.rfind(unanswered, 0) == 0; })),
                  c.unanswered)
            << c.what;
        if (!c.saved)
            EXPECT_EQ(lines.back(), "ERROR | DhcpServer.save: isc-kea-dhcp4-server could not started")
                << c.what;
        else
            EXPECT_EQ(commands_sent(*agent),
                      (std::vector<std::string>{"status-get", "config-get", "config-set", "config-write"}))
                << c.what;
    }
    vt::reset_stubs();
}

TEST_F(Control, SaveWithNothingConfigured) {
    EXPECT_FALSE(server.save());
    EXPECT_EQ(server_lines(mark),
              std::vector<std::string>{"ERROR | DhcpServer.save: No configuration has been made"});
    EXPECT_EQ(vt::stub_calls(), std::vector<std::string>{});
    EXPECT_EQ(agent.requests().size(), 0u);
}

TEST_F(Control, SaveWithOnlyTheDeviceMapSendsTheRunningConfigurationBack) {
    server.reservations = json::object();
    agent.on("POST", "/",
             {answer(kReady), answer(config_get_answer(running_config())), answer(kDone), answer(kDone)});
    EXPECT_TRUE(server.save());
    EXPECT_EQ(commands_sent(agent),
              (std::vector<std::string>{"status-get", "config-get", "config-set", "config-write"}));
    EXPECT_EQ(json::parse(agent.requests()[2].body)["arguments"]["Dhcp4"], running_config());
    EXPECT_EQ(vt::stub_calls(), (std::vector<std::string>{"service isc-kea-dhcp4-server start",
                                                          "service isc-kea-dhcp4-server status",
                                                          "systemctl enable isc-kea-dhcp4-server"}));
    EXPECT_EQ(server_lines(mark), std::vector<std::string>{});
}

TEST_F(Control, SaveWithNoInterfacesStopsAndDisablesWhateverTheyReturn) {
    server.interfaces = std::vector<std::string>{};
    server.subnet4 = json::array();
    server.reservations = json::object();
    vt::script_stub_call("service", "isc-kea-dhcp4-server stop", {1, "", "stop refused"});
    vt::script_stub_call("systemctl", "disable *", {1, "", "disable refused"});
    agent.on("POST", "/",
             {answer(kReady), answer(config_get_answer(running_config())), answer(kDone), answer(kDone)});
    EXPECT_TRUE(server.save());
    const json sent = json::parse(agent.requests()[2].body)["arguments"]["Dhcp4"];
    EXPECT_EQ(sent["interfaces-config"], json::parse(R"({"interfaces": [], "re-detect": true})"));
    EXPECT_EQ(sent["subnet4"], json::array());
    EXPECT_EQ(sent["lease-database"], running_config()["lease-database"]);
    EXPECT_EQ(vt::stub_calls(),
              (std::vector<std::string>{
                  "service isc-kea-dhcp4-server start", "service isc-kea-dhcp4-server status",
                  "service isc-kea-dhcp4-server stop", "systemctl disable isc-kea-dhcp4-server"}));
    EXPECT_EQ(server_lines(mark), (std::vector<std::string>{"ERROR | DhcpServer.stop: stop refused",
                                                            "ERROR | DhcpServer.disable: disable refused"}));
}

TEST_F(Control, SaveWithInterfacesEnablesOnlyAndDoesNotRestart) {
    server.reservations = json::object();
    server.configure_interfaces(
        {{"bridges", json::array({leasesrv_test::iface("br-lan", "192.168.1.1", "255.255.255.0",
                                                       {"192.168.1.10-192.168.1.20"})})},
         {"vlans", json::array()}});
    agent.on("POST", "/",
             {answer(kReady), answer(config_get_answer(running_config())), answer(kDone), answer(kDone)});
    EXPECT_TRUE(server.save());
    const json sent = json::parse(agent.requests()[2].body)["arguments"]["Dhcp4"];
    EXPECT_EQ(sent["interfaces-config"]["interfaces"], json::array({"br-lan"}));
    EXPECT_EQ(sent["subnet4"], *server.subnet4);
    EXPECT_EQ(sent["valid-lifetime"], 7200);
    EXPECT_EQ(vt::stub_calls(), (std::vector<std::string>{"service isc-kea-dhcp4-server start",
                                                          "service isc-kea-dhcp4-server status",
                                                          "systemctl enable isc-kea-dhcp4-server"}));
    EXPECT_EQ(sleeps, 0);  // ready in the first pass, without a sleep
}

TEST_F(Control, SaveWhenTheStartCommandFails) {
    server.interfaces = std::vector<std::string>{"br0"};
    vt::script_stub_call("service", "isc-kea-dhcp4-server start", {1, "", "Job for the unit failed."});
    EXPECT_FALSE(server.save());
    EXPECT_EQ(server_lines(mark),
              (std::vector<std::string>{
                  "ERROR | DhcpServer.start: Cannot start DHCP server, Job for the unit failed.",
                  "ERROR | DhcpServer.save: isc-kea-dhcp4-server could not started"}));
    EXPECT_EQ(vt::stub_calls(), std::vector<std::string>{"service isc-kea-dhcp4-server start"});
    EXPECT_EQ(agent.requests().size(), 0u);
}

TEST_F(Control, StartWaitsRestartsOnceAndGivesUp) {
    server.interfaces = std::vector<std::string>{"br0"};
    agent.on("POST", "/", answer(kFailed));
    EXPECT_FALSE(server.save());
    const std::string status = "service isc-kea-dhcp4-server status";
    EXPECT_EQ(vt::stub_calls(), joined({{"service isc-kea-dhcp4-server start"},
                                        repeated(status, 5),
                                        {"service isc-kea-dhcp4-server restart"},
                                        repeated(status, 5)}));
    EXPECT_EQ(commands_sent(agent), repeated("status-get", 10));
    EXPECT_EQ(sleeps, 10);
    const std::string lost =
        "WARNING | DhcpServer.get_status: Cannot get data from DHCP server, <Response [200]> " + kFailed;
    const std::string gave_up =
        "WARNING | DhcpServer.wait_for_start: isc-kea-dhcp4-server could not go up in 5 sec";
    EXPECT_EQ(server_lines(mark),
              joined({repeated(lost, 5),
                      {gave_up},
                      repeated(lost, 5),
                      {gave_up},
                      {"ERROR | DhcpServer.save: isc-kea-dhcp4-server could not started"}}));
}

TEST_F(Control, StartSucceedsAfterTheRestart) {
    server.interfaces = std::vector<std::string>{"br0"};
    vt::reset_stubs();
    // The status command fails until the restart; then the server is ready.
    vt::script_stub_call("service", "* status", {3, "", "inactive"});
    EXPECT_FALSE(server.wait_for_start(3));
    EXPECT_EQ(
        server_lines(mark),
        joined({repeated("ERROR | DhcpServer.start: inactive", 3),
                {"WARNING | DhcpServer.wait_for_start: isc-kea-dhcp4-server could not go up in 3 sec"}}));
    EXPECT_EQ(agent.requests().size(), 0u);  // no status query while the host reports no status

    vt::reset_stubs();
    vt::script_stub_call("service", "* status", {0, "active", ""});
    agent.on("POST", "/", {answer(kFailed), answer(kFailed), answer(kReady)});
    EXPECT_TRUE(server.start(2));
    EXPECT_EQ(commands_sent(agent), repeated("status-get", 3));
    EXPECT_EQ(vt::stub_calls(),
              (std::vector<std::string>{
                  "service isc-kea-dhcp4-server start", "service isc-kea-dhcp4-server status",
                  "service isc-kea-dhcp4-server status", "service isc-kea-dhcp4-server restart",
                  "service isc-kea-dhcp4-server status"}));
}

TEST_F(Control, StartWithoutWaitAndWaitWithoutTime) {
    EXPECT_TRUE(server.start(0));
    EXPECT_EQ(vt::stub_calls(), std::vector<std::string>{"service isc-kea-dhcp4-server start"});
    EXPECT_EQ(agent.requests().size(), 0u);

    vt::clear_stub_calls();
    EXPECT_FALSE(server.wait_for_start(0));
    EXPECT_EQ(vt::stub_calls(), std::vector<std::string>{});
    EXPECT_EQ(server_lines(mark),
              std::vector<std::string>{
                  "WARNING | DhcpServer.wait_for_start: isc-kea-dhcp4-server could not go up in 0 sec"});
}

TEST_F(Control, SaveStopsAtTheFirstFailedExchange) {
    struct Case {
        std::string what;
        std::vector<vt::CannedReply> replies;
        std::string error;
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases = {
        {"config-get refused",
         {answer(kReady), answer("", 500)},
         "Failed to get DHCP config file",
         {"status-get", "config-get"}},
        {"config-get empty",
         {answer(kReady), answer("[]")},
         "Failed to get DHCP config file",
         {"status-get", "config-get"}},
        {"config-set refused",
         {answer(kReady), answer(config_get_answer(running_config())), answer(kRefused)},
         "Failed to set DHCP config file",
         {"status-get", "config-get", "config-set"}},
        {"config-set answered with an empty list",
         {answer(kReady), answer(config_get_answer(running_config())), answer("[]")},
         "Failed to set DHCP config file",
         {"status-get", "config-get", "config-set"}},
        {"config-write refused",
         {answer(kReady), answer(config_get_answer(running_config())), answer(kDone), answer(kRefused)},
         "Failed to set DHCP write file",
         {"status-get", "config-get", "config-set", "config-write"}},
        {"config-write answered with an empty list",
         {answer(kReady), answer(config_get_answer(running_config())), answer(kDone), answer("[]")},
         "Failed to set DHCP write file",
         {"status-get", "config-get", "config-set", "config-write"}},
    };
    for (const auto& c : cases) {
        vt::FakeCloud* stand_in = &agent;
        stand_in->clear();
        stand_in->on("POST", "/", c.replies);
        vt::clear_stub_calls();
        LogMark case_mark;
        DhcpServer fresh;
        fresh.interfaces = std::vector<std::string>{"br0"};
        EXPECT_FALSE(fresh.save()) << c.what;
        EXPECT_EQ(commands_sent(agent), c.commands) << c.what;
        EXPECT_EQ(server_lines(case_mark), std::vector<std::string>{"ERROR | DhcpServer.save: " + c.error})
            << c.what;
        // No switch runs after a failed exchange.
        EXPECT_EQ(vt::stub_calls(), (std::vector<std::string>{"service isc-kea-dhcp4-server start",
                                                              "service isc-kea-dhcp4-server status"}))
            << c.what;
    }
}
