// The QoS marking and shaping scripts on a real uplink in the test's own
// network namespace: what they make, traffic in its classes, reruns, the
// flush script, and the apply with its rollback.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "library/firewall/qos.hpp"
#include "library/helper/settings.hpp"
#include "tests/library/firewall/qos_uplink.hpp"
#include "tests/support/shim.hpp"

namespace qos_test {
namespace {

namespace fs = std::filesystem;
using library::firewall::qos::QOS;
using vesk::testing::read_file;
using vesk::testing::write_file;

// GoogleTest owns the registered object and runs its SetUp once before the first test, so the log
// folder is in place before QosApply counts the lines of the error log in it.
class PrivateLogFolder : public ::testing::Environment {
public:
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
::testing::Environment* const private_log_folder = ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

// Every test here shares this one path, and the fixtures delete it whole before and after each
// test, so nothing that must outlive a test may be put there.
const fs::path kFolder = "/tmp/qos-scripts-test";
const std::string kFlush = (vesk::testing::source_dir() / "scripts/qos_rules_flush.sh").string();

// Rule 1: the node and 10.9.0.1 (pings); rule 2: any local address and
// 10.9.0.3 (the TCP transfer); rule 3: a user's devices, only via qmv0.
json good_rules() {
    // The ids, not the places in the lists, number the classes: rule 2 is passed first, yet its
    // traffic is counted in class 1:2. The last two numbers are speeds: rule 3 with 300, 200 and
    // kbit leads to the "rate 200Kbit" of class 1:3 that the first test looks for.
    return rule_set(json::array({rule(2, nullptr, nullptr, "ip", "10.9.0.3", 50, 40)}),
                    json::array({rule(1, "ip", "10.9.0.2", "ip", "10.9.0.1/32", 20, 10, "mbit")}),
                    json::array({rule(3, "user", "7", "interface", "qmv0", 300, 200, "kbit")}));
}

// Renders the repository's own templates without a QOS object, so the scripts are tested apart
// from the manager's backups and rollback. Nothing runs here: the caller gets a shell command to
// run as often as it likes.
std::string render_into(const fs::path& folder, const json& rules) {
    const auto scripts =
        library::firewall::qos::render_scripts(vesk::testing::source_dir() / "templates/firewall",
                                               "qos.rules.template", "qos_tc.rules.template", rules);
    fs::create_directories(folder);
    write_file(folder / "marking.sh", scripts.marking);
    write_file(folder / "shaping.sh", scripts.shaping);
    // The returned command starts the files by their path, which needs the execute bit.
    fs::permissions(folder / "marking.sh", fs::perms(0755));
    fs::permissions(folder / "shaping.sh", fs::perms(0755));
    // With && the shaping script runs only after a good marking run, and the status of the whole
    // command is a failure if either script fails.
    return (folder / "marking.sh").string() + " && " + (folder / "shaping.sh").string();
}

// Bytes a class of a device has sent.
long long sent_bytes(const std::string& dev, const std::string& classid) {
    const std::string text = must("tc -s class show dev " + dev + " classid " + classid);
    std::smatch found;
    // A class that is not there gives -1, which fails every lower bound. An upper bound alone
    // would accept it, so check a lower bound for the same class as well.
    if (!std::regex_search(text, found, std::regex("Sent (\\d+) bytes"))) return -1;
    return std::stoll(found[1]);
}

// GoogleTest makes a new fixture object for each test. The uplink is a member, so it is up before
// SetUp begins and goes only after TearDown has ended.
class QosScripts : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(kFolder);
        // Rule 3 matches on the set u_7, and iptables refuses a rule whose set does not exist, so
        // the set must be there before a marking script runs. With -exist, a set or entry left by
        // an earlier run is no error.
        must("ipset create u_7 hash:ip family inet -exist && ipset add u_7 10.9.0.2 -exist");
    }
    void TearDown() override {
        // The flush comes first because the kernel does not destroy a set that an iptables rule
        // still refers to. The results are ignored, as a test may have flushed already or removed
        // the uplink.
        sh(kFlush);
        sh("ipset destroy u_7");
        fs::remove_all(kFolder);
    }
    Uplink uplink_;
};

TEST_F(QosScripts, RunTwiceTheSameClassesTrafficLandsInThemAndTheFlushTakesOnlyThem) {
    // Taken with the uplink up and no rules loaded: the flush at the end must lead back to exactly
    // this state.
    const std::string before = shaping_state();
    const std::string run = render_into(kFolder, good_rules());
    // With -n bash only parses the scripts, so a template that renders broken syntax shows up
    // before anything in the kernel is changed.
    EXPECT_EQ(sh("bash -n " + (kFolder / "marking.sh").string() + " && bash -n " +
                 (kFolder / "shaping.sh").string())
                  .status,
              0);
    must(run);
    const std::string first = shaping_state();
    must(run);
    // The second run must neither fail on what the first one made nor add to it.
    EXPECT_EQ(shaping_state(), first);

    // Upload by CLASSIFY, never by the mark; download by the IFB's filters.
    const std::string mangle = must("iptables-save -t mangle");
    EXPECT_NE(mangle.find("-A PREROUTING -i qmv0 -j MARK --set-xmark 0x5/0xffffffff"), std::string::npos)
        << mangle;
    EXPECT_NE(mangle.find("-A POSTROUTING -o qmv0 -j CONNMARK --save-mark"), std::string::npos) << mangle;
    // iptables prints the class as 0001:0001 where tc writes 1:1; both mean the class of rule 1.
    EXPECT_NE(mangle.find("-A QOS_CLASSIFY -s 10.9.0.2/32 -d 10.9.0.1/32 -j CLASSIFY --set-class 0001:0001"),
              std::string::npos)
        << mangle;
    EXPECT_NE(
        mangle.find("-A QOS_CLASSIFY -o qmv0 -m set --match-set u_7 src -j CLASSIFY --set-class 0001:0003"),
        std::string::npos)
        << mangle;
    // Only this chain is listed, because the mangle table as a whole does set and save marks, in
    // PREROUTING and POSTROUTING.
    const std::string chain = must("iptables -t mangle -S QOS_CLASSIFY");
    EXPECT_EQ(chain.find("MARK --set"), std::string::npos) << chain;
    EXPECT_EQ(chain.find("CONNMARK"), std::string::npos) << chain;
    EXPECT_NE(first.find("class htb 1:1 root prio 2 rate 10Mbit"), std::string::npos) << first;
    EXPECT_NE(first.find("class htb 1:3 root prio 2 rate 200Kbit"), std::string::npos) << first;

    // The node's address is also in u_7, so these pings fit rule 3 as well as rule 1; the byte
    // counts below show that they land in the class of rule 1.
    must("ping -c 3 -i 0.2 -W 2 10.9.0.1");
    // A TCP transfer both ways with 10.9.0.3: 100 kB up, 300 kB down.
    uplink_.far(
        "/usr/bin/python3 -c 'import "
        "socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind((\"10.9.0.3\",5001))\ns.listen(1)\nc,_=s.accept()\nn=0\nwhile True:\n d=c.recv(65536)\n if "
        "not d: "
        "break\n n+=len(d)\nc.sendall(b\"y\"*300000)\nc.close()' >/dev/null 2>&1 &");
    // The listener starts in the background and may not be ready, so the client tries up to 100
    // times, 0.05 seconds apart. Shutting down its sending side ends the server's read loop; only
    // then does the server send its 300000 bytes, which the client counts.
    must(
        "for i in $(seq 100); do /usr/bin/python3 -c 'import "
        "socket\ns=socket.create_connection((\"10.9.0.3\",5001),2)\n"
        "s.sendall(b\"x\"*100000)\ns.shutdown(socket.SHUT_WR)\nn=0\nwhile True:\n d=s.recv(65536)\n if not "
        "d: "
        "break\n n+=len(d)\nassert n==300000,n' && exit 0; sleep 0.05; done; exit 1");
    // An echo frame has 98 bytes: 14 of Ethernet, 20 of IP, 8 of ICMP and 56 of data. Three of
    // them make at least 294 in each direction.
    EXPECT_GE(sent_bytes("qmv0", "1:1"), 3 * 98);
    EXPECT_GE(sent_bytes("ifb105", "1:1"), 3 * 98);
    // The payload alone is 100000 bytes, and headers and acknowledgements add to it. The upper
    // limit of 200000 below leaves room for those, but not for the 300000 bytes of the download.
    EXPECT_GE(sent_bytes("qmv0", "1:2"), 100000);
    EXPECT_GE(sent_bytes("ifb105", "1:2"), 300000);
    EXPECT_LT(sent_bytes("qmv0", "1:2"), 200000);  // the download did not pass the upload class

    EXPECT_EQ(sh(kFlush).status, 0);
    EXPECT_EQ(shaping_state(), before);
    const std::string qdiscs =
        must("tc qdisc show dev qmv0; tc qdisc show dev ifb105; tc filter show dev qmv0 parent ffff:");
    // The flush removes the classes but keeps the frame they hang in: the root and ingress qdiscs
    // of the uplink, the root qdisc of the IFB and the redirect between the two. grep counts
    // matching lines, hence "2" with its newline.
    EXPECT_EQ(must("tc qdisc show dev qmv0 | grep -c -e '^qdisc htb 1: root' -e '^qdisc ingress ffff:'"),
              "2\n");
    EXPECT_EQ(must("tc qdisc show dev ifb105 | grep -c '^qdisc htb 1: root'"), "1\n");
    EXPECT_NE(qdiscs.find("Egress Redirect to device ifb105"), std::string::npos) << qdiscs;
    // Nothing to flush is no failure.
    EXPECT_EQ(sh(kFlush).status, 0);
}

TEST_F(QosScripts, AnEmptyRuleSetAndNoUplinkAreNoFailure) {
    must(render_into(kFolder, rule_set(json::array())));
    EXPECT_EQ(must("tc class show dev qmv0"), "");
    // Null in place of a rule set must render too, and give scripts that run without failure.
    must(render_into(kFolder / "null", nullptr));
    // From here on the device the scripts shape is gone; with the full rules they must still end
    // with success.
    sh("ip link del qmv0");
    must(render_into(kFolder / "again", good_rules()));
}

// The manager's apply with the test's own script folder.
class QosApply : public QosScripts {
protected:
    void SetUp() override {
        // The base SetUp deletes the folder, so it has to run before the folder is made and
        // filled.
        QosScripts::SetUp();
        fs::create_directories(kFolder);
        qos_.assets_path = (vesk::testing::source_dir() / "templates/firewall").string();
        qos_.config_path = (kFolder / "qos.rules").string();
        qos_.tc_config_path = (kFolder / "qos_tc.rules").string();
        qos_.backup_config_path = (kFolder / "qos.rules.backup").string();
        qos_.tc_backup_config_path = (kFolder / "qos_tc.rules.backup").string();
        qos_.fail_copy = (kFolder / "qos.fail").string();
        qos_.tc_fail_copy = (kFolder / "tc_qos.fail").string();
        qos_.flush_script = kFlush;
        // Earlier tests in this process may have logged errors already; only lines after this
        // count belong to the current test.
        errors_before_ = vesk::testing::log_lines(kErrors).size();
    }
    std::vector<std::string> new_errors() const {
        auto lines = vesk::testing::log_lines(kErrors);
        // The smaller of the two numbers keeps the start inside the vector if the log got shorter.
        // With 5 lines before and 7 now the last 2 are returned; with 7 before and 3 now, none.
        return {lines.begin() + static_cast<long>(std::min(errors_before_, lines.size())), lines.end()};
    }
    static constexpr const char* kErrors = "/var/log/VESK/worker/error.log";
    QOS qos_;
    std::size_t errors_before_ = 0;
};

TEST_F(QosApply, AFailedScriptKeepsBothCopiesAndPutsTheBackupsBackInForce) {
    qos_.rules = good_rules();
    qos_.generate_configuration();
    ASSERT_TRUE(qos_.apply_config());
    EXPECT_EQ(fs::status(*qos_.config_path).permissions() & fs::perms::all, fs::perms(0755));
    const std::string good_state = shaping_state();

    struct Case {
        const char* label;
        json rules;
        bool marking_fails;
    };
    const std::vector<Case> cases = {
        // A user whose address set is not loaded: iptables-restore refuses.
        {"marking",
         rule_set(json::array(), json::array(), json::array({rule(4, "user", "99", nullptr, nullptr, 5, 5)})),
         true},
        // A share of a link speed the IFB does not have: tc refuses after a
        // good marking run.
        {"shaping", rule_set(json::array({rule(5, nullptr, nullptr, "ip", "10.9.0.7", 5, 5, "%")})), false},
    };
    for (const auto& c : cases) {
        qos_.rules = c.rules;
        qos_.generate_configuration();
        // Read before the apply, because the rollback overwrites both files with the backups. Both
        // failure copies are compared, whichever script failed.
        const std::string marking = read_file(*qos_.config_path);
        const std::string shaping = read_file(qos_.tc_config_path);
        EXPECT_FALSE(qos_.apply_config()) << c.label;
        EXPECT_EQ(qos_.failed_script, c.marking_fails ? *qos_.config_path : qos_.tc_config_path) << c.label;
        EXPECT_EQ(read_file(qos_.fail_copy), marking) << c.label;
        EXPECT_EQ(read_file(qos_.tc_fail_copy), shaping) << c.label;
        EXPECT_EQ(read_file(*qos_.config_path), read_file(*qos_.backup_config_path)) << c.label;
        EXPECT_EQ(read_file(qos_.tc_config_path), read_file(qos_.tc_backup_config_path)) << c.label;
        EXPECT_EQ(shaping_state(), good_state) << c.label;
        const auto errors = new_errors();
        // rfind with position 0 tests for a prefix. One failed apply must log exactly one such
        // line, not one per script or per rollback step.
        EXPECT_EQ(
            std::count_if(errors.begin(), errors.end(),
                          [](const std::string& line) { return line.rfind("ERROR | qos.apply: ", 0) == 0; }),
            1)
            << c.label << ::testing::PrintToString(errors);
        // Moves the mark past this case's lines, so that the next case counts only its own.
        errors_before_ += errors.size();
        // The backups hold the good scripts again for the next case.
        qos_.rules = good_rules();
        qos_.generate_configuration();
        ASSERT_TRUE(qos_.apply_config());
    }
}

// The record of the marking script in force follows what ran and what was
// flushed: a script written but not run is not recorded, a failed one leaves
// the backup it put back recorded, a flush removes the record.
TEST_F(QosApply, TheRecordInForceIsTheMarkingScriptLastRunUntilAFlush) {
    const std::string record = *qos_.config_path + ".in_force";
    qos_.rules = good_rules();
    qos_.generate_configuration();
    EXPECT_FALSE(fs::exists(record));  // written, never run
    ASSERT_TRUE(qos_.apply_config());
    const std::string good = read_file(*qos_.config_path);
    EXPECT_EQ(read_file(record), good);
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms(0755));

