// The signature mirror update by real rsync over ssh to an sshd of the
// test's own on 127.0.0.1:889 (its host key in the known-hosts file, the
// node's key in /etc/ssh/sig-db-rsync-key, the mirror's folder
// /var/db/clamav/ in the sandbox): transfer counts, ownership, the awaited
// reload on a real worker, refused host keys and mirror settings that cannot
// be used.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "av_fixture.hpp"
#include "library/helper/mirror.hpp"
#include "library/helper/product.hpp"
#include "tasks/taskhub.hpp"
#include "tests/support/sshd_mirror.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace av_test {
namespace {

using vesk::testing::sh;
using vesk::testing::stub_calls;
using vesk::testing::WorkerProcess;

// The trailing slashes matter twice: rsync then copies the contents of the folder and not the
// folder itself, and the tests append file names directly.
constexpr const char* kMirror = "/var/db/clamav/";
constexpr const char* kLocal = "/var/lib/clamav/";
constexpr const char* kKnownHosts = "/etc/ssh/ssh_known_hosts";
constexpr const char* kMirrorSettings = "/etc/vesk/signature_mirror.json";
constexpr const char* kForceReload = "service clamav-daemon force-reload";

// File number i is named prefix, i, ".cvd" and holds "db i", so fill_folder(folder, 3, "main")
// ends with main2.cvd holding "db 2". Files already in the folder stay, which lets a test add to
// an earlier transfer.
void fill_folder(const std::string& folder, int files, const std::string& prefix) {
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i)
        write_file(folder + prefix + std::to_string(i) + ".cvd", "db " + std::to_string(i));
}

// Clears the contents but keeps the folder, creating it first if needed, because iterating over a
// missing folder would throw.
void empty_folder(const std::string& folder) {
    std::error_code ignored;
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path(), ignored);
}

class MirrorTest : public AvTest {
protected:
    void SetUp() override {
        AvTest::SetUp();
        // The process number in the name keeps test processes that run side by side out of each
        // other's keys and server files.
        dir_ = vesk::testing::sandbox_dir() / ("mirror-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sshd_.start(dir_);
        // A fatal assertion inside start only returns from start, so it has to be asked for here;
        // otherwise the set-up would carry on without a server.
        if (HasFatalFailure()) return;
        write_file(kMirrorSettings, R"({"host": "127.0.0.1", "account": "root"})");
        empty_folder(kMirror);
        empty_folder(kLocal);
    }
    void TearDown() override {
        // The server is stopped before the folder it was started with is removed, and the base
        // fixture is taken down last, the reverse of the set-up.
        sshd_.stop();
        std::error_code ignored;
        fs::remove(kMirrorSettings, ignored);
        fs::remove_all(kMirror, ignored);
        empty_folder(kLocal);
        fs::remove_all(dir_, ignored);
        AvTest::TearDown();
    }
    static void trust(const std::string& public_key) { vesk::testing::MirrorSshd::trust(public_key); }

    // Each call uses a new control object and a new event record, so consecutive updates share
    // only what is on disk, in the stores and in the stubs.
    json update() {
        json kwargs = vesk::testing::event_record("antivirus.update_signatures");
        Clamav clamav;
        return clamav.update_signatures(kwargs);
    }
    // Counts since the last reset of the stubs, not since the last update; a test that updates
    // several times has to reset in between or add up.
    static long reloads() {
        const auto calls = stub_calls();
        return std::count(calls.begin(), calls.end(), kForceReload);
    }
    // Whether a line holds `start` (a line of several may keep its time stamp).
    bool logged(const std::vector<std::string>& lines, const std::string& start) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(start) != std::string::npos; });
    }

    fs::path dir_;
    vesk::testing::MirrorSshd sshd_;
};

