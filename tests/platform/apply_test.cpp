/*
 * Runs platform::apply against real files in a scratch folder under /tmp, with real shell commands
 * as checker and apply step. Most tests write an earlier target, fill a Request, call apply() and
 * then compare the result's stage and flags with what is on disk: content, mode, owner, links and
 * stray files. The later tests call the lower-level replace_file, replace_unfollowed,
 * read_unfollowed and remove_unfollowed directly, mainly to see when a symbolic link is followed.
 * Several tests give files to other users and one mounts a tmpfs, so the suite has to run as root,
 * with dnsmasq installed.
 */
#include "platform/apply.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "tests/support/as_user.hpp"
#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;
using platform::apply::Request;
using platform::apply::Stage;
using platform::process::shell_quote;
using vesk::testing::read_file;
using vesk::testing::write_file;

namespace {

// dnsmasq's own syntax test passes this text.
const std::string good_dnsmasq = "port=5353\nlisten-address=127.0.0.1\nbind-interfaces\ndomain-needed\n";
const std::string bad_dnsmasq = "port=5353\nno-such-option=yes\n";

// Gives each test its own folder, holding the target and a "fail" subfolder for copies of rejected
// content. Tests add their commands, modes and backup path to the Request that request() returns.
class ApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name keeps the folders of different tests apart.
        folder_ = fs::path("/tmp") /
                  ("apply_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an aborted earlier run may have left, since TearDown does not run after a
        // crash.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        target_ = folder_ / "dnsmasq.conf";
        failed_ = folder_ / "fail" / "dnsmasq.conf.fail";
        // The folder for rejected copies is made up front, so a missing copy in a test cannot be
        // blamed on a missing folder.
        fs::create_directories(failed_.parent_path());
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Files in the target's folder, apart from the target itself.
    std::vector<std::string> leftovers() const {
        // Lists direct entries only, by name. The iterator promises no order, so comparing the
        // whole list with an expected one works because those lists hold at most one name.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            // "fail" and "log" are made by the tests themselves. Whatever else remains, such as a
            // temporary file, is reported.
            if (entry.path() != target_ && entry.path().filename() != "fail" &&
                entry.path().filename() != "log")
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Sets no check or apply command, no mode and no backup. A test that sets none of these relies
    // on the defaults of Request.
    Request request(const std::string& content) const {
        Request r;
        r.target = target_;
        r.content = content;
        r.failed_copy = failed_;
        return r;
    }

    // For splicing the target's path into a shell command line as one word.
    std::string target_quoted() const { return shell_quote(target_.string()); }

    fs::path folder_, target_, failed_;
};

// Returns the permission bits with setuid, setgid and sticky, without the file type: 0100600 &
// 07777 gives 0600. stat follows links, so for a link this is the mode of the file behind it. If
// stat fails, the test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(ApplyTest, RealCheckerAcceptsAGoodFileAndTheApplySeesIt) {
    write_file(target_, "port=5300\n");
    auto r = request(good_dnsmasq);
    // The candidate's path is added after the check command, so the command ends where dnsmasq's
    // -C expects its file name.
    r.check_command = "dnsmasq --test -C";
    // Copies the target while the apply command runs. The copy holding the new text proves the new
    // file was already in place by then.
    r.apply_command = "cp " + target_quoted() + " " + shell_quote((folder_ / "log").string());
    // Placed in "fail" so that leftovers() does not count it as a stray file.
    r.backup_copy = folder_ / "fail" / "dnsmasq.conf.bak";

    const auto result = platform::apply::apply(r);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.failed_at, Stage::none);
    ASSERT_TRUE(result.check.has_value());
    EXPECT_EQ(result.check->status, 0);
    EXPECT_EQ(read_file(target_), good_dnsmasq);
    EXPECT_EQ(read_file(folder_ / "log"), good_dnsmasq);
    EXPECT_EQ(read_file(*r.backup_copy), "port=5300\n");
    // The request names no mode, so this also pins down what a plain request yields.
    EXPECT_EQ(mode_of(target_), 0644u);
    EXPECT_FALSE(fs::exists(failed_));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ApplyTest, RealCheckerRejectsABadFileAndNothingChanges) {
    write_file(target_, "port=5300\n");
    // Taken before the apply, because equal content alone would not show that the file was left
    // untouched: a rewritten file could hold the same bytes.
    struct stat before {};
    ASSERT_EQ(::stat(target_.c_str(), &before), 0);
    auto r = request(bad_dnsmasq);
    r.check_command = "dnsmasq --test -C";
    // The command's only effect is to create "log", so the absence of that file shows the apply
    // step was not reached.
    r.apply_command = "touch " + shell_quote((folder_ / "log").string());

    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed_at, Stage::check);
    EXPECT_NE(result.error.find("bad option at line 2"), std::string::npos) << result.error;
    EXPECT_EQ(read_file(target_), "port=5300\n");
    struct stat after {};
    ASSERT_EQ(::stat(target_.c_str(), &after), 0);
    // A replacement by rename brings a new inode, so an equal number means the very same file is
    // still there.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file in force was replaced";
    EXPECT_EQ(read_file(failed_), bad_dnsmasq);
    EXPECT_FALSE(fs::exists(folder_ / "log")) << "the apply command ran after a failed check";
    // A failed check has nothing to roll back, hence no restore is reported.
    EXPECT_FALSE(result.restored);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ApplyTest, FailingApplyRestoresTheOldFileByteForByteAndReappliesIt) {
    // The explicit length of 11 is needed: 3 for "old", 1 for the NUL, 6 for "binary" and 1 for
    // the high byte. Without it the string would end at the NUL and hold only "old".
    const std::string old_bytes = std::string("old\0binary\xff", 11);  // no line end, a NUL, a high byte
    write_file(target_, old_bytes);
    // Ids unlike the test's own, so a rollback that merely wrote a new file as root would be
    // caught below.
    ASSERT_EQ(::chown(target_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);
    const auto log = shell_quote((folder_ / "log").string());
    auto r = request("new content\n");
    // Differs from the old file's 0640 so that the two can be told apart: the restored target must
    // show 0640, the failed copy 0600.
    r.mode = 0600;
    // Succeeds only while the old file is in force.
    r.apply_command = "echo run >> " + log + "; ! grep -q 'new content' " + target_quoted();

    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed_at, Stage::apply);
    EXPECT_NE(result.error.find("status 1"), std::string::npos) << result.error;
    EXPECT_TRUE(result.restored);
    EXPECT_TRUE(result.reapplied) << result.error;
    EXPECT_EQ(read_file(target_), old_bytes);
    EXPECT_EQ(mode_of(target_), 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(read_file(failed_), "new content\n");
    EXPECT_EQ(mode_of(failed_), 0600u) << "the failed copy may hold a secret";
    // One line per run. The first run finds 'new content', so the negated grep exits with 1; after
    // the rollback grep finds nothing and the second run exits with 0.
    EXPECT_EQ(read_file(folder_ / "log"), "run\nrun\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ApplyTest, ApplyThatTimesOutIsAFailure) {
    write_file(target_, "old\n");
    auto r = request("new\n");
    // Sleeps only while the new text is in the target. On the re-apply grep finds no match, the
    // "if" ends with status 0 at once, and the same 0.3 second limit is met.
    r.apply_command = "if grep -q new " + target_quoted() + "; then sleep 5; fi";
    r.apply_timeout = 0.3;

    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed_at, Stage::apply);
    ASSERT_TRUE(result.apply.has_value());
    EXPECT_TRUE(result.apply->timed_out);
    EXPECT_NE(result.error.find("timed out"), std::string::npos) << result.error;
    EXPECT_TRUE(result.restored);
    EXPECT_TRUE(result.reapplied);
    EXPECT_EQ(read_file(target_), "old\n");
}

TEST_F(ApplyTest, CheckerThatTimesOutIsAFailure) {
    write_file(target_, "old\n");
    auto r = request("new\n");
    // The semicolon ends the sleep before the appended candidate path. Without it sleep would take
    // the path as a second duration and fail at once, and the check would fail for a reason other
    // than the time-out.
    r.check_command = "sleep 5;";
    r.check_timeout = 0.3;
    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed_at, Stage::check);
    EXPECT_EQ(read_file(target_), "old\n");
}

