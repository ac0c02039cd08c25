// The setup API's interface routes with the real utilities and the network
// module: the interface lists with their links' states and the addresses
// DHCP uplinks hold, the edit and close routes' answers and log lines,
// hostile request values refused before anything runs, a change refused
// while another runs, and static, DHCP, VLAN and PPPoE uplinks made and
// removed end to end on tap links in the sandbox's namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/helper/settings.hpp"
#include "library/network/wan.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"
#include "tests/library/network/network_fixture.hpp"
#include "tests/setupweb/api_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/shim.hpp"

namespace {

using namespace vesk::testing::setup_api;
using library::database::kvlink::RedisClient;
using library::helper::settings::Paths;
using vesk::testing::mysql;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::Shim;
using vesk::testing::network::delete_link;
using vesk::testing::network::make_tap;
using vesk::testing::network::PrivateHost;

// SetUp makes both taps afresh, and the names are also spelled out in TearDown, in the SQL rows,
// in the shim rules and in the expected answers. A renamed tap has to be changed in those places
// too.
const std::vector<std::string> kTaps = {"stap1", "stap2"};

// Shared ground for the tests below: two taps, empty private folders for what the network module
// writes, and a cleanup of the kernel state that outlives a link. The tests run in one namespace,
// so whatever a test leaves beyond this cleanup is seen by the next one.
class SetupUplinks : public vesk::testing::ServersTest {
protected:
    // The base set-up comes first. The mounts over the routing folder and /etc/ppp must precede
    // the first request, because several tests read these folders back and one expects that no
    // secrets file exists at its end.
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::private_tmpfs(std::string(Paths::System::iproute));
        vesk::testing::private_tmpfs("/etc/ppp");
        vesk::testing::install_templates("templates/network", std::string(Paths::Assets::network));
        // Each tap is deleted before it is made, so a link left behind by a run that was cut short
        // does not make the creation fail or bring old addresses along.
        for (const auto& tap : kTaps) {
            delete_link(tap);
            make_tap(tap);
        }
        PrivateHost::write("");
    }
    void TearDown() override {
        // Deleting a tap also takes its addresses, its routes and the links stacked on it. The NAT
        // rules, policy rules and IFB devices below are separate objects and have to be removed by
        // name.
        for (const auto& tap : kTaps) delete_link(tap);
        for (const char* name : {"stap1", "stap2", "stap2.20", "ppp0"})
            sh(std::string("iptables -t nat -D POSTROUTING -o ") + name + " -j MASQUERADE");
        // 104: the Ethernet uplink of mark 4 that a failed PPPoE edit puts back.
        for (const char* table : {"101", "102", "104"}) {
            // The numbers are 100 plus the routing mark: mark 1 has table 101 and device ifb101,
            // mark 2 has 102, mark 4 has 104. A test that uses another mark has to add its table
            // to this list.
            sh(std::string("ip link delete ifb") + table);
            // One call of "ip rule del" removes a single rule, so it is repeated until it fails
            // because none is left.
            sh(std::string("while ip rule del table ") + table + "; do :; done");
        }
    }

    // Ordering by id keeps the indexes in the expectations stable when a row is renamed. Values
    // arrive as text, so an id compares as "8" and not as 8, and SQL NULL arrives as a JSON null.
    // The column named static needs its backquotes because the word is reserved in SQL.
    static json rows() {
        return mysql(
            "SELECT id, name, type, `static`, ip, network, gateway, data FROM network_interfaces ORDER BY "
            "id");
    }

    // As a member it is constructed before SetUp runs, which already writes through PrivateHost,
    // and it lives until the fixture is destroyed.
    PrivateHost host;
};

// Answers are compared as dumped text, so this helper and the next must give the exact wording and
// punctuation that the routes send.
std::string general(const std::string& description) {
    return error_body("GeneralError", description);
}

// The refusal naming the fields that are missing.
std::string missing(const std::string& names) {
    // The names are joined by a comma and a space, in the order the route reports them: an empty
    // PPPoE request gives "interface, username, password".
    return error_body("MissingParameter", "Required parameters are missing: " + names + ".");
}

// Four rows cover the cases of link_state: a bridge and a tap that exist, and a PPPoE and a tunnel
// row without a link. The last two also hold secrets that must not reach the answer.
TEST_F(SetupUplinks, InterfaceListsWithLinkStates) {
    // The bridge is a real link, so its row can be given a state. ppp0 and wg0 exist only as rows,
    // which is why their state is expected to be null.
    sh("ip link add sbr0 type bridge && ip link set sbr0 up");
    mysql(
        "INSERT INTO network_interfaces (id, name, type, data, private_key) VALUES "
        "(1, 'sbr0', 'bridge', NULL, NULL), (2, 'stap1', 'wan', '{\"mtu\": 1500}', NULL), "
        "(3, 'ppp0', 'pppoe', '{\"username\": \"u\", \"password\": \"hunter2\"}', NULL), "
        "(4, 'wg0', 'tunnel', NULL, 'c2VjcmV0LWtleQ==')");
    ApiNode node;
    // on_api hands back two things: what the lambda returned, and the log lines written meanwhile.
    // The checks stand outside the lambda, where an ASSERT can end the test.
    const auto [told, lines] = on_api(node, [](httplib::Client& client, Api&) {
        json out = json::object();
        // Asked before the sign-in and without a token, this is the call that must be answered
        // with 401.
        out["no_token"] = call(client, {"GET", "/api/interfaces"});
        const auto token = bearer(sign_in(client));
        out["all"] = call(client, {"GET", "/api/interfaces", "", "", token});
        out["bridges"] = call(client, {"GET", "/api/interfaces/bridge", "", "", token});
        return out;
    });
    // The bridge is not one of the fixture's links, so TearDown does not remove it. It goes here,
    // ahead of the first ASSERT, because a failing ASSERT would return and leave it in the shared
    // namespace.
    sh("ip link delete sbr0");
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["no_token"]["status"], 401);
    const json& all = told["all"]["body"]["results"];
    EXPECT_EQ(told["all"]["status"], 200);
    ASSERT_EQ(all.size(), 4u) << all.dump();
    EXPECT_EQ(all[0]["name"], "sbr0");
    // A bridge without ports has no carrier, so the exact state word is not pinned; it only has to
    // be there.
    EXPECT_NE(all[0]["link_state"], nullptr);
    EXPECT_EQ(all[1]["link_state"], "DOWN");
    EXPECT_EQ(all[2]["link_state"], nullptr);
    EXPECT_EQ(all[3]["link_state"], nullptr);
    // The search runs over the whole dumped body rather than over one field, so a secret that
    // turned up under another key would be found as well.
    EXPECT_EQ(told["all"]["body"].dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(told["all"]["body"].dump().find("c2VjcmV0"), std::string::npos);
    // Only the password's value is replaced. The user name and the shape of the JSON text stay, so
    // the field can still be read as JSON.
    EXPECT_EQ(all[2]["data"], R"({"username": "u", "password": "********"})");
    const json& bridges = told["bridges"]["body"]["results"];
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(bridges[0]["name"], "sbr0");
    // The complete list of lines is compared, which also shows that neither the refused call nor
    // the two listings write to the log.
    EXPECT_EQ(lines, (Lines{"134|setup|Sign-in | Login successful"}));
}

