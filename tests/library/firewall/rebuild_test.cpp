// The full firewall rebuild, the traffic-shaping and routing hand-off and the
// address sets alone: doubles of the three programs in one journal, stand-in
// sub-tasks on a real task worker, real helper processes for the signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "library/helper/errors.hpp"
#include "platform/taskq/app.hpp"
#include "tests/library/firewall/program_doubles.hpp"
#include "tests/library/firewall/selection_fixture.hpp"
#include "tests/support/shim.hpp"
#include "tests/tasks/worker_fixture.hpp"

extern char** environ;

namespace firewall_test {
namespace {

using doubles::Fault;
using doubles::Journal;
using policy_test::kErrorLog;
using vesk::testing::event_record;
using vesk::testing::eventually;
using vesk::testing::mysql;
using vesk::testing::redis;
using vesk::testing::WorkerProcess;
using Calls = std::vector<std::string>;

inline constexpr const char* kInfoLog = "/var/log/VESK/worker/info.log";
// The log lines of the full rebuild carry this name before their message; lines() and errors()
// select by it unless a test passes another one, as the address-set test does.
inline constexpr const char* kDefiner = "library.firewall.recreate_rules";
// This helper is expected to get USR2, while the one named below gets USR1; the signal test tells
// the two apart by these names on the command line.
inline constexpr const char* kHelper = "zelto-squid-external-rule-acl";
inline constexpr const char* kSslHelper = "zelto-squid-external-ssl-users-acl";

// The order matters: both flushes come before either recreation, and routing is recreated before
// shaping. Tests compare it element by element with the events that the worker recorded.
const Calls kFourSubtasks = {"qos.flush_current_ruleset", "route.flush_current_ruleset",
                             "route.recreate_rules", "qos.recreate_rules"};

// Concatenates the parts in the order given, so that an expected journal can be written as a
// shared beginning plus the calls that are peculiar to one case.
Calls joined(std::initializer_list<Calls> parts) {
    Calls all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A process of the test's own in a process group of its own, ended (TERM,
// then KILL, its group included) and reaped at the end.
class Child {
public:
    // The argument list is taken by value because the spawn call needs writable char pointers:
    // `words` points into these strings, which live until the constructor returns, and ends with
    // the null pointer that the spawn functions require.
    Child(std::vector<std::string> argv, const std::string& folder = "") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The folder is changed in the child alone. The test process keeps its own working
        // directory, so relative paths elsewhere in the test are unaffected.
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid. That is why the destructor
        // can signal `-pid_` and reach whatever the child started without hitting the test itself.
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> words;
        for (auto& word : argv) words.push_back(word.data());
        words.push_back(nullptr);
        const std::string program = argv[0];
        // A bare name is looked up along PATH, one with a slash is run as given. In both cases
        // argv[0] stays exactly as the caller wrote it, which the signal test relies on, as its
        // search looks at the first word of the command line.
        if (program.find('/') == std::string::npos)
            ::posix_spawnp(&pid_, program.c_str(), &actions, &attributes, words.data(), environ);
        else
            ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, words.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // A pid that was not set must not reach the kill calls: with -1, `-pid_` would be 1,
        // another process, and with 0 it would be the test's own group.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        // running() also reaps, so a child that ends within the two seconds needs no further wait.
        // One that outlasts them gets KILL, which cannot be handled, and the blocking waitpid
        // after it then collects it.
        if (!eventually([this] { return !running(); }, std::chrono::seconds(2))) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::kill(-pid_, SIGKILL);  // what it started (a shell's sleep)
    }
    // A copy would signal and reap the same pid a second time, so copying is ruled out.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // Still running (not ended by a signal it has no handler for).
    bool running() {
        // waitpid reports an ended child once and fails on later calls, so the result is kept in
        // `reaped_`. Without the flag a second call would take a child that is long gone for a
        // running one.
        if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class RebuildTest : public SelectionTest {
protected:
    void SetUp() override {
        // The base fixture goes first, since the lines after it overwrite files with this
        // fixture's own content and use its helpers.
        SelectionTest::SetUp();
        // The debug level is needed because several tests expect DEBUG lines in the log.
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        settings(true, false, true);
        // The inventory's networks replace the devices configuration's own.
        json devices = configuration();
        // A plain string stands where an object belongs. If the rebuild passed the file's networks
        // on rather than the inventory's, the comparisons of the doubles' configuration would fail
        // on it.
        devices["networks"] = "stale";
        write_file(kDevices, platform::json_text::compact(devices));
        const json web = {{"destination_factor_type", "website"}, {"destination_factor_id", "example.org"}};
        const json keyword = {{"destination_factor_type", "keyword"}, {"destination_factor_id", "casino"}};
        const json category = {{"destination_factor_type", "website_category"},
                               {"destination_factor_id", "12"}};
        const json application = {{"destination_factor_type", "application"},
                                  {"destination_factor_id", "YouTube"}};
        // The six rules cover both destinations: 1, 4 and 5 are expected at iptables, 2, 3 and 6
        // at the proxy. Their ids follow file order, so a test can check the split and the order
        // with a short list of numbers.
        rule_file(
            json::array({rule(1, "user", 12, "ip", "8.8.8.8"), rule(2, "user", 12, "any", "", keyword),
                         rule(3, "user", 12, "any", "", web), rule(4, "user", 12, "any", "", application),
                         forward(5, "M"), rule(6, "group", 4, "any", "", category)}));
        // Rows left in these two tables by an earlier test are removed, so that each test begins
        // with the same database content.
        mysql("DELETE FROM network_interfaces");
        mysql("DELETE FROM vpn");
        // The log files outlive a test. Marking their present length here keeps lines of earlier
        // tests out of lines() and errors().
        forget_lines();
        make_firewall();
    }

    // Gives the test a new journal and a new Firewall, so timeouts, faults and seen values of the
    // previous case are gone. Anything set on `firewall_` or `journal_` must therefore be set
    // after this call.
    void make_firewall() {
        journal_ = Journal{};
        // How many waited sub-tasks had run when an object ended.
        journal_.probe = [] {
            // The connector-tunnel update is left out of the count because nobody waits for it: it
            // may or may not have run when an object ends. With five waited sub-tasks and the
            // update recorded, the size is 6 and the mark is "@5"; before the update arrives, 5
            // less 0 gives the same.
            const auto events = subtask_events();
            return "@" + std::to_string(events.size() - std::count(events.begin(), events.end(),
                                                                   "system.update_connector_tunnel"));
        };
        firewall_.emplace();
        // The doubles are installed after the Firewall is made, because emplace replaces the whole
        // object together with any programs set on the former one.
        firewall_->programs = journal_.programs();
    }

    // The four settings files: the firewall's mode and technical support,
    // and the proxy, IPS and antivirus switches.
    static void settings(bool proxy, bool ips, bool antivirus) {
        // Mode and technical support are the same for every caller; the three parameters vary just
        // the active switches, each in a file of its own.
        write_file(kFirewall, R"({"mode": "stateful", "ts_enabled": false})");
        write_file(kProxy, platform::json_text::compact({{"active", proxy}}));
        write_file(kIps, platform::json_text::compact({{"active", ips}}));
        // The antivirus file's folder may not exist yet, and the write needs it.
        fs::create_directories(fs::path(kAntivirus).parent_path());
        write_file(kAntivirus, platform::json_text::compact({{"active", antivirus}}));
    }

    // The records the stand-in sub-tasks ran with, oldest first.
    static std::vector<json> subtasks() { return vesk::testing::redis_records("test:subtasks"); }
    static Calls subtask_events() {
        Calls events;
        for (const auto& record : subtasks()) events.push_back(record["event"]);
        return events;
    }
    // The journal without the objects' ends.
    Calls calls() const {
        // The ends are taken out because they carry a count such as "@5" and are checked apart by
        // ends(); what stays is the plain order of calls to the programs.
        Calls found;
        for (const auto& call : journal_.calls)
            if (call.find(".destroyed") == std::string::npos) found.push_back(call);
        return found;
    }
    // The complement of calls(): just the entries that mark an object's end, such as
    // "squid.destroyed@5", in the order in which the objects ended.
    Calls ends() const {
        Calls found;
        for (const auto& call : journal_.calls)
            if (call.find(".destroyed") != std::string::npos) found.push_back(call);
        return found;
    }
    // "LEVEL | message" of the rebuild's own debug and info lines since the
    // test began (the worker log's info file), and of its error lines (the
    // error file).
    std::vector<std::string> lines(const std::string& definer = kDefiner) const {
        return own_lines(kInfoLog, info_before_, definer);
    }
    // Works like lines() with its own file and its own position, as error lines go to another file
    // than debug and info ones.
    std::vector<std::string> errors(const std::string& definer = kDefiner) const {
        return own_lines(kErrorLog, error_lines_before_, definer);
    }
    // Reads the lines after position `before` and keeps those with the definer's mark, cutting the
    // mark out. "INFO | library.firewall.recreate_rules: Firewall recreate rules started." becomes
    // "INFO | Firewall recreate rules started."
    static std::vector<std::string> own_lines(const char* file, std::size_t before,
                                              const std::string& definer) {
        std::vector<std::string> found;
        const auto all = log_lines(file);
        const std::string mark = " | " + definer + ": ";
        // Positions count lines, not bytes. Should the file now be shorter than the remembered
        // position, the start is held at its end and nothing is returned.
        for (std::size_t n = std::min(before, all.size()); n < all.size(); ++n) {
            const auto at = all[n].find(mark);
            if (at != std::string::npos)
                found.push_back(all[n].substr(0, at) + " | " + all[n].substr(at + mark.size()));
        }
        return found;
    }
    // The stand-ins' record and instructions gone (the queue's own keys stay).
    static void reset_standins() {
        // The KEYS answer is one text with a key on each line. The loop cuts it at the newlines
        // and deletes key by key; the last key may lack a newline, which is why the end falls back
        // to the size of the text.
        std::string keys = redis({"KEYS", "test:*"});
        std::size_t start = 0;
        while (start < keys.size()) {
            auto end = keys.find('\n', start);
            if (end == std::string::npos) end = keys.size();
            if (end > start) redis({"DEL", keys.substr(start, end - start)});
            start = end + 1;
        }
    }
    void forget_lines() {
        // To be called right before the action under test. Everything logged up to now is then
        // ignored by lines() and errors().
        info_before_ = log_lines(kInfoLog).size();
        error_lines_before_ = log_lines(kErrorLog).size();
    }

    // The rebuild for an event with this payload data; its error's text, or
    // "true"/"false".
    std::string rebuild(const json& data) {
        // The record is kept in a member because recreate_rules takes it by reference and moves it
        // on to the sub-tasks it sends; tests look at its event afterwards.
        caller_ = event_record("firewall.rebuild", data);
        // The id must be saved before the rebuild runs, since the record no longer holds the
        // original id once sub-tasks have been derived from it.
        caller_id_ = caller_["id"];
        try {
            return firewall_->recreate_rules(caller_) ? "true" : "false";
        } catch (const std::exception& error) {
            // For the rebuild's own errors this text is JSON with a code and a text, for a
            // double's fault it is "<call> raised", so one string comparison covers both kinds.
            return error.what();
        }
    }

    // Each sub-task's record derives from the one before, the first from the
    // caller's event, and each has an id of its own.
    void expect_id_chain() const {
        // For a caller A and sub-tasks B and C, B must name A as its initiator and C must name B,
        // while both keep A as correlation id. This relies on the list being in sending order.
        // Records that have not arrived are not checked, so callers wait for an unawaited update
        // first.
        std::string before = caller_id_;
        std::vector<std::string> seen_ids = {before};
        for (const auto& record : subtasks()) {
            EXPECT_EQ(record["initiator_event_id"], before) << record.dump();
            EXPECT_EQ(record["correlation_id"], caller_id_);
            const std::string id = record["id"];
            EXPECT_EQ(std::count(seen_ids.begin(), seen_ids.end(), id), 0) << id;
            seen_ids.push_back(id);
            before = id;
        }
    }

    // Optional so that make_firewall() can replace the object in place for each case.
    std::optional<Firewall> firewall_;
    Journal journal_;
    json caller_;
    std::string caller_id_;
    // How many lines the two log files held at the last forget_lines(); reading starts from there.
    std::size_t info_before_ = 0;
    std::size_t error_lines_before_ = 0;
};

// Whether the journal's calls made the object of `program` (its making was
// called and not told to raise).
bool made(const Calls& calls, const std::vector<std::pair<std::string, Fault>>& faults,
          const std::string& program) {
    // The journal notes the making even when it was told to raise, so finding the call is not
    // enough: the faults are searched as well. With a fault on "squid.new" the entry is there, but
    // no object exists whose end could be expected.
    const std::string making = program + ".new";
    if (std::count(calls.begin(), calls.end(), making) == 0) return false;
    for (const auto& [call, fault] : faults)
        if (call == making && fault == Fault::raise) return false;
    return true;
}

// The three calls that open a rebuild in which the address sets load. The cases build on them,
// adding the later programs' calls or a restore.
const Calls kIpset = {"ipset.new", "ipset.generate_configuration", "ipset.apply_config"};

// --- the ordered part and its rollback

TEST_F(RebuildTest, OrderOfStepsAndRollbackByCase) {
    // The rebuild waits for most of its sub-tasks, so a worker has to be running to answer them.
    // It lives until the end of the test and serves every case; the cases steer it through Redis
    // keys.
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    // One row of the table. `proxy_setting` is the switch in the settings file and decides between
    // starting and stopping the proxy; the "proxy" value in `data` decides whether its
    // configuration is regenerated. `subtasks` leaves out the tunnel update that a rollback adds,
    // which the loop appends itself.
    struct Case {
        const char* what;
        json data;
        bool proxy_setting;
        std::vector<std::pair<std::string, Fault>> faults;
        std::vector<std::string> failing_tasks;
        std::string result;
        Calls calls;
        Calls subtasks;
    };
    // Files are generated before they are applied: the proxy's and then the iptables rules are
    // written, and after that iptables is applied ahead of the proxy. The address sets are loaded
    // before either.
    const Calls applied_with_proxy =
        joined({kIpset,
                {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db",
                 "squid.generate_configuration", "iptables.generate_configuration",
                 "iptables.set_static_ruleset", "iptables.apply_config", "squid.apply_config"}});
    // With the payload's proxy switch off the proxy is still started and its helper data renewed,
    // but neither squid.generate_configuration nor squid.apply_config appears.
    const Calls applied_keeping_proxy =
        joined({kIpset,
                {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db",
                 "iptables.generate_configuration", "iptables.set_static_ruleset", "iptables.apply_config"}});
    const json with_proxy = {{"internal", true}, {"proxy", true}};
    const json without_proxy = {{"internal", true}, {"proxy", false}};
    // The reverse of the order in which the programs are applied: sets, iptables, proxy going
    // forward, and proxy, iptables, sets going back.
    const Calls full_rollback = {"squid.restore", "iptables.restore", "ipset.restore"};
    // The query for active route rules appears just where the proxy is regenerated, as its answer
    // goes into the proxy's configuration; the other successful cases go straight to the four
    // steps.
    const Calls all_subtasks = joined({{"route.get_active_rules"}, kFourSubtasks});
    // The failing cases share one rule: a program is restored once its generate_configuration has
    // returned, and not before. A raise in iptables.generate_configuration thus restores the proxy
    // and the sets, but not iptables. A proxy apply that answers false is followed by a reload
    // after its restore, while one that raises is not. Within the rollback one failing restore
    // does not keep the others from running, and the error reported is the first one.
    const std::vector<Case> cases = {
        {"everything in order, the proxy regenerated",
         with_proxy,
         true,
         {},
         {},
         "true",
         applied_with_proxy,
         joined({all_subtasks, {"system.update_connector_tunnel"}})},
        {"proxy enabled, proxy switch off: started and fed, not regenerated",
         without_proxy,
         true,
         {},
         {},
         "true",
         applied_keeping_proxy,
         joined({kFourSubtasks, {"system.update_connector_tunnel"}})},
        {"proxy disabled, proxy switch on: stopped, nothing else of it",
         with_proxy,
         false,
         {},
         {},
         "true",
         joined({kIpset,
                 {"iptables.new", "squid.new", "squid.stop", "iptables.generate_configuration",
                  "iptables.set_static_ruleset", "iptables.apply_config"}}),
         joined({kFourSubtasks, {"system.update_connector_tunnel"}})},
        {"address-set apply false: only the sets restored",
         with_proxy,
         true,
         {{"ipset.apply_config", Fault::answer_false}},
         {},
         R"({"code": "m_firewall", "text": "IPSET APPLY FAILED"})",
         joined({kIpset, {"ipset.restore"}}),
         {}},
        {"address-set generation raises: nothing written, nothing restored",
         with_proxy,
         true,
         {{"ipset.generate_configuration", Fault::raise}},
         {},
         "ipset.generate_configuration raised",
         {"ipset.new", "ipset.generate_configuration"},
         {}},
        {"address-set object cannot be made: nothing restored",
         with_proxy,
         true,
         {{"ipset.new", Fault::raise}},
         {},
         "ipset.new raised",
         {"ipset.new"},
         {}},
        {"proxy object cannot be made: only the sets restored (iptables' file was not written)",
         with_proxy,
         true,
         {{"squid.new", Fault::raise}},
         {},
         "squid.new raised",
         joined({kIpset, {"iptables.new", "squid.new", "ipset.restore"}}),
         {}},
        {"proxy on but it does not start: only the sets restored",
         with_proxy,
         true,
         {{"squid.start", Fault::answer_false}},
         {},
         R"({"code": "m_firewall", "text": "SQUID START FAILED"})",
         joined({kIpset, {"iptables.new", "squid.new", "squid.start", "ipset.restore"}}),
         {}},
        {"proxy helper data raises: only the sets restored",
         with_proxy,
         true,
         {{"squid.configure_proxy_helper_db", Fault::raise}},
         {},
         "squid.configure_proxy_helper_db raised",
         joined({kIpset,
                 {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db",
                  "ipset.restore"}}),
         {}},
        {"proxy render refuses: its file was not written, only the sets restored",
         with_proxy,
         true,
         {{"squid.generate_configuration", Fault::raise}},
         {},
         "squid.generate_configuration raised",
         joined({kIpset,
                 {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db",
                  "squid.generate_configuration", "ipset.restore"}}),
         {"route.get_active_rules"}},
        {"iptables generation raises: the proxy file and the sets restored",
         with_proxy,
         true,
         {{"iptables.generate_configuration", Fault::raise}},
         {},
         "iptables.generate_configuration raised",
         joined({kIpset,
                 {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db",
                  "squid.generate_configuration", "iptables.generate_configuration", "squid.restore",
                  "ipset.restore"}}),
         {"route.get_active_rules"}},
        {"static ruleset false, proxy regenerated: all three restored",
         with_proxy,
         true,
         {{"iptables.set_static_ruleset", Fault::answer_false}},
         {},
         R"({"code": "m_firewall", "text": "IPTABLES STATIC RULES FAILED"})",
         joined({kIpset,
                 {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db",
                  "squid.generate_configuration", "iptables.generate_configuration",
                  "iptables.set_static_ruleset"},
                 full_rollback}),
         {"route.get_active_rules"}},
        {"static ruleset false, proxy kept: its file is not restored",
         without_proxy,
         true,
         {{"iptables.set_static_ruleset", Fault::answer_false}},
         {},
         R"({"code": "m_firewall", "text": "IPTABLES STATIC RULES FAILED"})",
         joined({kIpset,
                 {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db",
                  "iptables.generate_configuration", "iptables.set_static_ruleset", "iptables.restore",
                  "ipset.restore"}}),
         {}},
        {"iptables apply false",
         with_proxy,
         true,
         {{"iptables.apply_config", Fault::answer_false}},
         {},
         R"({"code": "m_firewall", "text": "IPTABLES APPLY FAILED"})",
         joined({Calls(applied_with_proxy.begin(), applied_with_proxy.end() - 1), full_rollback}),
         {"route.get_active_rules"}},
        {"proxy apply false",
         with_proxy,
         true,
         {{"squid.apply_config", Fault::answer_false}},
         {},
         R"({"code": "m_firewall", "text": "SQUID APPLY FAILED"})",
         joined({applied_with_proxy, {"squid.restore", "squid.reload", "iptables.restore", "ipset.restore"}}),
         {"route.get_active_rules"}},
        {"proxy apply raises its own error",
         with_proxy,
         true,
         {{"squid.apply_config", Fault::raise}},
         {},
         "squid.apply_config raised",
         joined({applied_with_proxy, full_rollback}),
         {"route.get_active_rules"}},
        {"route rule query fails",
         with_proxy,
         true,
         {},
         {"route.get_active_rules"},
         "runtime_error: route.get_active_rules failed",
         joined({kIpset,
                 {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db"},
                 {"ipset.restore"}}),
         {"route.get_active_rules"}},
        {"a raising proxy restore: the others still run, the first error stays",
         with_proxy,
         true,
         {{"iptables.set_static_ruleset", Fault::answer_false}, {"squid.restore", Fault::raise}},
         {},
         R"({"code": "m_firewall", "text": "IPTABLES STATIC RULES FAILED"})",
         joined({kIpset,
                 {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db",
                  "squid.generate_configuration", "iptables.generate_configuration",
                  "iptables.set_static_ruleset"},
                 full_rollback}),
         {"route.get_active_rules"}},
        {"every restore raises",
         with_proxy,
         true,
         {{"iptables.apply_config", Fault::raise},
          {"squid.restore", Fault::raise},
          {"iptables.restore", Fault::raise},
          {"ipset.restore", Fault::raise}},
         {},
         "iptables.apply_config raised",
         joined({Calls(applied_with_proxy.begin(), applied_with_proxy.end() - 1), full_rollback}),
         {"route.get_active_rules"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's fail keys and records. It has to come before the new fail
        // keys are set, as it deletes everything under "test:".
        reset_standins();
        for (const auto& task : c.failing_tasks) redis({"SET", "test:fail:" + task, "1"});
        settings(c.proxy_setting, false, true);
        make_firewall();
        // The faults belong to the journal that make_firewall() has just replaced, so they can be
        // entered only now.
        for (const auto& [call, fault] : c.faults) journal_.faults[call] = fault;
        // Comes last of the preparations, so that the errors read below are this case's own.
        forget_lines();

        EXPECT_EQ(rebuild(c.data), c.result);
        EXPECT_EQ(calls(), c.calls);
        // Each object made ends after the last restore, and a successful
        // rebuild keeps them past its last waited sub-task.
        const std::string waited =
            std::to_string(c.result == "true" ? c.subtasks.size() - 1 : c.subtasks.size());
        // The count in each end mark is the number of waited sub-tasks. The first case lists six,
        // of which the tunnel update is unawaited, giving "@5"; "iptables apply false" lists one,
        // giving "@1".
        Calls made_ends;
        // Objects are expected to end in the reverse order of their making: proxy, iptables, sets.
        // One that could not be made, or whose turn did not come, is left out.
        for (const std::string program : {"squid", "iptables", "ipset"})
            if (made(c.calls, c.faults, program)) made_ends.push_back(program + ".destroyed@" + waited);
        EXPECT_EQ(ends(), made_ends);
        // A rollback that reloaded iptables emptied the connector chains: the
        // connector-tunnel update is sent then too, unawaited.
        Calls expected_subtasks = c.subtasks;
        // The test is on the expected calls, not on the outcome: a failure that restores just the
        // sets, such as a proxy that does not start, sends no update.
        if (c.result != "true" && std::count(c.calls.begin(), c.calls.end(), "iptables.restore") > 0)
            expected_subtasks.push_back("system.update_connector_tunnel");
        // The update may still be on its way when the rebuild returns. Waiting for it also keeps
        // it from landing in the next case's list after the reset.
        EXPECT_TRUE(eventually([&] { return subtasks().size() == expected_subtasks.size(); }));
        if (c.result == "true") {
            // The connector-tunnel update is sent last, unawaited.
            EXPECT_EQ(caller_["event"], "system.update_connector_tunnel");
            EXPECT_EQ(lines().back(), "INFO | QOS and routes applied successfully");
        } else {
            // During a rollback the update is sent without the caller's record moving on to it,
            // unlike after a success, so the record still shows an earlier event.
            EXPECT_NE(caller_["event"], "system.update_connector_tunnel");
            ASSERT_FALSE(errors().empty());
            // Restores that fail write their error lines first, so the rebuild's own line is the
            // last one.
            EXPECT_EQ(errors().back(), "ERROR | Error occured while recreate rules. Err: " + c.result);
        }
        EXPECT_EQ(subtask_events(), expected_subtasks);
        expect_id_chain();
    }
}

// A shaping or routing step that fails has put back its own state: the
// address sets, iptables and the proxy stay as the rebuild applied them, the
// other steps still run, and the rebuild fails naming the step.
TEST_F(RebuildTest, AFailedShapingOrRoutingStepUndoesNothingAndIsNamed) {
    // The fail keys set below act in this worker, so the errors cross the queue as real task
    // failures do.
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    const Calls applied_with_proxy =
        joined({kIpset,
                {"iptables.new", "squid.new", "squid.start", "squid.configure_proxy_helper_db",
                 "squid.generate_configuration", "iptables.generate_configuration",
                 "iptables.set_static_ruleset", "iptables.apply_config", "squid.apply_config"}});
    // Each failed step follows this sentence as its name, a colon and the task's error; several
    // are joined by "; ".
    const std::string head =
        "The firewall rules are in force; traffic shaping and routing were not fully applied: ";
    // The three rows fail the last step, a middle one and the first two together. The last row
    // shows that a second failure is added to the message and does not replace the first.
    const struct {
        const char* what;
        std::vector<std::string> failing;
        std::string error;
    } cases[] = {
        {"the last QoS step",
         {"qos.recreate_rules"},
         head + "qos.recreate_rules: runtime_error: qos.recreate_rules failed"},
        {"the routing step: the shaping step still goes",
         {"route.recreate_rules"},
         head + "route.recreate_rules: runtime_error: route.recreate_rules failed"},
        {"both flushes",
         {"qos.flush_current_ruleset", "route.flush_current_ruleset"},
         head + "qos.flush_current_ruleset: runtime_error: qos.flush_current_ruleset failed; "
                "route.flush_current_ruleset: runtime_error: route.flush_current_ruleset failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_standins();
        for (const auto& task : c.failing) redis({"SET", "test:fail:" + task, "1"});
        make_firewall();
        forget_lines();
        EXPECT_EQ(rebuild({{"internal", true}, {"proxy", true}}), c.error);
        // Equality with the list of a successful run rules out any restore call, since one would
        // appear as an extra entry.
        EXPECT_EQ(calls(), applied_with_proxy);
        // Every step went, then the connector tunnels' refresh, as after success.
        EXPECT_TRUE(eventually([] { return subtasks().size() == 6; }));
        EXPECT_EQ(subtask_events(),
                  joined({{"route.get_active_rules"}, kFourSubtasks, {"system.update_connector_tunnel"}}));
        // Here the record has moved on to the update even though the rebuild raised, because this
        // failure takes the same path to the end as a success and not the one through the
        // rollback.
        EXPECT_EQ(caller_["event"], "system.update_connector_tunnel");
        expect_id_chain();
        // The whole list is compared, so the failed steps are reported in one line together and
        // not in a line each.
        EXPECT_EQ(errors(),
                  std::vector<std::string>{"ERROR | Error occured while recreate rules. Err: " + c.error});
    }
}

TEST_F(RebuildTest, ARestoreThatRaisesIsReportedAndTheOriginalErrorRaised) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    // The first and the last restore raise and the middle one does not, so the test sees that the
    // rollback goes on after a failure.
    journal_.faults = {{"iptables.apply_config", Fault::answer_false},
                       {"squid.restore", Fault::raise},
                       {"ipset.restore", Fault::raise}};
    caller_ = event_record("firewall.rebuild", {{"internal", true}, {"proxy", true}});
    // Called directly and not through rebuild(), which would reduce the error to its text: here
    // the type is checked too, with code and text as separate values.
    try {
        firewall_->recreate_rules(caller_);
        ADD_FAILURE() << "the rebuild did not fail";
    } catch (const library::helper::errors::ErrorText& error) {
        EXPECT_EQ(error.code(), "m_firewall");
        EXPECT_EQ(error.text(), "IPTABLES APPLY FAILED");
    }
    // The order shows the course of events: each failed restore is logged as it happens, and the
    // original error follows once the rollback is over.
    EXPECT_EQ(
        errors(),
        (std::vector<std::string>{
            "ERROR | Restoring the proxy configuration failed. Err: squid.restore raised",
            "ERROR | Restoring the ipset configuration failed. Err: ipset.restore raised",
            R"(ERROR | Error occured while recreate rules. Err: {"code": "m_firewall", "text": "IPTABLES APPLY FAILED"})"}));
    // iptables stands between the two failing restores; one call proves that it was neither
    // skipped nor repeated.
    EXPECT_EQ(std::count(journal_.calls.begin(), journal_.calls.end(), "iptables.restore"), 1);
}

TEST_F(RebuildTest, WhatEachProgramIsGivenAndTheLogOfASuccess) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    const json route_rules = {{"user", json::array({{{"id", 9}}})}, {"group", json::array()}};
    redis({"SET", "test:result:route.get_active_rules", platform::json_text::compact(route_rules)});
    ASSERT_EQ(rebuild({{"internal", true}, {"proxy", true}}), "true");

    // The expected configuration is the file's content with four keys laid over it from the
    // inventory, which a separate Firewall object collects here.
    const json inventory = Firewall()._get_network_information();
    json config = configuration();
    config["networks"] = inventory["networks"];
    config["wan_networks"] = inventory["wan_networks"];
    config["ha_links"] = inventory["ha_links"];
    config["local_addresses"] = inventory["local_addresses"];
    // Makes sure that the inventory gives an object here, so the comparisons below really tell it
    // from the "stale" string in the devices file.
    ASSERT_EQ(config["networks"].type(), json::value_t::object);

    // Compares everything the double saw, so the address sets are given the configuration and no
    // further attribute.
    EXPECT_EQ(journal_.seen["ipset.generate_configuration"], json({{"configuration", config}}));
    // Mode passed on as the settings give it; proxy and IPS switches, and
    // technical support off as the settings file says.
    const json iptables = journal_.seen["iptables.generate_configuration"];
    // IPS is off and the proxy on in the fixture's settings. As the two values differ, mixing up
    // the switches would show.
    EXPECT_EQ(iptables["ips_active"], false);
    EXPECT_EQ(iptables["proxy_active"], true);
    EXPECT_EQ(iptables["mode"], "stateful");
    EXPECT_EQ(iptables["ts_enabled"], false);
    EXPECT_EQ(iptables["configuration"], config);
    // Keyword, website and category rules go to the proxy; the application
    // rule, the plain rule and the port forward to iptables, in file order.
    EXPECT_EQ(iptables["rules"], json({1, 4, 5}));
    const json helper_db = journal_.seen["squid.configure_proxy_helper_db"];
    // The other half of the split of the six rules. Each id occurs in one of the two lists, so no
    // rule is lost or handled twice.
    EXPECT_EQ(helper_db["rules"], json({2, 3, 6}));
    EXPECT_EQ(helper_db["configuration"], config);
    EXPECT_EQ(helper_db["state"], true);
    EXPECT_EQ(helper_db["antivirus_state"], true);
    // The double notes the attributes at the time of the call. The empty object here and the full
    // one at the helper data step pin the moment at which the configuration is set.
    EXPECT_EQ(journal_.seen["squid.start"]["configuration"], json::object());  // set after the start
    const json generated = journal_.seen["squid.generate_configuration"];
    // Must be present when the proxy's file is generated, which is why the query is sent and
    // awaited between the helper data step and this one.
    EXPECT_EQ(generated["active_route_rules"], route_rules);
    EXPECT_EQ(generated["network_information"], inventory);

    // The comparison is exact, so it also requires that no helper process is running: a signal
    // sent to one would add a DEBUG line.
    EXPECT_EQ(lines(), (std::vector<std::string>{"INFO | Firewall recreate rules started.",
                                                 "INFO | IP set configuration applied successfully",
                                                 "DEBUG | Active rules are exist",
                                                 "DEBUG | Configured squid proxy helper db",
                                                 "INFO | Squid generated configuration successfully",
                                                 "INFO | IP tables generated configuration successfully",
                                                 "INFO | IP tables static ruleset setted successfully",
                                                 "INFO | IP tables configuration applied successfully",
                                                 "INFO | Squid configuration applied successfully",
                                                 "INFO | QOS and routes applied successfully"}));
}

TEST_F(RebuildTest, PayloadSwitchesDefaultsAndJsonText) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    // In these rows both payload switches have the same value, so `regenerated` stands for
    // "internal" as well and one flag decides which of the two outcomes is expected.
    struct Case {
        const char* what;
        json data;
        bool regenerated;
    };
    const std::vector<Case> cases = {
        {"map", {{"internal", true}, {"proxy", true}}, true},
        {"JSON text of the same map", R"({"internal": true, "proxy": true})", true},
        {"nothing given: both false", json::object(), false},
        {"JSON text of an empty map", "{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_standins();
        // Asked of the cloud only while `internal` is false; its empty answer
        // ends the rebuild before anything is made.
        cloud_.clear();
        // An empty array is the cloud's answer that the rebuild reports as "NO RESPONSE FROM
        // CLOUD". It is used for the rows without "internal", whose request shows that the missing
        // value counts as false.
        dataset_answer(json::array());
        make_firewall();
        const std::string result = rebuild(c.data);
        const bool internal = c.regenerated;
        // With "internal" true no request may go out at all; otherwise there is exactly one, for
        // the dataset.
        EXPECT_EQ(request_paths(), internal ? Calls{} : Calls{"GET /firewall/dataset"});
        if (internal) {
            EXPECT_EQ(result, "true");
            EXPECT_EQ(
                std::count(journal_.calls.begin(), journal_.calls.end(), "squid.generate_configuration"), 1);
            // The unawaited tunnel update arrives before the next case begins.
            EXPECT_TRUE(eventually([] {
                // An empty list has no last element, so that is checked before back() is called.
                const auto events = subtask_events();
                return !events.empty() && events.back() == "system.update_connector_tunnel";
            }));
        } else {
            EXPECT_EQ(result, "NO RESPONSE FROM CLOUD");
            // Neither a program object nor a sub-task may exist yet, as the dataset comes before
            // the ordered part.
            EXPECT_TRUE(journal_.calls.empty());
            EXPECT_TRUE(subtasks().empty());
            // An error before the ordered part: no line of the rebuild's own.
            EXPECT_EQ(lines().back(), "INFO | Firewall recreate rules started.");
        }
    }
    // Payload data that is no map ends the call before anything is read.
    forget_lines();
    // Three ways of not being a map: JSON text of an array, text that is not valid JSON, and a
    // number. The error texts are left open; what counts is that the call fails.
    EXPECT_NE(rebuild("[1]"), "true");
    EXPECT_NE(rebuild("{"), "true");
    EXPECT_NE(rebuild(42), "true");
    // Not even the line that the rebuild has started is written, so the payload is read before
    // anything is logged.
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(RebuildTest, InternalFalseFetchesTheDevicesDataFirst) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    const json device = {{"mac", kActiveMac}, {"ip", "192.168.1.10"}};
    const json user = {{"id", 12}, {"type", "user"}, {"devices", json::array({device})}};
    // The only rule has id 7, which the fixture's rule file does not contain. When iptables is
    // given exactly that one, the selection must have read the file written from this answer.
    dataset_answer({{"online", json::array({{{"id", 4}, {"users", json::array({user})}}})},
                    {"firewall_rules", json::array({rule(7, "user", 12, "ip", "8.8.4.4")})},
                    {"forwarding_rules", json::array()}});
    ASSERT_EQ(rebuild({{"internal", false}, {"proxy", false}}), "true");
    EXPECT_EQ(request_paths(), Calls{"GET /firewall/dataset"});
    // The fresh rule file is the one selected from.
    EXPECT_EQ(journal_.seen["iptables.generate_configuration"]["rules"], json({7}));
    // Then the QoS and routing rule documents are fetched too.
    EXPECT_TRUE(eventually([] { return subtasks().size() == 7; }));
    // Seven records: two document fetches, the four steps and the unawaited update. Without proxy
    // regeneration both fetches stand together right before the first flush.
    EXPECT_EQ(subtask_events(), joined({{"route.request_rules", "qos.request_rules"},
                                        kFourSubtasks,
                                        {"system.update_connector_tunnel"}}));
    expect_id_chain();
}

TEST_F(RebuildTest, ARefusedDatasetKeepsTheDevicesConfigurationAndIsLogged) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    // The file's bytes are kept for a comparison after the refusal, which would reveal a partial
    // or reformatted write as well.
    const std::string before = vesk::testing::read_file(kDevices);
    // The id "7; id" is the unusual part of this dataset: it is no plain number, while the MAC and
    // IP address have their ordinary form.
    const json device = {{"mac", "aa:bb:cc:00:00:77"}, {"ip", "192.168.1.77"}, {"user_id", "7; id"}};
    const json user = {{"id", "7; id"}, {"type", "user"}, {"devices", json::array({device})}};
    dataset_answer({{"online", json::array({{{"id", 4}, {"users", json::array({user})}}})},
                    {"firewall_rules", json::array({rule(7, "user", 12, "ip", "8.8.4.4")})},
                    {"forwarding_rules", json::array()}});
    const std::string result = rebuild({{"internal", false}, {"proxy", false}});
    EXPECT_NE(result, "true");
    EXPECT_TRUE(journal_.calls.empty());
    EXPECT_TRUE(subtask_events().empty());
    // A refusal has a message of its own, different from that of an error in the ordered part, and
    // is the single error line.
    EXPECT_EQ(errors(), std::vector<std::string>{"ERROR | Firewall recreate rules refused. Err: " + result});
    // The configuration in force stays, so a later recreation of the address
    // sets loads nothing of the refused user.
    EXPECT_EQ(vesk::testing::read_file(kDevices), before);
    make_firewall();
    // recreate_ipset() reads the devices file anew, so it shows what a later caller would load
    // after the refusal.
    ASSERT_TRUE(firewall_->recreate_ipset());
    const json seen = journal_.seen["ipset.generate_configuration"]["configuration"];
    EXPECT_EQ(seen["Devices"], json::parse(before)["Devices"]);
    EXPECT_FALSE(seen["Users"].contains("7; id"));
}

TEST_F(RebuildTest, TheProxyAndTheRoutingScriptFollowOneRouteDocument) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    // No user is online, which is still a usable dataset: unlike the empty array in the payload
    // test, this answer lets the rebuild go on.
    dataset_answer({{"online", json::array()},
                    {"firewall_rules", json::array({rule(7, "user", 12, "ip", "8.8.4.4")})},
                    {"forwarding_rules", json::array()}});
    ASSERT_EQ(rebuild({{"internal", false}, {"proxy", true}}), "true");
    // The route document is fetched once, before the proxy asks which route
    // rules are in force, and the routing script is rebuilt from it.
    EXPECT_TRUE(eventually([] { return subtasks().size() == 8; }));
    // Compared with the run without the proxy, route.request_rules has moved ahead of the query,
    // and it is not sent a second time before the four steps. qos.request_rules stays at its usual
    // place.
    EXPECT_EQ(subtask_events(),
              joined({{"route.request_rules", "route.get_active_rules", "qos.request_rules"},
                      kFourSubtasks,
                      {"system.update_connector_tunnel"}}));
    expect_id_chain();
}

TEST_F(RebuildTest, NoActiveRulesLeavesBothListsEmpty) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    // Replaces the fixture's six rules by one that is not active at the time the tests run at, so
    // the selection comes out empty although the file is not.
    rule_file(json::array({forward(5, "T")}));  // not on Mondays
    // Having nothing to apply is no failure: the rebuild goes through all its steps with empty
    // lists.
    ASSERT_EQ(rebuild({{"internal", true}, {"proxy", true}}), "true");
    // Read at the apply and not at the generation, so it also shows that the lists stayed empty up
    // to the last step.
    EXPECT_EQ(journal_.seen["iptables.apply_config"]["rules"], json::array());
    EXPECT_EQ(journal_.seen["squid.apply_config"]["rules"], json::array());
    const auto all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "DEBUG | Active rules are not exist"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "DEBUG | Active rules are exist"), 0);
}

TEST_F(RebuildTest, ProxyDisabledSaysSoAndTellsIptables) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    // Each switch is the opposite of the fixture's. Values left over or taken from a default would
    // not match the checks below.
    settings(false, true, false);
    ASSERT_EQ(rebuild({{"internal", true}, {"proxy", true}}), "true");
    const json iptables = journal_.seen["iptables.generate_configuration"];
    EXPECT_EQ(iptables["proxy_active"], false);
    EXPECT_EQ(iptables["ips_active"], true);
    // The antivirus and proxy states are already set when the proxy is stopped, whereas the
    // configuration is set only after a start.
    EXPECT_EQ(journal_.seen["squid.stop"]["antivirus_state"], false);
    EXPECT_EQ(journal_.seen["squid.stop"]["state"], false);
    const auto all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "DEBUG | Squid service is not active"), 1);
}

