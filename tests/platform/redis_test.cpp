// Pools, pipelines, subscribers and JSON documents against the sandbox's
// redis-server (which has no JSON module, so documents go through the
// project's function library).

#include "platform/redis.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "tests/support/servers.hpp"

using namespace platform::redis;
using vesk::testing::kRedisPort;
using vesk::testing::redis;
using Words = std::vector<std::string>;

namespace {

// The pool works in this database, so checks made through the redis() helper have to name it, or
// they would look for the keys elsewhere.
constexpr int kDb = 2;
const char* const kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";

class RedisPool : public vesk::testing::ServersTest {
protected:
    // Functions belong to the server and not to a database, so they would outlast a test's keys.
    // Flushing them makes the next test load the library anew.
    void TearDown() override { redis({"FUNCTION", "FLUSH"}); }

    Pool pool{{"localhost", kRedisPort, kDb}};

    // Gives the text of the error reply, or a marker that no expected error begins with when the
    // command succeeds. An exception that is not a ResponseError passes through to the test.
    std::string error_of(const Words& words) {
        try {
            pool.command(words);
        } catch (const ResponseError& e) {
            return e.what();
        }
        return "(no error)";
    }
};

}  // namespace

TEST_F(RedisPool, RepliesAsJsonValues) {
    // The length is given because a string built from the literal alone would stop at the NUL.
    // STRLEN answering 3 below confirms that all three bytes arrived.
    const std::string with_nul("v\0w", 3);
    EXPECT_EQ(pool.command({"SET", "k", with_nul}), "OK");
    EXPECT_EQ(pool.command({"GET", "k"}), with_nul);
    EXPECT_EQ(pool.command({"GET", "missing"}), nullptr);
    EXPECT_EQ(pool.command({"RPUSH", "l", "a", "b"}), 2);
    EXPECT_EQ(pool.command({"LRANGE", "l", "0", "-1"}), json::parse(R"(["a", "b"])"));
    EXPECT_EQ(pool.command({"EXISTS", "l"}), 1);
    EXPECT_EQ(error_of({"INCR", "l"}), kWrongType);
    EXPECT_EQ(redis({"GET", "k"}, kRedisPort, kDb), with_nul);
    EXPECT_EQ(redis({"STRLEN", "k"}, kRedisPort, kDb), "3");
}

TEST_F(RedisPool, ReusesOneConnectionForSequentialCommands) {
    for (int i = 0; i < 10; ++i) pool.command({"PING"});
    EXPECT_EQ(pool.idle_connections(), 1u);
    // The server gives each connection an id of its own and does not reuse it, so equal ids mean
    // the same connection.
    const json id = pool.command({"CLIENT", "ID"});
    EXPECT_EQ(pool.command({"CLIENT", "ID"}), id);
}

TEST_F(RedisPool, PipelineKeepsOrderAndStaysInStepAfterAnError) {
    const auto replies = pool.pipeline({{"SET", "a", "1"}, {"INCR", "a"}, {"GET", "a"}, {"GET", "none"}});
    EXPECT_EQ(json(replies), json::parse(R"(["OK", 2, "2", null])"));
    // The middle command fails on the string value, yet both increments run and take "a" from 2 to
    // 4. All three replies have to be read before the exception is thrown; a reply left unread
    // would be taken for the answer to the next command.
    EXPECT_THROW(pool.pipeline({{"INCR", "a"}, {"HGET", "a", "f"}, {"INCR", "a"}}), ResponseError);
    EXPECT_EQ(pool.command({"GET", "a"}), "4");
    EXPECT_EQ(pool.command({"PING"}), "PONG");
}