// With no earlier file, restoring means removing the new one. The re-apply is then skipped, which
// shows as an empty optional and not as a failed run.
TEST_F(ApplyTest, FailedApplyOfAFirstFileLeavesNoFile) {
    auto r = request("first\n");
    r.apply_command = "exit 4";
    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_TRUE(result.restored);
    EXPECT_FALSE(result.reapply.has_value()) << "there was nothing to re-apply";
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(read_file(failed_), "first\n");
}

TEST_F(ApplyTest, CrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
    // Old and new content differ in both letter and length (200000 and 300000 bytes), so a
    // truncated, mixed or partly overwritten target could not compare equal.
    const std::string old_content(200000, 'o');
    write_file(target_, old_content);
    // The apply runs in a child process because the checker kills whoever started it; the test
    // itself has to survive to inspect the folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The checker runs after the candidate is written and before the
        // rename: it kills the applying process right there.
        auto r = request(std::string(300000, 'n'));
        r.mode = 0600;
        // $PPID is the process that started the checker's shell, here the forked child. The sleep
        // keeps the checker from finishing first, and the trailing # turns the appended candidate
        // path into a shell comment.
        r.check_command = "kill -KILL $PPID; sleep 5 #";
        // Not expected to return. If it does, the child leaves through _exit with status 0, which
        // skips the fixture's TearDown and fails the signal check in the parent.
        platform::apply::apply(r);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Rules out a child that ended by itself, in which case the file checks below would say
    // nothing about a crash.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(read_file(target_), old_content);
    // What the crash left behind is a hidden file with the requested mode.
    for (const auto& name : leftovers()) {
        // rfind with position 0 tests for a prefix: it can match only at the very start of the
        // name.
        EXPECT_EQ(name.rfind(".dnsmasq.conf.", 0), 0u) << name;
        // The mode has to be right even on a file abandoned halfway, since it may already hold the
        // secret content.
        EXPECT_EQ(mode_of(folder_ / name), 0600u) << name;
    }
}

