// The service units of deploy/systemd as the service manager reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> shipped_units() {
    std::vector<fs::path> units;
    for (const auto& entry : fs::directory_iterator(vesk::testing::source_dir() / "deploy" / "systemd")) {
        if (entry.path().extension() == ".service") units.push_back(entry.path());
    }
    std::sort(units.begin(), units.end());
    return units;
}

// The programs the units start, so the verification does not stop at a
// program that is not built yet (only in the sandbox's own /opt).
void provide_programs(const std::vector<fs::path>& units) {
    const std::regex exec_start(R"(^ExecStart=(/opt/control\.setvesk/\S+))");
    for (const auto& unit : units) {
        std::istringstream text(vesk::testing::read_file(unit));
        for (std::string line; std::getline(text, line);) {
            std::smatch match;
            if (!std::regex_search(line, match, exec_start) || fs::exists(match[1].str())) continue;
            vesk::testing::write_file(match[1].str(), "#!/bin/sh\nexit 0\n");
            fs::permissions(match[1].str(),
                            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        }
    }
}

}  // namespace

TEST(ServiceUnits, SystemdAnalyzeVerifyAcceptsEveryUnit) {
    vesk::testing::sandbox_dir();  // only inside the sandbox: it writes below /opt
    const auto units = shipped_units();
    ASSERT_GE(units.size(), 4u);
    provide_programs(units);
    for (const auto& unit : units) {
        const auto result = vesk::testing::sh("systemd-analyze verify " + unit.string());
        EXPECT_EQ(result.status, 0) << unit << "\n" << result.output;
        EXPECT_EQ(result.output, "") << unit;  // warnings count as faults too
    }
}

TEST(ServiceUnits, TheVerificationCatchesFaults) {
    const auto folder = fs::path("/tmp/units_test");
    fs::create_directories(folder);
    const std::vector<std::string> faulty = {
        "[Service]\nExecStart=/opt/control.setvesk/bin/no-such-program\n",
        "[Service]\nExecStart=/bin/true\nRestart=sometimes\n",
        "[Service]\nExecStart=/bin/true\nNoSuchKey=1\n",
    };
    for (std::size_t i = 0; i < faulty.size(); ++i) {
        const auto unit = folder / ("faulty" + std::to_string(i) + ".service");
        vesk::testing::write_file(unit, faulty[i]);
        const auto result = vesk::testing::sh("systemd-analyze verify " + unit.string());
        EXPECT_TRUE(result.status != 0 || !result.output.empty()) << faulty[i];
    }
    fs::remove_all(folder);
}

TEST(ServiceUnits, PidFilesAreWhereTheWatchdogLooks) {
    struct Case {
        const char* unit;
        const char* pid_file;
    };
    for (const Case& c : {Case{"vesk-receiver.service", "/tmp/receiver.pid"},
                          Case{"vesk-transmitter.service", "/tmp/transmitter.pid"},
                          Case{"vesk-taskhub-worker.service", "/run/vesk-taskhub/worker.pid"},
                          Case{"vesk-taskhub-beat.service", "/run/vesk-taskhub/beat.pid"}}) {
        const auto text =
            vesk::testing::read_file(vesk::testing::source_dir() / "deploy" / "systemd" / c.unit);
        EXPECT_NE(text.find(std::string("echo \"$$MAINPID\" > ") + c.pid_file), std::string::npos) << c.unit;
        EXPECT_NE(text.find(std::string("ExecStopPost=/bin/rm -f ") + c.pid_file), std::string::npos)
            << c.unit;
    }
}

// The DHCP server's unit runs the server as Debian's own unit does, under
// the name the agent drives, and is a file of its own: systemd 252 refuses
// `enable` on a linked unit file, and `disable` drops an alias's name.
TEST(ServiceUnits, DhcpServerUnitRunsKeaAsDebianDoes) {
    const auto unit = vesk::testing::source_dir() / "deploy" / "systemd" / "isc-kea-dhcp4-server.service";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(unit)));
    const auto ours = vesk::testing::read_file(unit);
    EXPECT_EQ(ours.find("Alias="), std::string::npos);
    const fs::path debian = "/lib/systemd/system/kea-dhcp4-server.service";
    ASSERT_TRUE(fs::exists(debian));
    const auto theirs = vesk::testing::read_file(debian);
    const auto service_section = [](const std::string& text) {
        const auto begin = text.find("[Service]");
        return text.substr(begin, text.find("\n[", begin + 1) - begin);
    };
    EXPECT_EQ(service_section(ours), service_section(theirs));
    EXPECT_NE(ours.find("WantedBy=multi-user.target"), std::string::npos);
}

TEST(ServiceUnits, TheWorkerLoadsOnlyInstalledTaskModules) {
    vesk::testing::sandbox_dir();
    const std::string unit =
        vesk::testing::read_file(vesk::testing::source_dir() / "deploy/systemd/vesk-taskhub-worker.service");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(unit, match, std::regex(R"(\n(ExecStart=\S+ worker --imports (\S+))\n)")));
    std::istringstream modules(match[2].str());
    int count = 0;
    for (std::string name; std::getline(modules, name, ',');) {
        ++count;
        EXPECT_TRUE(fs::exists("/opt/control.setvesk/lib/" + name + ".so")) << name;
    }
    EXPECT_GE(count, 1);
}

// The watchdog's unit starts and stops the program the build installs (the
// verification above puts stand-ins at missing paths, so it would not see a
// wrong one), as a forking unit on the pid file the daemon writes, and
// shares the node's /tmp, where the pid files it reads lie.
TEST(ServiceUnits, TheWatchdogUnitRunsTheInstalledDaemon) {
    vesk::testing::sandbox_dir();
    const std::string unit =
        vesk::testing::read_file(vesk::testing::source_dir() / "deploy/systemd/vesk-tolvar.service");
    const std::string program = "/opt/control.setvesk/bin/vesk_tolvar";
    EXPECT_NE(unit.find("\nExecStart=" + program + " start\n"), std::string::npos);
    EXPECT_NE(unit.find("\nExecStop=" + program + " stop\n"), std::string::npos);
    EXPECT_NE(unit.find("\nType=forking\n"), std::string::npos);
    EXPECT_NE(unit.find("\nPIDFile=/tmp/vesk_tolvar.pid\n"), std::string::npos);
    EXPECT_EQ(unit.find("PrivateTmp"), std::string::npos);
    ASSERT_TRUE(fs::is_regular_file(program));
    EXPECT_EQ(vesk::testing::read_file(program),
              vesk::testing::read_file(vesk::testing::build_dir() / "bin" / "vesk_tolvar"));
}
