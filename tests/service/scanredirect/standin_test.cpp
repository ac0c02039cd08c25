// The redirector's node-token reader with no server on port 6379, and
// against a RESP stand-in that holds replies back (this test runs in a
// network namespace of its own).

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "reader_support.hpp"
#include "service/scanredirect.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/resp_standin.hpp"

namespace {

using service::scanredirect::RedisReader;
using json = service::scanredirect::json;
using namespace scanredirect_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With no listener on the port enter() ends the process, so it runs in a child. Only the start of
// the line is compared, as the rest depends on the connection error.
TEST(TokenReaderWithoutServer, EnterLogsAndEndsTheProcessWithStatusOne) {
    const auto end = vesk::testing::run_to_exit([](int fd) {
        vesk::testing::log_to_descriptor(kLogger, fd);
        boost::asio::io_context io;
        RedisReader reader(1);
        reader.enter(io);
    });
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.output.rfind("Unable to connect to Redis server: ", 0), 0u) << end.output;
}

TEST(TokenReaderOnStandIn, AReplyHeldBackEndsAtTheBoundAndFreesTheConnection) {
    vesk::testing::RespStandIn server;
    // Longer than the reader's own bound. A time of at least 5 s but under 8 s then shows that the
    // bound ended the read and not the late reply.
    server.hold("Cloud", 8s);
    auto lines = capture();
    boost::asio::io_context io;
    RedisReader reader(1);
    reader.enter(io);
    // The outer layer tells that the callback came, the inner one whether there was a token.
    std::optional<std::optional<json>> token;
    const auto began = Clock::now();
    reader.get_node_token([&](std::optional<json> got) { token = std::move(got); });
    bool left = false;
    reader.leave(io, nullptr, [&](std::exception_ptr) { left = true; });
    // Returns when no work is left, so the read and the leave have both ended.
    io.run();
    const auto took = Clock::now() - began;
    ASSERT_TRUE(token.has_value());
    EXPECT_FALSE(token->has_value());
    EXPECT_EQ(lines->count("Exception reteiving node_token: "), 1u);
    EXPECT_TRUE(left);
    EXPECT_EQ(reader.pool, nullptr);
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 8s);
}

TEST(TokenReaderOnStandIn, LeaveWaitsForAReadThatHoldsAConnection) {
    vesk::testing::RespStandIn server;
    // Short enough to be answered within the bound, so this read ends with a reply.
    server.hold("Cloud", 1500ms);
    auto lines = capture();
    boost::asio::io_context io;
    RedisReader reader(1);
    reader.enter(io);
    bool read_done = false;
    bool left_after_read = false;
    const auto began = Clock::now();
    reader.get_node_token([&](std::optional<json>) { read_done = true; });
    // Asked for while the read is under way. The callback records whether the read was done and
    // the pool gone at that very moment, which a check after run() could not show.
    reader.leave(io, nullptr,
                 [&](std::exception_ptr) { left_after_read = read_done && reader.pool == nullptr; });
    io.run();
    EXPECT_TRUE(left_after_read);
    EXPECT_GE(Clock::now() - began, 1500ms);
}

}  // namespace
