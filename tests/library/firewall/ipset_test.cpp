// The address sets: template data from a devices configuration, the restore
// file loaded into the kernel of the test's own network namespace, the
// rollback of a rejected file and the checks of outside values.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/firewall/ipset.hpp"
#include "library/helper/errors.hpp"
#include "platform/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace {

using library::firewall::ipset::Ipset;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The restore file that generate_configuration() writes and apply_config() loads.
constexpr const char* kFile = "/etc/vesk/ipset.rules";
// The previous generation of the file, which a rollback loads.
constexpr const char* kBackup = "/etc/vesk/ipset.rules.backup";

// For commands that must succeed: a failure is reported but the test goes on. In a pipeline the
// status is that of the last command, so an earlier part can fail unnoticed.
std::string sh(const std::string& command) {
    const auto result = platform::process::run_shell(command, 30);
    EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    return result.out;
}

// A file that cannot be opened reads as empty text. The concurrent test relies on this for a
// backup that does not exist yet.
std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The entries differ on purpose. User 7 has one device that is active and one that is not; group 3
// has an address, an entry with only a MAC and an empty address; "bypass" is empty and "bypassall"
// is absent. Tests change their own copy.
json base_configuration() {
    return json::parse(R"({
      "Devices": {"active": {"aa:01": "10.0.0.11", "aa:02": "10.0.0.12"},
                  "bypass": {}, "guest": {"aa:02": "10.0.0.12"}, "local": {"aa:01": "10.0.0.11"},
                  "no_inspection": {"aa:01": "10.0.0.11"}},
      "Groups": {"3": [{"ip": "10.0.0.11"}, {"mac": "aa:09"}, {"ip": ""}], "4": [{"mac": "x"}]},
      "Tags": {"web": ["10.1.0.0/16", "10.2.0.5"]},
      "Users": {"7": [{"mac": "aa:01", "ip": "10.0.0.11"}, {"mac": "aa:99", "ip": "10.0.0.99"}]},
      "networks": {"internal_networks": [{"network": "10.0.0.0/24", "id": 1}],
                   "edge_networks": ["172.16.0.0/24"], "internal_gateways": ["10.0.0.1"],
                   "connect_gateways": [], "lo_networks": ["192.168.255.0/30"],
                   "vpn": {"servers": [], "client_vpns": [{"network": "10.8.0.0/24"}]}, "ports": []},
      "wan_networks": [{"name": "eth0", "ip": "203.0.113.2", "mark": 1}]
    })");
}

class IpsetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The domain lists are removed along with the rules files, as a list left by another test
        // would add members to the sets.
        for (const char* path : {kFile, kBackup, "/etc/vesk/ipset.rules.loaded", "/tmp/ipset.fail",
                                 "/etc/vesk/captive_domain_ips.json", "/etc/vesk/service_domain_ips.json",
                                 "/etc/vesk/logo_ips.json", "/etc/vesk/cloud_communication_ips.json"})
            fs::remove(path);
        fs::remove_all("/etc/vesk/connector");
        fs::create_directories("/etc/vesk");
        // Run without a check of the status, because a set that a firewall rule still names cannot
        // be destroyed. Tests that need a clean start flush INPUT first.
        platform::process::run_shell("ipset destroy", 10);
    }
    // Gives the lines after "Members:" sorted by byte and joined by spaces, with a space after the
    // last. An empty set gives "", and the comparison does not depend on the kernel's order.
    static std::string members(const std::string& set) {
        return sh("ipset list " + set +
                  " | sed -n '/^Members:/,$p' | tail -n +2 | LC_ALL=C sort | tr '\\n' ' '");
    }
};