TEST_F(RebuildTest, EmptySettingsReturnFalseAndTouchNothing) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    fs::remove(kIps);  // fetched through system.get_settings, which answers false
    // Missing settings end the rebuild with a returned false and not with an exception, which
    // rebuild() would have turned into the error's text.
    EXPECT_EQ(rebuild({{"internal", true}, {"proxy", true}}), "false");
    EXPECT_TRUE(journal_.calls.empty());
    EXPECT_EQ(subtask_events(), Calls{"system.get_settings"});
    // The full list is compared, so the rebuild stops right after its first line; the reason goes
    // to the error file alone.
    EXPECT_EQ(lines(), std::vector<std::string>{"INFO | Firewall recreate rules started."});
    EXPECT_EQ(errors(), std::vector<std::string>{"ERROR | Firewall settings could not be retrieved"});
}

// --- the helpers' signals

TEST_F(RebuildTest, SignalsReachTheHelpersOnlyAndAFailedKillDoesNotStopTheNext) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    const fs::path folder = "/tmp/rebuild-helpers";
    // A record file left by an earlier run would already contain "ready" and signal lines, and the
    // waits below would end too soon.
    fs::remove_all(folder);
    fs::create_directories(folder / "bin");
    const fs::path standin = vesk::testing::build_dir() / "tests" / "support-bin" / kHelper;
    ASSERT_TRUE(fs::exists(standin));
    // The same program under the SSL-exemption helper's name and an editor's.
    fs::create_symlink(standin, folder / "bin" / kSslHelper);
    fs::create_symlink(standin, folder / "bin" / "vi");
    // This link lets the helper be started by its bare name through PATH.
    fs::create_symlink(standin, folder / "bin" / kHelper);
    // Copied into a string because setenv may make the pointer from getenv invalid. The copy is
    // also what PATH is set back to at the end.
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", ((folder / "bin").string() + ":" + path).c_str(), 1);

    const auto record = [&](const std::string& name) { return (folder / name).string(); };
    // Before a process has written its record the file does not exist; an empty text then lets the
    // waits simply try again.
    const auto events = [&](const std::string& name) {
        return fs::exists(record(name)) ? read_file(record(name)) : std::string();
    };
    // Each child's first argument is the file that it records into. This one has a full path as
    // argv[0] and a further argument behind it, so the search must cope with both.
    Child by_path({standin.string(), record("a"), "--anything"});
    Child by_name({kHelper, record("b")});  // argv[0] is the bare name
    Child ssl({(folder / "bin" / kSslHelper).string(), record("ssl")});
    // An editor whose argument names the helper records into its folder.
    Child editor({"vi", kHelper}, folder.string());
    // The helper's name stands inside the shell's command line, as an argument of the no-op ":". A
    // search that is not tied to the first word would find it, and USR2 would end the shell, which
    // has no handler for it.
    Child shell({"sh", "-c", std::string("sleep 30; : ") + kHelper});
    // A signal sent while a process is still starting could end it or go unrecorded, so the
    // rebuild waits for each "ready".
    for (const char* name : {"a", "b", "ssl", kHelper})
        ASSERT_TRUE(eventually([&] { return events(name).find("ready") != std::string::npos; })) << name;

    ASSERT_EQ(rebuild({{"internal", true}, {"proxy", true}}), "true");
    EXPECT_TRUE(eventually([&] { return events("a").find("USR2") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return events("b").find("USR2") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return events("ssl").find("USR1") != std::string::npos; }));
    // The whole record is compared: one USR2, no USR1, and the pid in it shows that the signal
    // reached this very process.
    EXPECT_EQ(events("a"),
              "ready " + std::to_string(by_path.pid()) + "\nUSR2 " + std::to_string(by_path.pid()) + "\n");
    EXPECT_EQ(events("ssl").find("USR2"), std::string::npos);
    // The editor has the helper's name as its argument, not as its first word, so its record must
    // end after "ready".
    EXPECT_EQ(events(kHelper), "ready " + std::to_string(editor.pid()) + "\n");
    EXPECT_TRUE(shell.running());
    EXPECT_TRUE(editor.running());
    auto all = lines();
    // The line is written once for each process reached. Both ways of starting the helper are
    // checked, by path and by bare name.
    EXPECT_EQ(std::count(all.begin(), all.end(),
                         "DEBUG | Signal USR2 was sent to pid: " + std::to_string(by_path.pid())),
              1);
    EXPECT_EQ(std::count(all.begin(), all.end(),
                         "DEBUG | Signal USR2 was sent to pid: " + std::to_string(by_name.pid())),
              1);
    EXPECT_TRUE(errors().empty());

    // The proxy switch off: USR2 again, and USR1 too, as the address sets
    // were loaded all the same.
    forget_lines();
    make_firewall();
    ASSERT_EQ(rebuild({{"internal", true}, {"proxy", false}}), "true");
    EXPECT_TRUE(eventually([&] {
        // The first and the last "USR2" are at different places only when there are at least two,
        // one from each rebuild so far.
        const std::string a = events("a");
        return a.find("USR2") != a.rfind("USR2");
    }));
    // The comparison below takes the full text with this line twice, so each of the two rebuilds
    // has sent exactly one USR1.
    const std::string usr1 = "USR1 " + std::to_string(ssl.pid()) + "\n";
    EXPECT_TRUE(eventually([&] {
        return events("ssl") == "ready " + std::to_string(ssl.pid()) + "\n" + usr1 + usr1;
    })) << events("ssl");

    // A search that names a process gone since, then a live one: the first
    // kill fails and is reported, the second is still sent.
    pid_t gone = ::fork();
    // The child leaves through _Exit, so no destructor or exit handler inherited from the test
    // runs in it. Once it is reaped below, its pid belongs to no process and the kill has
    // something to fail on.
    if (gone == 0) std::_Exit(0);
    ::waitpid(gone, nullptr, 0);
    {
        // The replacement for pgrep lasts until the end of this block; the rebuilds after it
        // search with the real program again.
        vesk::testing::Shim shim;
        shim.on_path({"pgrep"});
        // The answer holds three lines: a pid that is gone, a live one and a word that is no
        // number. The live one in the middle shows that a failure before it does not end the loop.
        shim.answer("pgrep", "*", 0,
                    std::to_string(gone) + "\n" + std::to_string(by_path.pid()) + "\nnot-a-pid\n");
        forget_lines();
        make_firewall();
        ASSERT_EQ(rebuild({{"internal", true}, {"proxy", false}}), "true");
        // Run as its words, no shell; the pattern anchored to the first word.
        const auto searches = shim.calls("pgrep");
        // The pattern accepts the name at the start, after an optional path without spaces,
        // followed by a space or the end. "/x/bin/NAME file" and "NAME file" match; "vi NAME" does
        // not, because "vi " contains a space and no slash.
        const std::vector<std::string> expected = {"-f", std::string("^([^ ]*/)?") + kHelper + "( |$)"};
        EXPECT_EQ(std::count_if(searches.begin(), searches.end(),
                                [&](const auto& search) { return search.args == expected; }),
                  1);
    }
    all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(),
                         "DEBUG | Signal USR2 was sent to pid: " + std::to_string(by_path.pid())),
              1);
    // Both failures are reported in the order of the search's answer. The second one is turned
    // down as no process id, without the system's error text that the first one has.
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "ERROR | Signal USR2 was not sent to pid: " + std::to_string(gone) +
                      " output:  error No such process",
                  "ERROR | Signal USR2 was not sent to pid: not-a-pid output:  error not a process id"}));
    EXPECT_TRUE(eventually([&] {
        const std::string a = events("a");
        std::size_t count = 0;
        // Counts every "USR2" by searching on from just behind the last hit. Three rebuilds have
        // run by now, and each sent one, including the one with the replaced search.
        for (auto at = a.find("USR2"); at != std::string::npos; at = a.find("USR2", at + 1)) ++count;
        return count == 3;
    }));
    EXPECT_TRUE(shell.running());

    // A rolled-back rebuild tells the SSL-exemption helper after the load and
    // after the sets were put back; a recreation of the sets alone tells it
    // too.
    const auto usr1_count = [&] {
        // The record is read anew at each call, so the count can be polled while signals are still
        // arriving.
        const std::string text = events("ssl");
        std::size_t count = 0;
        for (auto at = text.find("USR1"); at != std::string::npos; at = text.find("USR1", at + 1)) ++count;
        return count;
    };
    // Still two after three rebuilds: during the third one the replaced pgrep did not name this
    // process.
    EXPECT_EQ(usr1_count(), 2u);
    make_firewall();
    // iptables fails after the sets were loaded, so they are loaded and then put back. Each of the
    // two brings one USR1, taking the count from 2 to 4.
    journal_.faults["iptables.apply_config"] = Fault::answer_false;
    EXPECT_NE(rebuild({{"internal", true}, {"proxy", false}}), "true");
    EXPECT_TRUE(eventually([&] { return usr1_count() == 4; })) << events("ssl");
    make_firewall();
    EXPECT_TRUE(firewall_->recreate_ipset());
    EXPECT_TRUE(eventually([&] { return usr1_count() == 5; })) << events("ssl");
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(RebuildTest, NoHelperRunningSendsNothingAndSaysNothing) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    Child shell({"sh", "-c", std::string("sleep 30; : ") + kHelper});
    ASSERT_EQ(rebuild({{"internal", true}, {"proxy", true}}), "true");
    // The check covers any line with "Signal", sent or not sent, so an empty search result is not
    // reported as a failure.
    for (const auto& line : lines()) EXPECT_EQ(line.find("Signal"), std::string::npos) << line;
    EXPECT_TRUE(shell.running());
}