// A DHCP uplink is listed with the address its link holds, which its row
// does not keep; a static uplink with the address it was given.
TEST_F(SetupUplinks, DhcpUplinksShowTheAddressTheirLinkHolds) {
    // What a DHCP client leaves on the link: the lease's address with its
    // broadcast and lifetimes, under the link's own label; an IPv6 address
    // beside it.
    sh("ip -6 addr add fd00:65::7/64 dev stap1 nodad");
    // The lifetimes make the kernel flag the address as dynamic, as it does for a lease. The label
    // repeats the link's name, and the address printed by ip carries all of this around the one
    // value that the list should show.
    sh("ip -4 addr add 10.65.0.7/24 broadcast 10.65.0.255 dev stap1 label stap1 valid_lft 3600 "
       "preferred_lft 3600");
    sh("ip -4 addr add 10.66.0.9/24 dev stap2");
    // One row for each case: id 5 is DHCP with an address on its link, id 6 is static, and id 7 is
    // DHCP on stap3, a link that does not exist. The last has an empty string where the first has
    // NULL.
    mysql(
        "INSERT INTO network_interfaces (id, name, type, `static`, ip, network, gateway, data) VALUES "
        "(5, 'stap1', 'wan', 'false', NULL, NULL, NULL, '{\"routing_mark\": 1}'), "
        "(6, 'stap2', 'wan', 'true', '10.66.0.2', '10.66.0.0/24', '10.66.0.1', '{\"routing_mark\": 2}'), "
        "(7, 'stap3', 'wan', 'false', '', NULL, NULL, '{\"routing_mark\": 3}')");
    ApiNode node;
    const auto [told, lines] = on_api(node, [](httplib::Client& client, Api&) {
        const auto token = bearer(sign_in(client));
        return call(client, {"GET", "/api/interfaces", "", "", token});
    });
    ASSERT_EQ(told["status"], 200) << told.dump();
    const json& all = told["body"]["results"];
    ASSERT_EQ(all.size(), 3u) << all.dump();
    EXPECT_EQ(all[0]["ip"], "10.65.0.7") << all[0].dump();
    EXPECT_EQ(all[1]["ip"], "10.66.0.2") << all[1].dump();
    // No link, no address: the row as it is.
    EXPECT_EQ(all[2]["ip"], "") << all[2].dump();
    // The rows themselves are left as they were.
    EXPECT_EQ(rows()[0]["ip"], nullptr);
}

// One uplink change at a time: a change asked for while another runs is
// refused at once, not kept waiting behind it (the front gives up on a
// request after 300 s, and a change alone may take minutes).
TEST_F(SetupUplinks, AChangeWhileAnotherRunsIsRefused) {
    // The second uplink that the refused edit and the refused close aim at. It lies on the other
    // tap, so a refusal cannot come from both changes using the same link.
    mysql(
        "INSERT INTO network_interfaces (id, name, type, `static`, data) VALUES "
        "(8, 'stap2', 'wan', 'false', '{\"routing_mark\": 2}')");
    ApiNode node;
    Shim shim;
    // Both commands are replaced so that the first change can be held in the middle and the log of
    // calls shows whether a refused change ran one.
    shim.on_path({"ifup", "ifdown"});
    shim.answer("ifdown", "*", 0);
    // Two marker files carry the handshake: the shim's ifup creates "held" once it has been
    // reached, and the test creates "release" to let it finish.
    const fs::path held = shim.folder() / "held";
    const fs::path release = shim.folder() / "release";
    // The first change's bring-up waits until the test lets it go.
    shim.run_instead("ifup", "stap1",
                     ": > " + held.string() + "; i=0; while [ ! -e " + release.string() +
                         " ] && [ $i -lt 400 ]; do sleep 0.1; i=$((i + 1)); done; exit 0");
    const auto [told, lines] = on_api(node, [&](httplib::Client& client, Api&, int port) {
        const auto token = bearer(sign_in(client));
        json out = json::object();
        json first;
        // The first change blocks until it is released, so it runs in a thread with a client of
        // its own while the main client sends the others. Its 60 s timeout is longer than the 40 s
        // the shim can hold it.
        std::thread running([&] {
            httplib::Client own("127.0.0.1", port);
            own.set_read_timeout(60, 0);
            first = call(own, {"POST", "/api/interface/edit/dhcp", json{{"interface", "stap1"}}.dump(),
                               "application/json", token});
        });
        // The other requests may go out only once the first change has reached its bring-up. Sent
        // earlier, they could arrive first and be carried out instead of refused.
        out["held"] = vesk::testing::eventually([&] { return fs::exists(held); }, std::chrono::seconds(30));
        // Shorter than the time the first change can be held. A request that queued behind it
        // would run into this timeout and fail the comparison, instead of passing late.
        client.set_read_timeout(20, 0);
        out["edit"] = call(client, {"POST", "/api/interface/edit/manual",
                                    json{{"interface", "stap2"},
                                         {"ip", "10.62.0.2"},
                                         {"network", "10.62.0.0/24"},
                                         {"gateway", "10.62.0.1"}}
                                        .dump(),
                                    "application/json", token});
        out["close"] =
            call(client, {"POST", "/api/interface/close", json{{"id", 8}}.dump(), "application/json", token});
        // Read before the release, so that the rows show what the refused requests left and not
        // what the first change does afterwards.
        out["rows_while_held"] = rows();
        // Release comes before join, or the join would sit out the shim's full wait. The join in
        // turn comes before "first" is read and before the locals that the thread refers to go out
        // of scope.
        vesk::testing::write_file(release, "");
        running.join();
        out["first"] = first;
        return out;
    });
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["held"], true);
    const std::string busy =
        error_body("InterfaceError", "Another uplink change is still running. Try again once it has ended.");
    EXPECT_EQ(told["edit"]["body"].dump(), busy) << told["edit"].dump();
    EXPECT_EQ(told["close"]["body"].dump(), busy) << told["close"].dump();
    // Neither touched the uplink on stap2; the first change ended as usual.
    ASSERT_EQ(told["rows_while_held"].size(), 2u) << told["rows_while_held"].dump();
    // Two rows are expected because the first change has stored its own row by the time it brings
    // the link up. Id 8 was inserted beforehand and sorts first; it still has its name and its
    // DHCP setting.
    EXPECT_EQ(told["rows_while_held"][0]["id"], "8");
    EXPECT_EQ(told["rows_while_held"][0]["name"], "stap2");
    EXPECT_EQ(told["rows_while_held"][0]["static"], "false");
    EXPECT_EQ(told["first"]["body"].dump(), R"({"status":true})") << told["first"].dump();
    // One ifup call in total: neither refused request got as far as a command.
    EXPECT_EQ(shim.lines("ifup"), (std::vector<std::string>{"ifup stap1"}));
}

