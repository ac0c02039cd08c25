// The service watchdog: its list, one pass over it against the sandbox's
// recording `vesk` and `systemctl` (the antivirus control as it is, a double
// for the IPS control), the loop with its pause, and the program
// `vesk_tolvar` run as a process.

#include "library/helper/tolvar.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/library/firewall/antivirus/av_fixture.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using library::helper::tolvar::CheckObject;
using library::helper::tolvar::Clamav;
using library::helper::tolvar::IPS;
using library::helper::tolvar::Tolvar;
using library::helper::tolvar::Vesk;
using vesk::testing::redis;
using vesk::testing::script_stub_call;
using vesk::testing::stub_calls;
using vesk::testing::eventually;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kTolvarInfo = "/var/log/VESK/tolvar/info.log";  // debug and info, in debug mode
constexpr const char* kTolvarError = "/var/log/VESK/tolvar/error.log";
constexpr const char* kAvRunning = "systemctl is-active --quiet clamav-daemon";

// The IPS control's check, noted in the stubs' record so that its place
// among the commands shows.
class IpsDouble : public IPS {
public:
    std::optional<bool> check_service(const std::string& service_name) override {
        std::ofstream(vesk::testing::sandbox_dir() / "stubs.log", std::ios::app)
            << "IPS.check_service " << service_name << "\n";
        if (raise) throw std::runtime_error("ips settings unreadable");
        return result;
    }
    bool raise = false;
    std::optional<bool> result = true;
};

// The commands of a pass over every entry, with every node service down,
// the IPS double asked and the antivirus daemon enabled and running.
const Lines kPassCommands = {
    "vesk receiver start",     "vesk transmitter start",
    "vesk app start",          "vesk log alert start",
    "vesk log system start",   "vesk log http start",
    "vesk log flow start",     "vesk redir start",
    "IPS.check_service ips",   kAvRunning,
    "vesk log dhcrelay start", "vesk worker start",
    "vesk beat start",
};
const Lines kNames = {"receiver",        "transmitter",    "setup",    "alert_log", "interface_log",
                      "http_log_sender", "dpi_log_sender", "av-redir", "ips",       "av",
                      "dhcrelay_log",    "worker",         "beat"};

Lines checking_lines() {
    Lines lines;
    for (const auto& name : kNames) lines.push_back("INFO | Tolvar: Checking " + name);
    return lines;
}

class TolvarTest : public av_test::AvTest {
protected:
    void SetUp() override {
        AvTest::SetUp();
        std::error_code ignored;
        for (const auto& [name, record] : library::system::vesk::service_table())
            fs::remove(record.pid, ignored);
        fs::remove(kPidFile, ignored);
        av_test::write_file(av_test::kSettings, R"({"active": true})");
        redis({"DEL", "antivirus_lock"});
        info_before_ = vesk::testing::log_lines(kTolvarInfo).size();
        error_before_ = vesk::testing::log_lines(kTolvarError).size();
    }
    void TearDown() override {
        redis({"DEL", "antivirus_lock"});
        AvTest::TearDown();
    }

    std::unique_ptr<Tolvar> make_tolvar() {
        auto tolvar = std::make_unique<Tolvar>([this] {
            auto ips = std::make_unique<IpsDouble>();
            ips_ = ips.get();
            return std::unique_ptr<IPS>(std::move(ips));
        });
        vesk::testing::clear_stub_calls();
        return tolvar;
    }
    Lines tolvar_lines() const { return since(kTolvarInfo, info_before_); }
    Lines tolvar_errors() const { return since(kTolvarError, error_before_); }

    static constexpr const char* kPidFile = "/tmp/vesk_tolvar.pid";
    IpsDouble* ips_ = nullptr;
    std::size_t info_before_ = 0;
    std::size_t error_before_ = 0;
};

// The JSON record of a Log.exception line of the watchdog.
json exception_record(const std::string& line) {
    const std::string prefix = "ERROR | Tolvar: ";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    return json::parse(line.substr(std::min(prefix.size(), line.size())), nullptr, false);
}