TEST_F(IpsetTest, TemplateDataFollowsTheConfiguration) {
    // The lists come in different shapes: a plain array, an object with the key "logo_ips", and an
    // empty file that must count as an empty list. The service list is not written at all and
    // gives an empty list too.
    vesk::testing::write_file("/etc/vesk/captive_domain_ips.json", R"(["192.0.2.1"])");
    vesk::testing::write_file("/etc/vesk/logo_ips.json", R"({"logo_ips": ["192.0.2.3"]})");
    vesk::testing::write_file("/etc/vesk/cloud_communication_ips.json", "");
    fs::create_directories("/etc/vesk/connector");
    // The repeated network must appear once. "office" is no network, but the template data still
    // carries it.
    vesk::testing::write_file("/etc/vesk/connector/a.config",
                              R"({"tunnels": [{"phase2": {"remote_networks": [{"id": "10.50.0.0/16"},
                                 {"id": "10.50.0.0/16"}, {"id": "office"}]}}]})");
    Ipset ipset;
    ipset.configuration = base_configuration();
    EXPECT_EQ(
        ipset.template_data().dump(),
        R"({"devices":{"active":{"aa:01":"10.0.0.11","aa:02":"10.0.0.12"},"local":["10.0.0.11"],)"
        R"("guest":["10.0.0.12"],"bypass":false,"bypassall":false,"noinspection":["10.0.0.11"]},)"
        R"("users":{"7":["10.0.0.11",null]},"groups":{"3":["10.0.0.11"],"4":[]},)"
        R"("networks":{"internalnet":[{"network":"10.0.0.0/24","id":1}],"internal_gateways":["10.0.0.1"],)"
        R"("connect_gateways":[],"vpn_networks":{"servers":[],"client_vpns":[{"network":"10.8.0.0/24"}]},)"
        R"("lo_networks":["192.168.255.0/30"],"edge_networks":["172.16.0.0/24"],)"
        R"("wan_networks":[{"name":"eth0","ip":"203.0.113.2","mark":1}],)"
        R"("connector_remote_networks":["10.50.0.0/16","office"]},)"
        R"("captive_check":["192.0.2.1"],"vesk_services":[],"tags":{"web":["10.1.0.0/16","10.2.0.5"]},)"
        R"("logo_ips":["192.0.2.3"],"cloud_communication_ips":[],"ha_peers":[]})");

    // No Devices: all six false; no networks: the generation fails before
    // the file is written.
    ipset.configuration =
        json{{"Users", json::object()}, {"Groups", json::object()}, {"networks", json::object()}};
    const json data = ipset.template_data();
    EXPECT_EQ(
        data["devices"].dump(),
        R"({"active":false,"local":false,"guest":false,"bypass":false,"bypassall":false,"noinspection":false})");
    // The absent lists differ in their default: internal networks become false, WAN networks an
    // empty array.
    EXPECT_EQ(data["networks"]["internalnet"], json(false));
    EXPECT_EQ(data["networks"]["wan_networks"], json::array());
    ipset.configuration.erase("networks");
    // An empty "networks" object is enough for the template data, but a missing one makes the
    // generation throw.
    EXPECT_ANY_THROW(ipset.generate_configuration());
    EXPECT_FALSE(fs::exists(kFile));
}

// The restore file line by line: each set created, then one "add" line per
// member, sets without members created empty.
TEST_F(IpsetTest, TheFileHasACreateLineAndAnAddLinePerMember) {
    Ipset ipset;
    ipset.configuration = base_configuration();
    // A user without devices and a tag without networks must still get their sets, since rules may
    // name them.
    ipset.configuration["Users"]["8"] = json::array();
    ipset.configuration["Tags"]["empty"] = json::array();
    // The HA links as the inventory gives them: a partner with its link; no
    // partner, or a name no interface has, adds nothing.
    ipset.configuration["ha_links"] =
        json::parse(R"([{"name": "ha0", "ip": "10.9.0.1", "pair_ip": "10.9.0.2"},
        {"name": "ha1", "ip": "10.9.1.1", "pair_ip": null}, {"name": "ha 2", "pair_ip": "10.9.2.2"}])");
    // No connector or domain files exist in this test, so those sets are expected to be empty.
    ipset.generate_configuration();
    // The header comment is the template's own, the rest as the sets are.
    const std::string file = read(kFile);
    // The search takes in the line break before "create", and the + 1 below steps over it, so the
    // compared text begins with the first set.
    const auto first_set = file.find("\ncreate ");
    ASSERT_NE(first_set, std::string::npos);
    EXPECT_EQ(file.substr(first_set + 1),
              "create u_7 hash:ip family inet\n"
              "add u_7 10.0.0.11\n"
              "create u_8 hash:ip family inet\n"
              "\n"
              "create g_3 hash:ip family inet\n"
              "add g_3 10.0.0.11\n"
              "create g_4 hash:ip family inet\n"
              "\n"
              "create t_web hash:net family inet\n"
              "add t_web 10.1.0.0/16\n"
              "add t_web 10.2.0.5\n"
              "create t_empty hash:net family inet\n"
              "\n"
              "create active hash:ip family inet\n"
              "add active 10.0.0.11\n"
              "add active 10.0.0.12\n"
              "create local hash:ip family inet\n"
              "add local 10.0.0.11\n"
              "create guest hash:ip family inet\n"
              "add guest 10.0.0.12\n"
              "create bypass hash:ip family inet\n"
              "\n"
              "create bypassall hash:ip family inet\n"
              "\n"
              "create noinspection hash:ip family inet\n"
              "add noinspection 10.0.0.11\n"
              "create internal_gateways hash:ip family inet\n"
              "add internal_gateways 10.0.0.1\n"
              "create connect_gateways hash:ip family inet\n"
              "\n"
              "create wan_networks hash:ip family inet\n"
              "add wan_networks 203.0.113.2\n"
              "create captive_check hash:ip family inet\n"
              "\n"
              "create vesk_services hash:ip family inet\n"
              "\n"
              "create logo_ips hash:ip family inet\n"
              "\n"
              "create cloud_communication_ips hash:ip family inet\n"
              "\n"
              "create internalnet hash:net family inet\n"
              "add internalnet 10.0.0.0/24\n"
              "create vpn_networks hash:net family inet\n"
              "add vpn_networks 10.8.0.0/24\n"
              "create lo_networks hash:net family inet\n"
              "add lo_networks 192.168.255.0/30\n"
              "create edge_networks hash:net family inet\n"
              "add edge_networks 172.16.0.0/24\n"
              "create connector_remote_networks hash:net family inet\n"
              "\n"
              "create ha_peers hash:net,iface family inet\n"
              "add ha_peers 10.9.0.2,ha0\n");
}