// Answers and log lines of the edit and close routes that stop before any
// uplink work: missing fields, bodies that are no object, unknown ids.
TEST_F(SetupUplinks, EditAndCloseAnswers) {
    // The field lines holds what follows the sign-in line, which the loop adds itself. The answer
    // is compared as text, so the order of its keys counts too.
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string answer;
        Lines lines;
    };
    // A payload line appears once the body has been parsed, so the empty body and the cut-off one
    // have none. The cut-off body is 14 characters long and the parser stops at the end of input,
    // hence byte 15. A value of 0 or an empty text counts as a field not given, while "999" is a
    // proper id that no row has. An empty password is masked in the log like a real one.
    const std::vector<Case> cases = {
        {"/api/interface/edit/pppoe", "", 400, missing("interface, username, password"), {}},
        {"/api/interface/edit/pppoe",
         "{}",
         400,
         missing("interface, username, password"),
         {"135|setup|API | /interface/edit/pppoe payload: {}"}},
        {"/api/interface/edit/pppoe",
         R"({"interface": "stap1", "username": "u", "password": ""})",
         400,
         missing("password"),
         {R"(135|setup|API | /interface/edit/pppoe payload: {"interface": "stap1", "username": "u", "password": "********"})"}},
        {"/api/interface/edit/manual",
         R"({"interface": "stap1", "ip": "10.61.0.2", "network": "10.61.0.0/24"})",
         400,
         missing("gateway"),
         {R"(135|setup|API | /interface/edit/manual payload: {"interface": "stap1", "ip": "10.61.0.2", "network": "10.61.0.0/24"})"}},
        // A gateway outside the network is saved only when the request says
        // it is meant.
        {"/api/interface/edit/manual",
         R"({"interface": "stap1", "ip": "10.61.0.2", "network": "10.61.0.0/24", "gateway": "10.99.0.1"})",
         400,
         error_body("GatewayOutsideNetwork",
                    "The gateway 10.99.0.1 is outside the network 10.61.0.0/24. Save it only if the provider "
                    "gives an on-link gateway."),
         {R"(135|setup|API | /interface/edit/manual payload: {"interface": "stap1", "ip": "10.61.0.2", "network": "10.61.0.0/24", "gateway": "10.99.0.1"})"}},
        {"/api/interface/edit/manual",
         "[1]",
         400,
         general("Failed to edit manual WAN."),
         {"135|setup|API | /interface/edit/manual payload: [1]", "132|setup|API | Failed to edit manual WAN",
          "131|setup|API | Exception: the body is not a JSON object"}},
        {"/api/interface/edit/dhcp",
         "{\"interface\": ",
         400,
         general("Failed to edit DHCP WAN."),
         {"132|setup|API | Failed to edit DHCP WAN",
          "131|setup|API | Exception: the body is not valid JSON (parse error 101 at byte 15)"}},
        {"/api/interface/edit/dhcp",
         R"({"interface": 0, "ip": "10.0.0.1"})",
         400,
         missing("interface"),
         {R"(135|setup|API | /interface/edit/dhcp payload: {"interface": 0, "ip": "10.0.0.1"})"}},
        {"/api/interface/edit/dhcp",
         R"({"interface": "sbr9"})",
         400,
         error_body("InterfaceError", "Interface sbr9 is in use as a bridge interface."),
         {R"(135|setup|API | /interface/edit/dhcp payload: {"interface": "sbr9"})",
          "132|setup|API | Interface sbr9 is in use as a bridge interface."}},
        {"/api/interface/edit/dhcp",
         R"({"id": 31, "interface": "stap1"})",
         400,
         error_body("InterfaceError", "Interface 31 is not an uplink."),
         {R"(135|setup|API | /interface/edit/dhcp payload: {"id": 31, "interface": "stap1"})",
          "132|setup|API | Interface 31 is not an uplink."}},
        {"/api/interface/close",
         R"({"id": 31})",
         400,
         error_body("InterfaceError", "No uplink with id 31."),
         {R"(135|setup|API | /interface/close payload: {"id": 31})"}},
        {"/api/interface/close", "", 400, missing("id"), {}},
        {"/api/interface/close",
         R"({"id": 0})",
         400,
         missing("id"),
         {R"(135|setup|API | /interface/close payload: {"id": 0})"}},
        {"/api/interface/close",
         R"({"id": ""})",
         400,
         missing("id"),
         {R"(135|setup|API | /interface/close payload: {"id": ""})"}},
        {"/api/interface/close",
         R"({"id": "999"})",
         400,
         error_body("InterfaceError", "No uplink with id 999."),
         {R"(135|setup|API | /interface/close payload: {"id": "999"})"}},
        {"/api/interface/close",
         R"({"id": "../7"})",
         400,
         error_body("InvalidParameter", R"(the interface id "../7" is no row id)"),
         {R"(135|setup|API | /interface/close payload: {"id": "../7"})",
          "131|setup|API | Failed to close interface",
          R"(135|setup|API | Exception the interface id "../7" is no row id)"}},
        {"/api/interface/close",
         "[]",
         400,
         general("Failed to close interface."),
         {"135|setup|API | /interface/close payload: []", "131|setup|API | Failed to close interface",
          "135|setup|API | Exception the body is not a JSON object"}},
    };
    // One bridge row serves three cases: an edit that names sbr9 as its carrier, an edit of id 31,
    // and a close of id 31. The row exists each time but is not an uplink, so the id must not be
    // accepted merely because it is found.
    mysql("INSERT INTO network_interfaces (id, name, type) VALUES (31, 'sbr9', 'bridge')");
    ApiNode node;
    // Each case has its own on_api run and sign-in, so the lines compared belong to that case
    // alone. The node and the database are shared, which works because none of these requests
    // changes a row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const auto [told, lines] = on_api(node, [&](httplib::Client& client, Api&) {
            const auto token = bearer(sign_in(client));
            return call(client, {"POST", c.path, c.body, "application/json", token});
        });
        EXPECT_EQ(told["status"], c.status);
        EXPECT_EQ(told["body"].dump(), c.answer);
        Lines expected = {"134|setup|Sign-in | Login successful"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, expected);
    }
}