TEST_F(RedisPool, TransactionRunsTheCommandsTogetherAndReportsAnErrorInside) {
    const auto replies = pool.transaction({{"SET", "t", "1"},
                                           {"INCR", "t"},
                                           {"JSON.SET", "tdoc", ".", R"({"a": 1})"},
                                           {"SADD", "tset", "x", "y"}});
    // One reply for each command given, with nothing for the surrounding MULTI and EXEC. The JSON
    // write is translated here as it is outside a transaction.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[1], 2);
    EXPECT_EQ(replies[3], 2);
    EXPECT_EQ(pool.command({"JSON.GET", "tdoc"}), R"({"a":1})");
    // A write that fails inside EXEC raises, although the others ran (Redis
    // does not roll back); the connection stays in step.
    EXPECT_THROW(pool.transaction({{"INCR", "t"}, {"SADD", "t", "x"}, {"INCR", "t"}}), ResponseError);
    // Both increments around the failed SADD took effect: 2 + 2 = 4.
    EXPECT_EQ(pool.command({"GET", "t"}), "4");
    // A command refused when queued aborts the whole transaction.
    EXPECT_THROW(pool.transaction({{"INCR", "t"}, {"NOSUCHCOMMAND"}}), ResponseError);
    // Still 4, so the increment queued ahead of the unknown command was discarded with it.
    EXPECT_EQ(pool.command({"GET", "t"}), "4");
    EXPECT_EQ(pool.transaction({}), std::vector<json>{});
}

TEST_F(RedisPool, ManyThreadsShareThePool) {
    constexpr int kThreads = 16, kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) pool.command({"INCR", "counter"});
        });
    for (auto& thread : threads) thread.join();
    // 16 threads with 1000 increments each give 16000, so none was lost or run twice. GET returns
    // it as text, whereas INCR replies with a number.
    EXPECT_EQ(pool.command({"GET", "counter"}), std::to_string(kThreads * kEach));
    // A thread needs one connection at a time, so the pool has no reason to hold more than one for
    // each thread.
    EXPECT_LE(pool.idle_connections(), static_cast<std::size_t>(kThreads));
    EXPECT_GE(pool.idle_connections(), 1u);
}

TEST_F(RedisPool, ConnectionKilledByTheServerIsReplacedOnTheNextCommand) {
    const json id = pool.command({"CLIENT", "ID"});
    EXPECT_EQ(redis({"CLIENT", "KILL", "ID", std::to_string(id.get<long long>())}), "1");
    // The first command after the kill is a write, and it succeeds although the pooled connection
    // is dead. The caller sees no error and does not have to repeat it.
    EXPECT_EQ(pool.command({"SET", "after", "kill"}), "OK");
    EXPECT_NE(pool.command({"CLIENT", "ID"}), id);
    EXPECT_EQ(redis({"GET", "after"}, kRedisPort, kDb), "kill");
}

TEST_F(RedisPool, UnreachableServerFailsAtTheFirstCommand) {
    // Constructing the pool does not connect, so a wrong address shows only when a command is run.
    // JSON commands raise the same exception type as plain ones.
    Pool nowhere({"localhost", 1, 0});
    EXPECT_THROW(nowhere.command({"PING"}), ConnectionError);
    EXPECT_THROW(nowhere.command({"JSON.GET", "k"}), ConnectionError);
}

TEST_F(RedisPool, ChildProcessNeverUsesTheParentsConnections) {
    const json parent_id = pool.command({"CLIENT", "ID"});
    // fork copies the descriptor of the open connection, so two processes would write to one
    // socket and could read each other's replies. Both ways out are tried: the explicit call, and
    // the pool noticing for itself that it runs in another process.
    for (bool call_forget : {true, false}) {
        const pid_t child = fork();
        if (child == 0) {
            if (call_forget) pool.forget_connections_after_fork();
            const bool own = pool.command({"CLIENT", "ID"}) != parent_id;
            pool.command({"SET", "child", "ran"});
            // Leaves without running the destructors or exit handlers copied from the parent, and
            // reports through the exit code whether the connection was the child's own.
            _exit(own ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << call_forget;
        // The parent still has its old connection, so nothing the child did has closed or
        // disturbed it.
        EXPECT_EQ(pool.command({"CLIENT", "ID"}), parent_id);
        EXPECT_EQ(pool.command({"GET", "child"}), "ran");
    }
}

// What each open descriptor of this process names ("socket:[1234]",
// "/dev/null"), by number.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> named;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // With an error code, a descriptor that cannot be read is skipped instead of ending the
        // listing with an exception.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error) named[std::stoi(entry.path().filename().string())] = target.string();
    }
    return named;
}

