// The service units of deploy/systemd as the service manager reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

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
                          Case{"vesk-taskhub-beat.service", "/run/vesk-taskhub/beat.pid"},
                          Case{"vesk-setupweb.service", "/tmp/setupweb.pid"}}) {
        const auto text =
            vesk::testing::read_file(vesk::testing::source_dir() / "deploy" / "systemd" / c.unit);
        EXPECT_NE(text.find(std::string("ExecStartPost=/opt/control.setvesk/bin/vesk-pidfile ") + c.pid_file),
                  std::string::npos)
            << c.unit;
        EXPECT_NE(text.find(std::string("ExecStopPost=/bin/rm -f ") + c.pid_file), std::string::npos)
            << c.unit;
    }
}

namespace {

// The command of a unit's `key` line as a shell runs it (systemd's "$$" is a
// plain "$" to the shell).
std::string command_of(const std::string& unit_text, const std::string& key) {
    std::istringstream text(unit_text);
    for (std::string line; std::getline(text, line);) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string command = line.substr(key.size() + 1);
        for (std::size_t at = 0; (at = command.find("$$", at)) != std::string::npos; ++at)
            command.erase(at, 1);
        return command;
    }
    return "";
}

}  // namespace

// Whatever the proxy user put at a pid file's name in /tmp first, the unit's
// start writes the main process's id there as a root file of its own, and
// never writes through a planted link.
TEST(ServiceUnits, PidFilesAreWrittenOverWhateverOthersPlanted) {
    vesk::testing::sandbox_dir();  // writes below /tmp and /run, runs as the proxy user
    const std::string victim = "/etc/vesk-units-test-victim";
    struct Plant {
        const char* what;
        const char* command;  // run as the proxy user; $P is the pid file
    };
    const std::vector<Plant> plants = {
        {"nothing", "true"},
        {"a file of the proxy user", "echo 1 > \"$P\""},
        {"a link to a file of root's", "ln -s /etc/vesk-units-test-victim \"$P\""},
        {"a folder of the proxy user",
         "mkdir -p \"$P/inner\" && ln -s /etc/vesk-units-test-keep \"$P/inner/keep\""},
    };
    // Folders of this program's own: the watchdog's tests use the same names.
    vesk::testing::private_tmp({});
    vesk::testing::private_tmpfs("/run/vesk-taskhub");
    ASSERT_EQ(::chmod("/run/vesk-taskhub", 0755), 0);
    fs::create_directories("/etc/vesk-units-test-keep");
    vesk::testing::write_file("/etc/vesk-units-test-keep/kept", "kept\n");
    for (const char* unit : {"vesk-receiver.service", "vesk-transmitter.service", "vesk-setupweb.service",
                             "vesk-taskhub-worker.service", "vesk-taskhub-beat.service"}) {
        const auto text = vesk::testing::read_file(vesk::testing::source_dir() / "deploy" / "systemd" / unit);
        const std::string start = command_of(text, "ExecStartPost");
        const std::string stop = command_of(text, "ExecStopPost");
        const std::string pid_file = stop.substr(stop.rfind(' ') + 1);
        const bool shared = pid_file.rfind("/tmp/", 0) == 0;
        for (const auto& plant : plants) {
            if (!shared && std::string(plant.what) != "nothing") continue;  // a folder of root's only
            SCOPED_TRACE(std::string(unit) + ": " + plant.what);
            vesk::testing::write_file(victim, "precious\n");
            vesk::testing::sh("rm -rf " + pid_file);
            const auto planted = vesk::testing::sh("P=" + pid_file +
                                                   " setpriv --reuid=proxy --regid=proxy --clear-groups "
                                                   "sh -c '" +
                                                   plant.command + "'");
            ASSERT_EQ(planted.status, 0) << planted.output;
            vesk::testing::write_file("/run/units-test-start", start + "\n");
            const auto started = vesk::testing::sh("MAINPID=4242 sh /run/units-test-start 2>&1");
            EXPECT_EQ(started.status, 0) << start << "\n" << started.output;
            EXPECT_EQ(vesk::testing::read_file(victim), "precious\n");
            struct stat st {};
            ASSERT_EQ(::lstat(pid_file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            EXPECT_EQ(vesk::testing::read_file(pid_file), "4242\n");
            EXPECT_EQ(vesk::testing::read_file("/etc/vesk-units-test-keep/kept"), "kept\n");
            EXPECT_EQ(vesk::testing::sh(stop).status, 0);
            EXPECT_FALSE(fs::exists(fs::symlink_status(pid_file)));
        }
    }
    fs::remove(victim);
    fs::remove_all("/etc/vesk-units-test-keep");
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

namespace {

// What the service manager of a root folder starts with `unit`: the units it
// wants or requires (Wants=, Requires=, .wants/ and .requires/ links), taken
// over and over, without masked ones. Installs and masks are systemctl's own
// (`--root`); systemd 252 reads no dependency offline, so the walk is ours.
// systemctl itself, on a root folder: the sandbox's recording stand-in covers
// it (once per folder of programs), so the command runs in a mount namespace
// of its own with the covers taken off.
vesk::testing::ShellResult systemctl_on(const fs::path& root, const std::string& words) {
    return vesk::testing::sh(
        "unshare --mount sh -c 'while umount /usr/bin/systemctl 2>/dev/null; do :; done; "
        "exec /usr/bin/systemctl --root=" +
        root.string() + " " + words + "'");
}

std::set<std::string> started_with(const fs::path& root, const std::string& unit) {
    const auto masked = [&](const std::string& name) {
        return systemctl_on(root, "is-enabled " + name).output == "masked\n";
    };
    const std::vector<fs::path> folders = {root / "etc/systemd/system", root / "lib/systemd/system"};
    std::set<std::string> started;
    std::vector<std::string> pending = {unit};
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (started.count(name) || masked(name)) continue;
        started.insert(name);
        for (const auto& folder : folders) {
            for (const char* kind : {".wants", ".requires"}) {
                if (!fs::is_directory(folder / (name + kind))) continue;
                for (const auto& link : fs::directory_iterator(folder / (name + kind)))
                    pending.push_back(link.path().filename());
            }
            if (!fs::exists(folder / name) || fs::is_symlink(folder / name)) continue;
            std::istringstream text(vesk::testing::read_file(folder / name));
            for (std::string line; std::getline(text, line);) {
                if (line.rfind("Wants=", 0) != 0 && line.rfind("Requires=", 0) != 0) continue;
                std::istringstream names(line.substr(line.find('=') + 1));
                for (std::string wanted; names >> wanted;) pending.push_back(wanted);
            }
            break;  // the first folder that holds the unit file wins
        }
    }
    return started;
}

}  // namespace

// The DHCP server's unit installed as deploy/README.md says, on Debian's own
// unit files: the control agent the node agent talks to starts at boot when
// the server is enabled, and with every start of the server when it is not.
TEST(ServiceUnits, TheDhcpServerBringsItsControlAgent) {
    const fs::path root = "/tmp/units_test_root";
    fs::remove_all(root);
    fs::create_directories(root / "lib/systemd/system");
    fs::create_directories(root / "etc/systemd/system");
    for (const char* debian : {"kea-dhcp4-server.service", "kea-ctrl-agent.service", "multi-user.target"})
        fs::copy_file(fs::path("/lib/systemd/system") / debian, root / "lib/systemd/system" / debian);
    fs::copy_file(vesk::testing::source_dir() / "deploy/systemd/isc-kea-dhcp4-server.service",
                  root / "etc/systemd/system/isc-kea-dhcp4-server.service");
    const auto systemctl = [&](const std::string& words) {
        const auto result = systemctl_on(root, words);
        EXPECT_EQ(result.status, 0) << words << "\n" << result.output;
    };
    systemctl("mask kea-dhcp4-server.service");

    struct Case {
        std::string what;
        std::string switch_words;  // what the node agent's save ran last
        std::string started_unit;
        bool server_runs;
    };
    const std::vector<Case> cases = {
        {"boot with the server enabled", "enable isc-kea-dhcp4-server", "multi-user.target", true},
        {"boot with the server disabled", "disable isc-kea-dhcp4-server", "multi-user.target", false},
        {"a save's start of the disabled server", "disable isc-kea-dhcp4-server",
         "isc-kea-dhcp4-server.service", true},
    };
    for (const auto& c : cases) {
        systemctl(c.switch_words);
        const auto started = started_with(root, c.started_unit);
        EXPECT_EQ(started.count("isc-kea-dhcp4-server.service"), c.server_runs ? 1u : 0u) << c.what;
        EXPECT_EQ(started.count("kea-ctrl-agent.service"), c.server_runs ? 1u : 0u) << c.what;
        EXPECT_EQ(started.count("kea-dhcp4-server.service"), 0u) << c.what;  // one server only
    }
    fs::remove_all(root);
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

// The daemons' units (the watchdog's, the redirector's) start and stop the
// program the build installs (the verification above puts stand-ins at
// missing paths, so it would not see a wrong one), as forking units on the
// pid file the daemon writes, and share the node's /tmp, where the pid files
// lie that the watchdog reads.
TEST(ServiceUnits, TheDaemonUnitsRunTheInstalledDaemons) {
    vesk::testing::sandbox_dir();
    struct Case {
        const char* unit;
        std::string program;
        const char* built;
        const char* pid_file;
    };
    for (const Case& c : {Case{"vesk-tolvar.service", "/opt/control.setvesk/bin/vesk_tolvar", "vesk_tolvar",
                               "/tmp/vesk_tolvar.pid"},
                          Case{"vesk-av-redir.service", "/opt/control.setvesk/service/scanredirect",
                               "scanredirect", "/tmp/av-redir.pid"}}) {
        SCOPED_TRACE(c.unit);
        const std::string unit =
            vesk::testing::read_file(vesk::testing::source_dir() / "deploy/systemd" / c.unit);
        EXPECT_NE(unit.find("\nExecStart=" + c.program + " start\n"), std::string::npos);
        EXPECT_NE(unit.find("\nExecStop=" + c.program + " stop\n"), std::string::npos);
        EXPECT_NE(unit.find("\nType=forking\n"), std::string::npos);
        EXPECT_NE(unit.find("\nPIDFile=" + std::string(c.pid_file) + "\n"), std::string::npos);
        EXPECT_EQ(unit.find("PrivateTmp"), std::string::npos);
        ASSERT_TRUE(fs::is_regular_file(c.program));
        EXPECT_EQ(vesk::testing::read_file(c.program),
                  vesk::testing::read_file(vesk::testing::build_dir() / "bin" / c.built));
    }
}

// The log senders' units run the installed runner program with the word
// `vesk log` knows each sender by, as forking units on the pid file the
// sender's daemon writes, which is the one the watchdog reads.
TEST(ServiceUnits, TheLogSenderUnitsRunTheirRunners) {
    vesk::testing::sandbox_dir();
    const std::string program = "/opt/control.setvesk/bin/vesk_log_runner";
    struct Case {
        const char* unit;
        const char* word;
        const char* pid_file;
    };
    for (const Case& c : {Case{"vesk-alert-generator.service", "alert", "/tmp/alert_generator.pid"},
                          Case{"vesk-interface-logger.service", "system", "/tmp/interface_logger.pid"},
                          Case{"vesk-http-log-sender.service", "http", "/tmp/http_log_sender.pid"},
                          Case{"vesk-dpi-log-sender.service", "flow", "/tmp/dpi_log_sender.pid"},
                          Case{"vesk-dhcrelay-log.service", "dhcrelay", "/tmp/dhcrelay_log_daemon.pid"}}) {
        SCOPED_TRACE(c.unit);
        const std::string unit =
            vesk::testing::read_file(vesk::testing::source_dir() / "deploy/systemd" / c.unit);
        EXPECT_NE(unit.find("\nExecStart=" + program + " " + c.word + " start\n"), std::string::npos);
        EXPECT_NE(unit.find("\nExecStop=" + program + " " + c.word + " stop\n"), std::string::npos);
        EXPECT_NE(unit.find("\nType=forking\n"), std::string::npos);
        EXPECT_NE(unit.find(std::string("\nPIDFile=") + c.pid_file + "\n"), std::string::npos);
        EXPECT_EQ(unit.find("PrivateTmp"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(vesk::testing::source_dir() / "deploy/systemd/vesk-drop-log-sender.service"));
    ASSERT_TRUE(fs::is_regular_file(program));
    EXPECT_EQ(vesk::testing::read_file(program),
              vesk::testing::read_file(vesk::testing::build_dir() / "bin" / "vesk_log_runner"));
}

// The setup service runs the installed program in the foreground from its
// working folder (the assets lie in ../templates/_nuxt), stops its worker
// through the master, and answers to the name "setup-app" as well.
TEST(ServiceUnits, TheSetupServiceUnit) {
    vesk::testing::sandbox_dir();
    const std::string unit =
        vesk::testing::read_file(vesk::testing::source_dir() / "deploy/systemd/vesk-setupweb.service");
    EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos);
    EXPECT_NE(unit.find("\nExecStart=/opt/control.setvesk/bin/vesk-setupweb\n"), std::string::npos);
    EXPECT_NE(unit.find("\nWorkingDirectory=/opt/control.setvesk/setupweb\n"), std::string::npos);
    EXPECT_NE(unit.find("\nKillMode=mixed\n"), std::string::npos);
    EXPECT_NE(unit.find("\nAlias=setup-app.service\n"), std::string::npos);
    EXPECT_TRUE(fs::is_directory("/opt/control.setvesk/setupweb"));
    EXPECT_TRUE(fs::is_regular_file("/opt/control.setvesk/templates/_nuxt/js/app.js"));
    EXPECT_TRUE(fs::is_regular_file("/opt/control.setvesk/templates/login/index.html"));
    EXPECT_EQ(vesk::testing::read_file("/opt/control.setvesk/bin/vesk-setupweb"),
              vesk::testing::read_file(vesk::testing::build_dir() / "bin/vesk-setupweb"));
}