// Request values that would reach a command line, a path, SQL or a pppd
// file are refused before anything runs or is written.
TEST_F(SetupUplinks, HostileValuesAreRefused) {
    // The description is a fragment that the answer's text has to contain, not the whole answer.
    struct Case {
        std::string path;
        json body;
        std::string description;
    };
    const std::string manual = "/api/interface/edit/manual";
    const std::string pppoe = "/api/interface/edit/pppoe";
    // Values that form a proper request for an existing tap. Each case below alters a single field
    // of it, so the refusal can only come from that field.
    const json good = {
        {"interface", "stap1"}, {"ip", "10.61.0.2"}, {"network", "10.61.0.0/24"}, {"gateway", "10.61.0.1"}};
    // update replaces a key that is there and adds one that is not, so the same helper also brings
    // in vlan_id and id, which the base request does not have.
    auto with = [&](const json& changes) {
        json body = good;
        body.update(changes);
        return body;
    };
    const json ppp = {{"interface", "stap2"}, {"username", "user1"}, {"password", "pass1"}};
    auto ppp_with = [&](const json& changes) {
        json body = ppp;
        body.update(changes);
        return body;
    };
    const std::vector<Case> cases = {
        // Each answered with the check's own words.
        {manual, with({{"interface", "eth0; reboot"}}), "is no name"},
        {manual, with({{"interface", "../x"}}), "is no name"},
        {manual, with({{"interface", "nosuch0"}}), "the node has no interface nosuch0"},
        {manual, with({{"ip", "10.61.0.2\n"}}), "is no IPv4 address"},
        {manual, with({{"ip", "10.61.0.2; reboot"}}), "is no IPv4 address"},
        {manual, with({{"network", "10.61.0.0/99"}}), "is no IPv4 network"},
        {manual, with({{"network", "10.62.0.0/24"}}), "does not hold 10.61.0.2"},
        {manual, with({{"gateway", "fe80::1"}}), "is no IPv4 address"},
        // A gateway that cannot route, which the uplink would come up with.
        {manual, with({{"gateway", "10.61.0.2"}}), "the gateway 10.61.0.2 is the node's own address"},
        {manual, with({{"gateway", "10.61.0.0"}}),
         "the gateway 10.61.0.0 is the address of the network 10.61.0.0/24"},
        {manual, with({{"vlan_id", 5000}}), "the VLAN id 5000"},
        {manual, with({{"vlan_id", "010"}}), "the VLAN id"},
        {manual, with({{"id", "../7"}}), "is no row id"},
        {manual, with({{"id", "7 OR 1=1"}}), "is no row id"},
        {"/api/interface/edit/dhcp", {{"interface", "stap1"}, {"vlan_id", -1}}, "the VLAN id -1"},
        {pppoe, ppp_with({{"password", "pa\nss\nplugin evil.so"}}),
         "the PPPoE password holds a control character"},
        {pppoe, ppp_with({{"password", std::string("pa\0ss", 5)}}),
         "the PPPoE password holds a control character"},
        {pppoe, ppp_with({{"username", "user\r1"}}), "the PPPoE user name holds a control character"},
        // pppd would read the rest as a file to take the password from.
        {pppoe, ppp_with({{"password", "@/etc/shadow"}}),
         "the PPPoE password begins with \"@\", which pppd reads as the name of a file holding the password"},
        {pppoe, ppp_with({{"username", json::array({"u"})}}), "the PPPoE user name is no text"},
        {pppoe, ppp_with({{"interface", "stap2 x"}}), "is no name"},
    };
    ApiNode node;
    Shim shim;
    // No answers are set, because a call of one of these commands is already a failure. The ip
    // program is also covered at its full path, so that a call which does not go through PATH is
    // recorded too.
    shim.on_path({"ifup", "ifdown", "iptables", "tc"});
    shim.bind_over("/usr/bin/ip");
    const auto [told, lines] = on_api(node, [&](httplib::Client& client, Api&) {
        const auto token = bearer(sign_in(client));
        json out = json::array();
        // The requests share one sign-in, and the order of the answers matches the order of the
        // cases, which the checks below rely on when they use the same index for both.
        for (const auto& c : cases)
            out.push_back(call(client, {"POST", c.path, c.body.dump(), "application/json", token}));
        return out;
    });
    ASSERT_TRUE(told.is_array()) << told.dump();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(told[i]["status"], 400) << i;
        EXPECT_EQ(told[i]["body"]["messages"]["code"], "InvalidParameter") << i << told[i].dump();
        const std::string description = told[i]["body"]["messages"].value("description", "");
        // The code is the same for every case, so this fragment is what tells whether the intended
        // check refused the value and not an earlier one.
        EXPECT_NE(description.find(cases[i].description), std::string::npos) << i << " " << description;
        EXPECT_EQ(description.find("pass1"), std::string::npos) << description;
    }
    // Each request: its payload line, the warning and the error.
    EXPECT_EQ(lines.size(), 1 + 3 * cases.size());
    for (const auto& line : lines) {
        // The log prints a payload as JSON, where a line break appears as a backslash and an n.
        // The search therefore looks for that escaped form.
        EXPECT_EQ(line.find("pa\\nss"), std::string::npos) << line;
        EXPECT_EQ(line.find("pass1"), std::string::npos) << line;
    }
    // Nothing ran and nothing was written.
    EXPECT_EQ(shim.lines(), std::vector<std::string>{});
    // The fixture starts with no uplink rows and with an empty /etc/ppp, so a row or a file found
    // here can only come from one of the refused requests.
    EXPECT_EQ(rows(), json::array());
    EXPECT_FALSE(fs::exists("/etc/ppp/pap-secrets"));
    EXPECT_FALSE(fs::exists("/etc/ppp/peers"));
}

