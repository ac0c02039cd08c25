// The message handler against real Redis: what it publishes on
// `event_responses`, what it queues on the broker of `executer`, and the
// records it builds.

#include "library/helper/communication.hpp"
#include "platform/avro.hpp"
#include "platform/kafka.hpp"
#include "platform/redis.hpp"
#include "platform/taskq/message.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace library::helper::communication;
using namespace vesk::testing;

// Redis pub/sub keeps no backlog, so a test must build this object before the call whose records
// it wants to see.
class Published {
public:
    Published() : subscriber_(platform::redis::Endpoint{"localhost", 6379, 0}) {
        subscriber_.subscribe({"event_responses"});
    }
    // Every record published within `wait` after the last one.
    std::vector<json> drain(std::chrono::milliseconds wait = 300ms) {
        // Each record starts the wait afresh, so the loop ends only after a full silence of
        // `wait`. Records are consumed: a second drain returns only what came after the first.
        std::vector<json> records;
        while (auto item = subscriber_.next(wait)) records.push_back(json::parse(item->data));
        return records;
    }

private:
    platform::redis::Subscriber subscriber_;
};

// The values are picked to show changes: the status `pending`, the code `E1` and the text `x` must
// be replaced on the way out, while `data` must survive. `extra` is not a message field, and
// `correlation_id` is left out on purpose.
json request_record() {
    return {{"id", "ev-1"},
            {"sdn_id", 1},
            {"site_id", "2"},
            {"type", "request"},
            {"destination", {{"id", 34}, {"type", "node"}}},
            {"event", "test.echo"},
            {"status", "pending"},
            {"payload",
             {{"success", nullptr}, {"message", {{"code", "E1"}, {"text", "x"}}}, {"data", {{"a", 1}}}}},
            {"extra", "dropped"}};
}

// The queued messages on the broker's default list (database 3).
std::vector<platform::taskq::TaskMessage> queued() {
    platform::redis::Pool broker(platform::redis::Endpoint{"localhost", 6379, 3});
    std::vector<platform::taskq::TaskMessage> messages;
    // LRANGE from 0 to -1 reads the whole list and removes nothing, so a test may call this
    // repeatedly. A list that does not exist reads as empty, which is how a test sees that nothing
    // was queued.
    for (const auto& raw : broker.command({"LRANGE", "celery", "0", "-1"}))
        messages.push_back(platform::taskq::decode(raw.get<std::string>()).message);
    return messages;
}

using Communication = ServersTest;

TEST(Message, KeepsTheSeventeenFieldsInOrder) {
    const json fields = Message(request_record()).field_map();
    ASSERT_EQ(fields.size(), 17u);
    // The size is asserted first, so this index takes exactly seventeen steps through
    // kMessageFields. Comparing by position is what makes the order part of the check.
    size_t at = 0;
    for (const auto& [name, value] : fields.items()) EXPECT_EQ(name, kMessageFields[at++]);
    EXPECT_EQ(fields["site_id"], "2");
    EXPECT_TRUE(fields["correlation_id"].is_null());
    EXPECT_FALSE(fields.contains("extra"));
    // Null and an empty object give the same result: all the names are present with null values,
    // so a reader finds every key without testing for it.
    for (const json& empty : {json(nullptr), json::object()}) {
        const json nothing = Message(empty).field_map();
        ASSERT_EQ(nothing.size(), 17u);
        for (const auto& [name, value] : nothing.items()) EXPECT_TRUE(value.is_null()) << name;
    }
}