TEST_F(IpsetTest, LoadsEveryNamedSetAndReplacesMembersWhileRulesStay) {
    {
        // The block ends this Ipset before the kernel is looked at and before the next one is
        // made, because an Ipset holds the file and the sets for as long as it lives.
        Ipset ipset;
        ipset.configuration = base_configuration();
        ipset.generate_configuration();
        EXPECT_TRUE(ipset.apply_config());
    }
    EXPECT_FALSE(fs::exists(kBackup));  // nothing to back up the first time
    // Sorted by byte so that the list of names can be compared as one text.
    const std::string names = sh("ipset list -n | LC_ALL=C sort | tr '\\n' ' '");
    EXPECT_EQ(names,
              "active bypass bypassall captive_check cloud_communication_ips connect_gateways "
              "connector_remote_networks edge_networks g_3 g_4 guest ha_peers internal_gateways internalnet "
              "lo_networks local logo_ips noinspection t_web u_7 vesk_services vpn_networks wan_networks ");
    EXPECT_EQ(members("u_7"), "10.0.0.11 ");
    EXPECT_EQ(members("t_web"), "10.1.0.0/16 10.2.0.5 ");
    EXPECT_EQ(members("internalnet"), "10.0.0.0/24 ");
    EXPECT_EQ(members("vpn_networks"), "10.8.0.0/24 ");
    EXPECT_EQ(members("wan_networks"), "203.0.113.2 ");
    EXPECT_EQ(members("bypass"), "");

    // A set that the file does not make, under a name without the u_, g_ or t_ prefix. The reload
    // must leave it and its member alone.
    sh("ipset create site_7 hash:net && ipset add site_7 10.9.0.0/16");
    // From here on the kernel refuses to destroy u_7, so the second load must change its members
    // while the set stays in place.
    sh("iptables -A INPUT -m set --match-set u_7 src -j ACCEPT");
    json changed = base_configuration();
    changed["Devices"]["active"]["aa:01"] = "10.0.0.21";
    {
        Ipset ipset;
        ipset.configuration = changed;
        ipset.generate_configuration();
        EXPECT_TRUE(ipset.apply_config());
    }
    EXPECT_EQ(members("u_7"), "10.0.0.21 ");
    EXPECT_EQ(members("site_7"), "10.9.0.0/16 ");
    EXPECT_NE(sh("iptables-save").find("--match-set u_7 src"), std::string::npos);
    // The second generation kept the first file before it wrote its own, so the backup holds the
    // old address.
    EXPECT_NE(read(kBackup).find("add u_7 10.0.0.11"), std::string::npos);
}

TEST_F(IpsetTest, RejectedFileIsKeptAndTheBackupReloaded) {
    // On a fresh start there is neither a backup to restore nor a file to back up, and both calls
    // answer false without throwing.
    EXPECT_FALSE(Ipset::restore());  // no backup: nothing changes
    EXPECT_FALSE(Ipset::backup());
    {
        Ipset ipset;
        ipset.configuration = base_configuration();
        ipset.generate_configuration();
        ipset.apply_config();
    }
    {
        // Generated but not loaded: its purpose is to turn the first file into the backup that the
        // rollback needs.
        Ipset ipset;
        ipset.configuration = base_configuration();
        ipset.generate_configuration();
    }
    // A file the tool refuses, as a damaged template would give.
    vesk::testing::write_file(kFile, "create broken hash:nothing \"quoted\"\n");
    Ipset ipset;
    try {
        ipset.apply_config();
        FAIL() << "a rejected file must raise";
    } catch (const library::helper::errors::ErrorText& error) {
        EXPECT_EQ(error.code(), "l_ipset001");
        // Quotation marks copied unescaped from the tool's message would make this parse throw.
        const json parsed = json::parse(error.what());  // the error text is escaped into JSON
        EXPECT_FALSE(parsed["text"].get<std::string>().empty());
    }
    // The refused text is kept aside here, while the backup takes its place as the restore file
    // and its sets are loaded, all before the error is raised.
    EXPECT_EQ(read("/tmp/ipset.fail"), "create broken hash:nothing \"quoted\"\n");
    EXPECT_EQ(read(kFile), read(kBackup));
    EXPECT_EQ(members("u_7"), "10.0.0.11 ");
}