TEST_F(ApplyTest, ASecretIsNeverReadableByOthers) {
    // 0000 is the telling case: with no bits masked, a file created with a wide mode and narrowed
    // later would show up as wider than 0600 to the checker.
    for (const mode_t umask_value : {0000, 0022, 0077}) {
        // The umask belongs to the whole process. It is put back before the first assertion, as a
        // failed ASSERT returns from the test and would leak the changed value into later ones.
        const mode_t saved = ::umask(umask_value);
        auto r = request("password=secret\n");
        r.mode = 0600;
        // stat prints the octal mode of the candidate, whose path is appended to the command; the
        // output is captured in result.check->out.
        r.check_command = "stat -c %a";  // sees the candidate before anything else runs
        const auto result = platform::apply::apply(r);
        ::umask(saved);
        ASSERT_TRUE(result) << result.error;
        EXPECT_EQ(result.check->out, "600\n") << "umask " << umask_value;
        EXPECT_EQ(mode_of(target_), 0600u) << "umask " << umask_value;
    }
    // A wider mode is given exactly, whatever the umask.
    const mode_t saved = ::umask(0077);
    // A plain create under this umask would give 0644 & ~0077 = 0600, so reaching 0644 takes an
    // explicit mode change. The target left by the loop has 0600, which must not carry over
    // either.
    auto r = request("public\n");
    r.mode = 0644;
    const auto result = platform::apply::apply(r);
    ::umask(saved);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(mode_of(target_), 0644u);
}

// The new content arrives as a different file created by root, so the owner and group have to be
// copied over from the old one. The request itself names no owner.
TEST_F(ApplyTest, ReplacingKeepsTheOwnerOfTheFileInForce) {
    write_file(target_, "old\n");
    ASSERT_EQ(::chown(target_.c_str(), 1234, 5678), 0);
    ASSERT_TRUE(platform::apply::apply(request("new\n")));
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(read_file(target_), "new\n");
}

// apply() does not create the missing folders. The failure comes before any command runs, so even
// the trivially successful "true" leaves no result.
TEST_F(ApplyTest, TargetInAMissingFolderFailsAtWrite) {
    Request r;
    r.target = folder_ / "no" / "such" / "file";
    r.content = "x";
    r.apply_command = "true";
    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed_at, Stage::write);
    EXPECT_FALSE(result.apply.has_value());
}