// --- traffic shaping and routing

TEST_F(RebuildTest, QosAndRoutesInOrderEachAwaited) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    // `internal` is optional so that a row can leave the argument out and test the method's
    // default. `error` holds a part of the message, not the whole.
    struct Case {
        const char* what;
        std::optional<bool> internal;
        std::vector<std::string> failing;
        std::vector<std::string> answering_false;
        std::string error;  // empty: none
        Calls sent;
    };
    // A sub-task that answers false counts as done, while one that raises is named in the final
    // error. In neither case does the sequence stop, so the sent list depends on `internal` alone.
    const std::vector<Case> cases = {
        {"internal: four", true, {}, {}, "", kFourSubtasks},
        {"not given: internal", std::nullopt, {}, {}, "", kFourSubtasks},
        {"not internal: the rule documents first",
         false,
         {},
         {},
         "",
         joined({{"route.request_rules", "qos.request_rules"}, kFourSubtasks})},
        {"a false answer does not stop the sequence",
         false,
         {},
         {"route.request_rules", "qos.flush_current_ruleset"},
         "",
         joined({{"route.request_rules", "qos.request_rules"}, kFourSubtasks})},
        {"a failure stops nothing and is named",
         true,
         {"route.flush_current_ruleset"},
         {},
         "fully applied: route.flush_current_ruleset: runtime_error: route.flush_current_ruleset failed",
         kFourSubtasks},
        {"a failing fetch stops nothing and is named",
         false,
         {"route.request_rules"},
         {},
         "fully applied: route.request_rules: runtime_error: route.request_rules failed",
         joined({{"route.request_rules", "qos.request_rules"}, kFourSubtasks})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_standins();
        for (const auto& task : c.failing) redis({"SET", "test:fail:" + task, "1"});
        for (const auto& task : c.answering_false) redis({"SET", "test:result:" + task, "false"});
        caller_ = event_record("firewall.rebuild");
        caller_id_ = caller_["id"];
        std::string error;
        try {
            if (c.internal)
                firewall_->rebuild_qos_and_routes(caller_, *c.internal);
            else
                firewall_->rebuild_qos_and_routes(caller_);
        } catch (const std::exception& raised) {
            error = raised.what();
        }
        // An empty expected text is found in any string, so this check says nothing for the rows
        // without an error; the comparison of emptiness after it covers them.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
        EXPECT_EQ(subtask_events(), c.sent);
        // The record stands at the last of the steps, so the connector-tunnel update is not part
        // of this method; the full rebuild adds it.
        EXPECT_EQ(caller_["event"], c.sent.back());  // nothing sent after it
        expect_id_chain();
        // The caller's payload is not passed down: each step is sent with an empty map as its
        // data.
        for (const auto& record : subtasks()) EXPECT_EQ(record["payload"]["data"], json::object());
    }
}

