// The signature mirror update by real rsync over ssh to an sshd of the
// test's own on 127.0.0.1:889, where the account "data" is closed into a
// folder of the test (ChrootDirectory) that holds the mirror's
// /mirel/data/ips/1.4/: transfer counts, the enabled community rules in
// "suricata.rules", the reload, and refused host keys.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ips_fixture.hpp"
#include "tests/support/sshd_mirror.hpp"

namespace ips_test {
namespace {

constexpr const char* kMirrorSettings = "/etc/vesk/signature_mirror.json";
constexpr const char* kRuleJson = "/etc/vesk/ips_rules.json";
constexpr const char* kMainRules = "/var/lib/suricata/rules/suricata.rules";

// The sids drive the filter checks: kOne and kThree share sid 10 and differ in rev, so enabling
// "10" keeps both lines, while kTwo has sid 20 and kFour sid 30.
const std::string kOne = "alert tcp any any -> any 80 (msg:\"one\"; sid:10; rev:1;)\n";
const std::string kTwo = "alert udp any any -> any 53 (msg:\"two\"; sid:20; rev:1;)\n";
const std::string kThree = "alert ip any any -> any any (msg:\"three\"; sid:10; rev:2;)\n";
const std::string kFour = "alert icmp any any -> any any (msg:\"four\"; sid:30; rev:1;)\n";

class MirrorTest : public IpsTest {
protected:
    void SetUp() override {
        IpsTest::SetUp();
        // The process id keeps the folders of test programs running at the same time apart.
        dir_ = "/var/lib/ips-mirror-" + std::to_string(::getpid());
        fs::remove_all(dir_);
        fs::create_directories(root() / "usr");
        fs::create_directories(root() / "dev");
        fs::create_directories(mirror());
        ::chmod(dir_.c_str(), 0755);
        ::chmod(root().c_str(), 0755);
        // Relative links, so that /bin/sh and the library folders lead into usr below the same
        // root once a session is closed into it.
        for (const char* link : {"bin", "lib", "lib64"})
            fs::create_symlink(std::string("usr/") + link, root() / link);
        // A session inside the closed folder sees nothing of the host, yet rsync over ssh starts a
        // second rsync there. The bind mount lends it the host's programs and libraries without a
        // copy.
        ASSERT_EQ(::mount("/usr", (root() / "usr").c_str(), nullptr, MS_BIND, nullptr), 0);
        // A bind mount needs an existing target of the same kind, here a plain file for the device
        // to cover.
        write_file(root() / "dev/null", "");
        ASSERT_EQ(::mount("/dev/null", (root() / "dev/null").c_str(), nullptr, MS_BIND, nullptr), 0);
        // The mirror's account, closed into the folder.
        passwd_before_ = read_file("/etc/passwd");
        shadow_before_ = read_file("/etc/shadow");
        replace("/etc/passwd", passwd_before_ + "data:x:889:889::/:/bin/sh\n");
        // The "*" matches no password, which leaves login by key; a maximum age of 99999 days
        // keeps the account from expiring.
        replace("/etc/shadow", shadow_before_ + "data:*:19000:0:99999:7:::\n");
        // sshd refuses a ChrootDirectory whose path has a part that is writable by group or
        // others, hence the 0755 modes set above.
        sshd_.start(dir_, "ChrootDirectory " + root().string() + "\n");
        // A fatal assertion inside start() ends only that function, so SetUp has to check for it
        // and stop by itself.
        if (HasFatalFailure()) return;
        write_file(kMirrorSettings, R"({"host": "127.0.0.1"})");
        // Files left in the data folder would change what rsync has to transfer or delete, and
        // with it the result of the first update.
        empty(kDataDir);
        engine_running(true);
    }
    void TearDown() override {
        // Stopped before the unmounting, which fails as busy while a process still uses a mount.
        sshd_.stop();
        replace("/etc/passwd", passwd_before_);
        replace("/etc/shadow", shadow_before_);
        ::umount((root() / "dev/null").c_str());
        ::umount((root() / "usr").c_str());
        std::error_code ignored;
        fs::remove(kMirrorSettings, ignored);
        fs::remove(kRuleJson, ignored);
        fs::remove_all(dir_, ignored);
        empty(kDataDir);
        IpsTest::TearDown();
    }
    // The account files are read by every program beside this one: each is
    // replaced in one step, never seen half written.
    static void replace(const std::string& path, const std::string& text) {
        // The temporary file lies beside its target, so the rename stays within one file system
        // and replaces the target in one step.
        const std::string temporary = path + ".ips-mirror-test";
        write_file(temporary, text);
        // The rename puts a new file in place of the old one, so mode and owner are copied first;
        // otherwise the new file would keep the defaults it was created with.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            ::chmod(temporary.c_str(), st.st_mode & 07777);
            if (::chown(temporary.c_str(), st.st_uid, st.st_gid) != 0) ADD_FAILURE() << "chown " << temporary;
        }
        fs::rename(temporary, path);
    }
    fs::path root() const { return dir_ / "root"; }
    fs::path mirror() const { return root() / "mirel/data/ips/1.4"; }
    // Clears the contents and keeps the folder, which is created first because the iterator throws
    // on a missing one.
    static void empty(const std::string& folder) {
        std::error_code ignored;
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path(), ignored);
    }
    // Numbers start at 0: fill(2, "a") writes a0.map and a1.map.
    void fill(int files, const std::string& prefix) const {
        for (int i = 0; i < files; ++i) write_file(mirror() / (prefix + std::to_string(i) + ".map"), "m");
    }
    // Counts since the stubs were last reset, not since the last update.
    static long reloads() {
        const auto calls = vesk::testing::stub_calls();
        return std::count(calls.begin(), calls.end(), std::string(kReload));
    }
    static bool has_line(const Lines& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // Each update gets a new IPS, so only files and the stubs' records carry over from one call to
    // the next.
    std::optional<bool> update() {
        IPS ips;
        return ips.update_signatures();
    }

    fs::path dir_;
    vesk::testing::MirrorSshd sshd_;
    std::string passwd_before_;
    std::string shadow_before_;
};

TEST_F(MirrorTest, TransferredFilesRewriteTheMainRulesAndReload) {
    write_file(mirror() / "community.rules", kOne + kTwo + kThree + kFour);
    write_file(mirror() / "remote.conf", "remote settings");
    fill(2, "a");
    // The .conf files are left alone in both directions: this one outlives the update and the
    // mirror's remote.conf does not arrive. That leaves community.rules, a0.map and a1.map as the
    // three files transferred.
    write_file(std::string(kDataDir) + "local.conf", "local settings");
    write_file(std::string(kDataDir) + "stale.txt", "gone soon");
    // Besides an enabled and a disabled id, the list holds a sign without an id, a sub-category
    // without signs and a category without sub-categories; the filter has to pass over these gaps
    // without failing.
    write_file(kRuleJson, R"({"ips_signatures": {"categories": [
        {"sub_categories": [{"signs": [{"id": "10", "enabled": true}, {"id": "20", "enabled": false}]}]},
        {"sub_categories": [{"signs": [{"id": 30, "enabled": true}, {"enabled": true}]}, {}]},
        {}]}})");

    // Three files: the enabled ids' lines in file order; an id written as a
    // number matches nothing.
    EXPECT_EQ(update(), std::optional<bool>(true));
    EXPECT_EQ(reloads(), 1);
    EXPECT_EQ(read_file(kMainRules), kOne + kThree);
    EXPECT_EQ(read_file(std::string(kDataDir) + "local.conf"), "local settings");
    EXPECT_FALSE(fs::exists(std::string(kDataDir) + "remote.conf"));
    EXPECT_FALSE(fs::exists(std::string(kDataDir) + "stale.txt"));
    EXPECT_TRUE(has_line(new_lines(), "IPS SIGNATURE UPDATE: Signature files updated. Reloading IPS."));

    // Nothing new, then deletions only: up to date, no reload, the main
    // rules untouched.
    write_file(kMainRules, "mine\n");
    // Sets the reload count back to 0. The engine's state is scripted again because the reset
    // covers the stubs' answers too.
    vesk::testing::reset_stubs();
    engine_running(true);
    EXPECT_EQ(update(), std::optional<bool>(true));
    // a1.map came over with the first update, so its removal reaches the node as a deletion, which
    // does not count as a transfer.
    fs::remove(mirror() / "a1.map");
    EXPECT_EQ(update(), std::optional<bool>(true));
    EXPECT_FALSE(fs::exists(std::string(kDataDir) + "a1.map"));
    EXPECT_EQ(reloads(), 0);
    EXPECT_EQ(read_file(kMainRules), "mine\n");
    EXPECT_TRUE(has_line(new_lines(), "IPS SIGNATURE UPDATE: Signatures are up to date."));

    // 1,200 files: rsync groups the count's digits.
    fill(1200, "many");
    EXPECT_EQ(update(), std::optional<bool>(true));
    // The one reload since the reset belongs to this update; the two before it made none.
    EXPECT_EQ(reloads(), 1);
    EXPECT_TRUE(fs::exists(std::string(kDataDir) + "many1199.map"));
    EXPECT_EQ(read_file(kMainRules), kOne + kThree);

    // Without the rule configuration the rules in force stay.
    fs::remove(kRuleJson);
    write_file(kMainRules, "mine\n");
    // One new file is needed to get as far as the filter: with nothing transferred the update
    // would report the signatures as up to date and return true.
    fill(1, "late");
    EXPECT_EQ(update(), std::optional<bool>(false));
    // Still the reload of the 1,200 files; the failed update added none.
    EXPECT_EQ(reloads(), 1);
    EXPECT_EQ(read_file(kMainRules), "mine\n");
    EXPECT_TRUE(has_line(new_errors(), "ips.filter_rules: IPS rule json configuration not found"));
}

