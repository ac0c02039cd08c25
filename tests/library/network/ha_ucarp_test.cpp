// The ucarp failover instance of one HA link: its values (settings file,
// HA link record, br0 row), the unit and start script it writes (checked by
// systemd-analyze, sh -n and shellcheck, and the script run against a
// recording `ip` and `ucarp`), its service commands and what it refuses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "library/database/kvlink.hpp"
#include "library/network/hakeeper.hpp"
#include "library/network/network.hpp"
#include "tests/library/network/lansvc_support.hpp"
#include "tests/support/servers.hpp"

namespace ha = library::network::hakeeper;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using lansvc_test::LogMark;
using lansvc_test::Services;
using vesk::testing::mysql;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::Shim;

namespace {

// The last two are for the owner alone: the tests expect mode 0700 on the script and 0600 on the
// pass file. The script writes the pass file when it runs, so configuring alone does not create
// it.
const fs::path kUnit = "/etc/systemd/system/ucarp-hal0.service";
const fs::path kScript = "/etc/ucarp/hal0.sh";
const fs::path kPass = "/etc/ucarp/hal0.pass";

// Sets this node's id. Null deletes the whole record instead of storing a null in it, which is how
// a node without any id is arranged.
void credential(const json& node_id) {
    auto config = library::database::kvlink::RedisClient("config").connection();
    if (node_id.is_null())
        config.del({"credential"});
    else
        config.json_set("credential", ".", {{"node_id", node_id}});
}

// Replaces the whole settings file. The record is built from the parameters without reading the
// old file, so a field left out goes back to its default: after {"ka_interval", 0} alone the
// passphrase is empty and primary_master is null.
void settings(const json& params) {
    ha::HAConfiguration(params).save();
}

// Writes at the root path, so an earlier record under the name is replaced and not merged: a
// record given as just a group_id has no id or ip left.
void link_record(const std::string& name, const json& record) {
    library::database::kvlink::RedisClient("ha").connection().json_set(name, ".", record);
}

// Permission bits with setuid, setgid and sticky, without the file type. A missing file gives 0,
// so a comparison with an expected mode fails instead of throwing.
mode_t mode_of(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Files the instance may have written.
std::vector<std::string> written() {
    std::vector<std::string> found;
    // Takes the error of a folder that does not exist, which then counts as empty. SetUp removes
    // /etc/ucarp, so this is the usual state before a script is written.
    std::error_code ignored;
    // In /etc/ucarp every entry counts; in the systemd folder, which holds other units too, only
    // names containing "ucarp" do.
    for (const fs::path folder : {"/etc/ucarp", "/etc/systemd/system"})
        for (const auto& entry : fs::directory_iterator(folder, ignored))
            if (entry.path().filename().string().find("ucarp") != std::string::npos || folder == "/etc/ucarp")
                found.push_back(entry.path().string());
    return found;
}

// Starts each test on a node that is the primary master (id 3 on both sides), with a br0 gateway
// and a record for hal0. A test then changes just the value it is about.
class HaUcarp : public vesk::testing::ServersTest {
protected:
    // The last test calls this again for each of its cases, so every step has to work on top of
    // what the case before it left behind.
    void SetUp() override {
        ServersTest::SetUp();
        fs::remove_all("/etc/vesk/ha_config.json");
        fs::remove_all("/etc/ucarp");
        // /etc/ucarp is gone by now, so what this finds is ucarp units left in the systemd folder.
        for (const auto& file : written()) fs::remove_all(file);
        mysql(
            "INSERT INTO network_interfaces (id, name, type, gateway) VALUES (1, 'br0', 'bridge', "
            "'192.168.50.1')");
        credential(3);
        settings({{"primary_master", 3}, {"passphrase", "pair secret"}});
        link_record("hal0", {{"id", 5}, {"ip", "10.90.0.1"}, {"group_id", 7}});
    }

    // Answers for `service` and `systemctl` during the whole test: lines() gives the commands that
    // were run, script() sets what they answer.
    Services services;
    LogMark mark;
};

// A given skew other than 0 wins. Otherwise the primary master gets 100 and any other node 200.
// Being primary depends on the two ids alone, so a node with skew 50 can still be the primary.
TEST_F(HaUcarp, SkewFollowsTheGivenSkewAndThePrimaryMaster) {
    struct Case {
        const char* what;
        std::optional<long long> skew;
        json node_id;
        json primary_master;
        long long expected;
        bool primary;
    };
    // The ids are compared as JSON values, kind included: 3 and "3" differ and give 200, while
    // null and null are equal and give 100.
    const std::vector<Case> cases = {
        {"primary master, no skew", std::nullopt, 3, 3, 100, true},
        {"skew 0 counts as none", 0, 3, 3, 100, true},
        {"skew 0 on the other node", 0, 3, 4, 200, false},
        {"a given skew on the primary", 50, 3, 3, 50, true},
        {"a given skew on the other node", 50, 3, 4, 50, false},
        {"an id as text is not the same node", std::nullopt, 3, "3", 200, false},
        {"no id, no primary master: equal", std::nullopt, nullptr, nullptr, 100, true},
        {"an id, no primary master", std::nullopt, 3, nullptr, 200, false},
        {"no id, a primary master", std::nullopt, nullptr, 3, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both stores are filled before the instance is built, because it takes its values in the
        // constructor. An interval of 3 differs from the default of 1, so advbase shows that the
        // saved value was read.
        credential(c.node_id);
        settings({{"primary_master", c.primary_master}, {"passphrase", "pair secret"}, {"ka_interval", 3}});
        ha::UCARP instance("hal0", c.skew);
        EXPECT_EQ(instance.skew, c.expected);
        EXPECT_EQ(instance.is_primary_master, c.primary);
        EXPECT_EQ(instance.passphrase, "pair secret");
        EXPECT_EQ(instance.advbase, 3);
        EXPECT_EQ(instance.gateway, "192.168.50.1");
        EXPECT_EQ(instance.vid, 7);
    }
    // Building an instance has no effect outside it: no command has run and no file exists after
    // all the cases.
    EXPECT_TRUE(services.lines().empty());
    EXPECT_TRUE(written().empty());
}

TEST_F(HaUcarp, VidComesFromTheRecordAnHAPortSaved) {
    Shim ports;
    ports.on_path({"ifup", "ifdown"});
    ports.answer("ifup", "*", 0);
    ports.answer("ifdown", "*", 0);
    // The second pass saves over the record of the first, so vid has to go from 9 to 12. The group
    // id given as the text "12" must come out as the number 12.
    for (const json& group : {json(9), json("12")}) {
        SCOPED_TRACE(group.dump());
        library::network::network::HAPort port;
        port.name = "hal1";
        port.id = 6;
        port.ip = "10.91.0.1";
        port.group_id = group;
        ASSERT_TRUE(port.save());
        ha::UCARP instance("hal1");
        EXPECT_EQ(instance.vid, group.is_string() ? 12 : 9);
        EXPECT_EQ(instance.start_script_data()["vid"], group.is_string() ? 12 : 9);
    }
    // No record under the name: no vid, and no script for it.
    ha::UCARP unknown("hal2");
    // A missing record does not stop the constructor. It leaves vid null, and the refusal comes
    // when a script is asked for.
    EXPECT_EQ(unknown.vid, nullptr);
    EXPECT_THROW(unknown.configure_start_script(), std::invalid_argument);
    EXPECT_FALSE(fs::exists("/etc/ucarp/hal2.sh"));
}

TEST_F(HaUcarp, TheUnitAndTheStartScriptPassTheirCheckersAndRunUcarp) {
    // The quotes would end either kind of shell quoting, and the command would leave /tmp/hx
    // behind if a shell ever expanded it. At 19 bytes it is one short of the length refused in the
    // last test.
    const std::string passphrase = "'$(touch /tmp/hx);\"";
    settings({{"primary_master", 4}, {"passphrase", passphrase}, {"ka_interval", 2}});
    // The folder exists beforehand with a mode and a file of its own, to show that writing the
    // script changes neither.
    fs::create_directories("/etc/ucarp");
    fs::permissions("/etc/ucarp", fs::perms(0750));
    vesk::testing::write_file("/etc/ucarp/other.sh", "kept");

    ha::UCARP instance("hal0");
    instance.configure_start_script();
    EXPECT_TRUE(services.lines().empty());  // no reload, no restart
    EXPECT_EQ(mode_of(kScript), 0700u);
    EXPECT_EQ(mode_of("/etc/ucarp"), 0750u);
    EXPECT_EQ(read_file("/etc/ucarp/other.sh"), "kept");

    // The unit runs the script directly, and systemd-analyze complains about an ExecStart that is
    // missing or not executable, so the script is written first.
    instance.configure_service();
    EXPECT_EQ(services.lines(),
              (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable ucarp-hal0"}));
    const std::string unit = read_file(kUnit);
    EXPECT_NE(unit.find("ExecStart=/etc/ucarp/hal0.sh\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=always\nRestartSec=2\n"), std::string::npos) << unit;

    const auto verified = sh("systemd-analyze verify " + kUnit.string());
    EXPECT_EQ(verified.status, 0) << verified.output;
    // Warnings can come with status 0, so the output has to be empty as well.
    EXPECT_EQ(verified.output, "");
    const auto parsed = sh("sh -n " + kScript.string());
    EXPECT_EQ(parsed.status, 0) << parsed.output;
    const auto checked = sh("shellcheck --shell=sh " + kScript.string());
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(read_file(kScript).find("pair secret"), std::string::npos);

    // The script against a recording `ip` and `ucarp`.
    Shim tools;
    tools.on_path({"ip", "ucarp"});
    // Two addresses on the link: the script has to take the first one and drop its prefix length,
    // giving --srcip=10.90.0.1.
    tools.answer("ip", "-4 -o address show dev hal0", 0,
                 "7: hal0    inet 10.90.0.1/24 brd 10.90.0.255 scope global hal0\\       valid_lft forever\n"
                 "7: hal0    inet 10.90.0.9/24 scope global secondary hal0\n");
    tools.answer("ucarp", "*", 0);
    fs::remove("/tmp/hx");
    // A file that already exists keeps its mode when it is written over, so a umask in the script
    // would not be enough to turn this 0644 into 0600.
    vesk::testing::write_file(kPass, "older");
    fs::permissions(kPass, fs::perms(0644));
    const auto ran = sh("sh " + kScript.string());
    EXPECT_EQ(ran.status, 0) << ran.output;
    const auto runs = tools.calls("ucarp");
    ASSERT_EQ(runs.size(), 1u);
    // vhid 7 is the group_id of the link record, advbase 2 the ka_interval, and advskew 200
    // follows from node 3 not being primary master 4. The passphrase appears only as the path of
    // its file.
    EXPECT_EQ(runs[0].args,
              (std::vector<std::string>{
                  "--interface=hal0", "--srcip=10.90.0.1", "--vhid=7", "--advbase=2", "--advskew=200",
                  "--addr=192.168.50.1", "--passfile=/etc/ucarp/hal0.pass",
                  "--upscript=/opt/control.setvesk/scripts/ucarp_vip_up.sh",
                  "--downscript=/opt/control.setvesk/scripts/ucarp_vip_down.sh", "--shutdown"}));
    // Compared whole, so a newline added at the end would fail here too.
    EXPECT_EQ(read_file(kPass), passphrase);
    EXPECT_EQ(mode_of(kPass), 0600u);
    EXPECT_FALSE(fs::exists("/tmp/hx"));

    // No IPv4 address on the link: the script fails before ucarp.
    tools.clear_rules();
    // `ip` succeeds but prints nothing, so the script has to notice the empty answer itself; the
    // exit status does not tell.
    tools.answer("ip", "*", 0, "");
    tools.answer("ucarp", "*", 0);
    tools.clear_calls();
    const auto bare = sh("sh " + kScript.string());
    EXPECT_NE(bare.status, 0);
    EXPECT_NE(bare.output.find("hal0 has no IPv4 address"), std::string::npos) << bare.output;
    EXPECT_TRUE(tools.calls("ucarp").empty());

    // destroy removes the unit, the script and the pass file.
    services.clear_calls();
    EXPECT_TRUE(instance.destroy());
    // The service is stopped before it is disabled.
    EXPECT_EQ(services.lines(),
              (std::vector<std::string>{"service ucarp-hal0 stop", "systemctl disable ucarp-hal0"}));
    EXPECT_FALSE(fs::exists(kUnit));
    EXPECT_FALSE(fs::exists(kScript));
    EXPECT_FALSE(fs::exists(kPass));
    EXPECT_TRUE(fs::exists("/etc/ucarp/other.sh"));
}

TEST_F(HaUcarp, ServiceControlsRunOneCommandAndLogTheirFailures) {
    ha::UCARP instance("ha:0");
    struct Op {
        const char* name;
        std::function<bool()> call;
        std::vector<std::string> command;
        const char* definer;
    };
    // Each row holds the command as separate words and the prefix its error line carries in the
    // log, which is not always the method's name: info logs as ucarp.status.
    const std::vector<Op> ops = {
        {"start", [&] { return instance.start(); }, {"service", "ucarp-ha:0", "start"}, "ucarp.start"},
        {"stop", [&] { return instance.stop(); }, {"service", "ucarp-ha:0", "stop"}, "ucarp.stop"},
        {"restart",
         [&] { return instance.restart(); },
         {"service", "ucarp-ha:0", "restart"},
         "ucarp.restart"},
        {"info",
         [&] { return instance.info().has_value(); },
         {"service", "ucarp-ha:0", "status"},
         "ucarp.status"},
        {"daemon_reload",
         [&] { return instance.daemon_reload(); },
         {"systemctl", "daemon-reload"},
         "daemon-reload"},
        {"enable", [&] { return instance.enable(); }, {"systemctl", "enable", "ucarp-ha:0"}, "daemon-enable"},
        {"disable",
         [&] { return instance.disable(); },
         {"systemctl", "disable", "ucarp-ha:0"},
         "daemon-disable"},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        // Drops the failing answers set for the previous row, which would otherwise make this
        // row's first call fail.
        services.clear_script();
        services.clear_calls();
        LogMark quiet;
        EXPECT_TRUE(op.call());
        EXPECT_TRUE(quiet.lines().empty());

        services.script("service", "*", 3, "", "Unit ucarp-ha:0.service could not be found.");
        services.script("systemctl", "*", 1, "", "Failed to talk to init daemon.");
        services.clear_calls();
        LogMark failing;
        EXPECT_FALSE(op.call());
        const std::string error = op.command[0] == std::string("service")
                                      ? "Unit ucarp-ha:0.service could not be found."
                                      : "Failed to talk to init daemon.";
        // Exactly one line for each failure, made of the prefix and the tool's error text, for
        // example "ERROR | ucarp.stop: Unit ucarp-ha:0.service could not be found."
        EXPECT_EQ(failing.lines(),
                  std::vector<std::string>{"ERROR | " + std::string(op.definer) + ": " + error});
    }
    // Each command reaches the tool with the unit name as one argument.
    services.clear_script();
    // This recorder keeps the arguments apart, while services.lines() joins them with spaces and
    // would hide a name split in two.
    Shim exact;
    exact.on_path({"service", "systemctl"});
    exact.answer("service", "*", 0, "ucarp-ha:0 is running\n");
    exact.answer("systemctl", "*", 0);
    for (const auto& op : ops) op.call();
    std::vector<std::vector<std::string>> seen;
    for (const auto& call : exact.calls()) {
        std::vector<std::string> words = {call.program};
        words.insert(words.end(), call.args.begin(), call.args.end());
        seen.push_back(words);
    }
    std::vector<std::vector<std::string>> expected;
    for (const auto& op : ops) expected.push_back(op.command);
    EXPECT_EQ(seen, expected);
    // The answer comes back without its trailing newline.
    EXPECT_EQ(instance.info(), std::optional<std::string>("ucarp-ha:0 is running"));

    // destroy of a link never configured: true, with the two error lines.
    exact.clear_rules();
    exact.answer("service", "*", 3, "", "not loaded");
    exact.answer("systemctl", "*", 1, "", "no such unit");
    LogMark destroyed;
    ha::UCARP never("hal3");
    // Neither the failed commands nor the files that were never there change the result.
    EXPECT_TRUE(never.destroy());
    EXPECT_EQ(destroyed.lines(), (std::vector<std::string>{"ERROR | ucarp.stop: not loaded",
                                                           "ERROR | daemon-disable: no such unit"}));
}

TEST_F(HaUcarp, BadNamesAndValuesAreRefusedBeforeAnythingIsWritten) {
    // The name becomes part of file paths, the unit name and script text, so slashes, spaces,
    // newlines and a leading dash are refused. The long one has 16 characters, one more than Linux
    // allows for an interface.
    for (const std::string name : {"../x", "a b", "abcdefghijklmnop", "-x", "a/b", "", "hal0\nreboot"}) {
        SCOPED_TRACE(name);
        // Braces are needed: with parentheses the statement would declare a variable called name.
        EXPECT_THROW(ha::UCARP{name}, std::invalid_argument);
    }

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::optional<long long> skew;
    };
    // CARP carries the group id and the skew in one byte each, so 300 fits neither. Values are not
    // bent into shape: 7.5 is not cut to 7, and the number 1234 is not taken as a passphrase.
    const std::vector<Case> cases = {
        {"group 0",
         [] {
             link_record("hal0", {{"group_id", 0}});
         },
         std::nullopt},
        {"group 300",
         [] {
             link_record("hal0", {{"group_id", 300}});
         },
         std::nullopt},
        {"group as a fraction",
         [] {
             link_record("hal0", {{"group_id", 7.5}});
         },
         std::nullopt},
        {"group as words",
         [] {
             link_record("hal0", {{"group_id", "seven"}});
         },
         std::nullopt},
        {"no record", [] { library::database::kvlink::RedisClient("ha").connection().del({"hal0"}); },
         std::nullopt},
        {"a gateway with a command",
         [] { mysql("UPDATE network_interfaces SET gateway = '1.2.3.4; reboot' WHERE name = 'br0'"); },
         std::nullopt},
        {"no gateway", [] { mysql("UPDATE network_interfaces SET gateway = NULL WHERE name = 'br0'"); },
         std::nullopt},
        {"advertisement interval 0",
         [] {
             settings({{"ka_interval", 0}});
         },
         std::nullopt},
        {"skew 300", [] {}, 300},
        {"passphrase no text",
         [] {
             settings({{"passphrase", 1234}});
         },
         std::nullopt},
        {"passphrase of 20 bytes",
         [] {
             settings({{"passphrase", std::string(20, 'p')}});
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the good values, so that a refusal comes from this case and not from the one
        // before.
        SetUp();
        c.arrange();
        // Bad values do not stop the constructor; they are checked when the files are about to be
        // written.
        ha::UCARP instance("hal0", c.skew);
        services.clear_calls();
        EXPECT_THROW(instance.configure_start_script(), std::invalid_argument);
        // The check has to come before any service command, so a ucarp already running is left
        // alone when the new values are bad.
        EXPECT_THROW(instance.reconfigure(), std::invalid_argument);
        EXPECT_TRUE(written().empty());
        EXPECT_TRUE(services.lines().empty());  // no restart
    }

    // No bridge row named br0 (or one that is no bridge): no instance.
    for (const char* change : {"DELETE FROM network_interfaces WHERE name = 'br0'",
                               "UPDATE network_interfaces SET type = 'vlan' WHERE name = 'br0'"}) {
        SCOPED_TRACE(change);
        SetUp();
        mysql(change);
        // Without the bridge the constructor itself fails, and with runtime_error, where a bad
        // name or value gives invalid_argument.
        EXPECT_THROW(ha::UCARP{"hal0"}, std::runtime_error);
        EXPECT_TRUE(written().empty());
    }
}

}  // namespace