TEST(Task, DefaultsAndKeptValues) {
    // Taken before the tasks are made, so the comparison with `issued_at` holds even when the
    // clock moves to the next second in between.
    const auto before = std::time(nullptr);
    Task first{json::object()}, second{nullptr};
    EXPECT_TRUE(std::regex_match(first["task_id"].get<std::string>(), std::regex("[0-9a-f]{24}")));
    EXPECT_NE(first["task_id"], second["task_id"]);
    EXPECT_GE(first["issued_at"].get<std::int64_t>(), before);
    EXPECT_EQ(first["status"], TaskStatus::waiting);
    for (const char* name :
         {"sender_id", "receiver_id", "completed_at", "method", "data", "result", "exception"})
        EXPECT_TRUE(first[name].is_null()) << name;

    // Defaults fill only absent keys. A key given as null stays null, so this task has neither a
    // generated id nor the waiting status, unlike the two above.
    Task given{json{{"task_id", nullptr}, {"status", nullptr}, {"receiver_id", 7}}};
    EXPECT_TRUE(given["task_id"].is_null());
    EXPECT_TRUE(given["status"].is_null());
    EXPECT_EQ(given["receiver_id"], 7);
}

TEST(Task, ObjectIdsDifferAcrossForkedProcesses) {
    std::set<std::string> ids;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    new_object_id();  // the parent's process value exists before the fork
    if (fork() == 0) {
        const auto id = new_object_id();
        (void)!write(fds[1], id.data(), id.size());
        // _exit skips the exit handlers and stream buffers inherited from the test process, which
        // would otherwise run or be written a second time in the child.
        _exit(0);
    }
    char child[24];
    ASSERT_EQ(read(fds[0], child, sizeof child), 24);
    // Only the ten characters from index 8 are compared, because they hold the process value.
    // Whole ids would differ between any two calls, and so would not show whether the child went
    // on using the value copied by the fork.
    EXPECT_NE(std::string(child, 24).substr(8, 10), new_object_id().substr(8, 10));
}

TEST_F(Communication, PublishesTheAnswerForms) {
    Published channel;
    // Nothing, or an empty payload: a new payload whose data is the text "{}".
    for (const json& params : {json(nullptr), json{{"payload", json::object()}}}) {
        // A message built from nothing is still published, with null in the fields that nobody
        // set, such as `id` below.
        Message message(params);
        CommunicationHandler::send_to_transmitter(message, false, "T", "completed");
        auto records = channel.drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["status"], "completed");
        EXPECT_EQ(records[0]["payload"],
                  (json{{"success", false}, {"message", {{"code", ""}, {"text", "T"}}}, {"data", "{}"}}));
        EXPECT_TRUE(records[0]["id"].is_null());
    }
    // A payload with data keeps it; the cloud's code becomes empty; the
    // published status is the one given.
    Message message(request_record());
    // The empty text given here replaces the request's own `x`; the old message is not kept as a
    // fallback.
    CommunicationHandler::send_to_transmitter(message, true, "", "delivered");
    auto records = channel.drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "delivered");
    EXPECT_EQ(records[0]["payload"],
              (json{{"success", true}, {"message", {{"code", ""}, {"text", ""}}}, {"data", {{"a", 1}}}}));
    // Seventeen fields again: the request's `extra` does not reach the channel either.
    EXPECT_EQ(records[0].size(), 17u);
}

TEST_F(Communication, QueuesTheEventsTaskThenAcknowledges) {
    Published channel;
    Message message(request_record());
    ASSERT_TRUE(CommunicationHandler::add_task(message));

    auto messages = queued();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].task, "test.echo");
    // The queued task takes the event's own id, so the broker message can be matched to the event
    // that caused it.
    EXPECT_EQ(messages[0].id, "ev-1");
    EXPECT_FALSE(messages[0].expires.has_value());
    EXPECT_FALSE(messages[0].eta.has_value());
    EXPECT_FALSE(messages[0].time_limit.has_value());
    // The task receives the whole record as its keyword arguments, not just the payload. Its
    // status has already moved from `pending` to `in_progress` in the queued copy.
    const json& kwargs = messages[0].kwargs;
    ASSERT_EQ(kwargs.size(), 17u);
    EXPECT_EQ(kwargs["status"], "in_progress");
    EXPECT_EQ(kwargs["payload"]["data"], (json{{"a", 1}}));

    auto records = channel.drain();
    // Queuing gives exactly one record, the acknowledgement. Its success means that the task was
    // queued, not that it ran.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "in_progress");
    EXPECT_EQ(records[0]["payload"]["success"], true);
    EXPECT_EQ(records[0]["payload"]["message"]["text"], "");
}

