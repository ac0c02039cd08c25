// A cloud's vpn.sync request on a whole node: kcat produces it on the node's
// topic of the Kafka mock cluster, the receiver queues it, the worker runs
// vpn.sync with the recording facade and the transmitter sends the answers
// back.

#include "tests/service/node_fixture.hpp"
#include "tests/support/servers.hpp"

namespace {

using namespace vesk::testing;

TEST_F(NodeTest, AVpnSyncRequestIsAnsweredEndToEnd) {
    Program worker("vesk-taskhub", {"worker", "--imports", "tasks.vpnjobs,tests.tasks.netjobs.recording", "-l",
                                    "info", "-c", "2"});
    worker.wait_for_line(" ready.");
    Program transmitter("vesk-transmitter");
    Program receiver("vesk-receiver");

    send(request("sync-1", "vpn.sync", std::chrono::system_clock::now(), R"({"peers": "ignored"})"));
    const auto answers = responses("sync-1", 3);
    EXPECT_EQ(statuses_of(answers), (std::vector<std::string>{"delivered", "completed", "completed"}));
    // Queued, then run: both completed answers succeed.
    for (const auto& answer : answers) {
        if (answer["status"] == "completed") {
            EXPECT_EQ(answer["payload"]["success"], true) << answer.dump();
        }
    }
    const auto calls = redis_records("test:netjobs:calls");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["op"], "vpn.sync_client_vpn");
    EXPECT_EQ(calls[0]["kwargs"], nullptr);

    EXPECT_EQ(receiver.stop(), 0) << receiver.output();
    EXPECT_EQ(transmitter.stop(), 0) << transmitter.output();
    worker.stop();
}

}  // namespace