TEST_F(IpsetTest, RestoreAfterAGoodLoadPutsBackOnlyTheBackupsMembers) {
    // A rebuild's rollback after its sets were loaded: the members of the
    // generation rolled back go, those of the backup come back.
    for (const char* address : {"10.0.0.11", "10.0.0.21"}) {
        json configuration = base_configuration();
        configuration["Devices"]["active"]["aa:01"] = address;
        configuration["Users"]["7"][0]["ip"] = address;
        Ipset ipset;
        ipset.configuration = configuration;
        ipset.generate_configuration();
        ASSERT_TRUE(ipset.apply_config());
    }
    EXPECT_EQ(members("u_7"), "10.0.0.21 ");
    // The load before this succeeded, so this is a rollback asked for from outside, not the one
    // apply_config() makes after a refusal.
    EXPECT_TRUE(Ipset::restore());
    EXPECT_EQ(members("u_7"), "10.0.0.11 ");
    EXPECT_EQ(members("active"), "10.0.0.11 10.0.0.12 ");
    // The file has to follow the kernel, or the next generation would back up the content that was
    // rolled back.
    EXPECT_EQ(read(kFile), read(kBackup));
}

TEST_F(IpsetTest, FailedCopyDoesNotFollowALink) {
    vesk::testing::write_file("/tmp/ipset-victim", "keep\n");
    // A link where the failure copy goes. Writing through it would overwrite the file it points
    // to.
    fs::create_symlink("/tmp/ipset-victim", "/tmp/ipset.fail");
    vesk::testing::write_file(kFile, "nonsense\n");
    Ipset ipset;
    // No backup exists here, so there is nothing to roll back to, and the load's own error must
    // still come out.
    EXPECT_THROW(ipset.apply_config(), library::helper::errors::ErrorText);
    EXPECT_EQ(read("/tmp/ipset-victim"), "keep\n");
    // The link itself was replaced by the copy; the file behind it kept its text.
    EXPECT_FALSE(fs::is_symlink("/tmp/ipset.fail"));
    fs::remove("/tmp/ipset-victim");
}

// While the sets reload (each "ipset restore" slowed by a second here), a
// prober testing members of the sets in force never finds one missing: the
// new members go into temporary sets that are swapped into place.
TEST_F(IpsetTest, NoSetIsEmptyWhileTheSetsReload) {
    // INPUT is flushed first, as a set that a rule names cannot be destroyed and sh() expects
    // success.
    sh("iptables -F INPUT && ipset destroy");
    {
        Ipset ipset;
        ipset.configuration = base_configuration();
        ipset.generate_configuration();
        ASSERT_TRUE(ipset.apply_config());
    }
    // The rule keeps u_7 in use during the reloads and must still be there at the end.
    sh("iptables -A INPUT -m set --match-set u_7 src -j ACCEPT");
    vesk::testing::Shim shim;
    shim.on_path({"ipset"});
    // The wait comes before the real program starts, which widens the time between the steps of a
    // load. A set that is emptied before it is filled would stay empty long enough for the prober
    // to see it.
    shim.run_instead("ipset", "restore *", "sleep 1\nexec \"$SHIM_REAL\" \"$@\"\n");

    // Atomic because both threads use these. The text `missing` is written by the prober alone and
    // read only after join().
    std::atomic<bool> stop{false};
    std::atomic<int> probes{0};
    std::string missing;
    std::thread prober([&] {
        while (!stop) {
            for (const auto& [set, member] :
                 std::vector<std::pair<std::string, std::string>>{{"u_7", "10.0.0.11"},
                                                                  {"internalnet", "10.0.0.5"},
                                                                  {"t_web", "10.1.2.3"},
                                                                  {"local", "10.0.0.11"}}) {
                // The full path goes past the shim on the search path, so the probes run at full
                // speed.
                const auto test =
                    platform::process::run_args({"/usr/sbin/ipset", "-q", "test", set, member}, 10);
                ++probes;
                // Keeps the first set found without its member; later misses do not overwrite it.
                if (test.status != 0 && missing.empty()) missing = set;
            }
        }
    });
    json changed = base_configuration();
    changed["Devices"]["active"]["aa:02"] = "10.0.0.22";
    changed["Devices"]["guest"]["aa:02"] = "10.0.0.22";
    for (int round = 0; round < 2; ++round) {
        Ipset ipset;
        ipset.configuration = changed;
        ipset.generate_configuration();
        EXPECT_TRUE(ipset.apply_config());
    }
    EXPECT_TRUE(Ipset::restore());  // a rollback loads the same way
    // The prober finishes its round of tests before it looks at this, so join() may wait a moment.
    stop = true;
    prober.join();
    // Without enough probes, an empty `missing` would say little.
    EXPECT_GT(probes, 20);
    EXPECT_EQ(missing, "") << "a set was seen empty";
    EXPECT_EQ(members("guest"), "10.0.0.22 ");
    EXPECT_NE(sh("iptables-save").find("--match-set u_7 src"), std::string::npos);
    // No temporary set is left.
    EXPECT_EQ(sh("/usr/sbin/ipset list -n | grep -c vesk-new- || true"), "0\n");
    sh("/usr/sbin/iptables -F INPUT");
}

