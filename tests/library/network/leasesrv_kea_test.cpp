// Against the real kea-dhcp4 and kea-ctrl-agent, run by the test in the
// sandbox's network namespace with private configurations, the server's
// control socket in a temporary folder and the agent on 127.0.0.1:8000.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "library/network/leasesrv.hpp"
#include "platform/http.hpp"
#include "tests/library/network/leasesrv_support.hpp"
#include "tests/support/servers.hpp"

using leasesrv_test::iface;
using leasesrv_test::json;
using leasesrv_test::reservation;
using library::network::leasesrv::DhcpServer;
namespace vt = vesk::testing;

namespace {

// The file that save() writes. The running kea-dhcp4 was started from another file in the
// temporary folder, so what is in force and what is written have to be checked separately.
constexpr const char* kWrittenFile = "/etc/kea/kea-dhcp4.conf";

// Starts a program found through PATH and returns its process id without waiting for it to be
// ready; SetUp does the waiting. The two variables are set in the child alone, so kea's PID and
// lock files land in the test's folder and the test program's own environment stays unchanged.
pid_t spawn(const std::string& folder, const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("KEA_PIDFILE_DIR", folder.c_str(), 1);
        setenv("KEA_LOCKFILE_DIR", folder.c_str(), 1);
        std::vector<char*> args;
        // execvp wants an array of non-const pointers that ends in a null pointer. The pointers
        // refer to the strings in argv, which the child has as its own copy after the fork.
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when execvp fails. _exit ends the child without running the exit handlers and
        // stream flushes it inherited from the test program, and without letting it carry on as a
        // second test run.
        _exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    // kill() with -1 would signal every process it may reach, and with 0 the test's own process
    // group. The ids start at -1 and stay there when SetUp gives up before spawning, and a failed
    // fork returns -1 too.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Waiting reaps the child and makes sure it is gone before TearDown deletes its folder and
    // before the next test needs port 8000 again.
    waitpid(pid, nullptr, 0);
}

// The control agent's client, as deployed: a user and a password file in
// /etc/kea (this program's own /etc/kea, so no other test sees them), the
// password with a line end, which the agent counts as part of it.
constexpr const char* kAgentUser = "vesk-agent";
constexpr const char* kAgentPassword = "Zq3-long random text\n";

// Runs once before the first test, because it is registered as a global environment below; Google
// Test owns and deletes the object. The credential files must be in place before any agent starts,
// since the agent's configuration refers to them.
class PrivateKeaFolder : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/kea-etc-XXXXXX";
        const std::string folder = mkdtemp(name);
        // The bind comes before the writes, so that the credential files and later kea-dhcp4.conf
        // land in the temporary folder and not in the system's /etc/kea.
        vt::bind_privately({{folder, "/etc/kea"}});
        vt::write_file("/etc/kea/kea-api-user", kAgentUser);
        vt::write_file("/etc/kea/kea-api-password", kAgentPassword);
    }
};
::testing::Environment* const private_kea_folder = ::testing::AddGlobalTestEnvironment(new PrivateKeaFolder);

// Posts one command to the agent, past DhcpServer, so that tests can choose the credentials. By
// default they are the right ones; nullopt sends the request without any. The two-second timeout
// keeps a hanging agent from stalling the polling in SetUp.
platform::http::Response agent_request(const std::string& body,
                                       std::optional<std::pair<std::string, std::string>> credentials =
                                           std::make_pair(std::string(kAgentUser),
                                                          std::string(kAgentPassword))) {
    platform::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:8000/";
    request.headers = {{"Content-type", "application/json"}};
    request.body = body;
    request.timeout = std::chrono::seconds(2);
    request.basic_auth = std::move(credentials);
    return platform::http::send(request);
}

// The agent answers with an array that has one entry per service asked, here one. A body that is
// not JSON makes parse throw, which SetUp takes as not ready yet.
json status_get() {
    return json::parse(agent_request(R"({"command": "status-get", "service": ["dhcp4"]})").body);
}

