// The worker of the queue on its own (no task framework): an application
// with a few tasks, run in a forked process against the sandbox's Redis.

#include "platform/taskq/worker.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <thread>
#include <tuple>

#include "platform/taskq/singleton.hpp"
#include "tests/support/servers.hpp"

namespace {

using namespace platform::taskq;
using namespace std::chrono_literals;
using vesk::testing::redis;

void configure(App& app) {
    app.conf().broker_url = "redis://localhost/3";
    app.conf().result_backend = "redis://localhost/4";
    app.conf().result_expires = 10s;
    app.conf().worker_min_processes = 1;
    app.conf().worker_max_processes = 8;
    app.conf().worker_idle_retire = 300ms;
}

int children_of(pid_t parent) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        FILE* stat = std::fopen(("/proc/" + name + "/stat").c_str(), "r");
        if (!stat) continue;
        char buffer[512] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, stat);
        std::fclose(stat);
        const std::string text(buffer, n);
        const auto close = text.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close != std::string::npos &&
            std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z')
            ++count;
    }
    ::closedir(proc);
    return count;
}

class QueueWorkerTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        configure(client);
        client.task<SingletonTask>("single", [](json&) { return 1; });
        client.task<SingletonTask>("nowhere", [](json&) { return 1; });  // not declared in the worker
        worker_pid = start_worker();
    }
    void TearDown() override {
        if (worker_pid > 0) stop_worker(worker_pid);
    }

    static pid_t start_worker(std::function<void(WorkerOptions&)> adjust = {},
                              std::function<void(App&)> adjust_app = {}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            App app("queue.worker.test");
            configure(app);
            if (adjust_app) adjust_app(app);
            app.task("sleep", [](json& kw) {
                std::this_thread::sleep_for(std::chrono::duration<double>(kw.value("seconds", 0.0)));
                return ::getpid();
            });
            app.task("shell",
                     [](json& kw) { return std::system(kw.at("command").get<std::string>().c_str()); });
            app.task<SingletonTask>("single", [](json&) { return 1; });
            WorkerOptions options{"test@node", platform::logging::Level::critical, {}};
            if (adjust) adjust(options);
            Worker worker(app, options);
            // A worker that throws ends here, not in a second run of the tests.
            try {
                std::_Exit(worker.run());
            } catch (const std::exception& e) {
                std::cerr << "worker: " << e.what() << std::endl;
                std::_Exit(1);
            }
        }
        return pid;
    }
    static void stop_worker(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status;
        ::waitpid(pid, &status, 0);
    }

    App client{"queue.client"};
    pid_t worker_pid = -1;
};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Live processes whose command line holds `word`.
std::vector<pid_t> processes_with(const std::string& word) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "cmdline");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::replace(text.begin(), text.end(), '\0', ' ');
        if (text.find(word) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

TEST_F(QueueWorkerTest, ThePoolGrowsForConcurrentRunsAndShrinksBackWhenIdle) {
    std::vector<AsyncResult> handles;
    for (int i = 0; i < 6; ++i) handles.push_back(client.send_task("sleep", {{"seconds", 0.5}}));
    std::set<int> pids;
    for (auto& handle : handles) pids.insert(handle.get(10).get<int>());
    EXPECT_EQ(pids.size(), 6u);  // all ran at once, each in a child of its own
    EXPECT_FALSE(pids.count(worker_pid));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (children_of(worker_pid) > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(children_of(worker_pid), 1);
    // A pool that shrank takes a new burst without losing a run.
    handles.clear();
    for (int i = 0; i < 6; ++i) handles.push_back(client.send_task("sleep", {{"seconds", 0.1}}));
    for (auto& handle : handles) EXPECT_EQ(handle.wait(10)["status"], "SUCCESS");
}

// A run killed at its hard time limit takes along all it started, whether
// it waits for a command or for a shell that waits for its background job.
TEST_F(QueueWorkerTest, AHardTimeLimitEndsEveryProcessTheRunStarted) {
    const std::vector<std::string> commands = {"sleep 987651", "sh -c 'sleep 987652 & wait'"};
    std::vector<AsyncResult> handles;
    SendOptions limited;
    limited.time_limit = 1;
    for (const auto& command : commands)
        handles.push_back(client.send_task("shell", {{"command", command}}, limited));
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        const json meta = handles[i].wait(20);
        EXPECT_EQ(meta["status"], "FAILURE");
        EXPECT_EQ(meta["result"]["exc_type"], "TimeLimitExceeded");
    }
    for (const char* word : {"sleep 987651", "sleep 987652"}) {
        EXPECT_TRUE(wait_until([&] { return processes_with(word).empty(); }, 5s)) << word << " still runs";
        for (const pid_t left : processes_with(word)) ::kill(left, SIGKILL);  // they would hold ctest's pipe
    }
    EXPECT_EQ(client.send_task("sleep", {{"seconds", 0}}).wait(10)["status"], "SUCCESS");
}

// The worker dies right after messages left the queue: they are in the
// un-acknowledged table already, and the next start runs them.
TEST_F(QueueWorkerTest, AMessageTakenByAWorkerThatDiesAtOnceRunsAfterTheRestart) {
    stop_worker(worker_pid);
    worker_pid = start_worker([](WorkerOptions& options) {
        options.after_take = [](const std::vector<std::string>&) { ::kill(::getpid(), SIGKILL); };
    });
    // Sent while the worker waits for messages: the path of an idle worker.
    ASSERT_TRUE(wait_until(
        [] {
            return redis({"CLIENT", "LIST"}, vesk::testing::kRedisPort).find(" flags=b ") !=
                   std::string::npos;
        },
        10s));
    AsyncResult handle = client.send_task("sleep", {{"seconds", 0}});
    int status = 0;
    ASSERT_EQ(::waitpid(worker_pid, &status, 0), worker_pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(redis({"LLEN", "celery"}, vesk::testing::kRedisPort, 3), "0");
    worker_pid = start_worker();
    EXPECT_EQ(handle.wait(20)["status"], "SUCCESS");
}

// A take of many messages records every one of them in the same step,
// also beside a message that is not JSON yet carries a delivery tag: the
// worker dies right after the take, and every call runs after the restart.
TEST_F(QueueWorkerTest, EveryMessageOfALargeTakeRunsAfterTheWorkerDiedAtOnce) {
    stop_worker(worker_pid);
    // Taken first (queues are taken from the right end).
    redis({"LPUSH", "celery", R"({"properties": {"delivery_tag": "not-json")"}, vesk::testing::kRedisPort, 3);
    std::vector<App::Call> calls;
    for (int i = 0; i < 30; ++i) calls.push_back({"sleep", {{"seconds", 0}}});
    std::vector<AsyncResult> handles = client.send_many(calls);
    worker_pid = start_worker([](WorkerOptions& options) {
        options.after_take = [](const std::vector<std::string>& taken) {
            if (taken.size() > 1) ::kill(::getpid(), SIGKILL);
        };
    });
    int status = 0;
    ASSERT_EQ(::waitpid(worker_pid, &status, 0), worker_pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Each message is on its queue or in the un-acknowledged table.
    const int queued = std::stoi(redis({"LLEN", "celery"}, vesk::testing::kRedisPort, 3));
    const int recorded = std::stoi(redis({"HLEN", "unacked"}, vesk::testing::kRedisPort, 3));
    EXPECT_LT(queued, 30);
    EXPECT_EQ(queued + recorded, 31);
    worker_pid = start_worker();
    for (auto& handle : handles) EXPECT_EQ(handle.wait(20)["status"], "SUCCESS");
}

// fork() or pipe2() failing (here: no file descriptor left) is waited out
// like a broker failure; the runs go on once children can be started again.
TEST_F(QueueWorkerTest, AChildThatCannotBeStartedIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory),
    // so a process without any left is reported broken by them.
    GTEST_SKIP() << "needs a process without free file descriptors";
#endif
    ASSERT_TRUE(wait_until([&] { return children_of(worker_pid) == 1; }, 10s));
    EXPECT_EQ(client.send_task("sleep", {{"seconds", 0}}).wait(10)["status"], "SUCCESS");
    // The lowest free descriptor number becomes the limit: every new one fails.
    std::set<int> open;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(worker_pid) + "/fd"))
        open.insert(std::stoi(entry.path().filename()));
    rlim_t lowest_free = 0;
    while (open.count(static_cast<int>(lowest_free))) ++lowest_free;
    rlimit saved{};
    ASSERT_EQ(::prlimit(worker_pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    const rlimit tight{lowest_free, saved.rlim_max};
    ASSERT_EQ(::prlimit(worker_pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<AsyncResult> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(client.send_task("sleep", {{"seconds", 0.3}}));
    std::this_thread::sleep_for(1500ms);  // the worker meets the failure meanwhile
    int status = 0;
    EXPECT_EQ(::waitpid(worker_pid, &status, WNOHANG), 0) << "the worker ended";
    ASSERT_EQ(::prlimit(worker_pid, RLIMIT_NOFILE, &saved, nullptr), 0);
    for (auto& handle : handles) EXPECT_EQ(handle.wait(20)["status"], "SUCCESS");
}

// A call that is dropped without running its hooks frees its de-duplication
// key, so an identical call is sent again instead of getting a dead handle.
TEST_F(QueueWorkerTest, ADroppedSingleInstanceCallFreesItsKey) {
    const auto dedup_keys = [] { return redis({"KEYS", "task_lock:dedup:*"}, vesk::testing::kRedisPort, 4); };
    struct Case {
        std::string name;
        std::function<std::string()> send;  // returns the call's id
    };
    const std::vector<Case> cases = {
        {"expired",
         [&] {
             SendOptions options;
             options.expires_in = -1;
             return client.at("single").apply_async({{"n", 1}}, options).id();
         }},
        {"unknown task",
         [&] {
             return client.at("nowhere").apply_async({{"n", 2}}, {}).id();
         }},
        {"unreadable body",
         [&] {
             const json kwargs = {{"n", 3}};
             TaskMessage m = build_message(client, "single", json::array(), kwargs, {}, Clock::now());
             json envelope = json::parse(encode(m));
             envelope["body"] = "!!! not base64 !!!";
             redis({"SET", call_key("single", json::array(), kwargs), m.id}, vesk::testing::kRedisPort, 4);
             redis({"LPUSH", "celery", envelope.dump()}, vesk::testing::kRedisPort, 3);
             return m.id;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.send();
        const json meta = AsyncResult(client, id).wait(20);
        EXPECT_NE(meta["status"], "SUCCESS");
        EXPECT_TRUE(wait_until([&] { return dedup_keys().empty(); }, 5s)) << dedup_keys();
    }
    // A send that fails leaves no key behind either.
    App unreachable("queue.unreachable");
    configure(unreachable);
    unreachable.conf().broker_url = "redis://localhost:1/3";
    auto& single = unreachable.task<SingletonTask>("single", [](json&) { return 1; });
    EXPECT_THROW(single.apply_async({{"n", 4}}, {}), platform::redis::Error);
    EXPECT_EQ(dedup_keys(), "");
}

// A message the reader cannot hold (a number beyond a double, nesting far
// deeper than any sender writes) is refused and acknowledged like any
// malformed one; the worker goes on with the next message.
TEST_F(QueueWorkerTest, AMessageTheReaderCannotHoldIsRefusedAndTheWorkerGoesOn) {
    // The envelope's text with `value` in place of a member set to "@".
    const auto with = [](const std::function<void(json&)>& mark, const std::string& value) {
        return [=](json envelope) {
            mark(envelope);
            std::string text = envelope.dump();
            const auto at = text.find("\"@\"");
            return text.replace(at, 3, value);
        };
    };
    const auto property = [](json& e) { e["properties"]["dependencies"] = "@"; };
    const auto parent = [](json& e) { e["headers"]["parent_id"] = "@"; };
    const auto body = [](const std::string& text) {
        return [=](json envelope) {
            envelope["body"] = base64_encode(text);
            return envelope.dump();
        };
    };
    const std::vector<std::tuple<std::string, std::function<std::string(json)>, bool>> cases = {
        // name, the message's text, whether its body is what is unreadable
        {"huge property", with(property, "1e400"), false},
        {"huge negative property", with(property, "-1e400"), false},
        {"huge parent", with(parent, "1e400"), false},
        {"deeply nested parent", with(parent, std::string(100000, '[') + std::string(100000, ']')), false},
        {"NaN parent", with(parent, "NaN"), false},
        {"huge in the body", body(R"([[], {"seconds": 1e400}, {}])"), true},
    };
    for (const auto& [name, text_of, in_body] : cases) {
        SCOPED_TRACE(name);
        const TaskMessage m =
            build_message(client, "sleep", json::array(), {{"seconds", 0}}, {}, Clock::now());
        redis({"LPUSH", "celery", text_of(json::parse(encode(m)))}, vesk::testing::kRedisPort, 3);
        AsyncResult next = client.send_task("sleep", {{"seconds", 0}});
        int status = 0;
        ASSERT_TRUE(
            wait_until([&] { return next.ready() || ::waitpid(worker_pid, &status, WNOHANG) != 0; }, 20s));
        ASSERT_EQ(::waitpid(worker_pid, &status, WNOHANG), 0) << "the worker ended";
        EXPECT_EQ(next.wait(1)["status"], "SUCCESS");
        EXPECT_TRUE(wait_until(
            [] {
                return redis({"HLEN", "unacked"}, vesk::testing::kRedisPort, 3) == "0";
            },
            5s))
            << "the refused message was not acknowledged";
        if (in_body) {
            const json meta = AsyncResult(client, m.id).wait(20);
            EXPECT_EQ(meta["status"], "FAILURE");
            EXPECT_EQ(meta["result"]["exc_type"], "DecodeError");
        }
    }
}

// A refused message is acknowledged by the tag the broker's take recorded
// for it, also where a "delivery_tag" text comes before the properties' own:
// the text's tag counts for both only where the exchange and the routing key
// are found as text too.
TEST_F(QueueWorkerTest, ARefusedMessageIsAcknowledgedByTheTagTheTakeRecorded) {
    const std::vector<std::pair<std::string, int>> cases = {{"compact", -1}, {"spaced", 1}};
    for (const auto& [name, indent] : cases) {
        SCOPED_TRACE(name);
        const TaskMessage m =
            build_message(client, "sleep", json::array(), {{"seconds", 0}}, {}, Clock::now());
        json envelope = json::parse(encode(m));
        envelope["headers"]["task"] = 5;  // refused: the task's name is no text
        std::string text = envelope.dump(indent);
        const auto headers = text.find('{', text.find("\"headers\":"));
        text.insert(headers + 1, "\"delivery_tag\": \"decoy\", ");
        redis({"LPUSH", "celery", text}, vesk::testing::kRedisPort, 3);
        AsyncResult next = client.send_task("sleep", {{"seconds", 0}});
        EXPECT_EQ(next.wait(20)["status"], "SUCCESS");
        EXPECT_TRUE(wait_until(
            [] {
                return redis({"HLEN", "unacked"}, vesk::testing::kRedisPort, 3) == "0";
            },
            5s))
            << "the refused message stayed in the un-acknowledged table";
        redis({"DEL", "unacked", "unacked_index"}, vesk::testing::kRedisPort, 3);
    }
}

// Time fields beyond the clock's range lie in the far future: a limit of
// 1e308 s is none, an expiry in the year 9999 has not come.
TEST_F(QueueWorkerTest, TimeFieldsBeyondTheClocksRangeLieInTheFarFuture) {
    const auto far_limit = [](json& headers) { headers["timelimit"] = {1e308, 1e308}; };
    const auto far_expiry = [](json& headers) { headers["expires"] = "9999-12-31T23:59:59.000000+00:00"; };
    const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
        {"a limit of 1e308 s", far_limit},
        {"an expiry in the year 9999", far_expiry},
        {"both",
         [&](json& headers) {
             far_limit(headers);
             far_expiry(headers);
         }},
    };
    for (const auto& [name, mark] : cases) {
        SCOPED_TRACE(name);
        const TaskMessage m =
            build_message(client, "sleep", json::array(), {{"seconds", 0.3}}, {}, Clock::now());
        json envelope = json::parse(encode(m));
        mark(envelope["headers"]);
        redis({"LPUSH", "celery", envelope.dump()}, vesk::testing::kRedisPort, 3);
        const json meta = AsyncResult(client, m.id).wait(20);
        EXPECT_EQ(meta["status"], "SUCCESS") << meta.dump();
    }
}

// A run that waited behind another in the one child began before the parent
// read that the one before it ended; killed at its hard time limit, it takes
// along what it started from its first moments on.
TEST_F(QueueWorkerTest, AQueuedRunsFirstProgramsEndWithItsTimeLimit) {
    stop_worker(worker_pid);
    worker_pid = start_worker({}, [](App& app) { app.conf().worker_max_processes = 1; });
    SendOptions limited;
    limited.time_limit = 0.5;
    std::vector<std::string> words;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string background = "sleep " + std::to_string(98766000 + round);
        const std::string waited = "sleep " + std::to_string(98767000 + round);
        words.insert(words.end(), {background, waited});
        // Taken together: the second waits behind the first in the one child.
        std::vector<AsyncResult> handles =
            client.send_many({{"sleep", {{"seconds", 0}}, {}},
                              {"shell", {{"command", background + " & " + waited + "; wait"}}, limited}});
        EXPECT_EQ(handles[0].wait(20)["status"], "SUCCESS");
        const json meta = handles[1].wait(20);
        EXPECT_EQ(meta["status"], "FAILURE");
        EXPECT_EQ(meta["result"]["exc_type"], "TimeLimitExceeded");
    }
    int alive = 0;
    for (const auto& word : words) {
        if (!wait_until([&] { return processes_with(word).empty(); }, 5s)) ++alive;
        for (const pid_t left : processes_with(word)) ::kill(left, SIGKILL);  // they would hold ctest's pipe
    }
    EXPECT_EQ(alive, 0) << "of " << words.size() << " programs of queued runs";
}

// A run that ends shortly before its hard time limit is not killed, nor is
// the run that waited behind it in the same child: the ended runs are read
// before the limits are enforced, and each run is timed from its own start.
TEST_F(QueueWorkerTest, RunsThatEndJustBeforeTheirLimitAreNotKilled) {
    stop_worker(worker_pid);
    worker_pid = start_worker({}, [](App& app) { app.conf().worker_max_processes = 1; });
    SendOptions limited;
    limited.time_limit = 0.98;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Taken together: the second waits behind the first in the one child.
        const std::vector<AsyncResult> handles = client.send_many(
            {{"sleep", {{"seconds", 0.93}}, limited}, {"sleep", {{"seconds", 0.05}}, limited}});
        for (auto handle : handles) {
            const json meta = handle.wait(20);
            EXPECT_EQ(meta["status"], "SUCCESS") << meta.dump();
        }
    }
}

}  // namespace