TEST_F(TolvarTest, TheListRefersToTheWatchdogsOwnCheckObjects) {
    auto tolvar = make_tolvar();
    EXPECT_EQ(tolvar->log_definer, "Tolvar");
    ASSERT_EQ(tolvar->services.size(), kNames.size());
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto& entry = tolvar->services[i];
        SCOPED_TRACE(kNames[i]);
        EXPECT_EQ(entry.name, kNames[i]);
        if (kNames[i] == "ips") {
            EXPECT_EQ(entry.module, CheckObject(static_cast<IPS*>(ips_)));
        } else if (kNames[i] == "av") {
            EXPECT_EQ(entry.module, CheckObject(&tolvar->antivirus));
        } else {
            EXPECT_EQ(entry.module, CheckObject(&tolvar->vesk));
            // Every name the table is asked for is one of its rows.
            EXPECT_NE(tolvar->vesk.find(entry.name), nullptr);
        }
    }
}

// The first entry raises (its start command gives output the runner cannot
// read); its error is logged and the other entries are still checked, in
// order.
TEST_F(TolvarTest, AnEntryThatRaisesIsLoggedAndThePassGoesOn) {
    script_stub_call("vesk", "receiver start", {0, "\xff"});
    auto tolvar = make_tolvar();
    tolvar->run_cycle();
    EXPECT_EQ(stub_calls(), kPassCommands);

    EXPECT_EQ(tolvar_lines(), checking_lines());
    const auto errors = tolvar_errors();
    ASSERT_EQ(errors.size(), 1u);
    const json record = exception_record(errors[0]);
    EXPECT_EQ(record["definer"], "Tolvar");
    EXPECT_EQ(record["exception"], "the start command of receiver could not be run");
}

TEST_F(TolvarTest, AnIpsErrorIsLoggedAndTheAntivirusIsStillChecked) {
    auto tolvar = make_tolvar();
    ips_->raise = true;
    tolvar->run_cycle();
    EXPECT_EQ(stub_calls(), kPassCommands);
    const auto errors = tolvar_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(exception_record(errors[0])["exception"], "ips settings unreadable");
}

// Without debug logging a pass where nothing fails leaves the watchdog's
// log as it was; results the checks give (false, nothing) change nothing.
TEST_F(TolvarTest, QuietWithoutDebugAndResultsAreNotActedOn) {
    av_test::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    script_stub_call("vesk", "transmitter start", {1, "", "failed"});
    auto tolvar = make_tolvar();
    ips_->result = std::nullopt;
    tolvar->run_cycle();
    EXPECT_EQ(stub_calls(), kPassCommands);
    EXPECT_EQ(tolvar_lines(), Lines{});
    EXPECT_EQ(tolvar_errors(), Lines{});
    // The failed start is reported in the table's own log only.
    const auto worker_errors = new_errors();
    EXPECT_NE(std::find(worker_errors.begin(), worker_errors.end(),
                        "ERROR | Vesk Module: Failed to start transmitter due to failed"),
              worker_errors.end());
}