// Gives each test its own pair of kea processes and two bridges. DhcpServer talks to the real
// agent, which passes commands to kea-dhcp4 over the unix socket, while the service and systemctl
// commands meet stubs that record the calls. A test can therefore compare three things: the
// running configuration, the written file and the recorded calls.
class RealKea : public vt::ServersTest {
protected:
    void SetUp() override {
        vt::ServersTest::SetUp();
        vt::reset_stubs();
        // The stubbed status always reports a running service. The real processes are the ones
        // spawned below, so a recorded stop or start does not touch them.
        vt::script_stub_call("service", "* status", {0, "active (running)\n", ""});
        const auto links = vt::sh(
            "ip link add br-kea0 type bridge && ip addr add 192.168.10.1/24 dev br-kea0 && ip link set "
            "br-kea0 up && "
            "ip link add br-kea1 type bridge && ip addr add 172.16.0.1/16 dev br-kea1 && ip link set br-kea1 "
            "up");
        ASSERT_EQ(links.status, 0) << links.output;

        char name[] = "/tmp/kea-run-XXXXXX";
        folder = mkdtemp(name);
        const std::string socket = folder + "/kea4-ctrl-socket";
        // The server starts with no interfaces and no subnets, so whatever a test later finds in
        // force came from save(). With persist off, leases stay in memory and none carry over
        // between tests.
        const json dhcp4 = {{"Dhcp4",
                             {{"interfaces-config", {{"interfaces", json::array()}}},
                              {"control-socket", {{"socket-type", "unix"}, {"socket-name", socket}}},
                              {"lease-database", {{"type", "memfile"}, {"persist", false}}},
                              {"loggers",
                               {{{"name", "kea-dhcp4"},
                                 {"output_options", {{{"output", folder + "/dhcp4.log"}}}},
                                 {"severity", "INFO"}}}}}}};
        // The agent must name the same socket path as the server above, or its commands would not
        // arrive. The user and password files are looked up relative to the given directory, the
        // privately bound /etc/kea.
        const json agent = {
            {"Control-agent",
             {{"http-host", "127.0.0.1"},
              {"http-port", 8000},
              {"authentication",
               {{"type", "basic"},
                {"realm", "kea-control-agent"},
                {"directory", "/etc/kea"},
                {"clients", {{{"user-file", "kea-api-user"}, {"password-file", "kea-api-password"}}}}}},
              {"control-sockets", {{"dhcp4", {{"socket-type", "unix"}, {"socket-name", socket}}}}},
              {"loggers",
               {{{"name", "kea-ctrl-agent"},
                 {"output_options", {{{"output", folder + "/agent.log"}}}},
                 {"severity", "INFO"}}}}}}};
        vt::write_file(folder + "/dhcp4.conf", dhcp4.dump(2));
        vt::write_file(folder + "/agent.conf", agent.dump(2));
        server_pid = spawn(folder, {"kea-dhcp4", "-c", folder + "/dhcp4.conf"});
        agent_pid = spawn(folder, {"kea-ctrl-agent", "-c", folder + "/agent.conf"});
        // Polls up to 200 times with 50 ms between tries, so about 10 seconds of sleep plus the
        // time of the requests. A result of 0 proves both processes at once, because the agent has
        // to reach kea-dhcp4 to get it. Refused connections and incomplete answers throw and count
        // as another try.
        for (int i = 0; i < 200; ++i) {
            try {
                if (status_get().at(0).at("result") == 0) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The logs lie in a folder that TearDown removes, so they are printed here while they
        // still exist.
        FAIL() << "kea did not come up: " << vt::sh("cat " + folder + "/*.log").output;
    }

    void TearDown() override {
        end(agent_pid);
        end(server_pid);
        // The commands are joined by semicolons, so the second bridge is deleted even when
        // deleting the first fails.
        vt::sh("ip link del br-kea0; ip link del br-kea1");
        vt::reset_stubs();
        std::filesystem::remove_all(folder);
    }

    // Reads the configuration back from kea instead of from the DhcpServer object. When the agent
    // refuses, get_config() returns an empty array and at(0) throws, so a failed read cannot pass
    // for an empty configuration.
    static json running_dhcp4(DhcpServer& server) {
        return server.get_config().at(0).at("arguments").at("Dhcp4");
    }

    // The two bridges with reservations, as one configuration pass builds them.
    static void configure(DhcpServer& server) {
        // Reservations are set by hand in place of set_static_device_map(), so these tests need no
        // device_tag rows. The first address lies inside the pool below and the second is the
        // pool's first address; the first test checks how both are cut out.
        server.reservations =
            json{{"192.168.10.0/24", json::array({reservation("02:00:00:00:00:10", "192.168.10.150"),
                                                  reservation("02:00:00:00:00:11", "192.168.10.100")})}};
        json lan = iface("br-kea0", "192.168.10.1", "255.255.255.0", {"192.168.10.100-192.168.10.200"});
        // The second DNS entry is empty on purpose, as an unset field would be, and kea must still
        // accept the subnet.
        lan["dhcp"]["server"]["domain_name_servers"] = {{"DNS1", "192.168.10.1"}, {"DNS2", ""}};
        lan["dhcp"]["server"]["option_data"] = {{{"code", 66}, {"data", "tftp.lan"}}};
        const json guest = iface("br-kea1", "172.16.0.1", "255.255.0.0", {"172.16.1.1-172.16.1.254"});
        // ASSERT_TRUE returns from the function it stands in, which is why configure() returns
        // void.
        ASSERT_TRUE(
            server.configure_interfaces({{"bridges", json::array({lan})}, {"vlans", json::array({guest})}}));
    }

    std::string folder;
    pid_t server_pid = -1;
    pid_t agent_pid = -1;
};

// Collects the ranges in kea's order, so comparisons also fix the order of the pools.
std::vector<std::string> pools_of(const json& subnet) {
    std::vector<std::string> pools;
    for (const auto& pool : subnet.at("pools")) pools.push_back(pool.at("pool"));
    return pools;
}

}  // namespace

TEST_F(RealKea, SavePutsInterfacesAndSubnetsInForceAndWritesACheckedFile) {
    DhcpServer server;
    configure(server);
    ASSERT_TRUE(server.save());

    const json running = running_dhcp4(server);
    EXPECT_EQ(running["interfaces-config"]["interfaces"], json::array({"br-kea0", "br-kea1"}));
    ASSERT_EQ(running["subnet4"].size(), 2u);
    const auto& lan = running["subnet4"][0];
    EXPECT_EQ(lan["subnet"], "192.168.10.0/24");
    EXPECT_EQ(pools_of(lan),
              (std::vector<std::string>{"192.168.10.101-192.168.10.149", "192.168.10.151-192.168.10.200"}));
    EXPECT_EQ(lan["reservations"].size(), 2u);
    EXPECT_EQ(lan["valid-lifetime"], 3600);
    EXPECT_EQ(running["subnet4"][1]["subnet"], "172.16.0.0/16");
    EXPECT_TRUE(server.get_dhcp_status());

    // With -t kea checks the file and exits without serving. The lock directory "none" turns its
    // lock file off, and the PID directory is the test's own folder.
    const auto checked = vt::sh(std::string("KEA_LOCKFILE_DIR=none KEA_PIDFILE_DIR=") + folder +
                                " kea-dhcp4 -t " + kWrittenFile);
    EXPECT_EQ(checked.status, 0) << checked.output;
    const json written = json::parse(vt::read_file(kWrittenFile));
    // The file must hold the same subnets as the running server, so that a restart from it would
    // bring back what is in force now.
    EXPECT_EQ(written["Dhcp4"]["subnet4"], running["subnet4"]);
    // get_dhcp_status() ran before this check and added no call, so it does not go through the
    // service command. Enabling comes last, after the start and the status check.
    EXPECT_EQ(vt::stub_calls(), (std::vector<std::string>{"service isc-kea-dhcp4-server start",
                                                          "service isc-kea-dhcp4-server status",
                                                          "systemctl enable isc-kea-dhcp4-server"}));

    // Serving nothing afterwards: no interface in force, stopped and disabled.
    DhcpServer none;
    none.reservations = json::object();
    ASSERT_TRUE(none.configure_interfaces({{"bridges", json::array()}, {"vlans", json::array()}}));
    // Drops the calls of the first save, so the list below belongs to the second alone.
    vt::clear_stub_calls();
    ASSERT_TRUE(none.save());
    // These reads still work after the recorded stop, because the stop reached a stub and the
    // spawned kea keeps running.
    EXPECT_EQ(running_dhcp4(none)["interfaces-config"]["interfaces"], json::array());
    EXPECT_EQ(running_dhcp4(none)["subnet4"], json::array());
    // Even an empty configuration first starts the service and checks its status; the stop and the
    // disable follow after that.
    EXPECT_EQ(vt::stub_calls(),
              (std::vector<std::string>{
                  "service isc-kea-dhcp4-server start", "service isc-kea-dhcp4-server status",
                  "service isc-kea-dhcp4-server stop", "systemctl disable isc-kea-dhcp4-server"}));
}

// Only the agent's client reprograms the server: a request without its
// credentials, or with others, is refused by the agent itself and changes
// nothing; the server's own requests carry them.
TEST_F(RealKea, TheControlAgentTakesOnlyTheAgentsCredentials) {
    DhcpServer server;
    configure(server);
    ASSERT_TRUE(server.save());
    const json before = running_dhcp4(server);

    // A config-set that would remove every subnet if it were accepted, so the comparison with the
    // earlier configuration would show it.
    const std::string emptied = json{{"command", "config-set"},
                                     {"service", json::array({"dhcp4"})},
                                     {"arguments", {{"Dhcp4", {{"subnet4", json::array()}}}}}}
                                    .dump();
    // The wrong password is the right one without its line end, which shows that the agent
    // compares the whole content of the file.
    const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>> strangers =
        {
            {"no credentials", std::nullopt},
            {"a wrong password",
             std::make_pair(std::string(kAgentUser), std::string("Zq3-long random text"))},
            {"another user", std::make_pair(std::string("root"), std::string(kAgentPassword))},
        };
    for (const auto& [what, credentials] : strangers) {
        const auto refused = agent_request(emptied, credentials);
        EXPECT_EQ(refused.status, 401) << what << ": " << refused.body;
        // Reading needs the credentials as well, not just changing.
        for (const char* command : {"status-get", "config-get"}) {
            const auto read = agent_request(
                std::string(R"({"command": ")") + command + R"(", "service": ["dhcp4"]})", credentials);
            EXPECT_EQ(read.status, 401) << what << " " << command;
        }
    }
    EXPECT_EQ(running_dhcp4(server), before);
    EXPECT_TRUE(server.get_dhcp_status());

    // Without its credential files the server's client sends none and is
    // refused like any other.
    DhcpServer without;
    // Pointing one of the two files at a missing path is enough. The refusal shows up as an empty
    // array and a false status, not as an exception.
    without.agent_password_file = folder + "/no-such-file";
    EXPECT_EQ(without.get_config(), json::array());
    EXPECT_FALSE(without.get_dhcp_status());
}

// The control agent's file as deployed is one kea takes, with its
// authentication in force.
TEST(DeployedAgent, ConfigurationPassesTheAgentsCheckAndRequiresAuthentication) {
    // Uses no fixture, because -t needs neither a running kea nor the bridges. Standard error is
    // merged in so that the agent's messages end up in the searched output.
    const auto checked = vt::sh("kea-ctrl-agent -t " +
                                (vt::source_dir() / "deploy/kea/kea-ctrl-agent.conf").string() + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.output;
    // A zero status alone would also fit a file without authentication, so the agent's own message
    // is looked for.
    EXPECT_NE(checked.output.find("requires basic HTTP authentication"), std::string::npos) << checked.output;
}

// One subnet kea refuses on its own never keeps the other LANs' change out:
// it goes without its custom options where that is what kea refused, or is
// left out, with an error line, and the rest is in force and written; the
// save answers false and names what it left out. What no subnet explains is
// refused whole (see below).
TEST_F(RealKea, ARefusedSubnetIsLeftOutAndTheOtherOneApplies) {
    // The good subnet that goes along with each hostile one and must be in force every time.
    const json guest = iface("br-kea1", "172.16.0.1", "255.255.0.0", {"172.16.1.1-172.16.1.254"});
    int sent = 0;
    for (const auto& c : leasesrv_test::hostile_cases()) {
        // Cases that no single subnet explains belong to
        // RefusedConfigurationLeavesTheRunningOneAsItWas below.
        if (c.beyond_subnets) continue;
        DhcpServer server;
        server.reservations = c.reservations;
        json part = c.part;
        part["vlans"] = json::array({guest});
        try {
            server.configure_interfaces(part);
        } catch (const std::exception&) {
            continue;  // refused by the builder, nothing to send
        }
        // Counts the cases that reach save(). Without the check after the loop the test would pass
        // with nothing tested if the builder refused every case.
        ++sent;
        leasesrv_test::LogMark mark;
        EXPECT_FALSE(server.save()) << c.what;
        ASSERT_EQ(server.left_out.size(), 1u) << c.what;
        const json running = running_dhcp4(server);
        // Both interfaces stay served even when the subnet of one of them is left out.
        EXPECT_EQ(running["interfaces-config"]["interfaces"], json::array({"br-kea0", "br-kea1"})) << c.what;
        const json& subnets = running["subnet4"];
        ASSERT_FALSE(subnets.empty()) << c.what;
        // Bridges come before VLANs in subnet4, so the good subnet is last whether or not the bad
        // one remains.
        EXPECT_EQ(subnets.back()["subnet"], "172.16.0.0/16") << c.what;
        EXPECT_EQ(pools_of(subnets.back()), std::vector<std::string>{"172.16.1.1-172.16.1.254"}) << c.what;

        const auto lines = mark.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what << ::testing::PrintToString(lines);
        // rfind with position 0 can match only at the very start, so this is a starts-with test.
        // The rest of the line, kea's reason, is not compared.
        const bool options_only =
            lines[0].rfind("ERROR | DhcpServer.save: Custom options of 192.168.10.0/24 left out: ", 0) == 0;
        // Two outcomes are allowed. Either the subnet stays without its custom options, or it is
        // gone entirely; the log line decides which state kea has to show, and left_out must agree
        // with it.
        if (options_only) {
            ASSERT_EQ(subnets.size(), 2u) << c.what;
            EXPECT_EQ(subnets[0]["subnet"], "192.168.10.0/24") << c.what;
            for (const auto& option : subnets[0]["option-data"])
                EXPECT_NE(option["name"], "") << c.what << ": " << option.dump();
            EXPECT_EQ(subnets[0]["reservations"].size(), 1u) << c.what;
            EXPECT_EQ(server.left_out[0].rfind("custom options of 192.168.10.0/24: ", 0), 0u)
                << server.left_out[0];
        } else {
            EXPECT_EQ(server.left_out[0].rfind("subnet 192.168.10.0/24: ", 0), 0u) << server.left_out[0];
            EXPECT_EQ(lines[0].rfind("ERROR | DhcpServer.save: Subnet 192.168.10.0/24 left out: ", 0), 0u)
                << c.what << ": " << lines[0];
            EXPECT_EQ(subnets.size(), 1u) << c.what;
        }
        const auto checked = vt::sh(std::string("KEA_LOCKFILE_DIR=none KEA_PIDFILE_DIR=") + folder +
                                    " kea-dhcp4 -t " + kWrittenFile);
        EXPECT_EQ(checked.status, 0) << c.what << checked.output;
        EXPECT_EQ(json::parse(vt::read_file(kWrittenFile))["Dhcp4"]["subnet4"], subnets) << c.what;
    }
    EXPECT_GT(sent, 0);  // some of the table is left to kea's own check
}

// Custom options kea cannot read go alone: the subnet keeps its routers,
// DNS servers, pools and reservations.
TEST_F(RealKea, OptionsKeaCannotReadAreDroppedFromTheirSubnetOnly) {
    DhcpServer server;
    // subnet4 has to be built first. The option is then pushed straight into its first subnet,
    // behind the builder, so that kea is the one to refuse it.
    configure(server);
    (*server.subnet4)[0]["option-data"].push_back({{"code", 3}, {"data", "10.0.0.1; evil"}});
    leasesrv_test::LogMark mark;
    EXPECT_FALSE(server.save());
    ASSERT_EQ(server.left_out.size(), 1u);
    EXPECT_EQ(server.left_out[0].rfind("custom options of 192.168.10.0/24: ", 0), 0u) << server.left_out[0];
    const json running = running_dhcp4(server);
    ASSERT_EQ(running["subnet4"].size(), 2u);
    const auto& lan = running["subnet4"][0];
    EXPECT_EQ(lan["reservations"].size(), 2u);
    std::vector<std::string> names;
    for (const auto& option : lan["option-data"]) names.push_back(option["name"]);
    // The option with code 66 from configure() is gone too, though kea accepts it in the first
    // test. Custom options are dropped together and not one by one, while the DNS servers and
    // routers that the builder sets remain.
    EXPECT_EQ(names, (std::vector<std::string>{"domain-name-servers", "routers"}));
    const auto lines = mark.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("ERROR | DhcpServer.save: Custom options of 192.168.10.0/24 left out: ", 0), 0u)
        << lines[0];
}

// A bad static reservation is left out of its subnet with an error line;
// the subnet, its other reservation and the other subnet are in force.
TEST_F(RealKea, BadReservationsAreLeftOutWithAnErrorLine) {
    for (const auto& c : leasesrv_test::bad_reservations()) {
        DhcpServer server;
        server.reservations =
            json{{"192.168.10.0/24",
                  json::array({reservation("02:00:00:00:00:10", "192.168.10.150"), c.reservation})}};
        const json lan = iface("br-kea0", "192.168.10.1", "255.255.255.0", {"192.168.10.100-192.168.10.200"});
        const json guest = iface("br-kea1", "172.16.0.1", "255.255.0.0", {"172.16.1.1-172.16.1.254"});
        // The mark is taken before configure_interfaces() because the builder drops the bad
        // reservation and logs it, not save().
        leasesrv_test::LogMark mark;
        // Leaving out a reservation is no failure: the builder still returns true.
        ASSERT_TRUE(
            server.configure_interfaces({{"bridges", json::array({lan})}, {"vlans", json::array({guest})}}))
            << c.what;
        const auto lines = mark.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind("ERROR | DhcpServer.configure_interfaces: Reservation ", 0), 0u)
            << c.what << ": " << lines[0];
        // The text between the two checked parts names the reservation and differs from case to
        // case, so it is not compared.
        EXPECT_NE(lines[0].find(" of 192.168.10.0/24 left out: "), std::string::npos) << c.what;

        // By now the bad reservation is gone from the subnet, so kea has nothing to refuse and
        // save() answers true, unlike in the tests where kea itself refuses something.
        ASSERT_TRUE(server.save()) << c.what;
        const json running = running_dhcp4(server);
        ASSERT_EQ(running["subnet4"].size(), 2u) << c.what;
        const auto& subnet = running["subnet4"][0];
        ASSERT_EQ(subnet["reservations"].size(), 1u) << c.what;
        EXPECT_EQ(subnet["reservations"][0]["ip-address"], "192.168.10.150") << c.what;
        // Only .150 is cut out of 100-200. The reservation that was left out must leave no gap in
        // the pool.
        EXPECT_EQ(pools_of(subnet), (std::vector<std::string>{"192.168.10.100-192.168.10.149",
                                                              "192.168.10.151-192.168.10.200"}))
            << c.what;
    }
}

// A pair of subnets kea refuses side by side though it takes each alone
// (here one subnet twice, put past the builder's own check): the subnets go
// in one by one, the one that makes the set refused is left out, and the
// rest is in force and written.
TEST_F(RealKea, APairKeaRefusesLeavesOutTheLaterSubnet) {
    DhcpServer server;
    configure(server);
    // The copy goes in at index 1, so the order is LAN, LAN again, guest. The guest subnet behind
    // the duplicate shows that the one-by-one pass goes on after a refusal.
    server.subnet4->insert(server.subnet4->begin() + 1, (*server.subnet4)[0]);
    leasesrv_test::LogMark mark;
    EXPECT_FALSE(server.save());
    ASSERT_EQ(server.left_out.size(), 1u) << ::testing::PrintToString(server.left_out);
    EXPECT_EQ(server.left_out[0].rfind("subnet 192.168.10.0/24: ", 0), 0u) << server.left_out[0];
    const json running = running_dhcp4(server);
    ASSERT_EQ(running["subnet4"].size(), 2u);
    EXPECT_EQ(running["subnet4"][0]["subnet"], "192.168.10.0/24");
    // The copy that stays is the first one, with both its reservations.
    EXPECT_EQ(running["subnet4"][0]["reservations"].size(), 2u);
    EXPECT_EQ(running["subnet4"][1]["subnet"], "172.16.0.0/16");
    EXPECT_EQ(pools_of(running["subnet4"][1]), std::vector<std::string>{"172.16.1.1-172.16.1.254"});
    const auto lines = mark.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("ERROR | DhcpServer.save: Subnet 192.168.10.0/24 left out: ", 0), 0u)
        << lines[0];
    const auto checked = vt::sh(std::string("KEA_LOCKFILE_DIR=none KEA_PIDFILE_DIR=") + folder +
                                " kea-dhcp4 -t " + kWrittenFile);
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(json::parse(vt::read_file(kWrittenFile))["Dhcp4"]["subnet4"], running["subnet4"]);
}

