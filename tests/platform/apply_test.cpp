#include "platform/apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;
using platform::apply::Request;
using platform::apply::Stage;
using platform::process::shell_quote;
using vesk::testing::read_file;
using vesk::testing::write_file;

namespace {

const std::string good_dnsmasq = "port=5353\nlisten-address=127.0.0.1\nbind-interfaces\ndomain-needed\n";
const std::string bad_dnsmasq = "port=5353\nno-such-option=yes\n";

class ApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::path("/tmp") /
                  ("apply_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        target_ = folder_ / "dnsmasq.conf";
        failed_ = folder_ / "fail" / "dnsmasq.conf.fail";
        fs::create_directories(failed_.parent_path());
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Files in the target's folder, apart from the target itself.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path() != target_ && entry.path().filename() != "fail" &&
                entry.path().filename() != "log")
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    Request request(const std::string& content) const {
        Request r;
        r.target = target_;
        r.content = content;
        r.failed_copy = failed_;
        return r;
    }

    std::string target_quoted() const { return shell_quote(target_.string()); }

    fs::path folder_, target_, failed_;
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(ApplyTest, RealCheckerAcceptsAGoodFileAndTheApplySeesIt) {
    write_file(target_, "port=5300\n");
    auto r = request(good_dnsmasq);
    r.check_command = "dnsmasq --test -C";
    r.apply_command = "cp " + target_quoted() + " " + shell_quote((folder_ / "log").string());
    r.backup_copy = folder_ / "fail" / "dnsmasq.conf.bak";

    const auto result = platform::apply::apply(r);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.failed_at, Stage::none);
    ASSERT_TRUE(result.check.has_value());
    EXPECT_EQ(result.check->status, 0);
    EXPECT_EQ(read_file(target_), good_dnsmasq);
    EXPECT_EQ(read_file(folder_ / "log"), good_dnsmasq);
    EXPECT_EQ(read_file(*r.backup_copy), "port=5300\n");
    EXPECT_EQ(mode_of(target_), 0644u);
    EXPECT_FALSE(fs::exists(failed_));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ApplyTest, RealCheckerRejectsABadFileAndNothingChanges) {
    write_file(target_, "port=5300\n");
    struct stat before {};
    ASSERT_EQ(::stat(target_.c_str(), &before), 0);
    auto r = request(bad_dnsmasq);
    r.check_command = "dnsmasq --test -C";
    r.apply_command = "touch " + shell_quote((folder_ / "log").string());

    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed_at, Stage::check);
    EXPECT_NE(result.error.find("bad option at line 2"), std::string::npos) << result.error;
    EXPECT_EQ(read_file(target_), "port=5300\n");
    struct stat after {};
    ASSERT_EQ(::stat(target_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file in force was replaced";
    EXPECT_EQ(read_file(failed_), bad_dnsmasq);
    EXPECT_FALSE(fs::exists(folder_ / "log")) << "the apply command ran after a failed check";
    EXPECT_FALSE(result.restored);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ApplyTest, FailingApplyRestoresTheOldFileByteForByteAndReappliesIt) {
    const std::string old_bytes = std::string("old\0binary\xff", 11);  // no line end, a NUL, a high byte
    write_file(target_, old_bytes);
    ASSERT_EQ(::chown(target_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);
    const auto log = shell_quote((folder_ / "log").string());
    auto r = request("new content\n");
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
    EXPECT_EQ(read_file(folder_ / "log"), "run\nrun\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ApplyTest, ApplyThatTimesOutIsAFailure) {
    write_file(target_, "old\n");
    auto r = request("new\n");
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
    r.check_command = "sleep 5;";
    r.check_timeout = 0.3;
    const auto result = platform::apply::apply(r);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed_at, Stage::check);
    EXPECT_EQ(read_file(target_), "old\n");
}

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
    const std::string old_content(200000, 'o');
    write_file(target_, old_content);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The checker runs after the candidate is written and before the
        // rename: it kills the applying process right there.
        auto r = request(std::string(300000, 'n'));
        r.mode = 0600;
        r.check_command = "kill -KILL $PPID; sleep 5 #";
        platform::apply::apply(r);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(read_file(target_), old_content);
    // What the crash left behind is a hidden file with the requested mode.
    for (const auto& name : leftovers()) {
        EXPECT_EQ(name.rfind(".dnsmasq.conf.", 0), 0u) << name;
        EXPECT_EQ(mode_of(folder_ / name), 0600u) << name;
    }
}

TEST_F(ApplyTest, ASecretIsNeverReadableByOthers) {
    for (const mode_t umask_value : {0000, 0022, 0077}) {
        const mode_t saved = ::umask(umask_value);
        auto r = request("password=secret\n");
        r.mode = 0600;
        r.check_command = "stat -c %a";  // sees the candidate before anything else runs
        const auto result = platform::apply::apply(r);
        ::umask(saved);
        ASSERT_TRUE(result) << result.error;
        EXPECT_EQ(result.check->out, "600\n") << "umask " << umask_value;
        EXPECT_EQ(mode_of(target_), 0600u) << "umask " << umask_value;
    }
    // A wider mode is given exactly, whatever the umask.
    const mode_t saved = ::umask(0077);
    auto r = request("public\n");
    r.mode = 0644;
    const auto result = platform::apply::apply(r);
    ::umask(saved);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(mode_of(target_), 0644u);
}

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