TEST_F(RebuildTest, ASubtaskOutlastingItsWaitFailsTheRebuildButUndoesNothing) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    // Each wait is cut to two seconds while the routing step sleeps for six, so it is the wait
    // that ends and not the task that fails.
    firewall_->subtask_timeout = 2;
    redis({"SET", "test:sleep:route.recreate_rules", "6"});
    const std::string error = rebuild({{"internal", true}, {"proxy", false}});
    // Only the beginning of the message is compared; what follows the step's name is the wait's
    // own error text.
    EXPECT_NE(error.find("fully applied: route.recreate_rules: "), std::string::npos) << error;
    // The shaping step still went, then the connector tunnels' refresh.
    EXPECT_TRUE(eventually([] { return subtask_events().size() == 5; }));
    EXPECT_EQ(subtask_events(), joined({kFourSubtasks, {"system.update_connector_tunnel"}}));
    const Calls journal = calls();
    // The address sets and iptables were already applied when the wait ran out, and a routing step
    // that is too slow does not take them back.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "iptables.restore"), 0);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "ipset.restore"), 0);
    EXPECT_EQ(errors(),
              std::vector<std::string>{"ERROR | Error occured while recreate rules. Err: " + error});
}

// Four sub-tasks of 2.5 s each fit every sub-task's own limit, but not the
// rebuild's: its deadline (its limit less the rollback's margin) ends the
// wait of the one running then, and the one after it is not sent. What was
// applied stays; the rebuild ends in time.
TEST_F(RebuildTest, OneDeadlineForTheWholeRebuildLeavesTimeForTheRollback) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_subtasks"});
    firewall_->rebuild_timeout = 9;
    // The steps end at about 2.5 and 5 seconds; the third would need until 7.5 and is cut at 6. No
    // time is left for qos.recreate_rules then.
    firewall_->rollback_margin = 3;  // the steps have 6 s
    for (const auto& task : kFourSubtasks) redis({"SET", "test:sleep:" + task, "2.5"});
    const auto started = std::chrono::steady_clock::now();
    const std::string error = rebuild({{"internal", true}, {"proxy", false}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(error.find("qos.recreate_rules: the rebuild's time ran out before qos.recreate_rules"),
              std::string::npos)
        << error;
    // The bounds lie on both sides of the 6 second deadline. The lower one shows that the rebuild
    // did use its time, the upper one that it ended before the full 9 seconds.
    EXPECT_LT(took, std::chrono::milliseconds(8500));
    EXPECT_GT(took, std::chrono::milliseconds(5500));
    EXPECT_TRUE(eventually([] { return subtask_events().size() == 4; }));
    // Three steps were sent, the third being the one cut short. The update still goes out after
    // the deadline, as nobody waits for it.
    EXPECT_EQ(subtask_events(), (Calls{"qos.flush_current_ruleset", "route.flush_current_ruleset",
                                       "route.recreate_rules", "system.update_connector_tunnel"}));
    const Calls journal = calls();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "iptables.restore"), 0);

    // A deadline already past raises before the sub-task is sent.
    reset_standins();
    make_firewall();
    // One second less a margin of five puts the deadline before the start, so the very first check
    // fails and the message names the address sets.
    firewall_->rebuild_timeout = 1;
    firewall_->rollback_margin = 5;
    EXPECT_EQ(rebuild({{"internal", true}, {"proxy", false}}),
              "the rebuild's time ran out before the address sets");
    EXPECT_TRUE(journal_.calls.empty());
    EXPECT_TRUE(subtasks().empty());
}

