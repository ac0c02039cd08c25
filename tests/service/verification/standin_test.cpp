// The captive-portal login check against a RESP stand-in on port 6379 of the
// test's own network namespace, whose look-ups finish in an order the test
// chooses.

#include <chrono>
#include <optional>
#include <set>

#include "helper_process.hpp"
#include "tests/support/resp_standin.hpp"

namespace {

using namespace std::chrono_literals;
using namespace verification_test;

TEST(VerificationOrder, ALaterLineIsAnsweredFirstAndCloseWaitsForLookUps) {
    vesk::testing::RespStandIn server;
    server.set_members({"10.0.0.1"});
    server.delay("10.0.0.1", 1500ms);
    Helper helper(true);
    helper.send("1 10.0.0.1\n2 10.0.0.2\n");
    EXPECT_EQ(helper.reply(), "2 OK");
    // The input ends while the first look-up is still in flight: the helper
    // waits for it before it closes its pool.
    helper.close_input();
    EXPECT_EQ(helper.reply(), "1 ERR");
    EXPECT_EQ(helper.status(), 0) << helper.errors();
    const auto commands = server.commands();
    // One connection asked whether the server has the JSON module; the pool
    // then needed a second for the look-up made while the first was held.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "SELECT 11"), 3);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "SISMEMBER s_logged_in_devices 10.0.0.1"), 1);
}

TEST(VerificationOrder, AnAddressThatIsNoIpAddressIsNeverLookedUp) {
    vesk::testing::RespStandIn server;
    Helper helper(true);
    helper.send("3 not-an-address\n4 10.0.0.9\n");
    EXPECT_EQ(helper.reply(), "3 OK");
    EXPECT_EQ(helper.reply(), "4 OK");
    helper.close_input();
    EXPECT_EQ(helper.status(), 0) << helper.errors();
    for (const auto& command : server.commands())
        EXPECT_EQ(command.find("not-an-address"), std::string::npos) << command;
}

// A server that stops answering holds no client's request for longer than
// the look-up's time limit: the answer is "OK" (as for a lost server), and
// the lines after it are answered as before.
TEST(VerificationOrder, ALookUpWithoutAReplyInTimeGivesOkAndALoggedError) {
    vesk::testing::RespStandIn server;
    server.set_members({"10.0.0.1", "10.0.0.7"});
    server.delay("10.0.0.7", 8s);
    Helper helper(true);
    const auto sent = std::chrono::steady_clock::now();
    helper.send("1 10.0.0.7\n");
    EXPECT_EQ(helper.reply(), "1 OK");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 7s);
    helper.send("2 10.0.0.1\n");
    EXPECT_EQ(helper.reply(), "2 ERR");
    helper.close_input();
    EXPECT_EQ(helper.status(), 0) << helper.errors();
    EXPECT_EQ(count(helper.errors(),
                    "Exception encountered checking if ip has rules assigned to it : No reply "
                    "from Redis within 3000 ms"),
              1u);
}

TEST(VerificationOrder, AServerLostLaterGivesOkAndALoggedLookUpError) {
    std::optional<vesk::testing::RespStandIn> server(std::in_place);
    server->set_members({"10.0.0.1"});
    Helper helper(true);
    helper.send("1 10.0.0.1\n");
    EXPECT_EQ(helper.reply(), "1 ERR");
    server.reset();
    for (const char* line : {"2 10.0.0.1\n", "3 10.0.0.1\n"}) {
        helper.send(line);
        EXPECT_EQ(helper.reply(), std::string(1, line[0]) + " OK");
    }
    helper.close_input();
    EXPECT_EQ(helper.status(), 0) << helper.errors();
    EXPECT_EQ(count(helper.errors(), "Exception encountered checking if ip has rules assigned to it : "), 2u);
}

}  // namespace