TEST_F(Communication, AnUndeclaredNameIsQueuedLikeAnyOther) {
    Message message(request_record());
    // field_map() gives access to the message's own fields, so this assignment changes what
    // add_task reads.
    message.field_map()["event"] = "nobody.declares_this";
    EXPECT_TRUE(CommunicationHandler::add_task(message));
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].task, "nobody.declares_this");
}

TEST_F(Communication, AFailedQueuingIsAnsweredOnce) {
    Published channel;
    Message message(request_record());
    // A null event leaves no task name to queue, which makes add_task fail before anything reaches
    // the broker.
    message.field_map()["event"] = nullptr;
    EXPECT_FALSE(CommunicationHandler::add_task(message));
    EXPECT_TRUE(queued().empty());
    auto records = channel.drain();
    // One record in total: the failure is answered as `completed` without success, and no
    // `in_progress` record goes out beside it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "completed");
    EXPECT_EQ(records[0]["payload"]["success"], false);
    const auto text = records[0]["payload"]["message"]["text"].get<std::string>();
    EXPECT_NE(text.find("ev-1"), std::string::npos) << text;
    EXPECT_NE(text.find(". Err: "), std::string::npos) << text;
}

TEST(KafkaEdgeTransport, RequestEventOfATask) {
    Task task{
        json{{"receiver_id", 7}, {"sender_id", 1}, {"method", "device.remove"}, {"data", {{"force", true}}}}};
    const json event = KafkaEdgeTransport::request_event(task);
    EXPECT_EQ(event["id"], task["task_id"]);
    EXPECT_EQ(event["type"], "request");
    EXPECT_EQ(event["event"], "device.remove");
    EXPECT_EQ(event["destination"], (json{{"id", 7}, {"type", "node"}}));
    EXPECT_EQ(event["source"], (json{{"id", 1}, {"type", "node"}}));
    // The data travels as JSON text inside the event, with a space after the colon, and not as a
    // nested object. A task without data sends the text `{}`.
    EXPECT_EQ(event["payload"]["data"], "{\"force\": true}");
    // After the minutes come eight digits with no point between seconds and fraction, as in
    // 03:04:05678901+0000.
    EXPECT_TRUE(std::regex_match(event["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d{8}\+0000)")));
    EXPECT_EQ(KafkaEdgeTransport::request_event(Task{json{{"receiver_id", 7}}})["payload"]["data"], "{}");
    // The receiver must be a number. The text "7" is refused with an exception and not converted.
    EXPECT_THROW(KafkaEdgeTransport::request_event(Task{json{{"receiver_id", "7"}}}), std::invalid_argument);
}

// An edge node on a mock cluster: it waits for the request on its topic and
// answers with the scripted records, each one made from the request.
struct EdgeAnswer {
    std::string status;
    // Success is the default, so a script step such as {"delivered"} needs only its status.
    bool success = true;
    std::string text;
    bool other_request = false;  // the same answer for an unrelated request id
};