// A recreation of the sets alone empties the users', groups' and tags' sets
// the file no longer makes (their rules still name them); after a rebuild's
// iptables load those no rule names are destroyed, a named one is kept. A
// temporary set a load that was cut short left behind is cleared away.
TEST_F(IpsetTest, SetsTheFileNoLongerMakesAreEmptiedThenDestroyedUnlessARuleNamesThem) {
    sh("iptables -F INPUT && ipset destroy");
    json configuration = base_configuration();
    configuration["Users"]["8"] = json::array({{{"mac", "aa:02"}}});
    {
        Ipset ipset;
        ipset.configuration = configuration;
        ipset.generate_configuration();
        ASSERT_TRUE(ipset.apply_config());
    }
    EXPECT_EQ(members("u_8"), "10.0.0.12 ");
    // The rule that later protects u_8 from being destroyed.
    sh("iptables -A INPUT -m set --match-set u_8 src -j ACCEPT");
    // Stands for the remains of a load that was cut short.
    sh("ipset create vesk-new-3 hash:ip && ipset add vesk-new-3 10.9.9.9");
    json fewer = base_configuration();
    // Built from the base again, so user 8 is missing as well: u_7, u_8 and t_web are no longer
    // made by the file.
    fewer["Users"].erase("7");
    fewer["Tags"] = json::object();
    {
        Ipset ipset;
        ipset.configuration = fewer;
        ipset.generate_configuration();
        ASSERT_TRUE(ipset.apply_config());
    }
    // An empty answer without a failure from sh() means that the sets still exist; a destroyed set
    // would make `ipset list` report an error.
    EXPECT_EQ(members("u_7"), "");
    EXPECT_EQ(members("u_8"), "");
    EXPECT_EQ(members("t_web"), "");
    EXPECT_EQ(sh("ipset list -n | grep -c vesk-new- || true"), "0\n");

    EXPECT_EQ(Ipset::destroy_stale_sets(), 2);  // u_7 and t_web; u_8 is named by a rule
    const std::string names = sh("ipset list -n | LC_ALL=C sort | tr '\\n' ' '");
    EXPECT_EQ(names.find("u_7 "), std::string::npos) << names;
    EXPECT_EQ(names.find("t_web "), std::string::npos) << names;
    EXPECT_NE(names.find("u_8 "), std::string::npos) << names;
    // g_3 is still made by the file and so does not count as stale.
    EXPECT_NE(names.find("g_3 "), std::string::npos) << names;
    sh("iptables -D INPUT -m set --match-set u_8 src -j ACCEPT");
    // With its rule gone, u_8 is the one stale set left.
    EXPECT_EQ(Ipset::destroy_stale_sets(), 1);
}

// A failure copy that cannot be kept (its folder is gone) does not cost the
// rollback: it is logged, the backup is loaded, the load's error raised.
TEST_F(IpsetTest, AFailureCopyThatCannotBeKeptStillRestores) {
    // The second round is there for the backup, which the first generation has nothing to make
    // from.
    for (int round = 0; round < 2; ++round) {
        Ipset ipset;
        ipset.configuration = base_configuration();
        ipset.generate_configuration();
        ASSERT_TRUE(ipset.apply_config());
    }
    sh("ipset flush u_7");
    vesk::testing::write_file(kFile, "nonsense\n");
    // A folder in the copy's place: no file can replace it.
    fs::remove("/tmp/ipset.fail");
    // The folder holds another folder, so it cannot be replaced by a file or removed as an empty
    // one.
    fs::create_directories("/tmp/ipset.fail/held");
    Ipset ipset;
    try {
        ipset.apply_config();
        ADD_FAILURE() << "a rejected file must raise";
    } catch (const library::helper::errors::ErrorText& error) {
        // The code is that of the refused load, not of the copy that could not be kept.
        EXPECT_EQ(error.code(), "l_ipset001");
    }
    EXPECT_EQ(read(kFile), read(kBackup));
    EXPECT_EQ(members("u_7"), "10.0.0.11 ");
    // Needed for the tests that follow: fs::remove() in SetUp throws on a folder that is not
    // empty.
    fs::remove_all("/tmp/ipset.fail");
}

