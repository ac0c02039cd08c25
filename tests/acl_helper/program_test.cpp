// The SSL-exemption helper as squid runs it: a process on pipes, reading the
// kernel set `noinspection` made with the real ipset in this test's network
// namespace; its syslog lines come from a private /dev/log and it reads a
// private /etc/vesk. Faults the kernel cannot produce (a failed library
// initialisation or listing, a /0 member, no memory for the prefix table)
// come from acl_helper_fixture, the same program with those calls replaced.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using vesk::testing::sh;
using vesk::testing::SyslogCapture;
using namespace std::chrono_literals;

// Both paths are string literals set by the build. Helper hands them to execve, which does no PATH
// search, so each has to name the executable file itself.
const char* const kProgram = ACL_HELPER_PROGRAM;
const char* const kFixture = ACL_FIXTURE_PROGRAM;
const std::string kIdentity = "zelto-squid-external-ssl-users-acl";
// This is the bare facility number, as log() gets it by dividing the priority by 8. LOG_USER from
// syslog.h is already shifted (1 * 8 = 8) and would not compare equal.
constexpr int kUser = 1;  // syslog facility "user"
const std::string kSettingsFile = "/etc/vesk/log_settings.json";

// One captured syslog datagram taken apart by Node::log(). A datagram that does not have the
// expected shape has -1 for both numbers and keeps its raw content in text.
struct LogLine {
    int facility;
    int severity;
    std::string identity;
    std::string text;
};

// This test's own /etc/vesk and /dev/log, seen by the helpers it starts.
// The test process goes back to the mount namespace it came from when the
// node ends, so the next node can bind its folders afresh.
class Node {
public:
    // The handles on the current mount namespace and working folder are opened before
    // bind_privately changes what the process sees; the destructor can only go back through them.
    Node() {
        char name[] = "/tmp/acl-node-XXXXXX";
        root_ = mkdtemp(name);
        std::filesystem::create_directories(root_ / "etc");
        original_namespace_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        original_directory_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        vesk::testing::bind_privately({{(root_ / "etc").string(), "/etc/vesk"}});
        capture_.emplace((root_ / "devlog").string());
    }
    // The order matters: the capture ends first, because setns into a mount namespace fails with
    // EINVAL while another thread shares the file-system state. The temporary folder is removed
    // last, once the process is out of the namespace where its etc was bound.
    ~Node() {
        capture_.reset();
        // A joined thread can still hold the process's file-system state for
        // a moment while it exits, and the kernel refuses to move a process
        // whose state is shared: that refusal is waited out.
        int left = setns(original_namespace_, CLONE_NEWNS);
        // Only EINVAL is retried, for about one second in all (200 tries of 5 ms); another error
        // ends the loop at once and is reported below.
        for (int tries = 0; left != 0 && errno == EINVAL && tries < 200; ++tries) {
            std::this_thread::sleep_for(5ms);
            left = setns(original_namespace_, CLONE_NEWNS);
        }
        if (left != 0) ADD_FAILURE() << "cannot leave the node's mounts: " << std::strerror(errno);
        // Joining a mount namespace also moves the working folder to that namespace's root, so
        // relative paths used by later tests would break without this step back.
        if (fchdir(original_directory_) != 0) ADD_FAILURE() << "cannot go back to the working folder";
        close(original_namespace_);
        close(original_directory_);
        std::filesystem::remove_all(root_);
    }

    // The text goes to the real path, which the bind leads to this node's own etc folder. A helper
    // forked while the node lives inherits the mount namespace and so reads the same file.
    void settings(const std::string& text) const { vesk::testing::write_file(kSettingsFile, text); }
    void level(const std::string& name) const { settings("{\n    \"log_level\": \"" + name + "\"\n}"); }
    void no_settings() const { std::filesystem::remove(kSettingsFile); }

    bool wait_for(const std::string& fragment, std::size_t times = 1) {
        return capture_->wait_for(fragment, times);
    }

