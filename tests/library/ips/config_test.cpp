// The intrusion-prevention engine's configuration: the rule-file listing,
// the rendered YAML read back by python3-yaml, the local rule file, backup and
// restore, the remake with the node's address, and the apply with the
// engine's own test (a recording stand-in for suricata, which Debian 12 does
// not package) and its rollback.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ips_fixture.hpp"
#include "library/helper/errors.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/held_tap.hpp"

namespace ips_test {
namespace {

using library::helper::errors::ErrorText;
using vesk::testing::sh;

const char* const kTestLine = "suricata -T -c /etc/suricata/suricata.yaml";
const char* const kTemplate = "/opt/control.setvesk/templates/ips/suricata.yaml.template";

// The configuration file as python3-yaml reads it, in JSON.
json yaml_of(const std::string& path) {
    const auto result = sh(
        "/usr/bin/python3 -c 'import sys, json, yaml; "
        "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\"))))' " +
        path + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return json::parse(result.output);
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// suricata is not installed here: a placeholder on PATH that the recording
// shim stands in front of, so every call is recorded and answered by a rule.
class EngineStandIn {
public:
    EngineStandIn() {
        old_path_ = std::getenv("PATH");
        placeholder_ = vesk::testing::sandbox_dir() / ("ips-engine-" + std::to_string(::getpid()));
        fs::create_directories(placeholder_);
        write_file(placeholder_ / "suricata", "#!/bin/sh\necho 'suricata: not installed here' >&2\nexit 127\n");
        fs::permissions(placeholder_ / "suricata", fs::perms::owner_all);
        ::setenv("PATH", (placeholder_.string() + ":" + old_path_).c_str(), 1);
        shim.emplace();
        shim->on_path({"suricata"});
    }
    ~EngineStandIn() {
        shim.reset();  // puts back the PATH it found, which still names the placeholder
        ::setenv("PATH", old_path_.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(placeholder_, ignored);
    }
    Lines lines() const { return shim->lines("suricata"); }

    std::optional<vesk::testing::Shim> shim;

private:
    std::string old_path_;
    fs::path placeholder_;
};

using ConfigTest = IpsTest;

TEST_F(ConfigTest, ListingTakesCategoryRuleFilesOnlyAndForgetsNone) {
    for (const char* name : {"a.rules", "local.rules", "suricata.rules", "notes.txt", "a.rules.bak", "b.RULES"})
        write_file(std::string(kRules) + name, "alert ip any any -> any any (sid:1;)\n");
    fs::create_directories(std::string(kRules) + "sub.rules");
    IPS ips;
    EXPECT_EQ(ips.list_signature_files(), (Lines{"a.rules", "sub.rules"}));
    EXPECT_EQ(ips.rule_files, (Lines{"a.rules", "sub.rules"}));

    fs::remove(std::string(kRules) + "a.rules");
    write_file(std::string(kRules) + "c.rules", "");
    EXPECT_EQ(ips.list_signature_files(), (Lines{"a.rules", "sub.rules", "c.rules"}))
        << "a listed name stays after its file is gone, and each name once";

    IPS fresh;
    EXPECT_EQ(fresh.list_signature_files(), (Lines{"c.rules", "sub.rules"}));

    fs::remove_all(kRules);
    EXPECT_THROW(fresh.list_signature_files(), fs::filesystem_error);
}

TEST_F(ConfigTest, RenderedConfigurationReadsBackAsTheEngineNeedsIt) {
    // Category names as the cloud may send them become file names here.
    const Lines categories = {"plain",          "with: colon",  "# hash first", "quote \" double",
                              "quote ' single", "back\\slash",  "café ünïcödé", "line\nbreak",
                              "tab\there",      "del\x7f",      "c1 \xc2\x9b csi", "- dash first",
                              "{braces}",       "*star&amp"};
    Lines expected_files = {"suricata.rules", "local.rules"};
    Lines names;
    for (const auto& category : categories) {
        names.push_back(category + ".rules");
        write_file(std::string(kRules) + category + ".rules", "");
    }
    std::sort(names.begin(), names.end());
    expected_files.insert(expected_files.end(), names.begin(), names.end());

    IPS ips;
    ips.networks = {"10.1.2.3", "192.0.2.0/24", "10.1.2.3"};
    ips.generate_configuration();
    EXPECT_EQ(ips.networks, (Lines{"10.1.2.3", "192.0.2.0/24"}));

    const std::string text = read_file(kConfig);
    EXPECT_EQ(text.rfind("%YAML 1.1\n---\n", 0), 0u) << "the header comes first";
    const json doc = yaml_of(kConfig);
    ASSERT_TRUE(doc.is_object()) << doc.dump();
    EXPECT_EQ(doc["default-rule-path"], "/var/lib/suricata/rules");
    EXPECT_EQ(doc["default-rule-path"].get<std::string>() + "/", ips.base_signature_directory);
    EXPECT_EQ(doc["rule-files"], json(expected_files));
    EXPECT_EQ(doc["vars"]["address-groups"]["HOME_NET"], "[10.1.2.3,192.0.2.0/24]");
    const json eve = doc["outputs"][0]["eve-log"];
    EXPECT_EQ(eve["enabled"], true);
    EXPECT_EQ(eve["filetype"], "unix_dgram");
    EXPECT_EQ(eve["filename"], "/tmp/eve.json");
    EXPECT_EQ(eve["types"][0].begin().key(), "alert");
    EXPECT_EQ(doc["nfq"]["mode"], "accept");
    EXPECT_EQ(doc["nfq"]["fail-open"], true);
    // The queue number is the engine's command line: the unit's drop-in.
    const std::string drop_in =
        read_file(vesk::testing::source_dir() / "deploy/systemd/suricata.service.d/vesk-nfqueue.conf");
    EXPECT_NE(drop_in.find("ExecStart=/usr/bin/suricata -D -q 0 -c /etc/suricata/suricata.yaml "),
              std::string::npos);
    EXPECT_EQ(mode_of(kConfig), 0644u);

    // A new object lists nothing of its own yet: no networks, every engine
    // address counts as home.
    fs::remove_all(kRules);
    fs::create_directories(kRules);
    IPS fresh;
    fresh.generate_configuration();
    const json bare = yaml_of(kConfig);
    EXPECT_EQ(bare["rule-files"], json(Lines{"suricata.rules", "local.rules"}));
    EXPECT_EQ(bare["vars"]["address-groups"]["HOME_NET"], "any");
    EXPECT_EQ(read_file(kBackup), text) << "the file in force before is the backup";
}

TEST_F(ConfigTest, LocalRuleFileIsMadePrivateWhenMissingAndLeftAloneOtherwise) {
    const std::string local = std::string(kRules) + "local.rules";
    const mode_t old_mask = ::umask(022);
    IPS ips;
    ips.write_configuration();
    EXPECT_TRUE(fs::is_regular_file(local));
    EXPECT_EQ(read_file(local), "");
    EXPECT_EQ(mode_of(local), 0600u);

    write_file(local, "drop tcp any any -> any 23 (msg:\"telnet\"; sid:9000001;)\n");
    ::chmod(local.c_str(), 0640);
    ips.write_configuration();
    EXPECT_EQ(read_file(local), "drop tcp any any -> any 23 (msg:\"telnet\"; sid:9000001;)\n");
    EXPECT_EQ(mode_of(local), 0640u);
    ::umask(old_mask);
}

// A template that does not render touches neither the local rule file nor
// the configuration (a broken template bound over the installed one in a
// child's own mount namespace).
TEST_F(ConfigTest, FailedRenderingTouchesNothing) {
    write_file(kConfig, "in force\n");
    const std::string broken = (vesk::testing::sandbox_dir() / "ips-broken.template").string();
    write_file(broken, "%YAML 1.1\n---\nrule-files: {{data.no_such_list}}\n");
    const std::string answer = vesk::testing::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare failed");
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (::mount(broken.c_str(), kTemplate, nullptr, MS_BIND, nullptr) != 0) return std::string("bind failed");
        IPS ips;
        try {
            ips.write_configuration();
        } catch (const std::exception& error) {
            return std::string("raised");
        }
        return std::string("rendered");
    });
    EXPECT_EQ(answer, "raised");
    EXPECT_EQ(read_file(kConfig), "in force\n");
    EXPECT_FALSE(fs::exists(std::string(kRules) + "local.rules"));
}

TEST_F(ConfigTest, BackupAndRestoreCopyOnlyWhatIsThere) {
    EXPECT_TRUE(IPS::backup());
    EXPECT_FALSE(fs::exists(kBackup)) << "no configuration, no backup";
    IPS::restore();
    EXPECT_FALSE(fs::exists(kConfig)) << "no backup, nothing restored";

    write_file(kConfig, "first\n");
    EXPECT_TRUE(IPS::backup());
    EXPECT_EQ(read_file(kBackup), "first\n");
    write_file(kConfig, "second\n");
    IPS::restore();
    EXPECT_EQ(read_file(kConfig), "first\n");
    IPS::restore();
    EXPECT_EQ(read_file(kConfig), "first\n") << "the backup stays for a second restore";
    EXPECT_EQ(read_file(kBackup), "first\n");

    // A rule folder that cannot be listed ends the generation after the
    // backup, with the file in force unchanged.
    write_file(kConfig, "third\n");
    fs::remove_all(kRules);
    IPS ips;
    EXPECT_THROW(ips.generate_configuration(), fs::filesystem_error);
    EXPECT_EQ(read_file(kBackup), "third\n");
    EXPECT_EQ(read_file(kConfig), "third\n");
}

// The node's address: a tap (held open, so its carrier is up) with an
// address and the default route through it, in the sandbox's network.
class RouteOut {
public:
    RouteOut() {
        tap_ = vesk::testing::HeldTap("ipsroute0");
        if (!tap_.held()) return;
        made_ = sh("ip link set ipsroute0 up && ip addr add 192.0.2.10/24 dev ipsroute0 && "
                   "ip route add default via 192.0.2.1 dev ipsroute0")
                    .status == 0;
    }
    ~RouteOut() {
        tap_.close();  // the tap, its address and route go with it
    }
    bool made() const { return made_; }

private:
    vesk::testing::HeldTap tap_;
    bool made_ = false;
};

TEST_F(ConfigTest, RemakeAddsTheNodesAddressOnceAndRestartsAfterTheRelay) {
    engine_running(false);
    {
        // Without a route the node's address is unknown: the remake fails
        // before it stops the engine or writes anything.
        IPS ips;
        EXPECT_ANY_THROW(ips.remake_configuration());
        EXPECT_EQ(stub_calls(), Lines{});
        EXPECT_FALSE(fs::exists(kConfig));
    }
    RouteOut route;
    ASSERT_TRUE(route.made());

    IPS ips;
    EXPECT_TRUE(ips.remake_configuration());
    EXPECT_EQ(stub_calls(), (Lines{kIsActive, kRelay, kIsActive, kIsActive, kStart}));
    EXPECT_EQ(yaml_of(kConfig)["vars"]["address-groups"]["HOME_NET"], "[192.0.2.10]");
    EXPECT_TRUE(ips.remake_configuration());
    EXPECT_EQ(ips.networks, Lines{"192.0.2.10"}) << "the address is added once";

    // A relay that does not restart leaves the engine stopped: false.
    vesk::testing::reset_stubs();
    engine_running(true);
    script_stub_call("vesk", "log alert restart", {1, "", "no relay"});
    EXPECT_FALSE(ips.remake_configuration());
    EXPECT_EQ(stub_calls(), (Lines{kIsActive, kStop, kRelay}));
}

TEST_F(ConfigTest, ApplyRestartsAfterAPassedTestAndRollsBackAFailedOne) {
    struct Case {
        const char* name;
        bool backup;
        int test_rc;            // the engine's test; -1: it hangs
        bool start_fails;
        std::string result;     // "true", "false" or the error's code
        std::string in_force;   // afterwards
        bool failed_copy;
    };
    const std::vector<Case> cases = {
        {"passes", true, 0, false, "true", "candidate", false},
        {"passes, restart fails: the restart's result", true, 0, true, "false", "candidate", false},
        {"fails: the backup goes back", true, 1, false, "l_ids_ips001", "previous", true},
        {"fails without a backup: the file stays", false, 1, false, "l_ids_ips001", "candidate", true},
        {"hangs: a test that never ends fails", true, -1, false, "l_ids_ips001", "previous", true},
    };
    EngineStandIn engine;
    IPS::configuration_test_timeout = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::testing::reset_stubs();
        engine.shim->clear_rules();
        engine.shim->clear_calls();
        std::error_code ignored;
        fs::remove(kFailed, ignored);
        fs::remove(kBackup, ignored);
        if (c.backup) write_file(kBackup, "previous");
        write_file(kConfig, "candidate");
        if (c.test_rc < 0)
            engine.shim->run_instead("suricata", "-T *", "exec sleep 30");
        else
            engine.shim->answer("suricata", "-T *", c.test_rc, "", c.test_rc ? "Error: bad rule file" : "");
        engine_running(false);
        if (c.start_fails) script_stub_call("systemctl", "start suricata", {1, "", "no start"});

        IPS ips;
        std::string result;
        try {
            result = ips.apply_config() ? "true" : "false";
        } catch (const ErrorText& error) {
            result = error.code();
            EXPECT_EQ(error.text(), "Suricata configuration file bungled");
            EXPECT_EQ(json::parse(error.what()),
                      (json{{"code", "l_ids_ips001"}, {"text", "Suricata configuration file bungled"}}));
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(engine.lines(), Lines{kTestLine});
        EXPECT_EQ(stub_calls(), (Lines{kIsActive, kIsActive, kStart})) << "restarted in every case";
        EXPECT_EQ(read_file(kConfig), c.in_force);
        EXPECT_EQ(fs::exists(kFailed), c.failed_copy);
        if (c.failed_copy) {
            EXPECT_EQ(read_file(kFailed), "candidate");
            EXPECT_EQ(mode_of(kFailed), 0600u);
        }
        if (c.backup) {
            EXPECT_EQ(read_file(kBackup), "previous");
        }
    }
    IPS::configuration_test_timeout = 60;
}

TEST_F(ConfigTest, RejectedFileFollowsNoLinkPlantedInTmp) {
    EngineStandIn engine;
    engine.shim->answer("suricata", "-T *", 1);
    engine_running(false);
    const std::string target = "/etc/vesk/planted-target";
    write_file(target, "not yours");
    fs::create_symlink(target, kFailed);
    write_file(kBackup, "previous");
    write_file(kConfig, "candidate");
    IPS ips;
    EXPECT_THROW(ips.apply_config(), ErrorText);
    EXPECT_EQ(read_file(target), "not yours");
    EXPECT_FALSE(fs::is_symlink(kFailed));
    EXPECT_EQ(read_file(kFailed), "candidate");
    EXPECT_EQ(read_file(kConfig), "previous");
}

}  // namespace
}  // namespace ips_test