TEST_F(IpsetTest, HostileIdsAndMembersAreLeftOut) {
    struct Case {
        const char* what;
        json configuration;
    };
    json users = base_configuration();
    users["Users"] = json{{"7\nadd u_7 1.2.3.4", json::array()},
                          {"../x", json::array()},
                          {std::string(40, '1'), json::array()},
                          {"8", json::array()}};
    json members_case = base_configuration();
    members_case["Devices"]["local"] =
        json{{"a", "10.0.0.1 -exist"}, {"b", "10.0.0.0/33"}, {"c", "fe80::1"}, {"d", "10.0.0.5"}};
    // The tag "a b" is dropped with its members because of its name. The tag "ok" keeps its set,
    // while both its members are dropped.
    members_case["Tags"] =
        json{{"a b", json::array({"10.0.0.0/8"})}, {"ok", json::array({"10.0.0.0/33", "x\ny"})}};
    // The member case must come last, as the checks after the loop look at the sets it leaves in
    // the kernel.
    for (const auto& c : {Case{"ids", users}, Case{"members", members_case}}) {
        SCOPED_TRACE(c.what);
        Ipset ipset;
        ipset.configuration = c.configuration;
        ipset.generate_configuration();
        const std::string file = read(kFile);
        // Each text belongs to one of the bad values above, so finding it means that the value
        // reached the file.
        EXPECT_EQ(file.find("1.2.3.4"), std::string::npos);
        EXPECT_EQ(file.find(".."), std::string::npos);
        EXPECT_EQ(file.find("-exist"), std::string::npos);
        EXPECT_EQ(file.find("/33"), std::string::npos);
        EXPECT_EQ(file.find("fe80"), std::string::npos);
        EXPECT_EQ(file.find("a b"), std::string::npos);
        // One line the tool refuses would fail the whole load, so true also means that the
        // remaining file is well formed.
        EXPECT_TRUE(ipset.apply_config());
    }
    EXPECT_EQ(members("local"), "10.0.0.5 ");
    // The set exists but is empty, as sh() inside members() would report a missing one.
    EXPECT_EQ(members("t_ok"), "");
}

// Needs no resolver, since no name is left to look up. Null counts as an empty list, and bad names
// are skipped, but an entry that is not text throws.
TEST(TranslateDomains, EmptyAndHostileNamesRunNothing) {
    EXPECT_EQ(Ipset::translate_domains(nullptr), json::array());
    EXPECT_EQ(Ipset::translate_domains(json::array()), json::array());
    EXPECT_EQ(Ipset::translate_domains(json::array({"-f/etc/passwd", "+x", "a b", "$(id)"})), json::array());
    EXPECT_ANY_THROW(Ipset::translate_domains(json::array({1})));
}