    // Every line logged so far; ends the capture.
    std::vector<LogLine> log() {
        // Matches lines such as "<14>Jan  5 10:20:30 name: text". The day may be padded with a
        // space, [\s\S] lets the text hold line breaks, and an identity followed by "[pid]" does
        // not match.
        static const std::regex sent(R"(^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:\[ ]+): ([\s\S]*)$)");
        std::vector<LogLine> lines;
        for (const auto& line : capture_->lines()) {
            std::smatch match;
            if (!std::regex_match(line, match, sent)) {
                // An unmatched line keeps its place in the result, so the order of lines stays
                // true and the text shows up in a failed comparison instead of vanishing.
                lines.push_back({-1, -1, "", "unparsed: " + line});
                continue;
            }
            const int priority = std::stoi(match[1].str());
            // A syslog priority is facility * 8 + severity. For "<11>", 11 / 8 gives facility 1
            // (user) and 11 % 8 gives severity 3 (LOG_ERR).
            lines.push_back({priority / 8, priority % 8, match[2].str(), match[3].str()});
        }
        return lines;
    }

private:
    std::filesystem::path root_;
    int original_namespace_ = -1;
    int original_directory_ = -1;
    // Optional so that the capture can start after the binds in the constructor and be ended by
    // hand before the destructor changes namespace.
    std::optional<SyslogCapture> capture_;
};

std::vector<std::string> texts(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.text);
    return out;
}

// Position of the first line whose text starts with `start`, or -1.
int position(const std::vector<LogLine>& lines, const std::string& start) {
    // rfind with position 0 can only match at the very start, which makes it a prefix test. With
    // duplicates the earliest line wins.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text.rfind(start, 0) == 0) return static_cast<int>(i);
    return -1;
}

