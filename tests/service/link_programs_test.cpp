// The receiver and transmitter programs on a node in the sandbox: real
// Redis (identity, the response channel), the Kafka mock cluster, kcat as
// the cloud, and the files under /etc/vesk.

#include "node_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::testing;

using LinkPrograms = NodeTest;

// Each part uses an event id of its own, so the answers of one part are not counted in another.
TEST_F(LinkPrograms, RequestsAndTaskAnswersReachTheCloud) {
    auto worker = start_worker();
    Program transmitter("vesk-transmitter");
    Program receiver("vesk-receiver");

    // A stamp 100 seconds old makes the request too late: it is acknowledged, then answered with a
    // timeout.
    send(request("expired", "test.echo", std::chrono::system_clock::now() - 100s));
    EXPECT_EQ(statuses_of(responses("expired", 2)), (std::vector<std::string>{"delivered", "timeout"}));

    // Delivered, queued (the acknowledgement, sent as "completed"), then the task's answer.
    send(request("accepted", "test.echo", std::chrono::system_clock::now(), R"({"a": 1})"));
    auto answers = responses("accepted", 3);
    // Stops the test here if an answer is lacking, since the lines below index up to the third.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(statuses_of(answers), (std::vector<std::string>{"delivered", "completed", "completed"}));
    for (const auto& answer : answers) EXPECT_EQ(answer["payload"]["success"], true) << answer.dump();
    EXPECT_EQ(answers[1]["payload"]["message"]["text"], "");
    // The data is JSON text and is compared character by character, including the space after the
    // colon.
    EXPECT_EQ(answers[2]["payload"]["data"], "{\"a\": 1}");

    // A task's answer, published wrapped from the task-result database.
    json answer = request("task-answer", "test.echo", std::chrono::system_clock::now());
    // Goes in as "in_progress" with data as an object; must come out as "completed" with data as
    // text.
    answer["status"] = "in_progress";
    answer["payload"] = {{"success", true}, {"message", {{"code", ""}, {"text", ""}}}, {"data", {{"a", 1}}}};
    // Redis channels do not belong to a database, so a message published from database 4 reaches
    // the same subscription.
    redis({"PUBLISH", "event_responses", json{{"kwargs", answer}}.dump()}, kRedisPort, 4);
    auto sent = responses("task-answer", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "completed");
    EXPECT_EQ(sent[0]["payload"]["data"], "{\"a\": 1}");

    // A lost subscription: the transmitter subscribes again after 5 s.
    redis({"CLIENT", "KILL", "TYPE", "pubsub"});
    // A new id keeps the answer sent before the break from passing for this one.
    answer["id"] = "after-reconnect";
    auto until = std::chrono::steady_clock::now() + 30s;
    // Redis does not keep published messages, so publishing before the transmitter has subscribed
    // again would lose the answer. If the 30 seconds pass, the check on the response below fails.
    while (redis({"PUBSUB", "NUMSUB", "event_responses"}) != "event_responses\n1" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    redis({"PUBLISH", "event_responses", json{{"kwargs", answer}}.dump()});
    EXPECT_EQ(responses("after-reconnect", 1).size(), 1u);

    EXPECT_EQ(receiver.stop(), 0);
    EXPECT_EQ(transmitter.stop(), 0);
}

TEST_F(LinkPrograms, BothLogToTheCommunicationFilesWithSecretsMasked) {
    write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
    // Old logs go before the programs start, so the lines found below come from this run.
    std::filesystem::remove_all("/var/log/VESK/communication");
    {
        Program transmitter("vesk-transmitter");
        Program receiver("vesk-receiver");
        send(request("logged", "test.echo", std::chrono::system_clock::now()));
        // No worker is started by this test, so the two answers are the delivery and the queuing.
        // Waiting for them makes sure the request was handled before the programs are stopped.
        EXPECT_EQ(responses("logged", 2).size(), 2u);
        EXPECT_EQ(receiver.stop(), 0);
        EXPECT_EQ(transmitter.stop(), 0);
    }
    std::filesystem::remove("/etc/vesk/log_settings.json");
    // Read after both programs have ended, when they can add nothing more.
    const auto info = read_file("/var/log/VESK/communication/info.log");
    // The fragments begin at the separator, so whatever stands before it in a log line does not
    // matter.
    for (const std::string line :
         {"| Transmitter.start: Producer starting.", "| Receiver.start: Consumer loop starting: ",
          "| Receiver.process_message: Processing message: ",
          "| Communication.add_task: Sending the event to the task queue: ",
          "| Communication.send_to_transmitter: Message sending to transmitter. success: True, msg_text: , status: "
          "in_progress"})
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    const auto errors = read_file("/var/log/VESK/communication/error.log");
    // Joining both texts lets one search show that the client secret is in neither file.
    EXPECT_EQ((info + errors).find("s3cret-value"), std::string::npos);
}

TEST_F(LinkPrograms, NoCredentialsNoService) {
    std::filesystem::remove("/etc/vesk/cloud_registration.json");
    // Run without a time limit, so the call returns because the receiver ends by itself.
    auto result = sh((build_dir() / "bin/vesk-receiver").string());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("cloud credentials are not set"), std::string::npos) << result.output;
}

TEST_F(LinkPrograms, NoNodeIdNoService) {
    // Zero as number and as text, empty, null and non-numeric: each must count as no id.
    for (const json& id : {json(0), json("0"), json(""), json(nullptr), json("not-a-number")}) {
        // Written at the root path, which replaces the whole document, so nothing of the previous
        // case remains.
        library::database::kvlink::RedisClient("config").connection().json_set("credential", ".",
                                                                               json{{"node_id", id}});
        for (const std::string program : {"vesk-receiver", "vesk-transmitter"}) {
            // A service that does start is stopped after 20 s (status 124).
            auto result = sh("timeout 20 " + (build_dir() / "bin" / program).string());
            EXPECT_EQ(result.status, 1) << program << " " << id.dump() << "\n" << result.output;
        }
    }
}

}  // namespace