class ScriptedEdge {
public:
    // Reads the topic from its end before the request can be on it.
    ScriptedEdge(const std::string& bootstrap, const std::string& topic, std::vector<EdgeAnswer> script,
                 const std::filesystem::path& schema_file)
        : schema_(platform::avro::Schema::load(schema_file)),
          requests_(json{{"bootstrap.servers", bootstrap}, {"group.id", "edge-" + topic}}),
          producer_(json{{"bootstrap.servers", bootstrap}}) {
        // The read position is fixed before the constructor returns, so a request produced
        // afterwards cannot be missed.
        requests_.assign_from_end(topic, 10s);
        // The thread starts last, when every member it uses is ready. It holds its own copy of the
        // topic and takes over the script, since the constructor's parameters are gone while it
        // still runs.
        thread_ = std::thread([this, topic, script = std::move(script)] { run(topic, script); });
    }
    // Destroying a thread that was not joined ends the program, and run() uses the members, so the
    // join must come before they go.
    ~ScriptedEdge() { finish(); }
    // Waits for the edge to be done; true when it met the request and answered.
    bool finish() {
        // The check lets both the test and the destructor call this. Joining first also means that
        // the thread's last write to `answered_` is visible here, so a plain bool is enough.
        if (thread_.joinable()) thread_.join();
        return answered_;
    }

private:
    void run(const std::string& topic, const std::vector<EdgeAnswer>& script) {
        // The limit makes finish() return even when no request ever comes; it then reports false.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto record = requests_.poll(100ms);
            if (!record || record->error) continue;
            json request = platform::avro::decode(schema_, record->value);
            // Requests and answers share one topic, so the type decides which records the edge
            // reacts to.
            if (request["type"] != "request") continue;
            for (const auto& step : script) {
                // Starting from a copy of the request keeps its id, which ties the answer to the
                // waiting task; `other_request` breaks exactly that tie.
                json answer = request;
                answer["type"] = "response";
                answer["status"] = step.status;
                if (step.other_request) answer["id"] = "another-request";
                answer["payload"] = {{"success", step.success},
                                     {"message", {{"code", ""}, {"text", step.text}}},
                                     {"data", "{}"}};
                producer_.produce(topic, platform::avro::encode(schema_, answer));
                // One record at a time, in the order of the script.
                producer_.flush(5s);
            }
            // Set only once the whole script has been sent. The edge serves a single request and
            // then stops.
            answered_ = true;
            return;
        }
    }

    platform::avro::Schema schema_;
    platform::kafka::Consumer requests_;
    platform::kafka::Producer producer_;
    bool answered_ = false;
    std::thread thread_;
};