// The helper as squid starts it: standard input and output on pipes.
class Helper {
public:
    // The helper's environment holds exactly the given entries, by default none; nothing is
    // inherited from the test. The pointers refer to the caller's strings, which outlive the
    // constructor, and the arrays are built before the fork so that the child has little left to
    // do.
    explicit Helper(const char* program, const std::vector<std::string>& environment = {}) {
        int input[2];
        int output[2];
        // Close-on-exec drops the child's spare pipe ends at execve. Without it the helper would
        // hold the write end of its own standard input and never see end of file. The copies made
        // by dup2 on 0 and 1 do not carry the flag and stay open.
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char*> env;
        for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        char* const argv[] = {const_cast<char*>(program), nullptr};
        pid_ = fork();
        // An ignored signal stays ignored across execve, and the suite ignores SIGPIPE, so the
        // child restores the default first. If execve fails, _exit(127) leaves without running the
        // exit handlers copied from the test process.
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            dup2(input[0], 0);
            dup2(output[1], 1);
            execve(program, argv, env.data());
            _exit(127);
        }
        close(input[0]);
        // The parent must give up its copy of the write end, otherwise read on out_ would not
        // report end of file after the helper has gone.
        close(output[1]);
        in_ = input[1];
        out_ = output[0];
    }
    ~Helper() {
        // An empty status_ means the child has not been reaped, so it is killed and waited for,
        // leaving no zombie. Once reaped, the pid may belong to another process and must not be
        // signalled.
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_input();
        close(out_);
    }

    // A pipe may take only part of the text, hence the loop. A failed write returns silently: some
    // tests write to a helper that may already have exited, and judge it by its exit status and
    // output instead.
    void send(const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t wrote = write(in_, text.data() + done, text.size() - done);
            if (wrote <= 0) return;
            done += static_cast<std::size_t>(wrote);
        }
    }

    // The next answer line, or what came instead.
    std::string next_answer(std::chrono::milliseconds timeout = 10s) {
        // The deadline is fixed once, so output arriving in small pieces cannot stretch the wait.
        // Failures come back as text in angle brackets, which then appears in the test's
        // comparison message.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto end = pending_.find('\n');
            // Buffered lines are handed out before ended_ is looked at, so answers written just
            // before exit are not lost. After reading "1 OK\n2 E", the call returns "1 OK" and "2
            // E" stays in pending_ for the next one.
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (ended_) return pending_.empty() ? "<end of output>" : "<unfinished: " + pending_ + ">";
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<no answer in time>";
            pollfd source{out_, POLLIN, 0};
            // A timeout or an interrupted poll both go round again; the deadline check above
            // decides whether to give up.
            if (poll(&source, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t got = read(out_, chunk, sizeof chunk);
            if (got <= 0)
                ended_ = true;
            else
                pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    std::string ask(const std::string& request) {
        send(request + "\n");
        return next_answer();
    }

    // Whatever the helper writes until it closes its output.
    std::string rest_of_output() {
        std::string rest;
        for (std::string line; (line = next_answer()) != "<end of output>";) {
            rest += line + "\n";
            // Timeout and unfinished output also come back starting with '<'. Stopping there
            // prevents an endless loop of timeouts, and the marker stays in the result, so a
            // comparison with "" fails visibly.
            if (line.front() == '<') break;
        }
        return rest;
    }

    void signal(int number) const { kill(pid_, number); }
    void close_input() {
        if (in_ >= 0) close(in_);
        // Resetting to -1 makes a second call harmless, as when finish() is followed by the
        // destructor. Closing the old number again could hit a descriptor opened since.
        in_ = -1;
    }

    // The exit status (128 + n for signal n), waiting at most 20 s; standard
    // input stays open.
    int exit_status() {
        // A child can be reaped only once, so the status is kept for later calls. A helper killed
        // by SIGKILL (9) gives 137; one still running after the wait gives -1 and is left for the
        // destructor to kill.
        if (status_) return *status_;
        for (int i = 0; i < 2000; ++i) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return *status_;
            }
            usleep(10000);
        }
        return -1;
    }
    // Closing standard input gives the helper end of file, its normal reason to stop. Answers
    // still in the pipe can be read afterwards with rest_of_output().
    int finish() {
        close_input();
        return exit_status();
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    bool ended_ = false;
    std::optional<int> status_;
};

void ipset(const std::string& arguments) {
    const auto result = sh("ipset " + arguments);
    // A failed ASSERT returns from this function only; the calling test is marked as failed but
    // runs on.
    ASSERT_EQ(result.status, 0) << "ipset " << arguments << ": " << result.output;
}

void fresh_set(const std::vector<std::string>& members) {
    // The result is ignored because there may be no set to destroy. All members are then added by
    // one ipset process through a restore file, which matters for lists of thousands; an empty
    // list leaves the set just created.
    sh("ipset destroy noinspection");
    ipset("create noinspection hash:net");
    std::string restore;
    for (const auto& member : members) restore += "add noinspection " + member + "\n";
    if (restore.empty()) return;
    const std::string file = "/tmp/acl-restore-" + std::to_string(getpid());
    vesk::testing::write_file(file, restore);
    ipset("restore -f " + file);
    std::filesystem::remove(file);
}

class SslAclHelper : public ::testing::Test {
protected:
    // Without this, writing to a helper that has exited would kill the whole test process; now
    // write fails and send() returns.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { sh("ipset destroy noinspection"); }
};

TEST_F(SslAclHelper, AnswersRequestLines) {
    struct Exchange {
        std::string request;
        std::string answer;  // empty: no answer
    };
    struct Case {
        std::string name;
        std::vector<std::string> members;
        std::vector<std::string> fixture;  // environment of the fixture; empty: the program itself
        std::vector<Exchange> exchanges;
    };
    const std::vector<Case> cases = {
        {"single member",
         {"10.0.0.1"},
         {},
         {{"5 10.0.0.1", "5 ERR"}, {"5 10.0.0.2", "5 OK"}, {"5 10.0.0.10", "5 OK"}}},
        {"covering network",
         {"10.1.0.0/16"},
         {},
         {{"5 10.1.2.3", "5 ERR"}, {"5 10.1.255.255", "5 ERR"}, {"5 10.2.0.1", "5 OK"}}},
        {"second network in text order",
         {"172.16.0.0/12", "10.1.0.0/16"},
         {},
         {{"5 172.16.5.5", "5 ERR"}, {"5 172.32.0.1", "5 OK"}, {"5 10.1.9.9", "5 ERR"}}},
        {"empty set", {}, {}, {{"5 10.0.0.1", "5 OK"}, {"9999999 192.168.1.1", "9999999 OK"}}},
        {"malformed lines",
         {"10.0.0.1"},
         {},
         {{"x1 10.0.0.1", "BH"},
          {"-5 10.0.0.1", "BH"},
          {"5 10.0.0.256", "5 BH"},
          {"5 ::1", "5 BH"},
          {"5 10.0.0.1/8", "5 BH"},
          // Long words are read whole, never split into two fields.
          {"12345678 10.0.0.1", "12345678 ERR"},
          {"123456789012345678901234567890 10.0.0.2", "123456789012345678901234567890 OK"},
          {"8 10.0.0.1.0.0.0.0.0.0", "8 BH"},
          {"9 192.168.100.2001", "9 BH"},
          {"5", ""},
          {"", ""},
          {"  \t ", ""},
          {"6 10.0.0.1 further fields", "6 ERR"},
          {"\t7   10.0.0.1", "7 ERR"}}},
        {"default route",
         {},
         {"VESK_ACL_FAULT=listing", "VESK_ACL_MEMBERS=0.0.0.0/0"},
         {{"5 1.2.3.4", "5 ERR"}, {"5 255.255.255.255", "5 ERR"}, {"5 0.0.0.0", "5 ERR"}}},
        {"listing in pieces of five bytes",
         {},
         {"VESK_ACL_FAULT=listing", "VESK_ACL_MEMBERS=192.168.1.77,10.1.0.0/16,172.16.0.0/12,10.0.0.1"},
         {{"5 192.168.1.77", "5 ERR"},
          {"5 10.0.0.1", "5 ERR"},
          {"5 172.31.255.1", "5 ERR"},
          {"5 10.1.0.7", "5 ERR"},
          {"5 192.168.1.7", "5 OK"}}},
        {"no memory for the prefix table",
         {"10.0.0.1", "10.1.0.0/16"},
         {"VESK_ACL_FAULT=no-table"},
         {{"5 10.0.0.1", "5 ERR"}, {"5 10.1.2.3", "5 BH"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        fresh_set(c.members);
        // Declared after the node, the helper is destroyed first, and so is gone before the node
        // leaves its mounts.
        Helper helper(c.fixture.empty() ? kProgram : kFixture, c.fixture);
        for (const Exchange& exchange : c.exchanges) {
            helper.send(exchange.request + "\n");
            // Nothing is read for a line that expects no answer, which saves waiting for a
            // timeout. A stray answer would still be caught, by the next exchange or by the final
            // check for empty output.
            if (!exchange.answer.empty()) {
                EXPECT_EQ(helper.next_answer(), exchange.answer) << exchange.request;
            }
        }
        EXPECT_EQ(helper.finish(), 0);
        EXPECT_EQ(helper.rest_of_output(), "");
    }
}

TEST_F(SslAclHelper, LongListingsArriveWhole) {
    Node node;
    std::vector<std::string> members;
    std::string requests;
    for (int i = 0; i < 3000; ++i) {
        members.push_back("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
        requests += std::to_string(i) + " " + members.back() + "\n";
    }
    for (int i = 0; i < 500; ++i) {
        const std::string network = "172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256);
        members.push_back(network + ".0/24");
        requests += std::to_string(3000 + i) + " " + network + ".9\n";
    }
    fresh_set(members);
    Helper helper(kProgram);
    // Everything is sent before any answer is read. The expected answers come to about 30 KB,
    // which fits Linux's default 64 KB pipe, so the helper does not block on output while the test
    // is still writing.
    helper.send(requests);
    for (int i = 0; i < 3500; ++i) ASSERT_EQ(helper.next_answer(), std::to_string(i) + " ERR");
    EXPECT_EQ(helper.ask("1 10.2.99.1"), "1 OK");
    EXPECT_EQ(helper.finish(), 0);
}

TEST_F(SslAclHelper, Usr1ReloadsAtOnceAndAMissingSetEndsIt) {
    Node node;
    node.level("debug");
    fresh_set({"10.0.0.1"});
    Helper helper(kProgram);
    EXPECT_EQ(helper.ask("1 10.1.2.3"), "1 OK");

    ipset("add noinspection 10.1.0.0/16");
    helper.signal(SIGUSR1);
    // Waiting for the log line before the next request shows that the signal alone causes the
    // reload, with no input line needed to wake the helper.
    ASSERT_TRUE(node.wait_for("Noinspection Set refreshed successfully")) << "no reload before the next line";
    EXPECT_EQ(helper.ask("2 10.1.2.3"), "2 ERR");
    EXPECT_EQ(helper.ask("3 10.0.0.1"), "3 ERR");

    ipset("del noinspection 10.0.0.1");
    helper.signal(SIGUSR1);
    // The count is 2 because the first reload has already logged this line once; the load at
    // start-up does not log it.
    ASSERT_TRUE(node.wait_for("Noinspection Set refreshed successfully", 2));
    EXPECT_EQ(helper.ask("4 10.0.0.1"), "4 OK");
    EXPECT_EQ(helper.ask("5 10.1.0.1"), "5 ERR");

    ipset("destroy noinspection");
    helper.signal(SIGUSR1);
    EXPECT_EQ(helper.exit_status(), 4) << "with standard input still open";
    EXPECT_EQ(helper.rest_of_output(), "");
    const auto log = node.log();
    const int missing = position(log, "Create noinspection set before starting squid, please.");
    ASSERT_GE(missing, 0);
    EXPECT_EQ(log[missing].severity, LOG_ERR);
    EXPECT_GT(missing, position(log, "Checking ssl inspection channel_id: 5, client: 10.1.0.1"));
}

TEST_F(SslAclHelper, MissingSetAtStartEndsBeforeAnyLine) {
    Node node;
    sh("ipset destroy noinspection");
    Helper helper(kProgram);
    helper.send("5 10.0.0.1\n");
    EXPECT_EQ(helper.exit_status(), 4);
    EXPECT_EQ(helper.rest_of_output(), "");
    const auto log = node.log();
    EXPECT_GE(position(log, "Create noinspection set before starting squid, please."), 0);
    EXPECT_EQ(position(log, "Starting reading lines"), -1);
}

TEST_F(SslAclHelper, LibraryFaults) {
    {
        SCOPED_TRACE("initialisation fails");
        Node node;
        fresh_set({"10.0.0.1"});
        Helper helper(kFixture, {"VESK_ACL_FAULT=init-fails"});
        helper.send("5 10.0.0.1\n");
        EXPECT_EQ(helper.exit_status(), 1);
        EXPECT_EQ(helper.rest_of_output(), "");
        const auto log = node.log();
        const int failed = position(log, "Cannot initialize ipset, aborting.");
        ASSERT_GE(failed, 0);
        EXPECT_EQ(log[failed].severity, LOG_ERR);
    }
    {
        SCOPED_TRACE("a failed listing keeps the members in force");
        Node node;
        fresh_set({"10.0.0.1", "10.1.0.0/16"});
        Helper helper(kFixture, {"VESK_ACL_FAULT=listing-fails"});
        EXPECT_EQ(helper.ask("1 10.0.0.1"), "1 ERR");
        ipset("del noinspection 10.0.0.1");
        helper.signal(SIGUSR1);
        ASSERT_TRUE(node.wait_for("Error while getting ipset list, status: -1"));
        EXPECT_EQ(helper.ask("2 10.0.0.1"), "2 ERR");
        EXPECT_EQ(helper.ask("3 10.1.2.3"), "3 ERR");
        EXPECT_EQ(helper.ask("4 10.9.9.9"), "4 OK") << "a member of the failed listing";
        EXPECT_EQ(helper.finish(), 0);
        const auto log = texts(node.log());
        EXPECT_EQ(std::count(log.begin(), log.end(), "Noinspection Set refreshed successfully"), 0);
        EXPECT_EQ(std::count(log.begin(), log.end(),
                             "Noinspection Set not refreshed, the members in force are kept"),
                  1);
    }
    {
        SCOPED_TRACE("signals during start-up wait for the first load");
        Node node;
        node.level("debug");
        fresh_set({"10.0.0.1"});
        Helper helper(kFixture, {"VESK_ACL_FAULT=signals-in-init"});
        EXPECT_EQ(helper.ask("5 10.0.0.1"), "5 ERR");
        EXPECT_EQ(helper.finish(), 0);
        const auto log = node.log();
        const int ready = position(log, "Ready to handle lines from stdin");
        const int usr1 = position(log, "Interrupt signal ( SIGUSR1 ) handled.");
        const int refreshed = position(log, "Noinspection Set refreshed successfully");
        const int usr2 = position(log, "Interrupt signal ( SIGUSR2 ) handled.");
        const int request = position(log, "Checking ssl inspection channel_id: 5");
        // Checking only ready against -1 is enough: each later position must be greater than the
        // one before, so none of them can be -1.
        EXPECT_TRUE(ready >= 0 && ready < usr1 && usr1 < refreshed && refreshed < usr2 && usr2 < request)
            << ready << " " << usr1 << " " << refreshed << " " << usr2 << " " << request;
    }
}

TEST_F(SslAclHelper, TermEndsAtTheNextLineUnanswered) {
    Node node;
    fresh_set({"10.0.0.1"});
    Helper helper(kProgram);
    EXPECT_EQ(helper.ask("1 10.0.0.1"), "1 ERR");
    helper.signal(SIGTERM);
    // The request must not go out before the signal has been handled, or it could still be
    // answered. The line sent next is what the helper ends on.
    ASSERT_TRUE(node.wait_for("Exist Gracefully"));
    helper.send("2 10.0.0.1\n");
    EXPECT_EQ(helper.exit_status(), 0) << "with standard input still open";
    EXPECT_EQ(helper.rest_of_output(), "");
    EXPECT_GE(position(node.log(), "existed reading lines"), 0);
}

// Which priorities reach syslog under each level: every request below logs
// at ERR and DEBUG, the USR2 after the file is gone at WARNING and INFO.
TEST_F(SslAclHelper, LogLevelSetsTheSyslogMask) {
    struct Case {
        std::string level;
        std::set<int> arriving;
    };
    // A level lets through its own severity and the lower numbers (ERR 3, WARNING 4, INFO 6, DEBUG
    // 7). The run logs nothing at NOTICE, so "notice" gives the same set as "warning", and nothing
    // more urgent than ERR, so the last three stay empty.
    const std::vector<Case> cases = {
        {"debug", {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR}},
        {"info", {LOG_INFO, LOG_WARNING, LOG_ERR}},
        {"notice", {LOG_WARNING, LOG_ERR}},
        {"warning", {LOG_WARNING, LOG_ERR}},
        {"error", {LOG_ERR}},
        {"critical", {}},
        {"alert", {}},
        {"emergency", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        Node node;
        node.level(c.level);
        fresh_set({});
        Helper helper(kProgram);
        EXPECT_EQ(helper.ask("x1 10.0.0.1"), "BH");
        EXPECT_EQ(helper.ask("1 10.0.0.1"), "1 OK");
        node.no_settings();
        helper.signal(SIGUSR2);
        EXPECT_EQ(helper.ask("2 10.0.0.1"), "2 OK");
        EXPECT_EQ(helper.finish(), 0);

        const auto log = node.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].text, "Version 1.0.0, An External SSL User ACL Service is being started.");
        std::set<int> arrived;
        for (std::size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].identity, kIdentity) << log[i].text;
            EXPECT_EQ(log[i].facility, kUser) << log[i].text;
            // The version line is expected first under every level, even "emergency", so it says
            // nothing about the mask and is left out of the set.
            if (i > 0) arrived.insert(log[i].severity);
        }
        EXPECT_EQ(arrived, c.arriving);
    }
}

TEST_F(SslAclHelper, LogLevelMessages) {
    struct Case {
        std::optional<std::string> settings;
        std::vector<std::string> expected;  // "<severity>|<text start>" after the first line
    };
    const std::vector<Case> cases = {
        {std::nullopt,
         {"4|/etc/vesk/log_settings.json could not found!", "4|Log mask has been set as INFO."}},
        {R"({"other": 1})", {"4|NOT FOUND is not supported by syslog!", "4|Log mask has been set as INFO."}},
        {R"({"log_level": "verbose"})",
         {"4|verbose is not supported by syslog!", "4|Log mask has been set as INFO."}},
        {R"({"log_level": ""})", {"4| is not supported by syslog!", "4|Log mask has been set as INFO."}},
        {"log_level = debug",
         {"4|Error while reading log level from file! Exp: ", "4|Log mask has been set as INFO."}},
        {R"({"log_level": "warning"})", {}},  // the INFO line is already masked
        {R"({"log_level": "info"})", {"6|Configured syslog loglevel as info"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.value_or("no settings file"));
        Node node;
        if (c.settings) node.settings(*c.settings);
        fresh_set({});
        Helper helper(kProgram);
        EXPECT_EQ(helper.ask("1 10.0.0.1"), "1 OK");
        EXPECT_EQ(helper.finish(), 0);
        const auto log = node.log();
        // Index 0 holds the version line, so two expected entries need at least three logged
        // lines; this keeps log[i + 1] in range.
        ASSERT_GT(log.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const std::string got = std::to_string(log[i + 1].severity) + "|" + log[i + 1].text;
            EXPECT_EQ(got.rfind(c.expected[i], 0), 0u) << got;
        }
        for (const auto& line : log) EXPECT_NE(line.severity, LOG_DEBUG) << line.text;
    }

    // A level in force stays when the file goes, and a new level is taken on USR2.
    Node node;
    node.level("info");
    fresh_set({"10.0.0.1", "10.1.0.0/16"});
    Helper helper(kProgram);
    EXPECT_EQ(helper.ask("0 10.0.0.1"), "0 ERR");  // signals are handled from here on
    helper.signal(SIGUSR2);
    // An answered request follows each signal before the settings file changes again, so that each
    // SIGUSR2 meets the state of the file meant for it.
    EXPECT_EQ(helper.ask("1 10.0.0.1"), "1 ERR");
    node.no_settings();
    helper.signal(SIGUSR2);
    EXPECT_EQ(helper.ask("2 10.0.0.1"), "2 ERR");
    node.level("debug");
    helper.signal(SIGUSR2);
    EXPECT_EQ(helper.ask("3 10.1.0.1"), "3 ERR");
    EXPECT_EQ(helper.finish(), 0);

    std::vector<std::string> got;
    for (const auto& line : node.log()) {
        // Other messages are logged as well; only those about signals, levels, member dumps and
        // requests are compared, in exact order.
        if (line.text.rfind("Interrupt", 0) == 0 || line.text.find("loglevel") != std::string::npos ||
            line.text.find("could not found") != std::string::npos ||
            line.text.rfind("Noinspection IPs", 0) == 0 || line.text.rfind("Checking", 0) == 0)
            got.push_back(std::to_string(line.severity) + "|" + line.text);
    }
    // Requests 0 to 2 leave no "Checking" line because it has severity 7 and the level was still
    // info; only request 3 comes after the switch to debug. Each SIGUSR2 reads the level first and
    // then dumps the members.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "6|Configured syslog loglevel as info",
                       "6|Noinspection IPs: ",  // the two dumps of the first load, before any member
                       "6|Noinspection IPs: ",
                       "6|Interrupt signal ( SIGUSR2 ) handled.",
                       "6|Syslog loglevel is info",
                       "6|Noinspection IPs: 10.0.0.1, 10.1.0.0/16, ",
                       "6|Interrupt signal ( SIGUSR2 ) handled.",
                       "4|/etc/vesk/log_settings.json could not found!",
                       "6|Syslog loglevel (info) not changed!",
                       "6|Noinspection IPs: 10.0.0.1, 10.1.0.0/16, ",
                       "6|Interrupt signal ( SIGUSR2 ) handled.",
                       "6|Configured syslog loglevel as debug",
                       "6|Noinspection IPs: 10.0.0.1, 10.1.0.0/16, ",
                       "7|Checking ssl inspection channel_id: 3, client: 10.1.0.1",
                   }));
}

}  // namespace