// Two parts: first ifupdown really configures a static uplink on a tap and one on a VLAN, then
// ifupdown is replaced and the first uplink is switched to DHCP, moved and closed. The VLAN uplink
// stays throughout, to show that changes to one uplink leave the other alone.
TEST_F(SetupUplinks, StaticVlanAndDhcpUplinksEndToEnd) {
    ApiNode node;
    // This kernel has no 802.1Q: the `ip` that ifupdown runs makes a macvlan
    // link in place of the VLAN.
    Shim ip_shim;
    ip_shim.bind_over("/usr/bin/ip");
    // The words of the matched call are the script's arguments: in "link add link stap2 name
    // stap2.20 type vlan id 20" the fourth is stap2 and the sixth is stap2.20. The link gets the
    // name the VLAN would have, so the steps after it find what they expect.
    ip_shim.run_instead("ip", "link add link * name * type vlan id *",
                        R"($SHIM_REAL link add link "$4" name "$6" type macvlan)");
    auto post = [](httplib::Client& client, const httplib::Headers& token, const std::string& path,
                   const json& body) {
        return call(client, {"POST", path, body.dump(), "application/json", token});
    };

    // Static uplinks on a tap and on a VLAN of the other, through ifupdown.
    const auto [made, made_lines] = on_api(node, [&](httplib::Client& client, Api&) {
        json out = json::object();
        const auto token = bearer(sign_in(client));
        // A null vlan_id means no VLAN: the uplink is expected under the plain name stap1, without
        // a suffix.
        out["static"] = post(client, token, "/api/interface/edit/manual",
                             {{"interface", "stap1"},
                              {"ip", "10.61.0.2"},
                              {"network", "10.61.0.0/24"},
                              {"gateway", "10.61.0.1"},
                              {"vlan_id", nullptr}});
        out["static_addr"] = sh("ip -o -4 addr show dev stap1").output;
        // This is the first uplink made, so it has routing mark 1 and its routes are in table 101.
        // The VLAN uplink that follows has mark 2 and table 102.
        out["static_table"] = sh("ip route show table 101").output;
        out["vlan"] = post(client, token, "/api/interface/edit/manual",
                           {{"interface", "stap2"},
                            {"ip", "10.62.0.2"},
                            {"network", "10.62.0.0/24"},
                            {"gateway", "10.62.0.1"},
                            {"vlan_id", 20}});
        out["vlan_addr"] = sh("ip -o -4 addr show dev stap2.20").output;
        out["vlan_table"] = sh("ip route show table 102").output;
        out["nat"] = sh("iptables -t nat -S POSTROUTING").output;
        return out;
    });
    ASSERT_TRUE(made.is_object()) << made.dump();
    EXPECT_EQ(made["static"]["body"].dump(), R"({"status":true})") << json(made_lines).dump();
    EXPECT_NE(made["static_addr"].get<std::string>().find("10.61.0.2/24"), std::string::npos)
        << made["static_addr"];
    // The uplink's own table needs both routes: the default one through its gateway, and the one
    // for the connected network.
    EXPECT_NE(made["static_table"].get<std::string>().find("default via 10.61.0.1 dev stap1"),
              std::string::npos)
        << made["static_table"];
    EXPECT_NE(made["static_table"].get<std::string>().find("10.61.0.0/24 dev stap1"), std::string::npos)
        << made["static_table"];
    EXPECT_EQ(made["vlan"]["body"].dump(), R"({"status":true})");
    EXPECT_NE(made["vlan_addr"].get<std::string>().find("10.62.0.2/24"), std::string::npos)
        << made["vlan_addr"];
    EXPECT_NE(made["vlan_table"].get<std::string>().find("default via 10.62.0.1 dev stap2.20"),
              std::string::npos)
        << made["vlan_table"];
    // The link that was made is a macvlan, so its presence alone does not prove that a VLAN was
    // asked for. The recorded command does, with the carrier, the name and the id.
    const auto ip_lines = ip_shim.lines("ip");
    EXPECT_NE(
        std::find(ip_lines.begin(), ip_lines.end(), "ip link add link stap2 name stap2.20 type vlan id 20"),
        ip_lines.end());
    // For the VLAN uplink the rule has to name stap2.20. Packets leave through the sub-interface,
    // so a rule for stap2 would not match them.
    for (const char* uplink : {"stap1", "stap2.20"})
        EXPECT_NE(made["nat"].get<std::string>().find(std::string("-A POSTROUTING -o ") + uplink +
                                                      " -j MASQUERADE"),
                  std::string::npos)
            << made["nat"];

    const json stored = rows();
    ASSERT_EQ(stored.size(), 2u) << stored.dump();
    EXPECT_EQ(stored[0]["name"], "stap1");
    EXPECT_EQ(stored[0]["type"], "wan");
    EXPECT_EQ(stored[0]["static"], "true");
    EXPECT_EQ(stored[0]["ip"], "10.61.0.2");
    EXPECT_EQ(stored[0]["network"], "10.61.0.0/24");
    EXPECT_EQ(stored[0]["gateway"], "10.61.0.1");
    // The data column comes back as JSON text and has to be parsed before one of its fields can be
    // compared.
    EXPECT_EQ(json::parse(stored[0]["data"].get<std::string>())["routing_mark"], 1);
    EXPECT_EQ(stored[1]["name"], "stap2.20");
    EXPECT_EQ(json::parse(stored[1]["data"].get<std::string>())["routing_mark"], 2);
    // The id was assigned when the row was inserted, so it is read back here and used for the
    // remaining requests instead of a fixed number.
    const std::string id = stored[0]["id"].get<std::string>();
    // Next to the row there is a document under the "wan" prefix, with the row's id as its key. It
    // holds the mark and the link's name, and it has to go when the uplink is closed.
    EXPECT_EQ(RedisClient("wan").connection().json_get(id), (json{{"mark", 1}, {"name", "stap1"}}));

    // The same uplink switched to DHCP (ifupdown through the shim: no DHCP
    // client here), moved to the other tap, then closed.
    Shim shim;
    // Installed only now, because the first part needs the real ifupdown. From here on the
    // commands are recorded and reported as successful.
    shim.on_path({"ifup", "ifdown"});
    shim.answer("ifup", "*", 0);
    shim.answer("ifdown", "*", 0);
    const auto [changed, changed_lines] = on_api(node, [&](httplib::Client& client, Api&) {
        json out = json::object();
        const auto token = bearer(sign_in(client));
        out["dhcp"] = post(client, token, "/api/interface/edit/dhcp",
                           {{"id", std::stoll(id)}, {"interface", "stap1"}, {"ip", "10.9.9.9"}});
        // Read between the two edits, since after the move the uplink is no longer on stap1.
        out["interfaces"] = read_file(std::string(Paths::System::interfaces));
        out["dhcp_rows"] = rows();
        out["moved"] = post(client, token, "/api/interface/edit/dhcp", {{"id", id}, {"interface", "stap2"}});
        out["moved_rows"] = rows();
        out["close"] = post(client, token, "/api/interface/close", {{"id", id}});
        // The second close of the same id finds no row. It must say so and must not run a command,
        // which the list of calls below confirms.
        out["close_again"] = post(client, token, "/api/interface/close", {{"id", id}});
        return out;
    });
    ASSERT_TRUE(changed.is_object()) << changed.dump();
    EXPECT_EQ(changed["dhcp"]["body"].dump(), R"({"status":true})") << json(changed_lines).dump();
    EXPECT_NE(changed["interfaces"].get<std::string>().find("iface stap1 inet dhcp\n"), std::string::npos)
        << changed["interfaces"];
    ASSERT_EQ(changed["dhcp_rows"].size(), 2u);
    EXPECT_EQ(changed["dhcp_rows"][0]["id"], id);
    EXPECT_EQ(changed["dhcp_rows"][0]["static"], "false");
    // The switch to DHCP clears the static address and gateway. Left in the row, they would still
    // be listed as the uplink's own.
    EXPECT_EQ(changed["dhcp_rows"][0]["ip"], nullptr);
    EXPECT_EQ(changed["dhcp_rows"][0]["gateway"], nullptr);

    // Moved: the record keeps its id and routing mark on its new carrier.
    EXPECT_EQ(changed["moved"]["body"].dump(), R"({"status":true})");
    ASSERT_EQ(changed["moved_rows"].size(), 2u);
    EXPECT_EQ(changed["moved_rows"][0]["id"], id);
    EXPECT_EQ(changed["moved_rows"][0]["name"], "stap2");
    EXPECT_EQ(json::parse(changed["moved_rows"][0]["data"].get<std::string>())["routing_mark"], 1);
    EXPECT_EQ(changed["moved_rows"][1]["name"], "stap2.20");
    // The six calls by request: the DHCP edit takes stap1 down and up; the move takes down the old
    // link, then the new one, and brings the new one up; the close takes stap2 down. The repeated
    // close adds none.
    EXPECT_EQ(shim.lines(), (std::vector<std::string>{"ifdown stap1", "ifup stap1", "ifdown stap1",
                                                      "ifdown stap2", "ifup stap2", "ifdown stap2"}));

    EXPECT_EQ(changed["close"]["body"].dump(), R"({"status":true})");
    EXPECT_EQ(changed["close_again"]["body"].dump(),
              error_body("InterfaceError", "No uplink with id " + id + "."));
    const json left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "stap2.20");
    // Each uplink has a file of its own named after its link. After a move and a close, neither
    // the old name nor the new one may be left, while the file of the VLAN uplink has to stay.
    EXPECT_FALSE(fs::exists(std::string(Paths::System::iproute) + "stap1.conf"));
    EXPECT_FALSE(fs::exists(std::string(Paths::System::iproute) + "stap2.conf"));
    EXPECT_TRUE(fs::exists(std::string(Paths::System::iproute) + "stap2.20.conf"));
    EXPECT_TRUE(RedisClient("wan").connection().json_get(id).is_null());
}

// The uplinks' state that a failed edit must leave as it found it: the
// addresses, the routes of every table, the policy rules, the table names and
// init scripts, the interfaces file, NAT, the rows with their `wan`
// documents, and the PPP files. Only what this test's links and tables show
// (other tests share the namespace).
json uplink_state() {
    // These are plain substrings. For example, stap1 also matches a line that names the table
    // stap1table, and "lookup 101" catches a policy rule that shows its table by number.
    const std::vector<std::string> ours = {"stap1",  "stap2",      "ppp0",      "ifb101",
                                           "ifb102", "lookup 101", "lookup 102"};
    // The lines keep the order in which the command printed them, so a change of order counts as a
    // difference. The break stores a line once even if several of the marks occur in it.
    auto lines_of_ours = [&](const std::string& text) {
        json kept = json::array();
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            for (const auto& mark : ours)
                if (line.find(mark) != std::string::npos) {
                    kept.push_back(line);
                    break;
                }
        return kept;
    };
    json state = json::object();
    for (const char* device : {"stap1", "stap2"})
        state["addresses"][device] = sh(std::string("ip -o -4 addr show dev ") + device).output;
    state["links"] = lines_of_ours(sh("ip -o link show").output);
    // The qdiscs the init script makes and the QoS classes and filters on
    // them, of the uplinks and their IFB devices.
    // The redirect's action index is the kernel's count of actions made, not
    // a part of the uplink.
    static const std::regex action_index("\tindex [0-9]+ ref");
    // The IFB devices belong to the marks of the uplinks, ifb101 to mark 1 and ifb102 to mark 2.
    // The parent ffff: is the ingress side of a link. A device that does not exist is asked for
    // all the same, so one that appears during an edit shows up as a difference.
    for (const char* device : {"stap1", "stap2", "ifb101", "ifb102"}) {
        const std::string dev = std::string(" dev ") + device;
        state["tc"][device] = {
            {"qdiscs", sh("tc qdisc show" + dev).output},
            {"classes", sh("tc class show" + dev).output},
            {"filters", sh("tc filter show" + dev + " parent 1:").output},
            {"ingress", std::regex_replace(sh("tc filter show" + dev + " parent ffff:").output, action_index,
                                           "\tindex N ref")}};
    }
    state["routes"] = lines_of_ours(sh("ip route show table all").output);
    state["rules"] = lines_of_ours(sh("ip rule show").output);
    state["nat"] = lines_of_ours(sh("iptables -t nat -S POSTROUTING").output);
    state["interfaces"] = read_file(std::string(Paths::System::interfaces));
    // All columns are taken here, unlike in the fixture's rows(), so that the netmask of a PPPoE
    // row is compared too.
    const json rows = mysql("SELECT * FROM network_interfaces ORDER BY id");
    state["rows"] = rows;
    // Not a reference into `state`: adding a member may move its members.
    for (const json& row : rows)
        state["wan"][row["id"].get<std::string>()] =
            RedisClient("wan").connection().json_get(row["id"].get<std::string>());
    for (const char* folder : {"/etc/ppp", Paths::System::iproute.data()})
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) state["files"][entry.path().string()] = read_file(entry.path());
    // The init scripts are recorded for all three names, with null where there is none. A script
    // left over by the failed uplink therefore differs from the null noted before the edit.
    for (const char* device : {"stap1", "stap2", "ppp0"}) {
        const fs::path script = library::network::network::wan_init_script(device);
        state["files"][script.string()] = fs::exists(script) ? json(read_file(script)) : json(nullptr);
    }
    return state;
}