// What no subnet explains (a served interface kea refuses) is refused whole
// and never half in force: the running configuration and its file stay as
// they were, and no switch runs.
TEST_F(RealKea, RefusedConfigurationLeavesTheRunningOneAsItWas) {
    // A good configuration is saved first, so that there is a running state and a file that a
    // refused save could damage.
    DhcpServer first;
    configure(first);
    ASSERT_TRUE(first.save());
    const json before = running_dhcp4(first);
    const std::string file_before = vt::read_file(kWrittenFile);

    std::vector<leasesrv_test::Hostile> cases;
    for (const auto& c : leasesrv_test::hostile_cases())
        if (c.beyond_subnets) cases.push_back(c);
    for (const auto& c : cases) {
        DhcpServer server;
        server.reservations = c.reservations;
        // The builder accepts these cases, so the refusal has to come from kea during save().
        ASSERT_TRUE(server.configure_interfaces(c.part)) << c.what;
        leasesrv_test::LogMark mark;
        vt::clear_stub_calls();
        EXPECT_FALSE(server.save()) << c.what;
        const auto lines = mark.lines();
        ASSERT_FALSE(lines.empty()) << c.what;
        // Just the last line is fixed; lines logged before it may differ from case to case.
        EXPECT_EQ(lines.back(), "ERROR | DhcpServer.save: Failed to set DHCP config file") << c.what;
        EXPECT_EQ(running_dhcp4(server), before) << c.what;
        EXPECT_EQ(vt::read_file(kWrittenFile), file_before) << c.what;
        EXPECT_TRUE(server.get_dhcp_status()) << c.what;
        // The start and the status check come before kea's verdict, so they appear here as well.
        // The enable that follows an accepted save must be absent, and so must a stop or disable.
        EXPECT_EQ(vt::stub_calls(), (std::vector<std::string>{"service isc-kea-dhcp4-server start",
                                                              "service isc-kea-dhcp4-server status"}))
            << c.what;
    }
}