    // A rejected marking script: the good one is back, and recorded.
    qos_.rules =
        rule_set(json::array(), json::array(), json::array({rule(4, "user", "99", nullptr, nullptr, 5, 5)}));
    qos_.generate_configuration();
    EXPECT_FALSE(qos_.apply_config());
    EXPECT_EQ(read_file(record), good);

    // Written anew without a run: the record stays the script in force.
    qos_.rules = rule_set(json::array({rule(6, nullptr, nullptr, "ip", "10.9.0.8", 7, 7)}));
    qos_.generate_configuration();
    // Makes sure the new script really differs; otherwise the next check would hold even if the
    // record had been rewritten.
    EXPECT_NE(read_file(*qos_.config_path), good);
    EXPECT_EQ(read_file(record), good);

    // A flush ends the record but not the script: the file stays in its place, ready for a later
    // apply.
    EXPECT_TRUE(qos_.flush_current_ruleset());
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(fs::exists(*qos_.config_path));
}

TEST_F(QosApply, AFailureWithNoBackupLeavesNoHalfOfIt) {
    const std::string before = shaping_state();
    // tc refuses the percentage only after the marking script has run, so there is something to
    // undo, and no earlier scripts to go back to.
    qos_.rules = rule_set(json::array({rule(5, nullptr, nullptr, "ip", "10.9.0.7", 5, 5, "%")}));
    qos_.write_configuration();
    EXPECT_FALSE(qos_.apply_config());
    EXPECT_EQ(shaping_state(), before);
    EXPECT_TRUE(fs::exists(qos_.fail_copy));
}