// The QoS shaping script as the last QoS apply leaves it (rendered from the
// real template): two classes, 1:10 and 1:20, on every uplink and its IFB,
// with the IFB's filters.
void write_shaping_script() {
    // The real template is rendered here, so the test needs the sh filter that it uses for quoting
    // values in the script.
    platform::templates::Options options;
    options.filters["sh"] = [](const std::string& text) { return platform::process::shell_quote(text); };
    // The class number is given in decimal, while tc reads and prints class ids in hexadecimal: 16
    // becomes 1:10 and 32 becomes 1:20, the names the test looks for later.
    auto rule = [](long long sub_class, long long limit_rx, long long limit_tx) {
        json rule = {{"sub_class_id", sub_class},
                     {"priority", 2},
                     {"limit_rx", limit_rx},
                     {"limit_tx", limit_tx},
                     {"limit_unit", "mbit"}};
        // The optional limits and the source and destination of a rule are set to null instead of
        // being left out, so each rule has its full set of keys.
        for (const char* absent : {"ceil_rx", "burst_rx", "ceil_tx", "burst_tx", "ceil_unit", "burst_unit",
                                   "source_type", "source_id", "destination_type", "destination_id"})
            rule[absent] = nullptr;
        return rule;
    };
    // Both rules have no source, so they go into that one group. The other groups are present but
    // empty.
    json rules = {{"no_source", json::array({rule(16, 20, 10), rule(32, 8, 4)})}};
    for (const char* kind : {"ip", "device", "user", "group", "interface", "network"})
        rules[kind] = json::array();
    const std::string script = platform::templates::render_file(
        vesk::testing::source_dir() / "templates/firewall/qos_tc.rules.template", rules, options);
    const std::string path(Paths::System::qos_tc);
    vesk::testing::write_file(path, script);
    // The test runs the script directly by its path, which needs the execute permission that a
    // newly written file does not have.
    fs::permissions(path, fs::perms::owner_all);
}

