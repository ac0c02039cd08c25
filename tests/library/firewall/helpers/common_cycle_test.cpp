// The rule managers' common cycle: the rule document from the cloud, render,
// back up, apply with rollback, restore, flush; and the two SQL look-ups.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>

#include "library/helper/api.hpp"
#include "platform/template.hpp"
#include "tests/library/firewall/helpers/policy_fixture.hpp"

namespace {

using namespace policy_test;
using vesk::testing::mysql;

// Drives a rule manager through its working cycle with a canned cloud, real shell scripts and a
// real SQL table. RequestRules answers GET /qos from cloud_ and compares the rule document on disk
// and the error log before and after. ScriptCycle renders a template into rules.sh, lets the
// manager run it, back it up, restore it or flush, and learns from the shared runs file which
// scripts ran and in what order. Lookups inserts rows and checks the maps built from them. The
// failure copy has one fixed path in /tmp, so two ScriptCycle tests must not run at the same time.
class RequestRules : public PolicyTest {};

TEST_F(RequestRules, OnlyAListAnswerReplacesTheRuleDocument) {
    struct Case {
        const char* label;
        CannedReply reply;
        const char* file_after;  // nullptr: the file is as it was
        const char* error_line;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {"list",
         {200, R"([{"id":1,"name":"Caf\u00e9 \"x\"","z":null,"a":[1.5,true]},2])"},
         R"([{"id": 1, "name": "Caf\u00e9 \"x\"", "z": null, "a": [1.5, true]}, 2])",
         nullptr},
        {"empty list", {200, "[]"}, "[]", nullptr},
        {"map",
         {200, R"({"rules":[1]})"},
         nullptr,
         R"(ERROR | UNEXPECTED CLOUD RESPONSE(request_rules): {"response_type": "dict", "response": {"rules": [1]}})"},
        {"empty answer",
         {200, ""},
         nullptr,
         R"(ERROR | UNEXPECTED CLOUD RESPONSE(request_rules): {"response_type": "NoneType", "response": null})"},
        {"text",
         {200, R"("rules")"},
         nullptr,
         R"(ERROR | UNEXPECTED CLOUD RESPONSE(request_rules): {"response_type": "str", "response": "rules"})"},
    };
    const fs::path file = fs::temp_directory_path() / "policy-qos.json";
    for (const auto& c : cases) {
        write_file(file, "old");
        // Clearing also forgets the requests seen so far, so the check on request_paths() below
        // counts this case's single GET and not those of earlier cases.
        cloud_.clear();
        cloud_.on("GET", "/qos", c.reply);
        // The error lines pile up over the whole test, so each case compares only what lies past
        // this mark. In the "empty answer" case the mark is 1, because "map" has logged a line
        // already, and added then holds just the second line.
        const auto errors_before = new_errors().size();
        PolicyRules rules;
        rules.json_config_path = file.string();
        rules.request_rules();

        EXPECT_EQ(read_file(file), c.file_after ? c.file_after : "old") << c.label;
        const auto errors = new_errors();
        const std::vector<std::string> added(errors.begin() + static_cast<long>(errors_before), errors.end());
        EXPECT_EQ(added, c.error_line ? std::vector<std::string>{c.error_line} : std::vector<std::string>{})
            << c.label;
        EXPECT_EQ(request_paths(), std::vector<std::string>{"GET /qos"}) << c.label;
    }
    fs::remove(file);
}

// A status of 500 is no unexpected answer to be logged and passed over: the RequestError reaches
// the caller, and it is raised before the file is touched.
TEST_F(RequestRules, AFailedRequestPassesAndLeavesTheFile) {
    const fs::path file = fs::temp_directory_path() / "policy-qos.json";
    write_file(file, "old");
    cloud_.on("GET", "/qos", CannedReply{500, R"({"error": "down"})"});
    PolicyRules rules;
    rules.json_config_path = file.string();
    EXPECT_THROW(rules.request_rules(), library::helper::api::RequestError);
    EXPECT_EQ(read_file(file), "old");
    fs::remove(file);
}

