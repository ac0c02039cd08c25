// The receiver and transmitter programs on a node in the sandbox: real
// Redis (identity, the response channel), the Kafka mock cluster, kcat as
// the cloud, and the files under /etc/vesk.

#include "library/database/kvlink.hpp"
#include "tests/support/servers.hpp"

#include "link_fakes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace vesk::testing;

const std::string kTopic = "main.node_34";

class Program {
public:
    explicit Program(const std::string& name) {
        auto path = (build_dir() / "bin" / name).string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start " + path);
    }
    ~Program() {
        if (pid_ > 0) stop();
    }
    // SIGTERM, then the exit status.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

class LinkPrograms : public ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        cluster.create_topic(kTopic);
        files = LinkFiles::make("programs", cluster.bootstrap_servers());
        std::filesystem::create_directories("/etc/vesk");
        for (const auto& file : {files.registration(), files.settings(), files.schema()})
            std::filesystem::copy_file(file, "/etc/vesk" / file.filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        library::database::kvlink::RedisClient("config").connection().json_set(
            "credential", ".", json{{"node_id", "34"}, {"site_id", 2}, {"sdn_id", 1}});
    }

    std::vector<json> responses(const std::string& id, size_t count, std::chrono::seconds within = 40s) {
        return kcat_responses(cluster.bootstrap_servers(), kTopic, schema, files.dir / "topic.out", id, count,
                              within);
    }

    void send(const json& record) {
        kcat_produce(cluster.bootstrap_servers(), kTopic, files.dir / "request.bin",
                     platform::avro::encode(schema, record));
    }

    static json request(const std::string& id, std::chrono::system_clock::time_point created) {
        return {{"id", id},
                {"type", "request"},
                {"destination", {{"id", 34}, {"type", "node"}}},
                {"event", "system.heartbeat"},
                {"payload", {{"success", nullptr}, {"message", nullptr}, {"data", "{}"}}},
                {"timeouts", {{"delivery", 60}}},
                {"created_at", cloud_stamp(created)}};
    }

    platform::kafka::MockCluster cluster;
    LinkFiles files;
    platform::avro::Schema schema = platform::avro::Schema::load(source_dir() / "schema/event.avsc");
};

TEST_F(LinkPrograms, RequestsAndTaskAnswersReachTheCloud) {
    Program transmitter("vesk-transmitter");
    Program receiver("vesk-receiver");

    send(request("expired", std::chrono::system_clock::now() - 100s));
    EXPECT_EQ(statuses_of(responses("expired", 2)), (std::vector<std::string>{"delivered", "timeout"}));

    send(request("accepted", std::chrono::system_clock::now()));
    auto answers = responses("accepted", 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["status"], "delivered");
    EXPECT_EQ(answers[1]["status"], "completed");

    // A task's answer, published wrapped from the task-result database.
    json answer = request("task-answer", std::chrono::system_clock::now());
    answer["status"] = "in_progress";
    answer["payload"] = {{"success", true}, {"message", {{"code", ""}, {"text", ""}}}, {"data", {{"a", 1}}}};
    redis({"PUBLISH", "event_responses", json{{"kwargs", answer}}.dump()}, kRedisPort, 4);
    auto sent = responses("task-answer", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "completed");
    EXPECT_EQ(sent[0]["payload"]["data"], "{\"a\": 1}");

    // A lost subscription: the transmitter subscribes again after 5 s.
    redis({"CLIENT", "KILL", "TYPE", "pubsub"});
    answer["id"] = "after-reconnect";
    auto until = std::chrono::steady_clock::now() + 30s;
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
    std::filesystem::remove_all("/var/log/VESK/communication");
    {
        Program transmitter("vesk-transmitter");
        Program receiver("vesk-receiver");
        send(request("logged", std::chrono::system_clock::now()));
        EXPECT_EQ(responses("logged", 2).size(), 2u);
        EXPECT_EQ(receiver.stop(), 0);
        EXPECT_EQ(transmitter.stop(), 0);
    }
    std::filesystem::remove("/etc/vesk/log_settings.json");
    const auto info = read_file("/var/log/VESK/communication/info.log");
    for (const std::string line :
         {"| Transmitter.start: Producer starting.",
          "| Receiver.start: Consumer loop starting: ", "| Receiver.process_message: Processing message: "})
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    const auto errors = read_file("/var/log/VESK/communication/error.log");
    EXPECT_NE(errors.find("| CommunicationHandler.add_task: Error occured while sending task"),
              std::string::npos)
        << errors;
    EXPECT_EQ((info + errors).find("s3cret-value"), std::string::npos);
}

TEST_F(LinkPrograms, NoCredentialsNoService) {
    std::filesystem::remove("/etc/vesk/cloud_registration.json");
    auto result = sh((build_dir() / "bin/vesk-receiver").string());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("cloud credentials are not set"), std::string::npos) << result.output;
}

TEST_F(LinkPrograms, NoNodeIdNoService) {
    for (const json& id : {json(0), json("0"), json(""), json(nullptr), json("not-a-number")}) {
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
