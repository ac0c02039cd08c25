// The mirror update around a recorded rsync: its command line, the transfer
// count, the selection's failures that keep the rules in force, and a
// transfer that does not end in time.

#include <algorithm>

#include "ips_fixture.hpp"

namespace ips_test {
namespace {

constexpr const char* kMirrorSettings = "/etc/vesk/signature_mirror.json";
constexpr const char* kRuleJson = "/etc/vesk/ips_rules.json";
constexpr const char* kCommunity = "/etc/vesk/ips/community.rules";
constexpr const char* kMainRules = "/var/lib/suricata/rules/suricata.rules";
// Id 2 carries the number 1 instead of true and is still expected to be selected; id 3 is false,
// so its rule must be left out.
const std::string kEnabled = R"({"ips_signatures": {"categories": [{"sub_categories": [{"signs": [
    {"id": "1", "enabled": true}, {"id": "2", "enabled": 1}, {"id": "3", "enabled": false}]}]}]}})";

class UpdateTest : public IpsTest {
protected:
    void SetUp() override {
        IpsTest::SetUp();
        shim_.on_path({"rsync"});
        engine_running(true);
    }
    // The error_code overload keeps a failed removal from throwing, so the base class still gets
    // its turn. Without the removals, a rule file left by one test could make the next one pass or
    // fail for the wrong reason.
    void TearDown() override {
        std::error_code ignored;
        for (const char* path : {kMirrorSettings, kRuleJson, kCommunity, kMainRules})
            fs::remove(path, ignored);
        IpsTest::TearDown();
    }
    // The count is text, not a number, so that a test can also pass forms such as "1,200" or "x".
    // Clearing the rules first leaves this answer as the only one rsync can give.
    void transferred(const std::string& count) {
        shim_.clear_rules();
        shim_.answer("rsync", "*", 0,
                     "sent 1 bytes\nNumber of regular files transferred: " + count + "\nTotal\n");
    }
    // Counts the stub calls that equal kReload exactly. A test that wants the count of a single
    // run calls reset_stubs before that run.
    static long reloads() {
        const auto calls = vesk::testing::stub_calls();
        return std::count(calls.begin(), calls.end(), std::string(kReload));
    }
    static bool has_line(const Lines& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    vesk::testing::Shim shim_;
};

TEST_F(UpdateTest, TheTransferGoesToTheMirrorsDataAccount) {
    // With nothing transferred the update succeeds without any rule files, and this test writes
    // none.
    transferred("0");
    // The whole command line is compared as one string, so a changed order of options fails the
    // test just as a missing option does.
    const std::string tail =
        " --timeout=30 --progress -ivtz --exclude *.conf --stats -e ssh -i /etc/ssh/sig-db-rsync-key -p 889 "
        "-o StrictHostKeyChecking=yes -o BatchMode=yes --recursive --delete ";
    struct Case {
        const char* settings;
        std::string source;
    };
    // The account of the settings is the antivirus mirror's; this one is "data".
    for (const Case& c :
         {Case{R"({"host": "mirror.example.net", "account": "other"})", "data@mirror.example.net"},
          Case{R"({"host": "2001:db8::5"})", "data@[2001:db8::5]"}}) {
        SCOPED_TRACE(c.settings);
        write_file(kMirrorSettings, c.settings);
        // Drops the call of the case before, so that the comparison below sees one command line
        // only.
        shim_.clear_calls();
        IPS ips;
        EXPECT_EQ(ips.update_signatures(), std::optional<bool>(true));
        // The colon separates host and path in an rsync source, so the IPv6 address 2001:db8::5
        // has to appear in brackets.
        EXPECT_EQ(shim_.lines("rsync"),
                  (Lines{"rsync" + tail + c.source + ":/mirel/data/ips/1.4/ /etc/vesk/ips/"}));
    }
    // A host that would change the command runs nothing.
    write_file(kMirrorSettings, R"({"host": "-oProxyCommand=touch /tmp/x"})");
    // Without this, the call of the last good host would still be on record and the check for no
    // calls would fail.
    shim_.clear_calls();
    IPS ips;
    EXPECT_EQ(ips.update_signatures(), std::optional<bool>(false));
    EXPECT_TRUE(shim_.calls("rsync").empty());
    EXPECT_TRUE(has_line(new_errors(), "Error updating IPS signatures.: "));
}

TEST_F(UpdateTest, TheSelectionsFailuresKeepTheRulesInForce) {
    write_file(kMirrorSettings, R"({"host": "127.0.0.1"})");
    // This answer is meant to serve the cases below too, so that they get past the transfer and
    // fail in the selection.
    transferred("2");
    write_file(kRuleJson, kEnabled);
    // Selected: ids 1 and 2, in file order, with their own line ends.
    write_file(kCommunity, "alert a; sid:2; x\nalert b; sid:3;\nalert c; sid:1;");
    IPS ips;
    EXPECT_EQ(ips.update_signatures(), std::optional<bool>(true));
    // The line with sid:3 is gone, and the others stay byte for byte: the first keeps its newline,
    // and the last, which had none in the community file, gets none here.
    EXPECT_EQ(read_file(kMainRules), "alert a; sid:2; x\nalert c; sid:1;");
    EXPECT_EQ(reloads(), 1);

    // make spoils one input after the loop has put both good files back, and logged is the text
    // that must then appear among the new errors.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* logged;
    };
    // A missing file has a message of its own that names filter_rules, while content that cannot
    // be used ends in the general update error.
    const std::vector<Case> cases = {
        {"a line without sid", [] { write_file(kCommunity, "alert a; sid:1;\n# a comment\n"); },
         "Error updating IPS signatures.: "},
        {"an empty line", [] { write_file(kCommunity, "alert a; sid:1;\n\n"); },
         "Error updating IPS signatures.: "},
        {"no community file", [] { fs::remove(kCommunity); },
         "ips.filter_rules: Community rules file not found"},
        {"no rule configuration", [] { fs::remove(kRuleJson); },
         "ips.filter_rules: IPS rule json configuration not found"},
        {"rule configuration not JSON", [] { write_file(kRuleJson, "{"); },
         "Error updating IPS signatures.: "},
        {"rule configuration a list", [] { write_file(kRuleJson, "[]"); },
         "Error updating IPS signatures.: "},
        {"categories a map", [] { write_file(kRuleJson, R"({"ips_signatures": {"categories": {}}})"); },
         "Error updating IPS signatures.: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both inputs are made good again first, so each case fails through its own change and not
        // through what the case before left behind.
        write_file(kRuleJson, kEnabled);
        write_file(kCommunity, "alert a; sid:1;\n");
        c.make();
        // A marker text rather than real rules: if the failed update wrote anything to the file,
        // even an empty selection, the comparison below would show it.
        write_file(kMainRules, "in force\n");
        vesk::testing::reset_stubs();
        // Set again after the reset, so that a missing reload is due to the failed selection and
        // not to an engine that counts as stopped.
        engine_running(true);
        mark_logs();
        EXPECT_EQ(ips.update_signatures(), std::optional<bool>(false));
        EXPECT_EQ(read_file(kMainRules), "in force\n");
        EXPECT_EQ(reloads(), 0);
        EXPECT_TRUE(has_line(new_errors(), c.logged)) << ::testing::PrintToString(new_errors());
    }
}

TEST_F(UpdateTest, CountsAndRunsThatFail) {
    write_file(kMirrorSettings, R"({"host": "127.0.0.1"})");
    write_file(kRuleJson, kEnabled);
    write_file(kCommunity, "alert c; sid:1;\n");
    struct Case {
        const char* count;
        std::optional<bool> result;
        long reloads;
    };
    // Zero files is a success with no reload. "1,200" and " 3 " show that a thousands separator
    // and surrounding blanks are accepted, and "x" makes the update fail.
    for (const Case& c :
         {Case{"0", true, 0}, Case{"1,200", true, 1}, Case{" 3 ", true, 1}, Case{"x", false, 0}}) {
        SCOPED_TRACE(c.count);
        transferred(c.count);
        vesk::testing::reset_stubs();
        engine_running(true);
        IPS ips;
        EXPECT_EQ(ips.update_signatures(), c.result);
        EXPECT_EQ(reloads(), c.reloads);
    }
    // No summary line: nothing counted.
    shim_.clear_rules();
    // The exit status is 0, so the missing count is treated like a count of zero and the update
    // still succeeds.
    shim_.answer("rsync", "*", 0, "some output\n");
    IPS ips;
    EXPECT_EQ(ips.update_signatures(), std::optional<bool>(true));

    // A run that fails: its (empty) error text is logged.
    shim_.clear_rules();
    shim_.answer("rsync", "*", 255, "Host key verification failed.\n");
    mark_logs();
    EXPECT_EQ(ips.update_signatures(), std::optional<bool>(false));
    EXPECT_TRUE(has_line(new_errors(), "ERROR | Error updating IPS signatures.:"));

    // A run that does not end in time is an error of its own.
    shim_.clear_rules();
    // Five seconds is well beyond the limit of one second set below, so the run is still going
    // when the limit passes.
    shim_.run_instead("rsync", "*", "sleep 5");
    ips.transfer_timeout = 1;
    mark_logs();
    // The marker shows that a transfer cut short leaves the rules as they were.
    write_file(kMainRules, "in force\n");
    EXPECT_EQ(ips.update_signatures(), std::optional<bool>(false));
    EXPECT_TRUE(has_line(new_errors(), "did not end within 1 s"));
    EXPECT_EQ(read_file(kMainRules), "in force\n");
}

}  // namespace
}  // namespace ips_test