// A manager's scripts in a folder of their own; every script run appends
// its mark to `runs`, so a test sees which script ran and in what order.
class ScriptCycle : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        // mkdtemp overwrites the six X characters in place with a unique ending, so the name has
        // to be a writable array and not a pointer to a literal.
        char name[] = "/tmp/policy-cycle-XXXXXX";
        dir_ = mkdtemp(name);
        fs::create_directories(dir_ / "templates");
        // With mark "bad" and code 3 this renders to a script that appends "bad" to runs, writes
        // "bad-failed" to stderr and exits with 3. The mark is written before the optional sleep,
        // so a script stopped by the timeout has still left its trace in runs.
        write_file(
            dir_ / "templates" / "rules.template",
            "#!/bin/sh\necho {{data.mark}} >> " + (dir_ / "runs").string() +
                "\n{{#data.hang}}sleep 30\n{{/data.hang}}echo {{data.complaint}} >&2\nexit {{data.code}}\n");
        // The section and its inverse show which way the data went: "set" for data that counts as
        // true, "null" for data that is null. Both stand in a shell comment, so the rendered
        // script does nothing.
        write_file(dir_ / "templates" / "null.template",
                   "#!/bin/sh\n# data:{{#data}}set{{/data}}{{^data}}null{{/data}}\n");
        rules_ = std::make_unique<PolicyRules>();
        rules_->assets_path = (dir_ / "templates").string();
        rules_->name = "policytest";
        rules_->template_name = "rules.template";
        rules_->config_path = (dir_ / "rules.sh").string();
        rules_->backup_config_path = (dir_ / "rules.sh.backup").string();
        rules_->flush_script = (dir_ / "flush.sh").string();
        // The failure copy lies outside dir_, so one left by an interrupted run would still be
        // there. remove_all is needed because tests put a link or a folder at this name as well as
        // a file.
        fs::remove_all(kFailCopy);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        fs::remove_all(kFailCopy);
        PolicyTest::TearDown();
    }

    // Renders the script in force for `mark`, failing with `code`.
    void render(const std::string& mark, int code = 0, bool hang = false) {
        // The complaint is set for code 0 too, so even a successful script writes to stderr. That
        // lets ApplyRunsTheScript show that the exit code decides and not the output.
        rules_->rules = json{{"mark", mark}, {"code", code}, {"complaint", mark + "-failed"}, {"hang", hang}};
        rules_->write_configuration();
    }
    // No runs file means that no script has run yet, which reads as an empty text here.
    std::string runs() const { return fs::exists(dir_ / "runs") ? read_file(dir_ / "runs") : ""; }
    std::string script() const { return read_file(dir_ / "rules.sh"); }
    std::string backup_text() const { return read_file(dir_ / "rules.sh.backup"); }

    // Where apply_config keeps a failed script of the manager named "policytest"; it has to agree
    // with the name given in SetUp.
    static constexpr const char* kFailCopy = "/tmp/policytest.fail";
    fs::path dir_;
    std::unique_ptr<PolicyRules> rules_;
};