TEST_F(QosApply, NoMarkingScriptRunsNothingAndAFailureCopyIsNoLinkFollowed) {
    // No script has been written yet. The apply and the restore then answer false, while the
    // backup answers true and creates no file.
    EXPECT_FALSE(qos_.apply_config());
    EXPECT_TRUE(qos_.backup());  // nothing to back up
    EXPECT_FALSE(fs::exists(*qos_.backup_config_path));
    EXPECT_FALSE(qos_.restore());

    // A link planted at the failure copy's path is replaced, not written through.
    write_file(kFolder / "victim", "keep");
    fs::create_symlink(kFolder / "victim", qos_.fail_copy);
    qos_.rules =
        rule_set(json::array(), json::array(), json::array({rule(4, "user", "99", nullptr, nullptr, 5, 5)}));
    qos_.write_configuration();
    EXPECT_FALSE(qos_.apply_config());
    EXPECT_EQ(read_file(kFolder / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(qos_.fail_copy));
}

TEST_F(QosApply, StandInScriptsShowWhatRunsAndInWhichOrder) {
    const std::string trail = (kFolder / "trail").string();
    const auto script = [&](const std::string& path, const std::string& name, const std::string& tail) {
        write_file(path, "#!/bin/sh\necho " + name + " >>" + trail + "\n" + tail + "\n");
        fs::permissions(path, fs::perms(0755));
    };
    struct Case {
        const char* label;
        std::string marking_tail;
        std::string shaping_tail;
        bool with_backups;
        bool result;
        std::string trail;
    };
    // The message decides for the marking script, not the exit status: statuses 1 and 2 both pass
    // with it. A rollback runs the old shaping script before the old marking script. The real
    // flush script writes no name, so the case without backups leaves only "new-marking".
    const std::vector<Case> cases = {
        {"no command specified counts as a good marking run",
         "echo 'iptables: no command specified' >&2; exit 1", "exit 0", true, true,
         "new-marking\nnew-shaping\n"},
        {"it does not hide a failing shaping run", "echo 'no command specified' >&2; exit 2", "exit 3", true,
         false, "new-marking\nnew-shaping\nold-shaping\nold-marking\n"},
        {"a failing marking run never runs the new shaping script", "exit 4", "exit 0", true, false,
         "new-marking\nold-shaping\nold-marking\n"},
        {"with no backups the flush runs instead", "exit 4", "exit 0", false, false, "new-marking\n"},
    };
    for (const auto& c : cases) {
        // Also clears the trail, the backups and the failure copies of the case before, without
        // which the checks below would see its leftovers.
        fs::remove_all(kFolder);
        fs::create_directories(kFolder);
        if (c.with_backups) {
            script(*qos_.backup_config_path, "old-marking", "exit 0");
            script(qos_.tc_backup_config_path, "old-shaping", "exit 0");
        }
        script(*qos_.config_path, "new-marking", c.marking_tail);
        script(qos_.tc_config_path, "new-shaping", c.shaping_tail);
        EXPECT_EQ(qos_.apply_config(), c.result) << c.label;
        EXPECT_EQ(fs::exists(trail) ? read_file(trail) : "", c.trail) << c.label;
        EXPECT_EQ(fs::exists(qos_.fail_copy), !c.result) << c.label;
    }

    // A marking backup alone is put back and run; true.
    fs::remove_all(kFolder);
    fs::create_directories(kFolder);
    script(*qos_.backup_config_path, "old-marking", "exit 0");
    script(*qos_.config_path, "new-marking", "exit 0");
    script(qos_.tc_config_path, "new-shaping", "exit 0");
    // Without a shaping backup the restore runs no shaping script, neither an old one nor the new
    // one in place, and leaves that file as it was.
    EXPECT_TRUE(qos_.restore());
    EXPECT_EQ(read_file(trail), "old-marking\n");
    EXPECT_EQ(read_file(qos_.tc_config_path).find("old"), std::string::npos);
}

TEST_F(QosApply, ARenderingFailureLeavesBothScripts) {
    qos_.rules = good_rules();
    qos_.write_configuration();
    const std::string marking = read_file(*qos_.config_path);
    write_file(kFolder / "qos.rules.template", "#!/bin/bash\n");
    // The marking template is valid and only the shaping one is broken. The marking file can stay
    // unchanged only if both scripts are rendered before the first is written; otherwise it would
    // now hold just the "#!/bin/bash" line.
    write_file(kFolder / "qos_tc.rules.template", "{{#data.ip}}\n");  // unclosed section
    qos_.assets_path = kFolder.string();
    qos_.rules = rule_set(json::array());
    EXPECT_ANY_THROW(qos_.write_configuration());
    EXPECT_EQ(read_file(*qos_.config_path), marking);
}

}  // namespace
}  // namespace qos_test