// A slow apply that reads the file, then commits it later (as
// iptables-restore does) is ended at its time-out, before the rollback: the
// state it drives holds the earlier file afterwards and for good.
TEST_F(ApplyTest, TimedOutApplyNeverPutsTheRejectedFileInForceAfterTheRollback) {
    write_file(target_, "old\n");
    const auto state = shell_quote((folder_ / "log").string());
    auto r = request("new\n");
    // $(...) drops the final line end and printf adds it back, so the log holds exactly the
    // target's text. With the new content the commit would come about 1 second in, well after the
    // 0.2 second limit; with the old content there is no sleep and the re-apply fits the limit.
    r.apply_command = "content=$(cat " + target_quoted() + "); case $content in *new*) sleep 1;; esac; " +
                      "printf '%s\\n' \"$content\" > " + state;
    r.apply_timeout = 0.2;

    // Taken before apply() so that the later wait is measured from the start of the slow command,
    // not from the end of the rollback.
    const auto started = std::chrono::steady_clock::now();
    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed_at, Stage::apply);
    ASSERT_TRUE(result.apply.has_value());
    EXPECT_TRUE(result.apply->timed_out);
    EXPECT_TRUE(result.restored);
    EXPECT_TRUE(result.reapplied) << result.error;
    EXPECT_EQ(read_file(target_), "old\n");
    // Written by the re-apply. A shell that had outlived its time-out would overwrite this about a
    // second after the start, which the second look at 1.5 seconds would show.
    EXPECT_EQ(read_file(folder_ / "log"), "old\n");
    // Past the moment the timed-out apply would have committed.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1500));
    EXPECT_EQ(read_file(folder_ / "log"), "old\n") << "the rejected file came into force after the rollback";
    EXPECT_EQ(read_file(target_), "old\n");
}

// A target that is a symbolic link stays one: the file it leads to takes the
// new content (its temporary file in that file's own folder), and a rollback
// puts back that file's content and the link, whatever the apply command did
// to the link.
TEST_F(ApplyTest, ALinkedTargetIsWrittenThroughAndStaysALink) {
    // One starting state and one apply command, with the outcome expected of the pair.
    struct Case {
        std::string name;
        std::optional<std::string> in_force;  // the linked file's content; none: a dangling link
        std::string apply_command;            // run with the target's path as $T
        bool applied;
    };
    const std::vector<Case> cases = {
        {"applied", "nameserver 10.0.0.1\n", "grep -q 10.9.9.9 \"$T\"", true},
        {"applied to a dangling link", std::nullopt, "grep -q 10.9.9.9 \"$T\"", true},
        {"failed apply", "nameserver 10.0.0.1\n", "! grep -q 10.9.9.9 \"$T\"", false},
        {"failed apply that replaced the link", "nameserver 10.0.0.1\n",
         "grep -q 10.9.9.9 \"$T\" || exit 0; rm \"$T\"; echo plain > \"$T\"; exit 1", false},
        {"failed apply that removed the link", "nameserver 10.0.0.1\n",
         "grep -q 10.9.9.9 \"$T\" || exit 0; rm \"$T\"; exit 1", false},
        {"failed apply of a dangling link", std::nullopt, "exit 3", false},
    };
    const std::string fresh = "nameserver 10.9.9.9\n";
    for (const auto& c : cases) {
        const fs::path real_folder = folder_ / "resolve";
        // Each case starts from nothing. fs::remove acts on the link itself, so the order of these
        // two removals does not matter.
        fs::remove_all(real_folder);
        fs::remove(target_);
        fs::create_directories(real_folder);
        const fs::path real = real_folder / "stub-resolv.conf";
        // Without this write the link below points at a name that does not exist.
        if (c.in_force) write_file(real, *c.in_force);
        fs::create_symlink("resolve/stub-resolv.conf", target_);  // relative, as resolv.conf links are
        auto r = request(fresh);
        r.apply_command = "T=" + target_quoted() + "; " + c.apply_command;

        const auto result = platform::apply::apply(r);
        EXPECT_EQ(bool(result), c.applied) << c.name << ": " << result.error;
        // symlink_status looks at the link itself, where fs::status would look at the file behind
        // it.
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(target_))) << c.name;
        // Compares the link's text, so a link recreated with an absolute path fails even though it
        // leads to the same file.
        EXPECT_EQ(fs::read_symlink(target_), "resolve/stub-resolv.conf") << c.name;
        if (c.applied) {
            EXPECT_EQ(read_file(real), fresh) << c.name;
        } else {
            EXPECT_TRUE(result.restored) << c.name;
            if (c.in_force) {
                EXPECT_EQ(read_file(real), *c.in_force) << c.name;
                EXPECT_TRUE(result.reapplied) << c.name << ": " << result.error;
            } else {
                // Rolling back a dangling link removes the file that the write created and leaves
                // the link dangling again.
                EXPECT_FALSE(fs::exists(real)) << c.name;
            }
        }
        // "resolve" is the test's own folder. A temporary file made beside the link would be
        // listed here, one made beside the real file is caught by the loop that follows.
        EXPECT_EQ(leftovers(), std::vector<std::string>{"resolve"}) << c.name;
        for (const auto& entry : fs::directory_iterator(real_folder))
            EXPECT_EQ(entry.path(), real) << c.name << ": left in the linked file's folder";
    }
}

