// A whole node's road from a cloud request to its answers: kcat produces
// Avro requests on the node's topic of the Kafka mock cluster, the receiver
// queues them on real Redis, the worker runs the test tasks and the
// transmitter sends every answer back, where kcat reads it.

#include "library/helper/communication.hpp"

#include "node_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::testing;
using library::helper::communication::CommunicationHandler;
using library::helper::communication::Task;
using library::helper::communication::TaskStatus;

class NodeRoad : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        worker = start_worker();
        transmitter = std::make_unique<Program>("vesk-transmitter");
        receiver = std::make_unique<Program>("vesk-receiver");
    }
    void TearDown() override {
        EXPECT_EQ(receiver->stop(), 0) << receiver->output();
        EXPECT_EQ(transmitter->stop(), 0) << transmitter->output();
        worker->stop();
        NodeTest::TearDown();
    }

    std::unique_ptr<Program> worker, transmitter, receiver;
};

TEST_F(NodeRoad, AnsweredRequestsInTheirOrder) {
    const auto now = std::chrono::system_clock::now();
    json elsewhere = request("elsewhere", "test.echo", now);
    elsewhere["destination"]["id"] = 35;
    send(elsewhere);
    send(request("expired", "test.echo", now - 100s));
    send(request("bad-json", "test.echo", now, "{not json"));
    send(request("unknown", "nobody.declares_this", now));
    send(request("failing", "test.fail", now));
    send(request("here", "test.echo", now));

    EXPECT_EQ(statuses_of(responses("expired", 2)), (std::vector<std::string>{"delivered", "timeout"}));

    auto bad = responses("bad-json", 2);
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(bad.back()["status"], "completed");
    EXPECT_EQ(bad.back()["payload"]["success"], false);

    // Queued like any request, then answered by the worker. The receiver's "queued" answer and
    // the worker's answer come from two processes, so either may reach the cloud first.
    const auto queued_then_answered = [](const std::vector<json>& answers) {
        EXPECT_EQ(statuses_of(answers), (std::vector<std::string>{"delivered", "completed", "completed"}));
        if (answers.size() != 3) return json();
        const bool first_refused = answers[1]["payload"]["success"] == false;
        EXPECT_EQ(answers[first_refused ? 2 : 1]["payload"]["success"], true);
        EXPECT_EQ(answers[first_refused ? 1 : 2]["payload"]["success"], false);
        return answers[first_refused ? 1 : 2];
    };
    const auto unknown = queued_then_answered(responses("unknown", 3));
    EXPECT_NE(unknown["payload"]["message"]["text"].get<std::string>().find("nobody.declares_this"),
              std::string::npos);
    queued_then_answered(responses("failing", 3));

    // The request for node 35 went before the last one for this node, which is answered in full.
    EXPECT_EQ(statuses_of(responses("here", 3)),
              (std::vector<std::string>{"delivered", "completed", "completed"}));
    EXPECT_TRUE(responses("elsewhere", 1, 1s).empty());
    EXPECT_EQ(responses("expired", 3, 1s).size(), 2u);
    EXPECT_EQ(responses("bad-json", 3, 1s).size(), bad.size());
}

TEST_F(NodeRoad, TasksHandedToThisNodeAsAnEdge) {
    const auto task = [](const std::string& method) {
        return Task{
            json{{"receiver_id", kNodeId}, {"sender_id", 1}, {"method", method}, {"data", {{"b", 2}}}}};
    };
    Task plain = task("test.echo");
    ASSERT_TRUE(CommunicationHandler::task_to_message(plain));
    auto answers = responses(plain["task_id"].get<std::string>(), 3);
    EXPECT_EQ(statuses_of(answers), (std::vector<std::string>{"delivered", "completed", "completed"}));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2]["payload"]["data"], "{\"b\": 2}");

    EXPECT_EQ(CommunicationHandler::tracked_task_to_message(task("test.echo")),
              (std::pair<int, std::optional<std::string>>{TaskStatus::success, std::nullopt}));

    auto [status, error] = CommunicationHandler::tracked_task_to_message(task("edge.not_here"));
    EXPECT_EQ(status, TaskStatus::fail);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("edge.not_here"), std::string::npos) << *error;

    auto failed = CommunicationHandler::tracked_task_to_message(task("test.fail"));
    EXPECT_EQ(failed.first, TaskStatus::fail);
    ASSERT_TRUE(failed.second.has_value());
    EXPECT_NE(failed.second->find("boom"), std::string::npos) << *failed.second;
}

}  // namespace
