// The product command `vesk` as installed from deploy/bin, driving the
// sandbox's recording systemctl. The stub records into the folder that
// VESK_SANDBOX names; each run here names a folder of its own, so tests that
// run at the same time do not see each other's calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;

namespace {

// The order of names matters: the tests compare a recorded systemctl call as one string, so the
// command must list the units in just this order.
const std::string log_units =
    "vesk-alert-generator.service vesk-interface-logger.service vesk-http-log-sender.service "
    "vesk-dhcrelay-log.service vesk-dpi-log-sender.service";
// Built from log_units, which therefore has to stay defined above it, since globals in one file
// are initialised from top to bottom. EveryShippedUnitIsReachedByAWord splits this string at
// blanks, so names need a blank between them at every joint.
const std::string all_units =
    "vesk-tolvar.service vesk-receiver.service vesk-transmitter.service vesk-setupweb.service "
    "vesk-av-redir.service " +
    log_units + " vesk-taskhub-beat.service vesk-taskhub-worker.service";

// Path of the command in the source tree, not of the installed copy;
// InstalledWithTheOtherDeployFiles compares the two.
std::string vesk_command() {
    return (vesk::testing::source_dir() / "deploy" / "bin" / "vesk").string();
}

class VeskCommand : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::testing::sandbox_dir();  // the recording stubs are the sandbox's
        // Clears what an aborted earlier run may have left; a missing folder is no error for
        // remove_all. The create call below makes both record_ and its stubs folder.
        fs::remove_all(record_);
        fs::create_directories(record_ / "stubs");
    }
    void TearDown() override { fs::remove_all(record_); }

    // Deletes the old log first, so stub_calls() afterwards holds the calls of this run alone. The
    // words go into the shell line unquoted: the shell splits them and resolves quotes in them
    // before vesk sees its arguments.
    vesk::testing::ShellResult run_vesk(const std::string& words) {
        fs::remove(record_ / "stubs.log");
        return vesk::testing::sh("VESK_SANDBOX=" + record_.string() + " " + vesk_command() + " " + words);
    }
    // When systemctl was never called there is no log; the stream then fails to open and the
    // result is an empty vector, which the usage test relies on.
    std::vector<std::string> stub_calls() const {
        std::vector<std::string> lines;
        std::ifstream in(record_ / "stubs.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Sets the exit status and output of the systemctl stub. run_vesk() removes only stubs.log, so
    // the script holds for the rest of the test, until TearDown() deletes the folder.
    void script_systemctl(int rc, const std::string& output) {
        vesk::testing::write_file(record_ / "stubs" / "systemctl.rc", std::to_string(rc));
        vesk::testing::write_file(record_ / "stubs" / "systemctl.out", output);
    }

    // The running test's name keeps the folders apart, for example
    // /tmp/vesk_ExitStatusIsTheServiceManagers. gtest builds the fixture while its test is
    // current, so the info pointer is set here.
    const fs::path record_ =
        fs::path("/tmp") /
        ("vesk_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
};

}  // namespace

TEST_F(VeskCommand, EveryWordMapsOntoItsUnit) {
    struct Case {
        std::string words;
        std::string units;
    };
    // The words of the node's service table and of the restarts of all
    // services, the log services and the alert relay.
    const std::vector<Case> cases = {
        {"receiver", "vesk-receiver.service"},
        {"transmitter", "vesk-transmitter.service"},
        {"app", "vesk-setupweb.service"},
        {"log alert", "vesk-alert-generator.service"},
        {"log system", "vesk-interface-logger.service"},
        {"log http", "vesk-http-log-sender.service"},
        {"log dhcrelay", "vesk-dhcrelay-log.service"},
        {"log flow", "vesk-dpi-log-sender.service"},
        {"redir", "vesk-av-redir.service"},
        {"worker", "vesk-taskhub-worker.service"},
        {"beat", "vesk-taskhub-beat.service"},
        {"tolvar", "vesk-tolvar.service"},
        {"log", log_units},
        {"", all_units},
    };
    for (const auto& c : cases) {
        for (const std::string action : {"start", "stop", "restart"}) {
            // "log alert" with "stop" gives "log alert stop"; empty words give just "stop", which
            // addresses all services.
            const auto command = (c.words.empty() ? "" : c.words + " ") + action;
            const auto result = run_vesk(command);
            EXPECT_EQ(result.status, 0) << command << ": " << result.output;
            // Comparing the whole vector demands exactly one systemctl call that carries all units
            // together, not one call per unit.
            EXPECT_EQ(stub_calls(), std::vector<std::string>{"systemctl " + action + " " + c.units})
                << command;
        }
    }
}

TEST_F(VeskCommand, UnknownWordsPrintUsageAndEndWithTwo) {
    // Covers a missing action, wrong case, unknown services and surplus words. The quoted
    // 'receiver;reboot' reaches vesk as a single argument, because the shell does not split inside
    // quotes.
    for (const std::string words :
         {"", "status", "receiver", "receiver status", "Receiver start", "receiver START", "log audit start",
          "log alert system start", "log drop start", "setup start", "receiver start now", "'receiver;reboot' start",
          "'log' 'alert' 'restart' extra"}) {
        const auto result = run_vesk(words);
        EXPECT_EQ(result.status, 2) << words;
        // rfind with position 0 can only match at the start, so this is a prefix test and further
        // text may follow.
        EXPECT_EQ(result.output.rfind("usage: vesk [SERVICE] start|stop|restart\n", 0), 0u)
            << words << result.output;
        EXPECT_EQ(stub_calls(), std::vector<std::string>{}) << words;
    }
}

TEST_F(VeskCommand, ExitStatusIsTheServiceManagers) {
    script_systemctl(5, "Job for vesk-receiver.service failed.\n");
    const auto result = run_vesk("receiver start");
    EXPECT_EQ(result.status, 5);
    EXPECT_NE(result.output.find("Job for vesk-receiver.service failed."), std::string::npos);
}

TEST_F(VeskCommand, EveryShippedUnitIsReachedByAWord) {
    std::set<std::string> reached;
    std::string unit;
    for (std::istringstream units(all_units); units >> unit;) reached.insert(unit);
    for (const auto& entry : fs::directory_iterator(vesk::testing::source_dir() / "deploy" / "systemd")) {
        // Units of outside programs the agent drives by their own names
        // (isc-kea-dhcp4-server.service) are no service of the product's.
        const auto name = entry.path().filename().string();
        // Both conditions count: other file types in the folder and units without the vesk- prefix
        // are passed over.
        if (entry.path().extension() == ".service" && name.rfind("vesk-", 0) == 0) {
            EXPECT_TRUE(reached.count(name)) << entry.path();
        }
    }
}

TEST_F(VeskCommand, InstalledWithTheOtherDeployFiles) {
    const fs::path installed = "/opt/control.setvesk/deploy/bin/vesk";
    ASSERT_TRUE(fs::exists(installed)) << "./run test installs the tree into the sandbox first";
    EXPECT_EQ(vesk::testing::read_file(installed), vesk::testing::read_file(vesk_command()));
    // Equal content is not enough to run the command; the owner's execute bit must have survived
    // the installation.
    EXPECT_NE(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::none);
}