// The antivirus entry reaches the real control: what it runs for each
// setting and state, and a lock held elsewhere that it gives up on.
TEST_F(TolvarTest, TheAntivirusEntryKeepsTheDaemonInLineWithItsSetting) {
    struct Case {
        const char* what;
        const char* settings;
        bool running;
        bool lock_held_elsewhere;
        Lines av_commands;
    };
    const std::vector<Case> cases = {
        {"enabled, running", R"({"active": true})", true, false, {kAvRunning}},
        {"enabled, stopped",
         R"({"active": true})",
         false,
         false,
         {kAvRunning, kAvRunning, "systemctl start clamav-daemon"}},
        {"disabled, running",
         R"({"active": false})",
         true,
         false,
         {kAvRunning, kAvRunning, "service clamav-daemon stop"}},
        {"disabled, stopped", R"({"active": false})", false, false, {kAvRunning}},
        {"enabled, stopped, lock held elsewhere", R"({"active": true})", false, true, {kAvRunning}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesk::testing::reset_stubs();
        av_test::write_file(av_test::kSettings, c.settings);
        script_stub_call("systemctl", "is-active --quiet clamav-daemon", {c.running ? 0 : 3});
        if (c.lock_held_elsewhere) redis({"SET", "antivirus_lock", "another-run", "EX", "30"});
        auto tolvar = make_tolvar();
        tolvar->antivirus.service_lock =
            platform::redis::Lock(tolvar->antivirus.default_kvlink.connection().pool(), Clamav::lock_name,
                                  Clamav::lock_expiry, 300ms);
        tolvar->run_cycle();
        Lines expected(kPassCommands.begin(), kPassCommands.begin() + 9);
        expected.insert(expected.end(), c.av_commands.begin(), c.av_commands.end());
        expected.insert(expected.end(), kPassCommands.begin() + 10, kPassCommands.end());
        EXPECT_EQ(stub_calls(), expected);
        EXPECT_EQ(tolvar_errors(), Lines{});
        EXPECT_EQ(redis({"GET", "antivirus_lock"}), c.lock_held_elsewhere ? "another-run" : "(nil)");
        redis({"DEL", "antivirus_lock"});
        error_before_ = vesk::testing::log_lines(kTolvarError).size();
    }
}

struct StopLoop {};

// "Service started" once, then passes, each followed by a 60-s pause; the
// first pass comes without one.
TEST_F(TolvarTest, TheLoopPausesSixtySecondsAfterEachPass) {
    auto tolvar = make_tolvar();
    std::vector<std::chrono::seconds> pauses;
    std::vector<std::size_t> commands_at_pause;
    tolvar->pause = [&](std::chrono::seconds duration) {
        pauses.push_back(duration);
        commands_at_pause.push_back(stub_calls().size());
        if (pauses.size() == 2) throw StopLoop{};
    };
    EXPECT_THROW(tolvar->run(), StopLoop);
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{60s, 60s}));
    EXPECT_EQ(commands_at_pause, (std::vector<std::size_t>{kPassCommands.size(), 2 * kPassCommands.size()}));
    Lines expected = {"INFO | Tolvar: Service started"};
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& line : checking_lines()) expected.push_back(line);
    }
    EXPECT_EQ(tolvar_lines(), expected);
}

// ---- The program ----

struct ProgramRun {
    int status = -1;
    std::string out;
};

ProgramRun run_program(const std::string& words) {
    const auto program = (vesk::testing::build_dir() / "bin" / "vesk_tolvar").string();
    const auto result = vesk::testing::sh(program + (words.empty() ? "" : " " + words) + " 2>/dev/null");
    return {result.status, result.output};
}

std::optional<pid_t> pid_in_file(const char* file) {
    std::ifstream in(file);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// A process that has ended but is not reaped yet counts as gone.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z';
}

TEST_F(TolvarTest, TheProgramRejectsWrongCommandLinesWithoutADaemon) {
    const auto program = (vesk::testing::build_dir() / "bin" / "vesk_tolvar").string();
    struct Case {
        const char* words;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", "usage: " + program + " start|stop|restart\n"},
        {"start now", "usage: " + program + " start|stop|restart\n"},
        {"status", "Unknown command\n"},
        {"Start", "Unknown command\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const auto run = run_program(c.words);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, c.out);
        EXPECT_FALSE(fs::exists("/tmp/vesk_tolvar.pid.lock"));
        EXPECT_FALSE(fs::exists(kPidFile));
    }
}

TEST_F(TolvarTest, TheProgramStartsStopsAndRestartsTheDaemon) {
    auto started = run_program("start");
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(started.out, "");
    const auto first = pid_in_file(kPidFile);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(alive(*first));
    // The daemon body builds the watchdog and makes its first pass at once.
    EXPECT_TRUE(eventually([&] { return stub_calls().size() >= kPassCommands.size() - 1; }));
    const auto lines = tolvar_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2),
              (Lines{"INFO | Tolvar: Starting daemon", "INFO | Tolvar: Service started"}));

    // A second start finds the daemon running (a false answer): still 0.
    EXPECT_EQ(run_program("start").status, 0);
    EXPECT_EQ(pid_in_file(kPidFile), first);

    EXPECT_EQ(run_program("restart").status, 0);
    const auto second = pid_in_file(kPidFile);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second, first);
    EXPECT_TRUE(eventually([&] { return !alive(*first); }));

    EXPECT_EQ(run_program("stop").status, 0);
    EXPECT_FALSE(fs::exists(kPidFile));
    EXPECT_TRUE(eventually([&] { return !alive(*second); }));
    EXPECT_EQ(run_program("stop").status, 0);
}

}  // namespace