// In a folder everyone may write to, a link someone else planted is replaced,
// not written through; our own link there is followed.
TEST_F(ApplyTest, ALinkPlantedInASharedFolderIsNotWrittenThrough) {
    const fs::path shared = folder_ / "shared";
    fs::create_directories(shared);
    // Set by chmod because create_directories is subject to the umask.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path victim = folder_ / "victim";
    for (const bool planted : {true, false}) {
        // Rewritten in each round, as the second round changes it through the link.
        write_file(victim, "precious\n");
        const fs::path link = shared / "settings.json";
        fs::remove(link);
        fs::create_symlink(victim, link);
        if (planted) {
            // lchown changes the owner of the link; chown would follow it and give away the victim
            // instead.
            ASSERT_EQ(::lchown(link.c_str(), 1234, 1234), 0);
        }

        platform::apply::replace_file(link, "{}\n", 0600);
        if (planted) {
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
            EXPECT_EQ(read_file(link), "{}\n");
            EXPECT_EQ(read_file(victim), "precious\n");
        } else {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
            EXPECT_EQ(read_file(victim), "{}\n");
        }
    }
}

// A file system that fills up while the candidate is written fails the
// write step and leaves neither a temporary file nor a changed target.
TEST_F(ApplyTest, AFullFileSystemFailsAtWriteAndLeavesNothingBehind) {
    const fs::path small = folder_ / "small";
    fs::create_directories(small);
    // Needs root. The mount has to succeed before the guard below exists, so a failed mount
    // returns without an unmount.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // Unmounts on every way out of the test body, early ASSERT returns included. That happens
    // before TearDown, whose remove_all could not delete a folder still in use as a mount point.
    // MNT_DETACH lets it go even if something still has a file open there.
    struct Unmount {
        fs::path folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{small};
    const fs::path target = small / "settings.json";
    write_file(target, "old\n");

    Request r;
    r.target = target;
    // 256 KiB against the 64 KiB the tmpfs can hold, so the write must run out of space partway.
    r.content = std::string(256 * 1024, 'x');
    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed_at, Stage::write);
    // The same shortage through the direct call, which reports it by throwing and not through a
    // result. The listing below therefore covers the clean-up of both calls.
    EXPECT_THROW(platform::apply::replace_file(target, r.content, 0644), std::system_error);
    EXPECT_EQ(read_file(target), "old\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(small)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

using vesk::testing::AsUser;
using vesk::testing::uid_of;

// A service account that owns the target's folder and plants links there,
// over and over, never gets root's write into the file a link leads to:
// whichever moment the link appears, it is replaced, not written through.
TEST_F(ApplyTest, LinksPlantedByTheFoldersOwnerAreNeverWrittenThrough) {
    const fs::path theirs = folder_ / "theirs";
    fs::create_directories(theirs);
    // Owning the folder lets this user create, rename and delete names in it, whoever owns the
    // files behind them.
    ASSERT_EQ(::chown(theirs.c_str(), uid_of("proxy"), 0), 0);
    const fs::path victim = folder_ / "victim";
    const fs::path target = theirs / "queue.json";
    struct Case {
        const char* what;
        std::function<void()> write;
    };
    // The three writers run against the same planter. Two of them throw on failure, while apply()
    // returns a result that is dropped here on purpose: success is not required, only that the
    // victim stays as it was.
    const std::vector<Case> cases = {
        {"replace_unfollowed", [&] { platform::apply::replace_unfollowed(target, "root's line\n", 0644); }},
        {"replace_file", [&] { platform::apply::replace_file(target, "root's line\n", 0644); }},
        {"apply",
         [&] {
             Request r;
             r.target = target;
             r.content = "root's line\n";
             platform::apply::apply(r);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(victim, "precious\n");
        fs::remove(target);
        {
            // Plants a fresh link at the name in one step, again and again.
            const AsUser proxy("proxy", [&] {
                const std::string staged = (theirs / "staged").string();
                for (;;) {
                    ::unlink(staged.c_str());
                    // symlink() fails if the name is taken, for instance by a file root has just
                    // written. rename() puts the link there regardless and without a gap. The
                    // unlink afterwards makes the name vanish too, so a writer may meet a link,
                    // nothing or its own file.
                    if (::symlink(victim.c_str(), staged.c_str()) == 0)
                        ::rename(staged.c_str(), target.c_str());
                    ::unlink(target.c_str());
                }
            });
            // Many runs, since one write would probably miss the short moments in which the link
            // appears or goes.
            for (int run = 0; run < 400; ++run) {
                try {
                    c.write();
                } catch (const std::system_error&) {
                    // The planted name may vanish under the write; only a write
                    // through the link would be a fault.
                }
            }
        }
        EXPECT_EQ(read_file(victim), "precious\n");
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        // Content alone would not reveal a change of owner made through the link.
        EXPECT_EQ(st.st_uid, 0u);
        // What root wrote, when it is still there, is a file of root's own.
        if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // The planter can only leave links at this name, so a regular file must come from the
            // write; lstat makes sure a link is not mistaken for its target.
            EXPECT_EQ(st.st_uid, 0u);
        }
    }
}

// Without a race: a link the folder's owner left there stays unfollowed by
// every writer, while a link of root's own in a folder of root's own is
// still followed (as resolv.conf's is).
TEST_F(ApplyTest, OnlyLinksNoOtherUserCouldHaveMadeAreFollowed) {
    const fs::path victim = folder_ / "victim";
    // A folder and a link, each with its owner, and whether a write should pass through the link.
    struct Case {
        const char* what;
        uid_t folder_owner;
        mode_t folder_mode;
        uid_t link_owner;
        bool followed;
    };
    const uid_t proxy = uid_of("proxy");
    // Following takes a link owned by root in a root-owned folder where others cannot swap
    // entries. Mode 0777 lets anyone replace names, so even root's link is not followed; the
    // sticky bit in 01777 stops users from moving entries they do not own, so there root's link
    // counts and proxy's does not.
    const std::vector<Case> cases = {
        {"root's link in root's folder", 0, 0755, 0, true},
        {"the owner's link in a service account's folder", proxy, 0755, proxy, false},
        {"root's link in a service account's folder", proxy, 0755, 0, false},
        {"root's link in a folder others may write to", 0, 0777, 0, false},
        {"root's link in a sticky folder", 0, 01777, 0, true},
        {"another's link in a sticky folder", 0, 01777, proxy, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = folder_ / "links";
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        const fs::path link = folder / "settings.json";
        // Both entry points have to reach the same decision, so each folder is tried twice with a
        // fresh link and victim.
        for (const bool through_apply : {false, true}) {
            write_file(victim, "precious\n");
            fs::remove(link);
            fs::create_symlink(victim, link);
            ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 0), 0);
            if (through_apply) {
                Request r;
                r.target = link;
                r.content = "{}\n";
                EXPECT_TRUE(platform::apply::apply(r));
            } else {
                platform::apply::replace_file(link, "{}\n", 0644);
            }
            EXPECT_EQ(read_file(victim), c.followed ? "{}\n" : "precious\n") << through_apply;
            EXPECT_EQ(fs::is_symlink(fs::symlink_status(link)), c.followed) << through_apply;
            // Holds either way: reading goes through the link to the victim if it was followed,
            // and to the new regular file if it was replaced.
            EXPECT_EQ(read_file(link), "{}\n") << through_apply;
        }
    }
}

// A read that must not be led astray: only a regular file comes back, and
// only up to the bound; a pipe, a device or a link is refused at once.
TEST_F(ApplyTest, ReadUnfollowedTakesOnlyABoundedRegularFile) {
    const fs::path regular = folder_ / "regular";
    write_file(regular, "twelve bytes");
    // No writer opens this pipe, so an ordinary blocking open for reading would hang the test
    // instead of failing it.
    const fs::path fifo = folder_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path to_zero = folder_ / "zero";
    fs::create_symlink("/dev/zero", to_zero);
    const fs::path to_regular = folder_ / "link";
    fs::create_symlink(regular, to_regular);
    struct Case {
        const char* what;
        fs::path path;
        std::size_t most;
        std::optional<std::string> content;  // nothing: refused
    };
    // "twelve bytes" is 12 bytes long, so a bound of 12 returns it whole while 11 throws: an
    // oversized file is refused, not cut short. /dev/zero has no end, and a link is refused even
    // when it leads to an acceptable file.
    const std::vector<Case> cases = {
        {"a regular file", regular, 64, "twelve bytes"},
        {"a regular file of exactly the bound", regular, 12, "twelve bytes"},
        {"a regular file past the bound", regular, 11, std::nullopt},
        {"a pipe", fifo, 64, std::nullopt},
        {"a device", "/dev/zero", 64, std::nullopt},
        {"a link to a device", to_zero, 64, std::nullopt},
        {"a link to a regular file", to_regular, 64, std::nullopt},
        {"a folder", folder_, 64, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.content) {
            EXPECT_EQ(platform::apply::read_unfollowed(c.path, c.most), c.content);
        } else {
            EXPECT_THROW(platform::apply::read_unfollowed(c.path, c.most), std::system_error);
        }
    }
    // A missing file is an ordinary answer, an empty optional, and is kept apart from the
    // refusals, which throw.
    EXPECT_EQ(platform::apply::read_unfollowed(folder_ / "missing", 64), std::nullopt);
}

// Removing what another user left at a name takes it away whole, a folder
// with everything in it, and never reaches through a link inside it.
TEST_F(ApplyTest, RemoveUnfollowedNeverReachesThroughALink) {
    const fs::path outside = folder_ / "outside";
    fs::create_directories(outside / "inner");
    // Stands for data beyond the links. It is checked after every case and would be gone if a
    // removal had passed through one of them.
    write_file(outside / "inner" / "kept", "kept\n");
    const fs::path planted = folder_ / "planted";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // The cases share one name, so each relies on the one before having removed it completely. The
    // nested case puts links at two depths, and "nothing" shows that an absent name is no error.
    const std::vector<Case> cases = {
        {"a file", [&] { write_file(planted, "x"); }},
        {"a link to a folder", [&] { fs::create_symlink(outside, planted); }},
        {"a folder with links and folders inside",
         [&] {
             fs::create_directories(planted / "deeper" / "deepest");
             write_file(planted / "deeper" / "file", "x");
             fs::create_symlink(outside, planted / "link");
             fs::create_symlink(outside / "inner", planted / "deeper" / "deepest" / "link");
         }},
        {"nothing", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        if (fs::exists(fs::symlink_status(planted))) {
            // -h changes links themselves, and -R does not descend through them, so the outside
            // folder keeps its owner.
            ASSERT_EQ(::system(("chown -hR nobody " + shell_quote(planted.string())).c_str()), 0);
        }
        platform::apply::remove_unfollowed(planted);
        // symlink_status also notices a link left dangling, which a plain exists() would report as
        // absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
        EXPECT_EQ(read_file(outside / "inner" / "kept"), "kept\n");
    }
}