TEST(KafkaEdgeTransport, TheAnswerIsTheSuccessAfterEveryRunsAcknowledgement) {
    struct Case {
        const char* name;
        std::vector<EdgeAnswer> script;
        int status;
        std::string error;  // empty: none; otherwise a part of the error text
    };
    // `queued` and `done` are the same record. Only its place in the sequence tells an
    // acknowledgement from a result.
    const EdgeAnswer delivered{"delivered"}, queued{"completed"}, done{"completed"},
        failed{"completed", false, "boom"};
    // Each `delivered` announces a run, and each run has one `completed` that only acknowledges
    // queuing. With delivered, delivered, queued, queued, failed, two runs use up two
    // acknowledgements, so the fifth record is the result. Taking the second `completed` as the
    // result would report success instead of "boom". A `timeout` ends the wait as a failure even
    // though its success flag is true.
    const std::vector<Case> cases = {
        {"queued, then done", {delivered, queued, done}, TaskStatus::success, ""},
        {"queued, then failed", {delivered, queued, failed}, TaskStatus::fail, "boom"},
        {"the edge read the request twice", {delivered, queued, delivered, queued, failed}, TaskStatus::fail,
         "boom"},
        {"both runs announced before their acknowledgements",
         {delivered, delivered, queued, queued, failed},
         TaskStatus::fail,
         "boom"},
        {"both runs acknowledged, then done", {delivered, delivered, queued, queued, done}, TaskStatus::success,
         ""},
        {"another request's answers count for nothing",
         {delivered, queued, {"completed", true, "", true}, {"delivered", true, "", true}, failed},
         TaskStatus::fail,
         "boom"},
        {"expired on the edge", {delivered, {"timeout", true, "expired"}}, TaskStatus::fail, "expired"},
        {"acknowledged but never answered", {delivered, queued}, TaskStatus::fail, "No answer from node"},
    };

    platform::kafka::MockCluster cluster;
    const auto dir = sandbox_dir() / "edge-transport";
    std::filesystem::create_directories(dir);
    KafkaEdgeTransport::Options options;
    options.settings_file = dir / "kafka_settings.json";
    options.registration_file = dir / "cloud_registration.json";
    options.schema_file = source_dir() / "schema/event.avsc";
    // Bounds the wait for a result; the last case has none in its script and has to sit this out.
    options.wait = 4s;
    write_file(options.registration_file, R"({"client_id": "node-client", "client_secret": "s3cret-value"})");
    write_file(options.settings_file,
               json{{"consumer", {{"config", {{"bootstrap.servers", cluster.bootstrap_servers()}}}}},
                    {"producer", {{"config", {{"bootstrap.servers", cluster.bootstrap_servers()}}}}}}
                   .dump());
    KafkaEdgeTransport transport(options);

    std::int64_t node = 100;
    for (const auto& c : cases) {
        // A node of its own gives each case its own topic, main.node_101 for the first, so records
        // left by an earlier case cannot be taken for answers.
        ++node;
        const std::string topic = "main.node_" + std::to_string(node);
        cluster.create_topic(topic);
        // The edge must exist before the hand-over below, because it reads only what arrives after
        // its construction.
        ScriptedEdge edge(cluster.bootstrap_servers(), topic, c.script, options.schema_file);
        Task task{json{{"receiver_id", node}, {"sender_id", 1}, {"method", "device.remove"}}};
        const auto [status, error] = transport.hand_over_and_wait(task);
        // Checked before the verdict, so that an edge that never took part is not mistaken for a
        // wrong status from the transport.
        ASSERT_TRUE(edge.finish()) << c.name << ": the edge never saw the request";
        EXPECT_EQ(status, c.status) << c.name;
        if (c.error.empty()) {
            EXPECT_FALSE(error.has_value()) << c.name << ": " << error.value_or("");
        } else {
            ASSERT_TRUE(error.has_value()) << c.name;
            EXPECT_NE(error->find(c.error), std::string::npos) << c.name << ": " << *error;
        }
    }
}

TEST(KafkaEdgeTransport, AHandOverThatCannotBeMadeIsFalse) {
    KafkaEdgeTransport::Options options;
    // The constructor accepts a missing settings file; the failure shows only when a task is
    // handed over.
    options.settings_file = "/nonexistent/kafka_settings.json";
    KafkaEdgeTransport transport(options);
    // Edge tasks carry device lists: the failure lines name the task only.
    Task task{json{{"receiver_id", 7},
                   {"method", "firewall.update_internal_rules"},
                   {"data", {{"rules_list", {{"local", {"10.20.0.42"}}}}}}}};
    const auto handler_lines = [] {
        auto lines = log_lines("/var/log/VESK/communication/error.log");
        // Other lines in the same log are dropped, so that they cannot disturb the count.
        std::erase_if(
            lines, [](const std::string& line) { return line.find("CommunicationHandler.") == line.npos; });
        return lines;
    };
    // The log may already hold lines, so only those past this count are judged.
    const auto before = handler_lines().size();
    EXPECT_FALSE(transport.hand_over(task));
    auto [status, error] = transport.hand_over_and_wait(task);
    EXPECT_EQ(status, TaskStatus::fail);
    EXPECT_TRUE(error.has_value());
    const auto lines = handler_lines();
    // One new line for each of the two calls: the plain hand-over and the one that waits.
    ASSERT_EQ(lines.size(), before + 2);
    const std::string named =
        "firewall.update_internal_rules to node 7 (task " + task["task_id"].get<std::string>() + "). Err: ";
    for (std::size_t n = before; n < lines.size(); ++n) {
        EXPECT_NE(lines[n].find(named), std::string::npos) << lines[n];
        // The address stands in the task's data, so finding it here would mean that the data was
        // written to the log.
        EXPECT_EQ(lines[n].find("10.20.0.42"), std::string::npos) << lines[n];
    }
}

}  // namespace