// A child forgets the parent's connections and closes its own descriptor of
// each socket (the parent's stays open and in use), whether it forgets them
// on purpose or at its first command; a number that by then names another
// file of the child's is left alone.
TEST_F(RedisPool, AChildClosesTheParentsSocketsButNoFileThatTookTheirNumber) {
    std::set<std::string> before;
    // The names taken before the first command tell old descriptors from new: a socket that
    // appears afterwards belongs to the pool. Its name contains the socket's own number, which
    // stays the same in a forked child.
    for (const auto& [fd, name] : open_descriptors()) before.insert(name);
    const json parent_id = pool.command({"CLIENT", "ID"});
    int socket_fd = -1;
    std::string socket_name;
    for (const auto& [fd, name] : open_descriptors())
        if (!before.count(name) && name.rfind("socket:", 0) == 0) {
            socket_fd = fd;
            socket_name = name;
        }
    ASSERT_GE(socket_fd, 0) << "the pool's socket was not found";
    struct Case {
        const char* what;
        bool forget;  // forgets on purpose, else at its first command
        bool reused;  // the number names another file of the child's
    };
    for (const Case& c : {Case{"forgotten", true, false}, Case{"at the first command", false, false},
                          Case{"the number taken by another file", true, true}}) {
        SCOPED_TRACE(c.what);
        const pid_t child = fork();
        if (child == 0) {
            if (c.reused) {
                // Once dup2 has run, the number the pool remembers for its socket names /dev/null
                // in the child. Closing that number without first checking what it names would
                // close this file.
                const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                ::dup2(other, socket_fd);
                ::close(other);
            }
            if (c.forget) pool.forget_connections_after_fork();
            // When the child has not forgotten on purpose, this first command is what makes the
            // pool drop the parent's connections. Exit code 3 means that the command itself gave a
            // wrong answer.
            if (pool.command({"PING"}) != "PONG") _exit(3);
            const auto now = open_descriptors();
            // Looks for the socket by name under every number, so a copy left under another number
            // would be found too.
            for (const auto& [fd, name] : now)
                if (name == socket_name) _exit(1);  // the parent's socket is still open here
            if (c.reused && (!now.count(socket_fd) || now.at(socket_fd) != "/dev/null")) _exit(2);
            _exit(0);
        }
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the socket stayed open, 2: the other file was closed";
        EXPECT_EQ(pool.command({"CLIENT", "ID"}), parent_id);
    }
}

// --- JSON documents ---

