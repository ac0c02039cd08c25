// The worker of the queue on its own (no task framework): an application
// with a few tasks, run in a forked process against the sandbox's Redis.

#include "platform/taskq/worker.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <dirent.h>
#include <future>
#include <thread>

#include "tests/support/servers.hpp"

namespace {

using namespace platform::taskq;
using namespace std::chrono_literals;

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
        if (close != std::string::npos && std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z')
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
        worker_pid = ::fork();
        if (worker_pid == 0) {
            App app("queue.worker.test");
            configure(app);
            app.task("sleep", [](json& kw) {
                std::this_thread::sleep_for(std::chrono::duration<double>(kw.value("seconds", 0.0)));
                return ::getpid();
            });
            Worker worker(app, WorkerOptions{"test@node", platform::logging::Level::warning, {}});
            std::_Exit(worker.run());
        }
    }
    void TearDown() override {
        ::kill(worker_pid, SIGTERM);
        int status;
        ::waitpid(worker_pid, &status, 0);
    }
    App client{"queue.client"};
    pid_t worker_pid = -1;
};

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

}  // namespace