// A failed edit of a working uplink puts it back whole: a static uplink
// moved to another device, given a new address on its device, or given
// PPPoE or DHCP in its place, and a PPPoE uplink given a static address or
// DHCP on its carrier. Each working uplink carries the QoS classes of the
// shaping script. ifupdown is the real one on the taps; only the edit's own
// bring-up fails through the shim (DHCP fails for real: there is no DHCP
// client here). This kernel has no PPP: a PPPoE dial is the shim's.
TEST_F(SetupUplinks, FailedEditsPutTheUplinkBackWhole) {
    // The fail function sets the shim rules for the edit only. It is called after the working
    // uplink has been made and recorded, so the failure cannot touch that part.
    struct Case {
        std::string what;
        bool pppoe;  // the working uplink: PPPoE on stap1, else static on stap1
        std::string path;
        json body;  // "id" is filled in
        std::function<void(Shim&)> fail;
        std::string answer;
    };
    ApiNode node;
    Shim shim;
    shim.on_path({"ifup"});
    // A marker that lets one ifup rule behave differently on its first and second call. It is a
    // file because each call is a process of its own.
    const std::string failed_once = (shim.folder() / "failed-once").string();
    auto dials = [](Shim& s) { s.answer("ifup", "ppp0", 0); };
    // The cases where the new link has another name than the old one simply fail that name. The
    // PPPoE error has two lines, of which only the first is expected in the answer.
    const std::vector<Case> cases = {
        {"moved to another device",
         false,
         "/api/interface/edit/manual",
         {{"interface", "stap2"}, {"ip", "10.62.0.2"}, {"network", "10.62.0.0/24"}, {"gateway", "10.62.0.1"}},
         [](Shim& s) { s.answer("ifup", "stap2", 1, "", "stap2 does not come up"); },
         "Failed to bring up the uplink stap2: stap2 does not come up. The previous uplink stap1 is back."},
        {"a new address on its device",
         false,
         "/api/interface/edit/manual",
         {{"interface", "stap1"}, {"ip", "10.63.0.2"}, {"network", "10.63.0.0/24"}, {"gateway", "10.63.0.1"}},
         [&](Shim& s) {
             // The edit and the return to the old address both bring up stap1, so the rule cannot
             // tell them apart by name. The first call leaves the marker and fails; the second
             // finds it and hands over to the real ifup, which restores the old address.
             s.run_instead("ifup", "stap1",
                           "if [ -e " + failed_once + " ]; then exec \"$SHIM_REAL\" \"$@\"; fi; : > " +
                               failed_once + "; echo 'stap1 does not come up' >&2; exit 1");
         },
         "Failed to bring up the uplink stap1: stap1 does not come up. The previous uplink stap1 is back."},
        {"PPPoE in its place",
         false,
         "/api/interface/edit/pppoe",
         {{"interface", "stap1"}, {"username", "typed-user"}, {"password", "typed-secret"}},
         [](Shim& s) { s.answer("ifup", "ppp0", 1, "", "pppd failed\nsecond line"); },
         "Failed to bring up the uplink ppp0: pppd failed. The previous uplink stap1 is back."},
        {"DHCP in its place",
         false,
         "/api/interface/edit/dhcp",
         {{"interface", "stap1"}},
         [](Shim&) {},
         "Failed to bring up the uplink stap1: no DHCP lease within the wait on stap1 (No DHCP client "
         "software found!). The previous "
         "uplink stap1 is back."},
        {"PPPoE edited to a static address",
         true,
         "/api/interface/edit/manual",
         {{"interface", "stap1"}, {"ip", "10.63.0.2"}, {"network", "10.63.0.0/24"}, {"gateway", "10.63.0.1"}},
         [&](Shim& s) {
             // The two uplinks have different names here, so no marker is needed: stap1 fails for
             // the edit, and ppp0 succeeds when the old uplink is dialed again.
             s.answer("ifup", "stap1", 1, "", "stap1 does not come up");
             dials(s);
         },
         "Failed to bring up the uplink stap1: stap1 does not come up. The previous uplink ppp0 is back."},
        {"PPPoE edited to DHCP",
         true,
         "/api/interface/edit/dhcp",
         {{"interface", "stap1"}},
         dials,
         "Failed to bring up the uplink stap1: no DHCP lease within the wait on stap1 (No DHCP client "
         "software found!). The previous "
         "uplink ppp0 is back."},
    };
    const json working = {
        {"interface", "stap1"}, {"ip", "10.61.0.2"}, {"network", "10.61.0.0/24"}, {"gateway", "10.61.0.1"}};
    // The names and passwords differ from those typed in the PPPoE case, so a secrets file shows
    // which of the two was written last.
    const json working_pppoe = {{"interface", "stap1"}, {"username", "user0"}, {"password", "pass0"}};
    const auto [told, lines] = on_api(node, [&](httplib::Client& client, Api&) {
        const auto token = bearer(sign_in(client));
        auto post = [&](const std::string& path, const json& body) {
            return call(client, {"POST", path, body.dump(), "application/json", token});
        };
        write_shaping_script();
        json out = json::array();
        for (const auto& c : cases) {
            json result = json::object();
            // Rules of the case before would otherwise act on the making of this case's uplink,
            // which is meant to succeed. Likewise a leftover marker would let the first bring-up
            // through.
            shim.clear_rules();
            fs::remove(failed_once);
            if (c.pppoe) dials(shim);
            result["made"] = c.pppoe ? post("/api/interface/edit/pppoe", working_pppoe)
                                     : post("/api/interface/edit/manual", working);
            const json made = rows();
            // The lambda returns a value, so an ASSERT cannot be used in it. The rows are noted
            // and the loop goes on; the check of "made" outside then reports the case with this
            // result.
            if (made.size() != 1) {
                result["rows"] = made;
                out.push_back(result);
                continue;
            }
            const json id = made[0]["id"];
            // What the link's address updates write into a PPPoE row.
            if (c.pppoe)
                mysql(
                    "UPDATE network_interfaces SET ip = '100.64.0.2', network = '100.64.0.0/30', "
                    "gateway = '100.64.0.1', netmask = '255.255.255.252' WHERE id = " +
                    id.get<std::string>());
            // The QoS classes, as the last QoS apply left them.
            result["shaped"] = sh(std::string(Paths::System::qos_tc)).status;
            // The secrets files are there, as the installation leaves them.
            library::network::network::PPPOE(json(nullptr)).recreate_secret_files();
            // The snapshot comes after the address update, the shaping and the secrets files,
            // because these are the parts that the edit has to bring back as well.
            result["before"] = uplink_state();
            shim.clear_rules();
            c.fail(shim);
            json body = c.body;
            // A PPPoE edit is sent without an id: the uplink it replaces is found through the
            // carrier named in the request.
            if (c.path != "/api/interface/edit/pppoe") body["id"] = id;
            result["edit"] = post(c.path, body);
            // The failure rules go before the close, so that the close works on the restored
            // uplink under ordinary conditions.
            shim.clear_rules();
            result["after"] = uplink_state();
            // Closing by the id from before the edit also shows that the restored uplink still has
            // its record and can be managed.
            result["close"] = post("/api/interface/close", {{"id", id}});
            sh("iptables -t nat -D POSTROUTING -o stap1 -j MASQUERADE");
            sh("iptables -t nat -D POSTROUTING -o ppp0 -j MASQUERADE");
            // A closed uplink leaves its IFB device and its policy rules:
            // each case starts without.
            sh("ip link delete ifb101; while ip rule del table 101; do :; done");
            out.push_back(result);
        }
        return out;
    });
    ASSERT_TRUE(told.is_array()) << told.dump();
    ASSERT_EQ(told.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const json& result = told[i];
        ASSERT_EQ(result["made"]["body"].dump(), R"({"status":true})") << result.dump();
        EXPECT_EQ(result["shaped"], 0);
        EXPECT_EQ(result["edit"]["status"], 400);
        EXPECT_EQ(result["edit"]["body"].dump(), error_body("InterfaceError", cases[i].answer));
        // The site's log says it too, for the Logs page.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "132|setup|API | " + cases[i].answer), lines.end())
            << json(lines).dump(2);
        // Equal snapshots would also result if both were empty. The checks on the first one make
        // sure that there was a working uplink to restore.
        const json& before = result["before"];
        const json& after = result["after"];
        if (cases[i].pppoe) {
            ASSERT_EQ(before["rows"].size(), 1u) << before.dump(2);
            EXPECT_EQ(before["rows"][0]["type"], "pppoe");
            EXPECT_EQ(before["rows"][0]["ip"], "100.64.0.2");
            EXPECT_EQ(before["rows"][0]["netmask"], "255.255.255.252");
        } else {
            // The working uplink as it was made, with its shaping.
            EXPECT_NE(before["addresses"]["stap1"].get<std::string>().find("10.61.0.2/24"), std::string::npos)
                << before.dump(2);
            // The table appears by name and not as 101, which shows that the file with the table's
            // name is in effect as well.
            EXPECT_NE(before["routes"].dump().find("default via 10.61.0.1 dev stap1 table stap1table onlink"),
                      std::string::npos)
                << before["routes"].dump(2);
            for (const char* device : {"stap1", "ifb101"}) {
                const std::string classes = before["tc"][device]["classes"];
                // The space after the class id matters: without it, 1:10 would also be found in a
                // longer id such as 1:100.
                EXPECT_NE(classes.find("class htb 1:10 "), std::string::npos) << device << classes;
                EXPECT_NE(classes.find("class htb 1:20 "), std::string::npos) << device << classes;
            }
            EXPECT_NE(before["tc"]["ifb101"]["filters"].get<std::string>().find("flowid 1:20"),
                      std::string::npos)
                << before["tc"]["ifb101"].dump(2);
        }
        // Each top-level part is compared as a whole, so an extra route, rule or file after the
        // edit is a difference just like a lost one. The trace names the part, such as routes or
        // files.
        for (const auto& [key, value] : before.items()) EXPECT_EQ(after[key].dump(2), value.dump(2)) << key;
        EXPECT_EQ(result["close"]["body"].dump(), R"({"status":true})");
    }
    for (const auto& line : lines) EXPECT_EQ(line.find("typed-secret"), std::string::npos) << line;
}