TEST_F(MirrorTest, AHostKeyThatIsMissingOrChangedFailsAtOnce) {
    fill(2, "a");
    // The first round records a key that differs from the server's, the second leaves the known
    // hosts file without an entry.
    for (const std::string& recorded : {sshd_.other_key(), std::string("")}) {
        SCOPED_TRACE(recorded.empty() ? "missing" : "changed");
        if (recorded.empty()) {
            write_file(vesk::testing::MirrorSshd::known_hosts, "");
        } else {
            vesk::testing::MirrorSshd::trust(recorded);
        }
        // Without a new mark the second round would also count the first round's error line and
        // find two.
        mark_logs();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(update(), std::optional<bool>(false));
        // The bound catches an update that waits at a prompt or keeps retrying instead of giving
        // up.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        const auto errors = new_errors();
        ASSERT_EQ(errors.size(), 1u);
        // The error stream was joined to the output: the line's message is empty.
        const std::string tail = "ERROR | Error updating IPS signatures.:";
        EXPECT_NE(errors[0].find(tail), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].substr(errors[0].find(tail) + tail.size()).find_first_not_of(" "),
                  std::string::npos)
            << errors[0];
        // The mirror offers two files, so an empty folder shows that the connection ended before
        // any transfer.
        EXPECT_TRUE(fs::is_empty(kDataDir));
        EXPECT_EQ(reloads(), 0);
    }
}

}  // namespace
}  // namespace ips_test
