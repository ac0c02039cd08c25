// The worker against a broker that fails under it: a Redis server of the
// test's own (in the test's own network namespace) that is restarted while a
// task runs and answers "LOADING" for seconds, and a broker that is not there
// at all when a stop is asked for.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/taskq/worker.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::taskq;
using namespace std::chrono_literals;
using vesk::testing::redis;

constexpr int kPort = 6390;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string ping() {
    try {
        return redis({"PING"}, kPort);
    } catch (const std::exception& e) {
        return std::string("down: ") + e.what();
    }
}

// A redis-server of the test's own. Each key of its data set takes 300 us
// to load, and the server answers (with LOADING) while it loads.
class OwnRedis {
public:
    explicit OwnRedis(fs::path dir) : dir_(std::move(dir)) { start(); }
    ~OwnRedis() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string port = std::to_string(kPort);
            const std::string settings =
                (vesk::testing::source_dir() / "deploy/redis/vesk-redis.conf").string();
            ::execlp("redis-server", "redis-server", settings.c_str(), "--port", port.c_str(), "--dir",
                     dir_.c_str(), "--save", "", "--appendonly", "no", "--key-load-delay", "300",
                     "--loading-process-events-interval-bytes", "1024", "--logfile", "redis.log", nullptr);
            std::_Exit(127);
        }
        EXPECT_TRUE(wait_until([] { return ping().rfind("down", 0) != 0; }, 10s)) << ping();
    }

    // Saves everything and exits, as a restarting server does.
    void shut_down() {
        try {
            redis({"SHUTDOWN", "SAVE"}, kPort);
        } catch (const std::exception&) {
            // The server closes the connection instead of answering.
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

void configure(App& app, int port) {
    app.conf().broker_url = "redis://127.0.0.1:" + std::to_string(port) + "/3";
    app.conf().result_backend = "redis://127.0.0.1:" + std::to_string(port) + "/4";
    app.conf().result_expires = 60s;
    app.conf().worker_min_processes = 1;
    app.conf().worker_max_processes = 4;
}

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/worker-fault-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(WorkerFaults, ABrokerRestartThatLoadsForSecondsIsWaitedOutAndTheRunningTaskAnswers) {
    TempDir dir;
    OwnRedis server(dir.path);
    // A data set that takes seconds to load: 8000 keys in another database.
    for (int batch = 0; batch < 8; ++batch) {
        std::vector<std::string> mset = {"MSET"};
        for (int i = 0; i < 1000; ++i) {
            mset.push_back("filler:" + std::to_string(batch) + ":" + std::to_string(i));
            mset.push_back("x");
        }
        redis(mset, kPort, 9);
    }
    const fs::path started = dir.path / "started", go_on = dir.path / "go-on";
    const pid_t worker_pid = ::fork();
    if (worker_pid == 0) {
        App app("fault.worker");
        configure(app, kPort);
        app.task("hold", [&](json&) {
            std::ofstream(started).put('x');
            while (!fs::exists(go_on)) std::this_thread::sleep_for(20ms);
            return "held";
        });
        app.task("plain", [](json& kw) { return kw.value("n", 0); });
        Worker worker(app, WorkerOptions{"fault@node", platform::logging::Level::critical, {}});
        std::_Exit(worker.run());
    }
    App client("fault.client");
    configure(client, kPort);
    AsyncResult held = client.send_task("hold", json::object());
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, 20s));

    server.shut_down();
    server.start();
    bool saw_loading = false;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string reply = ping();
            saw_loading = saw_loading || reply.find("LOADING") != std::string::npos;
            return reply == "PONG";
        },
        60s));
    EXPECT_TRUE(saw_loading) << "the server loaded too fast to show the fault";
    std::ofstream(go_on).put('x');

    int status = 0;
    EXPECT_EQ(::waitpid(worker_pid, &status, WNOHANG), 0) << "the worker ended";
    EXPECT_EQ(held.wait(30)["result"], "held");
    std::vector<AsyncResult> later;
    for (int n = 0; n < 5; ++n) later.push_back(client.send_task("plain", {{"n", n}}));
    for (int n = 0; n < 5; ++n) EXPECT_EQ(later[n].wait(30)["result"], n);
    ::kill(worker_pid, SIGTERM);
    ::waitpid(worker_pid, &status, 0);
}

TEST(WorkerFaults, AStopEndsAWorkerThatIsStillWaitingForItsBroker) {
    const pid_t worker_pid = ::fork();
    if (worker_pid == 0) {
        App app("fault.worker");
        configure(app, kPort + 1);  // nothing listens there
        Worker worker(app, WorkerOptions{"fault@node", platform::logging::Level::critical, {}});
        std::_Exit(worker.run());
    }
    std::this_thread::sleep_for(1500ms);  // well into the retries
    ::kill(worker_pid, SIGTERM);
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(worker_pid, &status, WNOHANG) == worker_pid; }, 10s);
    EXPECT_TRUE(ended) << "the worker did not stop";
    if (!ended) {
        ::kill(worker_pid, SIGKILL);
        ::waitpid(worker_pid, &status, 0);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