TEST_F(RedisPool, JsonFormsAndTheirReplies) {
    // The steps run in order against the same keys, and later ones depend on what earlier ones
    // stored. An object can stand for an error because JSON.GET returns a document as text and not
    // as an object.
    struct Step {
        Words words;
        json reply;  // an object {"error": text} stands for an error reply
    };
    const auto error = [](const std::string& text) { return json{{"error", text}}; };
    ASSERT_EQ(pool.command({"SET", "plain", "x"}), "OK");
    ASSERT_EQ(pool.command({"RPUSH", "queue", "a", "b"}), 2);
    // Traced on "doc": replacing "m" keeps its place in the text, the new "n" goes to the end, and
    // deleting "a" answers 1 the first time and 0 the second. Errors name the path as $.nosuch
    // whether it was given with a dot or without. GET and HGET on a document both report a wrong
    // type, so it is stored neither as a string nor as a hash.
    const std::vector<Step> steps = {
        {{"JSON.SET", "doc", ".", R"({"z": 1, "a": {"x": [1, 2]}, "m": "t"})"}, "OK"},
        {{"JSON.GET", "doc"}, R"({"z":1,"a":{"x":[1,2]},"m":"t"})"},
        {{"JSON.GET", "doc", "."}, R"({"z":1,"a":{"x":[1,2]},"m":"t"})"},
        {{"JSON.GET", "doc", "a"}, R"({"x":[1,2]})"},
        {{"JSON.GET", "doc", ".m"}, R"("t")"},
        {{"json.get", "doc", "z"}, "1"},
        {{"JSON.GET", "doc", "nosuch"}, error("ERR Path '$.nosuch' does not exist")},
        {{"JSON.GET", "doc", ".nosuch"}, error("ERR Path '$.nosuch' does not exist")},
        {{"JSON.GET", "missing"}, nullptr},
        {{"JSON.GET", "missing", "a"}, nullptr},
        {{"JSON.SET", "doc", "m", R"("u")"}, "OK"},
        {{"JSON.SET", "doc", ".n", R"({"k": "v,}"})"}, "OK"},
        {{"JSON.GET", "doc"}, R"({"z":1,"a":{"x":[1,2]},"m":"u","n":{"k":"v,}"}})"},
        {{"JSON.SET", "missing", ".a", "1"}, error("ERR new objects must be created at the root")},
        {{"JSON.SET", "missing", "a", "1"}, error("ERR new objects must be created at the root")},
        {{"JSON.GET", "missing"}, nullptr},
        {{"JSON.DEL", "doc", "a"}, 1},
        {{"JSON.DEL", "doc", ".a"}, 0},
        {{"JSON.GET", "doc"}, R"({"z":1,"m":"u","n":{"k":"v,}"}})"},
        {{"JSON.DEL", "doc"}, 1},
        {{"JSON.DEL", "doc"}, 0},
        {{"JSON.GET", "doc"}, nullptr},
        {{"JSON.SET", "scalar", ".", "\"text\""}, "OK"},
        {{"JSON.GET", "scalar"}, "\"text\""},
        {{"JSON.GET", "scalar", "a"}, error("ERR Path '$.a' does not exist")},
        {{"JSON.SET", "scalar", "a", "1"}, error("ERR Path '$.a' does not exist")},
        {{"JSON.GET", "plain"}, error(kWrongType)},
        {{"JSON.GET", "plain", "a"}, error(kWrongType)},
        {{"JSON.SET", "plain", ".", "{}"}, error(kWrongType)},
        {{"JSON.DEL", "plain"}, error(kWrongType)},
        {{"JSON.GET", "queue"}, error(kWrongType)},
        {{"JSON.SET", "queue", ".", "{}"}, error(kWrongType)},
        {{"GET", "scalar"}, error(kWrongType)},
        {{"HGET", "scalar", "f"}, error(kWrongType)},
        {{"JSON.SET", "doc", ".", "{\"a\": }"}, error("ERR invalid JSON value")},
    };
    for (const auto& step : steps) {
        const std::string shown = json(step.words).dump();
        if (step.reply.is_object()) {
            const std::string text = error_of(step.words);
            // Only the beginning is compared, so the reply may carry further text after the
            // expected message.
            EXPECT_EQ(text.rfind(step.reply["error"].get<std::string>(), 0), 0u) << shown << " gave " << text;
        } else {
            EXPECT_EQ(pool.command(step.words), step.reply) << shown;
        }
    }
    // The last step's invalid value must not leave a key behind, and the refused writes to "plain"
    // must leave its string as it was.
    EXPECT_EQ(pool.command({"EXISTS", "doc"}), 0);
    EXPECT_EQ(pool.command({"GET", "plain"}), "x");
}

TEST_F(RedisPool, JsonDocumentsSurviveTrickyText) {
    // Brackets, quotes, commas and backslashes inside strings would mislead code that finds a
    // member's end by counting brackets without regard to strings.
    const std::string doc =
        R"({"q\"}": "a\"},\\", "e": {}, "l": [], "n": null, "deep": [{"]": "}"}, [[]]], "u": "ü\u0001", "f": -1.5e3})";
    ASSERT_EQ(pool.command({"JSON.SET", "d", ".", doc}), "OK");
    // Replies are compared with the dump of the parsed text and not with the text itself, since
    // the layout changes: -1.5e3 comes back as -1500.0.
    const json model = json::parse(doc);
    EXPECT_EQ(pool.command({"JSON.GET", "d"}), model.dump());
    for (const auto& [name, value] : model.items()) {
        // A path cannot spell such a name, here the one containing a quote, so that member is
        // checked only as part of the whole document.
        if (name.find_first_of(".[]\"") != std::string::npos) continue;
        EXPECT_EQ(pool.command({"JSON.GET", "d", name}), value.dump()) << name;
    }
    EXPECT_EQ(pool.command({"JSON.DEL", "d", "deep"}), 1);
    EXPECT_EQ(pool.command({"JSON.SET", "d", "e", "[\",\"]"}), "OK");
    json expected = model;
    expected.erase("deep");
    expected["e"] = json::array({","});
    EXPECT_EQ(pool.command({"JSON.GET", "d"}), expected.dump());
}