TEST_F(ScriptCycle, RenderingWritesAnExecutableScriptOnlyWhenTheTemplateRenders) {
    render("one");
    EXPECT_EQ(script(),
              "#!/bin/sh\necho one >> " + (dir_ / "runs").string() + "\necho one-failed >&2\nexit 0\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "rules.sh").c_str(), &st), 0);
    // The mask 0111 picks the execute bits of owner, group and others, and all three must be set.
    EXPECT_EQ(st.st_mode & 0111, 0111u) << "made executable";

    const std::string before = script();
    rules_->template_name = "missing.template";
    // The template is resolved before the output file is opened for writing, so an error here
    // costs nothing: the script rendered earlier is still whole.
    EXPECT_THROW(rules_->write_configuration(), platform::templates::TemplateError);
    EXPECT_EQ(script(), before) << "a missing template leaves the script in force";

    rules_->template_name = "null.template";
    rules_->rules = nullptr;
    rules_->write_configuration();
    EXPECT_EQ(script(), "#!/bin/sh\n# data:null\n");
}

TEST_F(ScriptCycle, BackupCopiesTheScriptWhenThereIsOne) {
    // A first run has no script yet, so backup() must answer true without creating an empty backup
    // that a later restore would put in force.
    EXPECT_TRUE(rules_->backup()) << "nothing to copy is no failure";
    EXPECT_FALSE(fs::exists(dir_ / "rules.sh.backup"));

    render("old");
    write_file(dir_ / "rules.sh.backup", "earlier backup");
    fs::remove(dir_ / "rules.sh");
    EXPECT_TRUE(rules_->backup());
    EXPECT_EQ(backup_text(), "earlier backup") << "no script: the earlier backup stays";

    render("old");
    // Only the mark changes, so the two files tell the order of the steps: had
    // generate_configuration() rendered first, the backup would hold "echo new" as well.
    rules_->rules["mark"] = "new";
    rules_->generate_configuration();
    EXPECT_NE(backup_text().find("echo old"), std::string::npos) << "backed up before rendering";
    EXPECT_NE(script().find("echo new"), std::string::npos);
}

TEST_F(ScriptCycle, ApplyRunsTheScript) {
    // A missing script gives false and nothing else: no run, no failure copy and no log line.
    // Callers have to look at the result to notice it.
    EXPECT_FALSE(rules_->apply_config()) << "no script";
    EXPECT_EQ(runs(), "");
    EXPECT_FALSE(fs::exists(kFailCopy));
    EXPECT_EQ(new_errors(), std::vector<std::string>{}) << "no script is reported by the result alone";

    render("good");
    EXPECT_TRUE(rules_->apply_config());
    EXPECT_EQ(runs(), "good\n");
}

TEST_F(ScriptCycle, AFailedApplyKeepsTheFailedScriptAndPutsTheBackupBack) {
    render("old");
    // The backup now holds "old", and the next render replaces rules.sh alone, so the failing
    // script and its fallback differ.
    rules_->backup();
    render("bad", 3);
    const std::string bad_script = script();

    EXPECT_FALSE(rules_->apply_config());
    // There is one line although two scripts wrote to stderr. The restored script printed
    // "old-failed" but exited with 0, so only the failed one is reported, with its line end
    // trimmed.
    EXPECT_EQ(new_errors(), std::vector<std::string>{"ERROR | policytest.apply: bad-failed"});
    EXPECT_EQ(read_file(kFailCopy), bad_script);
    EXPECT_NE(script().find("echo old"), std::string::npos) << "the backup is in force again";
    EXPECT_EQ(runs(), "bad\nold\n") << "the backup ran after the failed script";
}

TEST_F(ScriptCycle, AHangingApplyIsAFailure) {
    rules_->script_timeout = 1;
    render("slow", 0, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rules_->apply_config());
    // The limit of 20 seconds lies between the timeout of 1 and the script's sleep of 30. Waiting
    // for the sleep to end would break it, while a slow machine has ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(fs::exists(kFailCopy));
}

TEST_F(ScriptCycle, RestoreReportsWhetherTheBackupRan) {
    render("current");
    EXPECT_FALSE(rules_->restore()) << "no backup";
    EXPECT_NE(script().find("echo current"), std::string::npos);
    EXPECT_EQ(runs(), "");

    rules_->script_timeout = 1;
    struct Case {
        const char* label;
        int code;
        bool hang;
        bool restored;
    };
    for (const Case c : {Case{"good backup", 0, false, true}, Case{"failing backup", 4, false, false},
                         Case{"hanging backup", 0, true, false}}) {
        // The case's script goes into the backup and "current" is then rendered over rules.sh, so
        // the later comparison of the two files can only hold if restore() copied the backup.
        render(c.label, c.code, c.hang);
        rules_->backup();
        render("current");
        // Rendering runs nothing, but the restore of the case before left its label in runs. In
        // the first round there is no such file, and fs::remove then just returns false.
        fs::remove(dir_ / "runs");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rules_->restore(), c.restored) << c.label;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.label;
        // The backup is copied into place before it is run and stays there even when it fails or
        // hangs. A false result therefore does not mean that the former script is back.
        EXPECT_EQ(script(), backup_text()) << c.label;
        EXPECT_EQ(runs(), std::string(c.label) + "\n") << c.label;
    }
}