// --- the address sets alone

TEST_F(RebuildTest, RecreateIpsetByCase) {
    // No worker is started in this test, as recreating the sets alone sends no sub-task.
    // `unreadable_devices` replaces the devices file by broken JSON, which fails before an object
    // is made.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Fault>> faults;
        bool unreadable_devices;
        bool result;
        Calls calls;
    };
    // The restore follows the rule of the full rebuild: a load that fails after the generation is
    // put back, while a failed generation has written nothing to put back.
    const std::vector<Case> cases = {
        {"success", {}, false, true, {"ipset.new", "ipset.generate_configuration", "ipset.apply_config"}},
        {"generation raises: nothing written, nothing restored",
         {{"ipset.generate_configuration", Fault::raise}},
         false,
         false,
         {"ipset.new", "ipset.generate_configuration"}},
        {"load raises",
         {{"ipset.apply_config", Fault::raise}},
         false,
         false,
         {"ipset.new", "ipset.generate_configuration", "ipset.apply_config", "ipset.restore"}},
        {"the object cannot be made", {{"ipset.new", Fault::raise}}, false, false, {"ipset.new"}},
        {"unreadable devices configuration: nothing made or restored", {}, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew in every row, so that the broken file of one row cannot reach the next.
        write_file(kDevices, c.unreadable_devices ? "{" : platform::json_text::compact(configuration()));
        make_firewall();
        for (const auto& [call, fault] : c.faults) journal_.faults[call] = fault;
        forget_lines();
        EXPECT_EQ(firewall_->recreate_ipset(), c.result);
        EXPECT_EQ(calls(), c.calls);
        // This method logs under a name of its own and writes no info line, whether it succeeds or
        // not; its result and the error file are what a caller can go by.
        EXPECT_TRUE(lines("firewall.recreate_ipset").empty());
        const auto own = errors("firewall.recreate_ipset");
        if (c.result) {
            EXPECT_TRUE(own.empty());
            const json seen = journal_.seen["ipset.generate_configuration"]["configuration"];
            EXPECT_EQ(seen["Devices"], configuration()["Devices"]);
            // The networks come from the inventory here too, so the "stale" value of the devices
            // file does not get into the sets.
            EXPECT_EQ(seen["networks"], Firewall()._get_network_information()["networks"]);
        } else {
            // The failures of this table are returned as false and logged in a single line, not
            // raised.
            ASSERT_EQ(own.size(), 1u);
            EXPECT_EQ(own[0].rfind("ERROR | ", 0), 0u) << own[0];
        }
        // The object is kept until its restore has ended.
        if (made(c.calls, c.faults, "ipset")) {
            // The end mark comes after the restore, if there was one, as the last entry. The "@0"
            // fits the absence of sub-tasks.
            EXPECT_EQ(journal_.calls.back(), "ipset.destroyed@0");
        }
    }
    // A restore that raises passes its error on.
    write_file(kDevices, platform::json_text::compact(configuration()));
    make_firewall();
    // Here the method differs from the full rebuild, which logs a failing restore and goes on: the
    // error leaves the call, so callers must expect an exception besides a false result.
    journal_.faults = {{"ipset.apply_config", Fault::raise}, {"ipset.restore", Fault::raise}};
    EXPECT_THROW(firewall_->recreate_ipset(), std::runtime_error);
}

}  // namespace
}  // namespace firewall_test