// Random member writes and deletes against a model document: the stored text
// must always be the model's compact text, in the model's member order.
TEST_F(RedisPool, JsonMemberEditsMatchAModel) {
    // The fixed seed gives the same edits on every run, so a failing round can be repeated.
    std::mt19937 random(20261217);
    const std::vector<std::string> names = {"a", "bb", "c_1", "d", "node_id", "x"};
    const std::vector<json> values = {1,
                                      -2.5,
                                      "s",
                                      "",
                                      "a,b}",
                                      "\\\"",
                                      nullptr,
                                      true,
                                      json::object(),
                                      json::array(),
                                      json::parse(R"({"k": [1, {"z": "]"}], "j": {}})"),
                                      json::parse(R"([[], {}, "x"])")};
    json model = json::parse(R"({"d": 0})");
    ASSERT_EQ(pool.command({"JSON.SET", "m", ".", model.dump()}), "OK");
    for (int round = 0; round < 400; ++round) {
        const std::string& name = names[random() % names.size()];
        const std::string path = random() % 2 ? name : "." + name;
        if (random() % 3 == 0) {
            // The model's erase returns 1 or 0 just as JSON.DEL does, so deleting a member that is
            // not there is covered too.
            const long long removed = model.erase(name);
            EXPECT_EQ(pool.command({"JSON.DEL", "m", path}), removed) << round;
        } else {
            const json& value = values[random() % values.size()];
            // Assigning to an existing name keeps its place, while a name that was deleted and set
            // again goes to the end. The stored text has to follow both rules.
            model[name] = value;
            EXPECT_EQ(pool.command({"JSON.SET", "m", path, value.dump()}), "OK") << round;
        }
        // Stops at the first difference, because every later round would build on a document that
        // no longer matches the model.
        ASSERT_EQ(pool.command({"JSON.GET", "m"}), model.dump()) << round;
        for (const auto& [member, value] : model.items())
            ASSERT_EQ(pool.command({"JSON.GET", "m", member}), value.dump()) << round << " " << member;
    }
}

TEST_F(RedisPool, ConcurrentMemberWritesAllLand) {
    // All threads write members of one document. If a write fetched the whole text and sent it
    // back in separate steps, it could overwrite a member another thread had just changed.
    ASSERT_EQ(pool.command({"JSON.SET", "shared", ".", "{}"}), "OK");
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Counts from 0 up to and including kEach, so the last value each thread writes is
            // 100, the one checked at the end.
            for (int i = 0; i <= kEach; ++i)
                pool.command({"JSON.SET", "shared", "m" + std::to_string(t), std::to_string(i)});
        });
    for (auto& thread : threads) thread.join();
    const json doc = json::parse(pool.command({"JSON.GET", "shared"}).get<std::string>());
    ASSERT_EQ(doc.size(), static_cast<std::size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(doc["m" + std::to_string(t)], kEach);
}