// A resolver of its own on a loopback address of the test's network
// namespace, answering fixed names under .test and nothing else; the
// test's private /etc/resolv.conf points dig at it.
class DnsTest : public ::testing::Test {
protected:
    static constexpr const char* kServer = "127.0.0.77";
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("ipset-dns-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Loopback is down in a new network namespace, and the resolver could not be reached on
        // its address.
        sh("ip link set lo up");
        // Bound once per process: the mount stays with this thread, so the
        // file it shows must outlive each test's folder.
        static const bool bound = [] {
            // Lies beside dir_, not in it, because TearDown removes dir_ after each test while the
            // mount remains.
            const fs::path resolv =
                fs::temp_directory_path() / ("ipset-resolv-" + std::to_string(::getpid()));
            vesk::testing::write_file(
                resolv, std::string("nameserver ") + kServer + "\noptions timeout:2 attempts:2\n");
            // Comes before the bind, so that the replaced /etc/resolv.conf is seen only in this
            // test's own view of the mounts.
            vesk::testing::enter_private_mounts();
            vesk::testing::bind_privately_over(resolv, "/etc/resolv.conf");
            return true;
        }();
        (void)bound;
        const std::string pid_file = (dir_ / "dnsmasq.pid").string();
        // Its own settings only: /etc/dnsmasq.conf is what other tests render.
        sh("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --user=root --local=/test/ "
           "--listen-address=" +
           std::string(kServer) + " --bind-interfaces --port=53 --pid-file=" + pid_file +
           " --host-record=one.test,192.0.2.1"
           " --host-record=two.test,192.0.2.2"
           " --host-record=same.test,192.0.2.1"
           " --host-record=both.test,192.0.2.3,2001:db8::3"
           " --host-record=six.test,2001:db8::6"
           " --host-record=real.test,192.0.2.10"
           " --cname=alias.test,mid.test --cname=mid.test,real.test");
        // dnsmasq puts itself in the background, so its process id has to be taken from the file
        // it writes.
        pid_ = std::stoi(vesk::testing::read_file(pid_file));
    }
    void TearDown() override {
        // The id stays 0 when SetUp ends before reading it, and kill(0, ...) would signal the
        // test's own process group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    int pid_ = 0;
};

TEST_F(DnsTest, TranslateDomainsKeepsEachIpv4AddressOnce) {
    struct Case {
        const char* what;
        json names;
        json addresses;
    };
    const Case cases[] = {
        {"one name", {"one.test"}, {"192.0.2.1"}},
        {"only IPv4 lines: a name with an IPv6 address too, one with only IPv6",
         {"both.test", "six.test"},
         {"192.0.2.3"}},
        {"a CNAME chain gives the address, not the names on the way", {"alias.test"}, {"192.0.2.10"}},
        {"a name twice and two names with one address give it once",
         {"one.test", "one.test", "same.test", "two.test"},
         {"192.0.2.1", "192.0.2.2"}},
        {"the names that resolve of a partly resolvable list",
         {"missing.test", "two.test", "nothing.test", "alias.test"},
         {"192.0.2.2", "192.0.2.10"}},
        {"hostile names are left out, the others still looked up",
         {"$(id)", "one.test", "-f/etc/passwd"},
         {"192.0.2.1"}},
        {"none resolves", {"missing.test"}, json::array()},
    };
    for (const Case& c : cases) EXPECT_EQ(Ipset::translate_domains(c.names), c.addresses) << c.what;
}

// dig sees only checked names, each as one argument: nothing that reads as
// an option, a query flag, two words or a command substitution.
TEST_F(DnsTest, HostileNamesNeverReachDig) {
    vesk::testing::Shim shim;
    shim.on_path({"dig"});
    const json hostile = {"-f/etc/passwd", "+x", "a b", "$(id)"};
    EXPECT_EQ(Ipset::translate_domains(hostile), json::array());
    // When no name passes the check, dig is not started at all, not even without names.
    EXPECT_TRUE(shim.calls("dig").empty()) << ::testing::PrintToString(shim.lines("dig"));

    json mixed = hostile;
    // Placed between the bad names, so that the good ones are not simply the first or last of the
    // list.
    mixed.insert(mixed.begin() + 2, "one.test");
    mixed.push_back("two.test");
    EXPECT_EQ(Ipset::translate_domains(mixed), json::array({"192.0.2.1", "192.0.2.2"}));
    const auto calls = shim.calls("dig");
    // The names are looked up together in one call.
    ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(shim.lines("dig"));
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"+short", "one.test", "two.test"}));
}

