/*
 * Runs the node's programs as child processes and gives tests a base fixture that lays out what
 * those programs read. The set-up goes from the servers to the topic, then the files under
 * /etc/vesk, then the credential document in Redis, so a test starts its programs only after
 * NodeTest::SetUp has returned. Requests leave through `send` and answers come back through
 * `responses`, both on the same topic and with the same schema. Inside Program, `pid_` is shared
 * by stopping, waiting and destruction, and -1 means that there is no child left to reap.
 */
#pragma once
// A node's cloud link as its programs in the sandbox: real Redis (identity,
// broker, the response channel), the Kafka mock cluster, the files under
// /etc/vesk, and kcat as the cloud.

#include "library/database/kvlink.hpp"
#include "tests/support/servers.hpp"

#include "link_fakes.hpp"

#include <fcntl.h>
#include <cstring>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vesk::testing {

// One of the node's programs, its output in a file of the sandbox.
class Program {
public:
    explicit Program(const std::string& name, std::vector<std::string> args = {}) {
        static int serial = 0;
        // The process id and the serial keep two starts of the same program apart, both within one
        // test process and between test processes that share the sandbox.
        output_ =
            sandbox_dir() / (name + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".out");
        std::vector<std::string> words = {(build_dir() / "bin" / name).string()};
        words.insert(words.end(), args.begin(), args.end());
        // The pointers lead into the strings of `words`, so `words` must not change or go away
        // before the spawn. The closing null ends the list.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output goes to the file first and standard error is then copied from it. In the
        // other order, errors would go to the test's own output.
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number instead of setting errno, so that value goes to
        // strerror.
        if (failed != 0) throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(failed));
    }
    ~Program() {
        // After `stop`, or once `wait_for_line` has reaped the child, `pid_` is -1. The check
        // matters because kill with -1 addresses every process the caller may signal.
        if (pid_ > 0) stop();
    }
    // SIGTERM, then the exit status.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // A program ended by a signal has no exit status and gives -1, so a test that expects 0
        // notices it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() const { return read_file(output_); }

    // Waits until the output holds `line`; a program that ends first fails at
    // once with its exit status and output, never only after the time-out.
    void wait_for_line(const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (output().find(line) == std::string::npos) {
            int status = 0;
            // WNOHANG makes this a poll: it gives 0 while the child runs and its id once it has
            // ended. The child is then reaped, so `pid_` is cleared and the destructor does not
            // signal an id that may be in use again.
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the program " + describe_end(status) + " before \"" + line + "\": " + output());
            }
            if (std::chrono::steady_clock::now() >= until)
                throw std::runtime_error("no \"" + line + "\" within " + std::to_string(timeout.count()) +
                                         " s: " + output());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path output_;
};

// The worker of `executer` with the tasks of the tests.
inline std::unique_ptr<Program> start_worker() {
    auto worker = std::make_unique<Program>(
        "vesk-taskhub",
        std::vector<std::string>{"worker", "--imports", "tests.tasks.sample_jobs", "-l", "info", "-c", "2"});
    // The caller gets the worker only after it has reported itself ready; if it ends early or
    // stays silent for 30 s, this throws instead.
    worker->wait_for_line(" ready.");
    return worker;
}

// Node 34 with its settings under /etc/vesk and its credential document.
class NodeTest : public ServersTest {
protected:
    static constexpr std::int64_t kNodeId = 34;

    void SetUp() override {
        ServersTest::SetUp();
        cluster.create_topic(topic);
        files = LinkFiles::make("node", cluster.bootstrap_servers());
        std::filesystem::create_directories("/etc/vesk");
        // The target paths are the same for each test, so files left by the one before must be
        // overwritten; a plain copy would throw.
        for (const auto& file : {files.registration(), files.settings(), files.schema()})
            std::filesystem::copy_file(file, "/etc/vesk" / file.filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        library::database::kvlink::RedisClient("config").connection().json_set(
            "credential", ".", json{{"node_id", std::to_string(kNodeId)}, {"site_id", 2}, {"sdn_id", 1}});
    }

    // The list may be shorter than `count` when `within` runs out. Asking for one more answer than
    // expected, with a short limit, shows that nothing further came.
    std::vector<json> responses(const std::string& id, size_t count,
                                std::chrono::seconds within = std::chrono::seconds(40)) {
        return kcat_responses(cluster.bootstrap_servers(), topic, schema, files.dir / "topic.out", id, count,
                              within);
    }

    void send(const json& record) {
        kcat_produce(cluster.bootstrap_servers(), topic, files.dir / "request.bin",
                     platform::avro::encode(schema, record));
    }

    // `data` is text, not an object, so a test can send text that is no JSON. `created` sets the
    // age: 100 s ago is past the delivery limit of 60 s.
    static json request(const std::string& id, const std::string& event,
                        std::chrono::system_clock::time_point created, std::string data = "{}") {
        return {{"id", id},
                {"sdn_id", 1},
                {"site_id", 2},
                {"type", "request"},
                {"source", {{"id", "cloud"}, {"type", "cloud"}}},
                {"destination", {{"id", kNodeId}, {"type", "node"}}},
                {"event", event},
                {"payload", {{"success", nullptr}, {"message", nullptr}, {"data", data}}},
                {"timeouts", {{"delivery", 60}}},
                {"created_at", cloud_stamp(created)}};
    }

    const std::string topic = "main.node_34";
    platform::kafka::MockCluster cluster;
    LinkFiles files;
    platform::avro::Schema schema = platform::avro::Schema::load(source_dir() / "schema/event.avsc");
};

}  // namespace vesk::testing
