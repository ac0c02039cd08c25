// The worker as its unit starts it: the installed program with the unit's
// task modules runs the system tasks.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/taskq/message.hpp"
#include "tasks/taskhub.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

extern char** environ;

namespace {

class WorkerUnit : public vesk::testing::ServersTest {};

TEST_F(WorkerUnit, TheInstalledWorkerRunsTheSystemTasks) {
    // Kept in a named string because match holds iterators into it, and match is read further
    // down.
    const std::string unit =
        vesk::testing::read_file(vesk::testing::source_dir() / "deploy/systemd/vesk-taskhub-worker.service");
    std::smatch match;
    // Group 1 is the program, group 2 the comma-separated module list. The newlines on both sides
    // tie the match to one complete line, so extra arguments in the unit would fail here.
    ASSERT_TRUE(std::regex_search(unit, match, std::regex(R"(\nExecStart=(\S+) worker --imports (\S+)\n)")));
    const std::string imports = match[2].str();
    // Commas added at both ends let the first and last entries match too, while a longer name such
    // as tasks.sysjobs2 does not.
    EXPECT_NE(("," + imports + ",").find(",tasks.sysjobs,"), std::string::npos) << imports;

    std::vector<std::string> words = {match[1].str(), "worker", "--imports", imports};
    // argv points into the strings of words, so words must stay unchanged until the spawn; the
    // null pointer ends the list.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string output = (vesk::testing::sandbox_dir() / "worker-unit.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Runs after the open above, so stderr joins stdout in the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not search PATH.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const std::string id = platform::taskq::new_id();
    const nlohmann::ordered_json record = {{"id", id}, {"event", "system.heartbeat"}, {"payload", {{"data", {}}}}};
    // The task expires after 120 seconds, later than the 90 seconds that wait allows.
    auto handle = tasks::taskhub::executer().send_task("system.heartbeat", record, {.task_id = id, .expires_in = 120});
    nlohmann::ordered_json meta;
    try {
        meta = handle.wait(90);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << vesk::testing::read_file(output);
    }
    EXPECT_EQ(meta.value("status", ""), "SUCCESS") << meta.dump() << "\n" << vesk::testing::read_file(output);

    ::kill(pid, SIGTERM);
    // Filled by waitpid, which reaps the child; the value is not asserted.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace
