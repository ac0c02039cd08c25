// The proxy control: service commands with the antivirus scanner (stubbed
// systemctl and service), the reload signal, the helper kill, backup and
// restore, and the apply with rollback judged by the real "squid -k parse".

#include <signal.h>

#include <cstdlib>

#include "library/helper/errors.hpp"
#include "squid_fixture.hpp"

namespace squid_test {
namespace {

using vesk::testing::script_stub_call;
using vesk::testing::stub_calls;
using Calls = std::vector<std::string>;

constexpr const char* kAvActive = "systemctl is-active --quiet clamav-daemon";
constexpr const char* kAvStart = "systemctl start clamav-daemon";
constexpr const char* kAvRestart = "systemctl restart clamav-daemon";
constexpr const char* kAvStop = "service clamav-daemon stop";
constexpr const char* kActive = "systemctl is-active --quiet squid";
constexpr const char* kStart = "service squid start";
constexpr const char* kStop = "service squid stop";
constexpr const char* kRestart = "service squid restart";

constexpr const char* kGoodConf = "http_port 3128\nhttp_access deny all\n";
constexpr const char* kBadConf = "http_port 3128\nthis_is_no_directive on\n";

using ControlTest = SquidTest;

TEST_F(ControlTest, ServiceCommandsDriveTheScannerAsTheSwitchSays) {
    struct Case {
        const char* name;
        std::function<bool(Squid&)> operation;
        bool antivirus_state;
        bool squid_running;
        std::vector<std::pair<std::pair<const char*, const char*>, vesk::testing::StubReply>> replies;
        bool result;
        Calls calls;
        Calls errors;
        Calls infos;
    };
    const auto start = [](Squid& s) { return s.start(); };
    const auto stop = [](Squid& s) { return s.stop(); };
    const auto restart = [](Squid& s) { return s.restart(); };
    // The scanner runs in every case, so its commands are the running check.
    const std::vector<Case> cases = {
        {"start, running, antivirus on",
         start,
         true,
         true,
         {},
         true,
         {kAvActive, kActive},
         {},
         {"INFO | library.firewall.squid.start: Squid is active"}},
        {"start, running, antivirus off",
         start,
         false,
         true,
         {},
         true,
         {kActive},
         {},
         {"INFO | library.firewall.squid.start: Squid is active"}},
        {"start, stopped",
         start,
         true,
         false,
         {},
         true,
         {kAvActive, kActive, kStart},
         {},
         {"INFO | library.firewall.squid.start: Squid started successfully"}},
        {"start fails, antivirus off",
         start,
         false,
         false,
         {{{"service", "squid start"}, {1, "", "no squid unit"}}},
         false,
         {kActive, kStart},
         {"ERROR | Squid.start: no squid unit"},
         {}},
        {"stop, stopped, antivirus off",
         stop,
         false,
         false,
         {},
         true,
         {kAvActive, kAvStop, kActive},
         {},
         {"INFO | library.firewall.squid.stop: Squid is not active"}},
        {"stop, running",
         stop,
         true,
         true,
         {},
         true,
         {kAvActive, kAvStop, kActive, kStop},
         {},
         {"INFO | library.firewall.squid.stop: Squid stopped successfully"}},
        {"stop fails",
         stop,
         true,
         true,
         {{{"service", "squid stop"}, {1, "", "cannot stop"}}},
         false,
         {kAvActive, kAvStop, kActive, kStop},
         {"ERROR | Squid.stop: cannot stop"},
         {}},
        {"restart, antivirus on", restart, true, true, {}, true, {kAvActive, kAvRestart, kRestart}, {}, {}},
        {"restart, antivirus off", restart, false, true, {}, true, {kRestart}, {}, {}},
        {"restart fails",
         restart,
         false,
         true,
         {{{"service", "squid restart"}, {1, "", "restart failed"}}},
         false,
         {kRestart},
         {"ERROR | Squid.restart: restart failed"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::testing::reset_stubs();
        for (const auto& [program_pattern, reply] : c.replies)
            script_stub_call(program_pattern.first, program_pattern.second, reply);
        script_stub_call("systemctl", "is-active --quiet squid", {c.squid_running ? 0 : 3});
        Squid squid;
        squid.antivirus_state = c.antivirus_state;
        const auto errors_before = log_lines(kWorkerErrors).size();
        const auto infos_before = log_lines(kWorkerInfo).size();
        EXPECT_EQ(c.operation(squid), c.result);
        EXPECT_EQ(stub_calls(), c.calls);
        const auto errors = log_lines(kWorkerErrors);
        EXPECT_EQ(Calls(errors.begin() + static_cast<long>(errors_before), errors.end()), c.errors);
        Calls infos;
        const auto all = log_lines(kWorkerInfo);
        for (auto it = all.begin() + static_cast<long>(infos_before); it != all.end(); ++it)
            if (it->find("library.firewall.squid") != std::string::npos) infos.push_back(*it);
        EXPECT_EQ(infos, c.infos);
    }
}

TEST_F(ControlTest, ReloadSignalsThePidFilesProcessOrRestarts) {
    HupRecorder squid_process("/tmp/squid-hup");
    Squid squid;
    squid.antivirus_state = false;

    write_file(kPidFile, std::to_string(squid_process.pid()) + "\n");
    EXPECT_TRUE(squid.reload());
    EXPECT_TRUE(wait_for([&] { return squid_process.got_hup(); }));
    EXPECT_EQ(stub_calls(), Calls{});

    // No pid file, or one that names no single process (a "-1" would signal
    // every process): the error line and a restart, whose result counts.
    for (const char* content : {"", "-1\n", "0\n", "12 13\n", "abc\n"}) {
        SCOPED_TRACE(std::string("pid file: ") + content);
        vesk::testing::reset_stubs();
        fs::remove(kPidFile);
        if (*content != '\0') write_file(kPidFile, content);
        const auto errors_before = log_lines(kWorkerErrors).size();
        EXPECT_TRUE(squid.reload());
        EXPECT_EQ(stub_calls(), Calls{kRestart});
        const auto errors = log_lines(kWorkerErrors);
        EXPECT_EQ(Calls(errors.begin() + static_cast<long>(errors_before), errors.end()),
                  Calls{"ERROR | Squid.reload: Squid cannot reload.So squid restarted"});
    }
    // A pid file left behind names a process that is not squid: it is not
    // signalled (a HUP ends most programs), squid is restarted instead.
    {
        vesk::testing::reset_stubs();
        HupRecorder bystander("/tmp/squid-hup-bystander", false);
        write_file(kPidFile, std::to_string(bystander.pid()) + "\n");
        EXPECT_TRUE(squid.reload());
        EXPECT_EQ(stub_calls(), Calls{kRestart});
        EXPECT_FALSE(wait_for([&] { return bystander.got_hup(); }, std::chrono::milliseconds(300)));
    }
    script_stub_call("service", "squid restart", {1, "", "down"});
    fs::remove(kPidFile);
    EXPECT_FALSE(squid.reload());
    // A file squid accepts while squid neither runs nor restarts: the apply
    // answers false, not success.
    write_file(kConf, kGoodConf);
    EXPECT_FALSE(squid.apply_config());
    EXPECT_EQ(read_file(kConf), kGoodConf);
}

TEST_F(ControlTest, StopExtAclKillsEveryRunningSslHelperAndNothingElse) {
    Squid squid;
    squid.stop_ext_acl_blackist();  // none running: nothing happens

    const fs::path folder = fs::temp_directory_path() / "squid-helpers";
    fs::create_directories(folder);
    const fs::path program = folder / Squid::ssl_helper_name;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    std::vector<pid_t> helpers;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), Squid::ssl_helper_name, "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        helpers.push_back(pid);
    }
    // Both children have become the helper program.
    const auto is_helper = [&](pid_t pid) {
        std::error_code ignored;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) == program;
    };
    // A shell whose command line merely names the helper is no helper.
    const pid_t bystander = ::fork();
    if (bystander == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", (std::string("sleep 600; : ") + Squid::ssl_helper_name).c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // ... once it runs the shell, not this test's program.
    const auto runs_shell = [&] {
        std::error_code ignored;
        const auto exe = fs::read_symlink("/proc/" + std::to_string(bystander) + "/exe", ignored);
        return !exe.empty() && exe != fs::read_symlink("/proc/self/exe", ignored);
    };
    const bool started =
        wait_for([&] { return is_helper(helpers[0]) && is_helper(helpers[1]) && runs_shell(); });
    if (started) squid.stop_ext_acl_blackist();
    for (const pid_t pid : helpers) {
        if (!started) ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    EXPECT_TRUE(started);
    int status = 0;
    EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the shell naming the helper was ended";
    ::kill(-bystander, SIGKILL);  // with its sleep
    ::waitpid(bystander, &status, 0);
    fs::remove_all(folder);
}

TEST_F(ControlTest, BackupAndRestoreCopyOnlyExistingFiles) {
    EXPECT_FALSE(Squid::backup());
    EXPECT_FALSE(fs::exists(kBackup));
    write_file(kConf, "in force\n");
    EXPECT_FALSE(Squid::restore());
    EXPECT_EQ(read_file(kConf), "in force\n");
    EXPECT_TRUE(Squid::backup());
    EXPECT_EQ(read_file(kBackup), "in force\n");
    write_file(kConf, "newer\n");
    EXPECT_TRUE(Squid::restore());
    EXPECT_EQ(read_file(kConf), "in force\n");
    EXPECT_EQ(stub_calls(), Calls{});  // restore reloads nothing
}

TEST_F(ControlTest, ApplyConfigKeepsOnlyAFileSquidAccepts) {
    struct Case {
        const char* name;
        const char* candidate;
        const char* backup;  // nullptr: none
        bool accepted;
        std::string in_force_after;
        bool hup;
    };
    const std::vector<Case> cases = {
        {"accepted", kGoodConf, kGoodConf, true, kGoodConf, true},
        {"rejected, backup put back and reloaded", kBadConf, kGoodConf, false, kGoodConf, true},
        {"rejected, no backup: not reloaded", kBadConf, nullptr, false, kBadConf, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::testing::reset_stubs();
        std::error_code ignored;
        fs::remove(kFailed, ignored);
        fs::remove(kBackup, ignored);
        HupRecorder squid_process("/tmp/squid-hup");
        write_file(kPidFile, std::to_string(squid_process.pid()));
        if (c.backup != nullptr) {
            write_file(kConf, c.backup);
            ASSERT_TRUE(Squid::backup());
        }
        write_file(kConf, c.candidate);
        Squid squid;
        if (c.accepted) {
            EXPECT_TRUE(squid.apply_config());
            EXPECT_FALSE(fs::exists(kFailed));
        } else {
            try {
                squid.apply_config();
                ADD_FAILURE() << "no error";
            } catch (const library::helper::errors::ErrorText& error) {
                EXPECT_STREQ(error.what(),
                             R"({"code": "l_squid001", "text": "Squid configuration file bungled"})");
            }
            EXPECT_EQ(read_file(kFailed), c.candidate);
        }
        EXPECT_EQ(read_file(kConf), c.in_force_after);
        if (c.hup)
            EXPECT_TRUE(wait_for([&] { return squid_process.got_hup(); }));
        else
            EXPECT_FALSE(wait_for([&] { return squid_process.got_hup(); }, std::chrono::milliseconds(300)));
        EXPECT_EQ(stub_calls(), Calls{});  // no restart in any case
    }
}

TEST_F(ControlTest, FailedCopyReplacesALinkInsteadOfWritingThroughIt) {
    write_file("/tmp/squid-victim", "precious\n");
    std::error_code ignored;
    fs::remove(kFailed, ignored);
    fs::create_symlink("/tmp/squid-victim", kFailed);
    write_file(kConf, kBadConf);
    Squid squid;
    EXPECT_THROW(squid.apply_config(), library::helper::errors::ErrorText);
    EXPECT_EQ(read_file("/tmp/squid-victim"), "precious\n");
    EXPECT_FALSE(fs::is_symlink(kFailed));
    EXPECT_EQ(read_file(kFailed), kBadConf);
    fs::remove("/tmp/squid-victim");
}

// A failure copy that cannot be kept (a folder stands in its place) costs
// nothing of the rollback: the backup goes back and squid rereads it, and
// the rejection is still the error raised.
TEST_F(ControlTest, AFailureCopyThatCannotBeKeptStillPutsTheBackupBack) {
    std::error_code ignored;
    fs::remove(kFailed, ignored);
    fs::create_directories(std::string(kFailed) + "/held");
    HupRecorder squid_process("/tmp/squid-hup");
    write_file(kPidFile, std::to_string(squid_process.pid()));
    write_file(kConf, kGoodConf);
    ASSERT_TRUE(Squid::backup());
    write_file(kConf, kBadConf);
    Squid squid;
    EXPECT_THROW(squid.apply_config(), library::helper::errors::ErrorText);
    EXPECT_EQ(read_file(kConf), kGoodConf);
    EXPECT_TRUE(wait_for([&] { return squid_process.got_hup(); }));
    fs::remove_all(kFailed, ignored);
}

}  // namespace
}  // namespace squid_test
