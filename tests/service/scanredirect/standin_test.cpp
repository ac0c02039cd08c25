// The redirector's node-token reader with no server on port 6379, and
// against a RESP stand-in that holds replies back (this test runs in a
// network namespace of its own).

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "reader_support.hpp"
#include "service/scanredirect.hpp"
#include "tests/support/resp_standin.hpp"

namespace {

using service::scanredirect::RedisReader;
using json = service::scanredirect::json;
using namespace scanredirect_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TokenReaderWithoutServer, EnterLogsAndEndsTheProcessWithStatusOne) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        auto& logger = platform::logging::get_logger("service.scanredirect");
        logger.clear_handlers();
        logger.add_handler(std::make_shared<platform::logging::StreamHandler>(fds[1]));
        boost::asio::io_context io;
        RedisReader reader(1);
        reader.enter(io);
        _exit(0);
    }
    close(fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(output.rfind("Unable to connect to Redis server: ", 0), 0u) << output;
}

TEST(TokenReaderOnStandIn, AReplyHeldBackEndsAtTheBoundAndFreesTheConnection) {
    vesk::testing::RespStandIn server;
    server.hold("Cloud", 8s);
    auto lines = capture();
    boost::asio::io_context io;
    RedisReader reader(1);
    reader.enter(io);
    std::optional<std::optional<json>> token;
    const auto began = Clock::now();
    reader.get_node_token([&](std::optional<json> got) { token = std::move(got); });
    bool left = false;
    reader.leave(io, nullptr, [&](std::exception_ptr) { left = true; });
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
    server.hold("Cloud", 1500ms);
    auto lines = capture();
    boost::asio::io_context io;
    RedisReader reader(1);
    reader.enter(io);
    bool read_done = false;
    bool left_after_read = false;
    const auto began = Clock::now();
    reader.get_node_token([&](std::optional<json>) { read_done = true; });
    reader.leave(io, nullptr,
                 [&](std::exception_ptr) { left_after_read = read_done && reader.pool == nullptr; });
    io.run();
    EXPECT_TRUE(left_after_read);
    EXPECT_GE(Clock::now() - began, 1500ms);
}

}  // namespace