TEST_F(MirrorTest, TransferredFilesAreGivenToClamavAndReloaded) {
    // The update waits for a reload that runs as a task, so a worker with the antivirus tasks has
    // to be up before the first update that transfers something.
    WorkerProcess worker({"--imports", "tasks.avjobs"});
    // Copied at once: a later look-up reuses getpwnam's buffer.
    const passwd* clamav_entry = ::getpwnam("clamav");
    ASSERT_NE(clamav_entry, nullptr);
    const passwd clamav = *clamav_entry;
    const passwd* clamav_user = &clamav;

    // Three databases; a local .conf stays, a custom file the mirror lacks goes.
    fill_folder(kMirror, 3, "main");
    // Files ending in .conf are excluded from the transfer. The exclusion works in both
    // directions: this file is not fetched, and the local freshclam.conf is spared by --delete,
    // which does remove custom.ndb.
    write_file(std::string(kMirror) + "mirror.conf", "remote settings");
    write_file(std::string(kLocal) + "freshclam.conf", "local settings");
    write_file(std::string(kLocal) + "custom.ndb", "sig\n");
    EXPECT_EQ(update(), true);
    EXPECT_EQ(reloads(), 1);
    EXPECT_EQ(read_file(std::string(kLocal) + "main2.cvd"), "db 2");
    EXPECT_EQ(read_file(std::string(kLocal) + "freshclam.conf"), "local settings");
    EXPECT_FALSE(fs::exists(std::string(kLocal) + "mirror.conf"));
    EXPECT_FALSE(fs::exists(std::string(kLocal) + "custom.ndb"));
    struct stat st {};
    ASSERT_EQ(::stat((std::string(kLocal) + "main0.cvd").c_str(), &st), 0);
    // The rsync options include neither owner nor group, so the received files would belong to the
    // account that runs the update. ClamAV's user and group must therefore be set after the
    // transfer.
    EXPECT_EQ(st.st_uid, clamav_user->pw_uid);
    EXPECT_EQ(st.st_gid, clamav_user->pw_gid);
    EXPECT_TRUE(
        logged(new_lines(), "INFO | AV SIGNATURE UPDATE: Signature files updated. Reloading Antivirus."));

    // Nothing new: up to date, no reload.
    vesk::testing::reset_stubs();
    EXPECT_EQ(update(), true);
    EXPECT_EQ(reloads(), 0);
    EXPECT_TRUE(logged(new_lines(), "INFO | AV SIGNATURE UPDATE: Signatures are up to date."));

    // 1,200 files: rsync groups the count's digits.
    fill_folder(kMirror, 1200, "many");
    // The three main files are unchanged and not sent again, so the count is 1,200 with a comma in
    // it. It has to be read as a number above zero for the reload to follow.
    EXPECT_EQ(update(), true);
    EXPECT_EQ(reloads(), 1);
    EXPECT_TRUE(fs::exists(std::string(kLocal) + "many1199.cvd"));

    // A reload that fails makes the update fail.
    vesk::testing::reset_stubs();
    vesk::testing::script_stub_call("service", "* force-reload", {1, "", "cannot reload"});
    // One new file is needed to get as far as the reload; with nothing transferred the update
    // would end as up to date and the scripted failure would not be reached.
    write_file(std::string(kMirror) + "newer.cvd", "db");
    EXPECT_EQ(update(), false);
    EXPECT_TRUE(logged(new_errors(), "ERROR | Error updating AV signatures.: "));
}

// No worker is started, because a refused connection has to end the update before any reload is
// asked for.
TEST_F(MirrorTest, AHostKeyThatIsMissingOrChangedFailsAtOnce) {
    fill_folder(kMirror, 2, "main");
    // First a key that does not belong to this server, then an empty known-hosts file. Strict
    // checking has to refuse both, the second without adding the unknown key.
    for (const std::string& recorded : {sshd_.other_key(), std::string("")}) {
        SCOPED_TRACE(recorded.empty() ? "missing" : "changed");
        if (recorded.empty()) {
            write_file(kKnownHosts, "");
        } else {
            trust(recorded);
        }
        const auto errors_before = new_errors().size();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(update(), false);
        // ssh runs in batch mode and so cannot stop to ask about the key. Ten seconds is well
        // under rsync's own time-out of 30, so a failure that merely ran into that time-out would
        // be noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        const auto errors = new_errors();
        ASSERT_GT(errors.size(), errors_before);
        ASSERT_EQ(errors.size(), errors_before + 1) << ::testing::PrintToString(errors);
        // The error stream was joined to the output: the line's message is empty.
        const std::string tail = "ERROR | Error updating AV signatures.:";
        ASSERT_NE(errors.back().find(tail), std::string::npos) << errors.back();
        // Takes what follows the message's fixed part and looks for anything other than a blank;
        // finding nothing means that the rest of the line is empty.
        EXPECT_EQ(errors.back().substr(errors.back().find(tail) + tail.size()).find_first_not_of(" "),
                  std::string::npos)
            << errors.back();
        EXPECT_TRUE(fs::is_empty(kLocal));
        EXPECT_EQ(reloads(), 0);
    }
}

