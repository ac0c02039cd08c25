// Our queue and Debian's python3-celery speak to each other: a Celery client
// runs tasks on our worker, and our client runs a task on a Celery worker.

#include <gtest/gtest.h>

#include "tasks/taskhub.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace {

using namespace vesk::testing;
using namespace std::chrono_literals;
using tasks::taskhub::executer;

// Built from the source directory, so the tests do not depend on the directory they are started
// in.
std::string script(const std::string& name) { return (source_dir() / "tests/tasks/interop" / name).string(); }

class InteropTest : public ServersTest {
protected:
    SyslogSink& syslog = SyslogSink::instance();  // the worker logs to /dev/log
};

TEST_F(InteropTest, ACeleryClientRunsOurTasksAndReadsTheirResults) {
    WorkerProcess worker;
    const json record = event_record("test.echo", {{"from", "python"}});
    // The record is passed as one argument in single quotes, which holds only while its JSON
    // contains no apostrophe. Error output is dropped so that it cannot mix with the lines parsed
    // below.
    const ShellResult run =
        sh("/usr/bin/python3 " + script("python_client.py") + " '" + record.dump() + "' 2>/dev/null");
    ASSERT_EQ(run.status, 0) << run.output << worker.log();
    std::stringstream lines(run.output);
    std::string echo_line, fail_line;
    // The script's output is read by position: the echo's result comes first, the failed task's
    // second.
    std::getline(lines, echo_line);
    std::getline(lines, fail_line);
    const json echo = json::parse(echo_line);
    EXPECT_EQ(echo["status"], "SUCCESS");
    EXPECT_EQ(echo["result"], json({{"from", "python"}}));
    const json failed = json::parse(fail_line);
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["status"], "FAILURE");
    EXPECT_EQ(failed["kind"], "TaskException");
    EXPECT_EQ(failed["text"], "boom");
}

TEST_F(InteropTest, OurClientRunsATaskOnACeleryWorker) {
    const pid_t python = ::fork();
    if (python == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/python3", "python3", script("python_worker.py").c_str(), nullptr);
        // Reached only if the exec fails. It leaves without running the exit handlers inherited
        // from the test process.
        std::_Exit(127);
    }
    const double sent_at = std::chrono::duration<double>(platform::taskq::Clock::now().time_since_epoch()).count();
    platform::taskq::SendOptions options;
    options.countdown = 1;
    // Longer than the count-down and the 60 seconds waited below together, so the task does not
    // expire while the test still waits for it.
    options.expires_in = 120;
    options.time_limit = 30;
    auto handle =
        executer().send_task("interop.concat", {{"a", "x"}, {"b", "y"}, {"sent_at", sent_at}}, options);
    json result;
    // An exception is turned into a test failure here, so that control still reaches the kill and
    // the wait below and the Python worker does not outlive the test.
    try {
        result = handle.get(60);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ::kill(python, SIGTERM);
    int status;
    ::waitpid(python, &status, 0);
    EXPECT_EQ(result["joined"], "xy");
    EXPECT_EQ(result["task_id"], handle.id());
    // The bound lies a little under the count-down of 1 second, which leaves room for small timing
    // differences.
    EXPECT_GE(result["waited"].get<double>(), 0.9);  // the count-down was honoured
    // Celery gives the hard limit first and the soft one second; only the hard limit of 30 was
    // set.
    EXPECT_EQ(result["time_limit"], json::parse("[30.0, null]"));
    EXPECT_EQ(result["routing_key"], "celery");
}

}  // namespace
