// The captive-portal login check as squid runs it: the launcher with its
// channel on a socket pair (descriptors 0 and 1 one socket) or on two pipes,
// against the sandbox's redis-server (database 11).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.hpp"
#include "tests/support/servers.hpp"

namespace {

using namespace verification_test;

using vesk::testing::redis;

// An address in the set s_logged_in_devices gets "ERR" and one outside it gets "OK", so each
// expected reply below follows from the three members added here.
class VerificationTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        redis({"SADD", "s_logged_in_devices", "10.0.0.1", "::1", "fd00::5"}, vesk::testing::kRedisPort, 11);
    }
};

TEST_F(VerificationTest, RepliesOverASharedSocket) {
    const std::string long_channel(10000, '9');
    // The channel comes back as a parsed number, so "007" returns as 7, while "-1" is dropped from
    // the reply. The address is matched as text: the long form of ::1 is no member, and a trailing
    // \r or a second space also gives "OK". The explicit length 12 keeps the bytes after the
    // embedded NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"5 10.0.0.1\n", "5 ERR"},
        {"10.0.0.1\n", "ERR"},
        {"5 10.0.0.2\n", "5 OK"},
        {"3 not-an-address\n", "3 OK"},
        {"3 -\n", "3 BH"},
        {"7\n", "BH"},
        {"4 \xff\xfe\n", "BH"},
        {"+7 10.0.0.1\n", "7 ERR"},
        {"-1 10.0.0.1\n", "ERR"},
        {"007 10.0.0.2\n", "7 OK"},
        {"5  10.0.0.1\n", "5 OK"},
        {"\n", "OK"},
        {"5 10.0.0.1 extra fields\n", "5 ERR"},
        {"5 10.0.0.1\r\n", "5 OK"},
        {"5 0:0:0:0:0:0:0:1\n", "5 OK"},
        {"5 fd00::5\n", "5 ERR"},
        {std::string("6 10.0.0\0.1\n", 12), "6 OK"},
        {long_channel + " 10.0.0.1\n", long_channel + " ERR"},
    };
    Helper helper(true);
    // One helper answers all the cases, so a malformed line must not end it. Waiting for each
    // reply before the next send keeps the pairs in step.
    for (const auto& [line, expected] : cases) {
        helper.send(line);
        EXPECT_EQ(helper.reply(), expected) << "line: " << line;
    }
    helper.send("9 10.0.0.1");  // the last line lacks its newline
    helper.close_input();
    EXPECT_EQ(helper.reply(), "9 ERR");
    EXPECT_EQ(helper.status(), 0);
    // errors() reads without blocking, so it comes after status(), when the ended helper has
    // written everything. The three exceptions match the three "BH" cases.
    const std::string errors = helper.errors();
    EXPECT_EQ(count(errors, "Exception encountered handling request: "), 3u) << errors;
    EXPECT_EQ(count(errors, "Helper failed to detect squid socket"), 0u);
}

TEST_F(VerificationTest, StandardStreamsWarnOnceAndAnswerManyInFlight) {
    Helper helper(false);
    std::string batch;
    for (int i = 0; i < 200; ++i) batch += std::to_string(i) + (i % 2 ? " 10.0.0.1\n" : " 10.0.0.2\n");
    helper.send(batch);
    // Replies may arrive in any order, so they are gathered in a set and then looked up by
    // channel, for example "7 ERR" for odd 7.
    std::set<std::string> replies;
    for (int i = 0; i < 200; ++i) {
        const auto reply = helper.reply();
        ASSERT_TRUE(reply) << i;
        replies.insert(*reply);
    }
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(replies.count(std::to_string(i) + (i % 2 ? " ERR" : " OK"))) << i;
    helper.close_input();
    EXPECT_EQ(helper.status(), 0);
    EXPECT_EQ(count(helper.errors(), "Helper failed to detect squid socket, using stdio.\n"), 1u);
}

TEST_F(VerificationTest, ALinePastTheLimitEndsTheHelperWithAnError) {
    Helper helper(true);
    helper.send("1 10.0.0.1\n");
    EXPECT_EQ(helper.reply(), "1 ERR");
    // The 'x' run alone is 1048576 bytes. The helper may exit before reading it all; send() then
    // returns on the failed write, because Helper ignores SIGPIPE.
    helper.send("2 " + std::string(1 << 20, 'x') + "\n");
    EXPECT_EQ(helper.status(), 1);
}

}  // namespace