// The test follows one record through a PPPoE uplink's life: an Ethernet row, a failed dial that
// brings it back, a successful dial, the close, and then a new uplink on a VLAN of the same
// carrier.
TEST_F(SetupUplinks, PppoeUplinkEndToEnd) {
    ApiNode node;
    Shim shim;
    // This kernel has no PPP: dialing is the shim's.
    shim.on_path({"ifup", "ifdown"});
    // At first each bring-up fails, also the one that is to restore the old uplink. That gives the
    // answer which reports both failures.
    shim.answer("ifup", "*", 1, "", "pppd failed");
    shim.answer("ifdown", "*", 0);
    // This kernel has no 802.1Q: a macvlan link in place of the VLAN.
    Shim ip_shim;
    ip_shim.bind_over("/usr/bin/ip");
    ip_shim.run_instead("ip", "link add link * name * type vlan id *",
                        R"($SHIM_REAL link add link "$4" name "$6" type macvlan)");
    // The quote and the space are there on purpose: in pppd's secrets files the password has to
    // stand in quotes, with the inner quote escaped.
    const std::string secret = "s3cr\"et pass";
    // Mark 4 is not the first free one, so finding it again in the PPPoE row shows that the mark
    // was taken over and not newly assigned. Its table is 104, which TearDown cleans up.
    mysql(
        "INSERT INTO network_interfaces (id, name, type, `static`, data) VALUES "
        "(9, 'stap2', 'wan', 'false', '{\"mtu\": 1500, \"routing_mark\": 4}')");
    const auto [told, lines] = on_api(node, [&](httplib::Client& client, Api&) {
        json out = json::object();
        const auto token = bearer(sign_in(client));
        auto post = [&](const std::string& path, const json& body) {
            return call(client, {"POST", path, body.dump(), "application/json", token});
        };
        // The Ethernet uplink on stap2 gives way to the PPPoE uplink; its
        // first dial fails, the second (an update of the same record) works.
        out["failed_dial"] = post("/api/interface/edit/pppoe",
                                  {{"interface", "stap2"}, {"username", "user0"}, {"password", "old"}});
        out["after_failed_dial"] = rows();
        // Clearing drops the rule for ifdown too, so both commands need their answers again. The
        // recorded calls are cleared so that the list read later holds the second dial only.
        shim.clear_rules();
        shim.answer("ifup", "*", 0);
        shim.answer("ifdown", "*", 0);
        shim.clear_calls();
        // No id is sent. The record is found by its carrier stap2, and the row keeps id 9 although
        // its name changes to ppp0.
        out["pppoe"] = post("/api/interface/edit/pppoe",
                            {{"interface", "stap2"}, {"username", "user1"}, {"password", secret}});
        out["rows"] = rows();
        // The files are read before the close, which removes the peer file.
        out["peer"] = read_file("/etc/ppp/peers/ppp0");
        out["pap"] = read_file("/etc/ppp/pap-secrets");
        out["chap"] = read_file("/etc/ppp/chap-secrets");
        out["ifup"] = shim.lines("ifup");
        out["close"] = post("/api/interface/close", {{"id", "9"}});
        out["closed_rows"] = rows();
        out["peer_after"] = fs::exists("/etc/ppp/peers/ppp0");
        // On a VLAN of the carrier: the sub-interface is made before dialing.
        out["vlan"] =
            post("/api/interface/edit/pppoe",
                 {{"interface", "stap2"}, {"username", "user2"}, {"password", "pw2"}, {"vlan_id", "30"}});
        out["vlan_rows"] = rows();
        out["vlan_peer"] = read_file("/etc/ppp/peers/ppp0");
        // An exit status of 0 means that the link exists. It is noted before the close and once
        // more after it.
        out["vlan_link"] = sh("ip link show dev stap2.30").status;
        // Record 9 has been closed, so the VLAN uplink has a row of its own, and its id is taken
        // from the rows just read.
        out["vlan_close"] = post("/api/interface/close", {{"id", out["vlan_rows"][0]["id"]}});
        out["vlan_link_after"] = sh("ip link show dev stap2.30").status;
        return out;
    });
    ASSERT_TRUE(told.is_object()) << told.dump();
    // The Ethernet uplink's own bring-up fails too (the shim's ifup fails
    // for every link): the answer says so.
    EXPECT_EQ(
        told["failed_dial"]["body"].dump(),
        error_body("InterfaceError",
                   "Failed to bring up the uplink ppp0: pppd failed. The previous uplink stap2 could not be "
                   "brought back: pppd failed."));
    // The failed edit put the Ethernet uplink back as it was.
    ASSERT_EQ(told["after_failed_dial"].size(), 1u) << told["after_failed_dial"].dump();
    EXPECT_EQ(told["after_failed_dial"][0]["id"], "9");
    EXPECT_EQ(told["after_failed_dial"][0]["name"], "stap2");
    EXPECT_EQ(told["after_failed_dial"][0]["type"], "wan");
    // The default of 0 makes a lost mark fail the comparison instead of throwing an exception.
    EXPECT_EQ(json::parse(told["after_failed_dial"][0]["data"].get<std::string>()).value("routing_mark", 0),
              4);
    EXPECT_EQ(told["pppoe"]["status"], 200) << told["pppoe"].dump() << json(lines).dump();
    ASSERT_EQ(told["rows"].size(), 1u) << told["rows"].dump();
    const json& row = told["rows"][0];
    EXPECT_EQ(row["id"], "9");
    EXPECT_EQ(row["name"], "ppp0");
    EXPECT_EQ(row["type"], "pppoe");
    const json data = json::parse(row["data"].get<std::string>());
    // The row is named after ppp0, so the carrier has to be kept in its data. Later edits and the
    // way back to Ethernet depend on knowing it.
    EXPECT_EQ(data["physical_interface"], "stap2");
    EXPECT_EQ(data["routing_mark"], 4);
    const std::string peer = told["peer"];
    // The line break belongs to the searched text: without it, nic-stap2 would also be found in
    // nic-stap2.30.
    EXPECT_NE(peer.find("nic-stap2\n"), std::string::npos) << peer;
    EXPECT_NE(peer.find("user \"user1\"\n"), std::string::npos) << peer;
    EXPECT_NE(told["pap"].get<std::string>().find(R"("user1"	*	"s3cr\"et pass")"), std::string::npos)
        << told["pap"];
    EXPECT_NE(told["chap"].get<std::string>().find(R"("s3cr\"et pass")"), std::string::npos);
    EXPECT_EQ(told["ifup"], (json{"ifup ppp0"})) << "taken down, then dialed again";
    EXPECT_EQ(told["close"]["body"].dump(), R"({"status":true})");
    EXPECT_EQ(told["closed_rows"], json::array());
    EXPECT_EQ(told["peer_after"], false);

    EXPECT_EQ(told["vlan"]["body"].dump(), R"({"status":true})");
    ASSERT_EQ(told["vlan_rows"].size(), 1u);
    const json vlan_data = json::parse(told["vlan_rows"][0]["data"].get<std::string>());
    // The id was sent as the text "30" and is stored as a number.
    EXPECT_EQ(vlan_data["vlan_id"], 30);
    EXPECT_EQ(vlan_data["physical_interface"], "stap2");
    // The session has to run over the sub-interface, while the row's data still names stap2 as the
    // carrier and the VLAN id beside it.
    EXPECT_NE(told["vlan_peer"].get<std::string>().find("nic-stap2.30\n"), std::string::npos)
        << told["vlan_peer"];
    EXPECT_EQ(told["vlan_link"], 0);
    EXPECT_EQ(told["vlan_close"]["body"].dump(), R"({"status":true})");
    // The sub-interface was made for this uplink, so it has to disappear with it; the tap beneath
    // it stays.
    EXPECT_NE(told["vlan_link_after"], 0);
    const auto ip_lines = ip_shim.lines("ip");
    EXPECT_NE(
        std::find(ip_lines.begin(), ip_lines.end(), "ip link add link stap2 name stap2.30 type vlan id 30"),
        ip_lines.end());

    // The payload line has to be there with its password masked. Without this check, the search
    // for the secret below would also pass if nothing had been logged.
    const std::string payload =
        R"(135|setup|API | /interface/edit/pppoe payload: {"interface": "stap2", "username": "user1", "password": "********"})";
    EXPECT_NE(std::find(lines.begin(), lines.end(), payload), lines.end()) << json(lines).dump(2);
    for (const auto& line : lines) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    // The node's own log files are searched as well, since an error text from a failed dial could
    // carry the password there without passing through the site's log.
    for (const auto& log : {"worker/info.log", "worker/error.log"})
        EXPECT_EQ(node.file(log).find("s3cr"), std::string::npos) << log;
}

}  // namespace