TEST_F(ScriptCycle, FlushIsJudgedByTheFlushScript) {
    rules_->script_timeout = 1;
    struct Case {
        const char* body;
        bool flushed;
    };
    // A script that complains and exits with 1 and one that outlives the timeout of one second
    // both give false. Unlike a failed apply, neither adds an error line, as the last check of the
    // test shows.
    for (const Case c : {Case{"exit 0", true}, Case{"echo no >&2; exit 1", false}, Case{"sleep 30", false}}) {
        write_file(dir_ / "flush.sh", std::string("#!/bin/sh\n") + c.body + "\n");
        ::chmod((dir_ / "flush.sh").c_str(), 0755);
        EXPECT_EQ(rules_->flush_current_ruleset(), c.flushed) << c.body;
    }
    fs::remove(dir_ / "flush.sh");
    EXPECT_FALSE(rules_->flush_current_ruleset()) << "no flush script";
    EXPECT_EQ(new_errors(), std::vector<std::string>{});
}

TEST_F(ScriptCycle, TheFailureCopyIsNeverWrittenThroughALink) {
    const fs::path victim = dir_ / "victim";
    write_file(victim, "keep me");
    fs::create_symlink(victim, kFailCopy);
    render("bad", 1);
    EXPECT_FALSE(rules_->apply_config());
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(kFailCopy));
    // No backup was made in this test, so rules.sh still holds the failed script after the apply
    // and can serve as the expected text.
    EXPECT_EQ(read_file(kFailCopy), script());
}

// A folder planted at the failure copy's name is moved aside: the failed
// script is kept there all the same and the backup comes back.
TEST_F(ScriptCycle, AFolderAtTheFailureCopyStillLetsTheBackupBack) {
    // The inner folder makes the planted one non-empty, so a plain remove of it would fail.
    fs::create_directories(fs::path(kFailCopy) / "in-the-way");
    render("old");
    rules_->backup();
    render("bad", 1);
    // Read before the apply, because afterwards rules.sh holds the old script again.
    const std::string failed = script();
    EXPECT_FALSE(rules_->apply_config());
    EXPECT_EQ(runs(), "bad\nold\n");
    EXPECT_NE(script().find("echo old"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(kFailCopy));
    EXPECT_EQ(read_file(kFailCopy), failed);
    fs::remove_all(kFailCopy);
}

class Lookups : public PolicyTest {};

// The types that count are tunnel, vlan, bridge, wan and pppoe; loopback and physical rows are
// left out. A NULL network keeps its row, with null as the value, so callers must expect null
// among the networks.
TEST_F(Lookups, InternalNetworksOfTheFiveTypes) {
    PolicyRules rules;
    EXPECT_TRUE(rules.get_internal_networks().empty());
    mysql(
        "INSERT INTO network_interfaces (id, name, type, network) VALUES "
        "(1, 'wg0', 'tunnel', '10.1.0.0/24'), (2, 'eth0.5', 'vlan', '10.2.0.0/24'), "
        "(3, 'br0', 'bridge', NULL), (4, 'eth1', 'wan', '203.0.113.0/24'), (5, 'ppp0', 'pppoe', "
        "'198.51.100.0/24'), "
        "(6, 'lo', 'loopback', '127.0.0.0/8'), (7, 'eth2', 'physical', '10.7.0.0/24'), (8, 'x', 'WAN', "
        "'10.8.0.0/24')");
    const std::map<long long, json> expected = {
        {1, "10.1.0.0/24"}, {2, "10.2.0.0/24"}, {3, nullptr}, {4, "203.0.113.0/24"}, {5, "198.51.100.0/24"}};
    auto networks = rules.get_internal_networks();
    // Row 8 has the type 'WAN', which matches 'wan' under some collations and not under others.
    // Erasing a key that is absent does nothing, so the test holds either way.
    networks.erase(8);  // the column's collation may compare without case
    EXPECT_EQ(networks, expected);
}

TEST_F(Lookups, ActiveDevicesTheLastRowOfAMacWins) {
    PolicyRules rules;
    EXPECT_EQ(rules.get_active_devices(), json::object());
    mysql(
        "INSERT INTO device (mac, ip, site_id) VALUES ('02:00:00:00:00:01', '10.0.0.1', 1), "
        "('02:00:00:00:00:02', NULL, 1), ('02:00:00:00:00:01', '10.0.0.9', 2), (NULL, '10.0.0.3', 1)");
    EXPECT_EQ(rules.get_active_devices(),
              json::parse(R"({"02:00:00:00:00:01": "10.0.0.9", "02:00:00:00:00:02": null})"));
}

}  // namespace