// Two processes rebuild the sets at once, each with its own members. While
// a process holds its Ipset, the file, its backup and the kernel sets are
// its own and whole: the other's generation, flush and load wait for it.
// At the end one whole file is in place and the kernel sets match it.
TEST_F(IpsetTest, ConcurrentRebuildsNeverInterleave) {
    // Many members make writing and loading a generation take long enough for the two processes to
    // get into each other's way if nothing held them apart.
    constexpr int kMembers = 3000;
    constexpr int kRounds = 15;
    // Variant v: t_web holds 10.<v+1>.x.y (kMembers addresses) and u_7 the
    // active address 10.0.<v>.11.
    const auto variant = [](int v) {
        json configuration = base_configuration();
        json web = json::array();
        for (int i = 0; i < kMembers; ++i)
            web.push_back("10." + std::to_string(v + 1) + "." + std::to_string(i / 250) + "." +
                          std::to_string(i % 250 + 1));
        configuration["Tags"]["web"] = std::move(web);
        configuration["Devices"]["active"]["aa:01"] = "10.0." + std::to_string(v) + ".11";
        return configuration;
    };
    // Both renderings are made beforehand, one after the other, so each child can compare the file
    // with its own whole text.
    std::string texts[2];
    for (int v : {0, 1}) {
        Ipset ipset;
        ipset.configuration = variant(v);
        ipset.generate_configuration();
        texts[v] = read(kFile);
    }
    // With equal texts a mix-up of the two processes would go unseen.
    ASSERT_NE(texts[0], texts[1]);
    // The children start without a file or a backup, so the first to generate finds nothing to
    // back up.
    fs::remove(kFile);
    fs::remove(kBackup);

    // The members of the kernel's t_web and u_7, as "first..last count".
    const auto kernel = [] {
        // `sort -V` compares the numbers in the addresses. By byte, 10.1.9.x would come after
        // 10.1.11.x, and the last line would not be the highest address.
        const auto result = platform::process::run_shell(
            "ipset list t_web | sed -n '/^Members:/,$p' | tail -n +2 | LC_ALL=C sort -V | "
            "sed -n '1p;$p' | tr '\\n' ' '; ipset list t_web | sed -n '/^Members:/,$p' | tail -n +2 | "
            "wc -l; ipset list u_7 | sed -n '/^Members:/,$p' | tail -n +2 | tr '\\n' ' '",
            30);
        return result.out;
    };
    const auto expected_kernel = [&](int v) {
        const std::string net = "10." + std::to_string(v + 1) + ".";
        return net + "0.1 " + net + std::to_string((kMembers - 1) / 250) + "." +
               std::to_string((kMembers - 1) % 250 + 1) + " " + std::to_string(kMembers) + "\n10.0." +
               std::to_string(v) + ".11 ";
    };

    // Nothing is ever written to this pipe. Its closing is the signal to start.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    int answers[2][2];
    pid_t children[2];
    for (int v : {0, 1}) {
        ASSERT_EQ(::pipe(answers[v]), 0);
        // A failed fork must be caught before the id is used. The child never returns into the
        // test: it ends in _exit(), so the test framework runs on in the parent only.
        children[v] = ::fork();
        ASSERT_GE(children[v], 0);
        if (children[v] == 0) {
            ::close(start[1]);
            ::close(answers[v][0]);
            // The read returns 0 only when every write end is closed. That is why the child first
            // closes the one it inherited; otherwise it would wait for itself.
            char byte;
            while (::read(start[0], &byte, 1) > 0) {
            }  // both start when the parent closes the pipe
            std::string faults;
            try {
                const json configuration = variant(v);
                for (int round = 0; round < kRounds && faults.empty(); ++round) {
                    // This Ipset lives until the end of the round, so the reads of the file, the
                    // backup and the kernel sets below all happen while the other process has to
                    // wait.
                    Ipset ipset;
                    ipset.configuration = configuration;
                    ipset.generate_configuration();
                    if (!ipset.apply_config()) faults += "apply_config false; ";
                    const std::string backup = read(kBackup);
                    if (read(kFile) != texts[v]) faults += "the file is not this run's; ";
                    // The backup may come from either process, depending on who generated before,
                    // and is empty when there was nothing to back up. It must never be part of a
                    // text or a mixture.
                    if (!backup.empty() && backup != texts[0] && backup != texts[1])
                        faults += "the backup is not a whole file; ";
                    const std::string sets = kernel();
                    if (sets != expected_kernel(v))
                        faults += "round " + std::to_string(round) + ": kernel sets " + sets + "; ";
                }
            } catch (const std::exception& error) {
                faults += std::string("exception: ") + error.what();
            }
            // The child's checks cannot report through the test framework of the parent, so the
            // faults go through the pipe and the exit status says whether there were any.
            if (!faults.empty()) {
                faults = "process " + std::to_string(v) + ": " + faults;
                [[maybe_unused]] const ssize_t n = ::write(answers[v][1], faults.data(), faults.size());
            }
            ::_exit(faults.empty() ? 0 : 1);
        }
        ::close(answers[v][1]);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (int v : {0, 1}) {
        // Read to the end before waitpid(): a child with a long message could block on a full pipe
        // and never exit. The end arrives because the parent has closed its own write end.
        std::string faults;
        char buffer[4096];
        for (ssize_t n; (n = ::read(answers[v][0], buffer, sizeof buffer)) > 0;)
            faults.append(buffer, static_cast<std::size_t>(n));
        ::close(answers[v][0]);
        int status = 0;
        ::waitpid(children[v], &status, 0);
        // A child killed by a signal has no exit status and fails here as well, possibly with an
        // empty message.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << faults;
    }
    const std::string file = read(kFile);
    // Either process may finish last, so both texts are allowed, and the kernel is then compared
    // with the one that is in place.
    ASSERT_TRUE(file == texts[0] || file == texts[1]) << "the file is not one whole rendering";
    EXPECT_EQ(kernel(), expected_kernel(file == texts[0] ? 0 : 1));
}

TEST_F(IpsetTest, ListReaders) {
    Ipset ipset;
    // SetUp removed the file, and a missing list reads as an empty one.
    EXPECT_EQ(ipset.get_captive_domain_ips(), json::array());
    vesk::testing::write_file("/etc/vesk/service_domain_ips.json", R"({"a": 1})");
    // An object is handed back as it is here, while the logo reader takes only the list under its
    // key "logo_ips" and gives an empty one for a plain array.
    EXPECT_EQ(ipset.get_service_domain_ips(), json::parse(R"({"a": 1})"));
    vesk::testing::write_file("/etc/vesk/logo_ips.json", R"(["192.0.2.1"])");
    EXPECT_EQ(ipset.get_logo_ips(), json::array());
    vesk::testing::write_file("/etc/vesk/cloud_communication_ips.json", R"(["192.0.2.9"])");
    // This reader takes the plain array that the logo reader turns down.
    EXPECT_EQ(ipset.get_cloud_communication_ips(), json::array({"192.0.2.9"}));
}

}  // namespace