TEST_F(MirrorTest, MirrorSettingsThatCannotBeUsedFailTheUpdate) {
    fill_folder(kMirror, 1, "main");
    vesk::testing::Shim shim;
    shim.on_path({"rsync"});
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"not JSON", [] { write_file(kMirrorSettings, "host=127.0.0.1"); }},
        {"not a map", [] { write_file(kMirrorSettings, "[\"127.0.0.1\"]"); }},
        {"host with a command", [] { write_file(kMirrorSettings, R"({"host": "127.0.0.1;touch /tmp/x"})"); }},
        {"host as an option", [] { write_file(kMirrorSettings, R"({"host": "-oProxyCommand=x"})"); }},
        {"host a number", [] { write_file(kMirrorSettings, R"({"host": 127})"); }},
        {"account as an option", [] { write_file(kMirrorSettings, R"({"account": "-oProxyCommand=x"})"); }},
        {"account with a blank", [] { write_file(kMirrorSettings, R"({"account": "root x"})"); }},
        {"a link",
         [this] {
             // The file behind the link is valid and would be accepted in the usual place, so the
             // link alone is the reason for the refusal.
             write_file(dir_ / "real.json", R"({"host": "127.0.0.1", "account": "root"})");
             fs::remove(kMirrorSettings);
             fs::create_symlink(dir_ / "real.json", kMirrorSettings);
         }},
        {"not root's",
         [] {
             write_file(kMirrorSettings, R"({"host": "127.0.0.1", "account": "root"})");
             // Again the content is good and only the owner is wrong. Changing the owner needs
             // root, so the result is asserted; the assertion leaves just this function, and the
             // loop goes on.
             ASSERT_EQ(::chown(kMirrorSettings, 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(kMirrorSettings, ignored);
        c.make();
        const auto errors_before = new_errors().size();
        EXPECT_EQ(update(), false);
        const auto errors = new_errors();
        ASSERT_GT(errors.size(), errors_before);
        EXPECT_NE(errors.back().find("Error updating AV signatures."), std::string::npos) << errors.back();
        EXPECT_TRUE(shim.calls("rsync").empty());
    }
    // The host with a command in it would have created this file if its text had reached a shell.
    EXPECT_FALSE(fs::exists("/tmp/x"));
    EXPECT_TRUE(fs::is_empty(kLocal));
}

TEST_F(MirrorTest, WithoutSettingsTheDefaultsAreUsedAndMembersMayBeLeftOut) {
    vesk::testing::Shim shim;
    shim.on_path({"rsync"});
    // A count of zero sends the update down the up-to-date path, so it succeeds without a reload
    // and this test needs no worker.
    shim.answer("rsync", "*", 0, "Number of regular files transferred: 0\n");
    // The whole command line is compared as one text, so the options, their order and the blanks
    // between them are all fixed here. A deliberate change to the rsync call has to be repeated in
    // this text.
    const std::string tail =
        " --timeout=30 --progress -ivtz --exclude *.conf --stats -e ssh -i "
        "/etc/ssh/sig-db-rsync-key -p 889 -o StrictHostKeyChecking=yes -o BatchMode=yes "
        "--recursive --delete ";
    struct Case {
        const char* name;
        std::optional<std::string> settings;
        std::string source;
    };
    const std::string domain = library::helper::product::get_domain("mirror");
    // Host and account fall back separately: giving one leaves the other at its default, which is
    // "data" for the account and the product's mirror domain for the host. An IPv6 address gets
    // brackets, since rsync separates host and path by a colon.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "data@" + domain},
        {"host only", R"({"host": "mirror.example.net"})", "data@mirror.example.net"},
        {"account only", R"({"account": "sig_user-2"})", "sig_user-2@" + domain},
        {"an IPv6 host", R"({"host": "2001:db8::5", "account": "data"})", "data@[2001:db8::5]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(kMirrorSettings, ignored);
        if (c.settings) write_file(kMirrorSettings, *c.settings);
        // Forgets the calls of the row before, as the comparison below expects exactly one rsync
        // call.
        shim.clear_calls();
        EXPECT_EQ(update(), true);
        EXPECT_EQ(shim.lines("rsync"), (std::vector<std::string>{"rsync" + tail + c.source +
                                                                 ":/var/db/clamav/ /var/lib/clamav/"}));
    }
}

}  // namespace
}  // namespace av_test