TEST_F(RedisPool, FunctionLibraryIsLoadedAgainWhenTheServerLostIt) {
    EXPECT_FALSE(pool.has_json_module());
    ASSERT_EQ(pool.command({"JSON.SET", "doc", ".", R"({"a": 1})"}), "OK");
    // Removes the functions but no keys, so the document is still there. The next JSON command
    // finds its function missing, and the pool has to load the library and run the command again.
    EXPECT_EQ(redis({"FUNCTION", "FLUSH"}), "OK");
    EXPECT_EQ(pool.command({"JSON.GET", "doc", "a"}), "1");
    EXPECT_EQ(redis({"FUNCTION", "DELETE", "vesk_json"}), "OK");
    // The same recovery inside a pipeline. INCR answering 1 shows that the plain command between
    // the two JSON ones ran once and was not repeated with them.
    const auto replies = pool.pipeline({{"JSON.SET", "doc", "b", "2"}, {"INCR", "n"}, {"JSON.GET", "doc"}});
    EXPECT_EQ(json(replies), json::parse(R"(["OK", 1, "{\"a\":1,\"b\":2}"])"));
}

TEST_F(RedisPool, ReplacesAnOlderLibraryInTheServerOnFirstUse) {
    // Plants a library under the same name whose JSON read always answers 'old'. A null reply for
    // a missing key then proves that the new pool has put its own in place.
    redis({"FUNCTION", "LOAD", "REPLACE",
           "#!lua name=vesk_json\nredis.register_function('vesk_json_get', function() return 'old' end)"});
    Pool fresh({"localhost", kRedisPort, kDb});
    EXPECT_EQ(fresh.command({"JSON.GET", "missing"}), nullptr);
}

// --- publish/subscribe ---

TEST_F(RedisPool, SubscriberGetsMessagesOfItsChannelsOnly) {
    Subscriber subscriber({"localhost", kRedisPort, 0});
    subscriber.subscribe({"event_responses", "other"});
    // PUBLISH replies with the number of subscribers reached, so 1 shows that the subscription was
    // in force when subscribe() returned. Channels are shared by all databases, so it does not
    // matter that the pool uses another one than the subscriber.
    EXPECT_EQ(pool.command({"PUBLISH", "event_responses", "one"}), 1);
    EXPECT_EQ(pool.command({"PUBLISH", "unheard", "x"}), 0);
    EXPECT_EQ(pool.command({"PUBLISH", "other", "two"}), 1);
    auto first = subscriber.next(std::chrono::seconds(2));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->channel, "event_responses");
    EXPECT_EQ(first->data, "one");
    auto second = subscriber.next(std::chrono::seconds(2));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, "two");
    // Nothing is waiting, so the call returns without a message once its time is up.
    EXPECT_FALSE(subscriber.next(std::chrono::milliseconds(50)));
    subscriber.unsubscribe({"other"});
    pool.command({"PUBLISH", "other", "three"});
    pool.command({"PUBLISH", "event_responses", "four"});
    // "three" was published first, so receiving "four" here proves that the dropped channel is no
    // longer heard.
    auto fourth = subscriber.next(std::chrono::seconds(2));
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->data, "four");
}

TEST_F(RedisPool, SubscriberSubscribesAgainAfterItsConnectionBroke) {
    Subscriber subscriber({"localhost", kRedisPort, 0});
    subscriber.subscribe({"c"});
    redis({"CLIENT", "KILL", "TYPE", "pubsub"});
    // The loss is reported once, as an exception. The following call connects and subscribes to
    // the same channels again, which is why the publish after it reaches one subscriber. Redis
    // keeps no messages for absent subscribers, so the exception also tells the caller that some
    // may have been missed.
    EXPECT_THROW(subscriber.next(std::chrono::seconds(2)), ConnectionError);
    EXPECT_FALSE(subscriber.next(std::chrono::milliseconds(20)));
    EXPECT_EQ(pool.command({"PUBLISH", "c", "back"}), 1);
    auto message = subscriber.next(std::chrono::seconds(2));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, "back");
}

// hiredis opens its sockets without close-on-exec: a command run while
// connections are open must not hold one of them.
TEST_F(RedisPool, CommandsInheritNoConnection) {
    pool.command({"PING"});
    Subscriber subscriber({"localhost", kRedisPort, 0});
    subscriber.subscribe({"inherit-check"});
    // `$$` is the shell's own process id, so the listing shows what the shell inherited. Its input
    // and output are not sockets, so a "socket:" entry could only be one of the connections opened
    // above.
    const auto listing = platform::process::run_shell("ls -l /proc/$$/fd", 5);
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out.find("socket:"), std::string::npos) << listing.out;
}
