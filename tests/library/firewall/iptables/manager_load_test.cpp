// The two layers in the kernel of this test's own network namespace: each
// static base rule set, the rendered file over it with -n, two rebuild
// cycles, the rollback of a rejected file, and template values that must
// never reach the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "library/helper/errors.hpp"
#include "library/helper/settings.hpp"
#include "manager_fixture.hpp"
#include "platform/process.hpp"

namespace {

using namespace iptables_manager_test;
using library::helper::settings::Paths;
namespace fs = std::filesystem;

const std::string kFile(Paths::System::iptables);
const std::string kBackup(Paths::System::iptables_backup);
constexpr const char* kFailed = "/tmp/iptables.fail";

std::string sh(const std::string& command) {
    const auto result = platform::process::run_shell(command, 30);
    EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    return result.out;
}

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rules in force, without the comment and counter lines.
std::string rules_in_force(const std::string& table = "") {
    return sh("iptables-save" + (table.empty() ? "" : " -t " + table) + " | grep -v '^#'");
}

class ManagerLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& path : {kFile, kBackup, std::string(kFailed)}) fs::remove(path);
        fs::create_directories("/etc/vesk");
        write_forward_interface();
        // The fixed sets of the ipset template, as its create lines make
        // them, and the rule sets the realistic rules name.
        const std::string ipset_template = std::string(Paths::Assets::firewall) + "ipset.template";
        sh("grep -E '^create [a-z_]+ hash:[a-z]+' " + ipset_template +
           " | sed -E 's/^(create [a-z_]+ hash:[a-z]+).*/\\1/' | sort -u | ipset restore");
        for (const char* set : {"u_42", "g_7", "t_lab", "site_3"})
            sh(std::string("ipset create ") + set + " hash:net");
    }
    void TearDown() override {
        platform::process::run_shell(
            "iptables-save | grep -q . && for t in filter nat mangle; do "
            "iptables -t $t -F; iptables -t $t -X; done; iptables -P INPUT ACCEPT; "
            "iptables -P FORWARD ACCEPT; ipset destroy",
            30);
    }
};

TEST_F(ManagerLoadTest, TheIpsetTemplateSetsAreThere) {
    const std::string names = sh("ipset list -n | sort | tr '\\n' ' '");
    for (const char* set : {"internalnet", "vpn_networks", "internal_gateways", "bypass", "bypassall",
                            "vesk_services", "cloud_communication_ips"})
        EXPECT_NE(names.find(std::string(set) + " "), std::string::npos) << set << " in " << names;
}

TEST_F(ManagerLoadTest, EachFlagCombinationLoadsItsSetAndTheFileLoadsOverIt) {
    struct Case {
        bool ips, proxy;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string("ips ") + (c.ips ? "on" : "off") + ", proxy " + (c.proxy ? "on" : "off"));
        Iptables iptables;
        iptables.ips_active = c.ips;
        iptables.proxy_active = c.proxy;
        iptables.write_configuration(realistic_data(iptables));

        ASSERT_TRUE(iptables.set_static_ruleset());
        const std::string nat = rules_in_force("nat");
        const std::string mangle = rules_in_force("mangle");
        EXPECT_EQ(nat.find("--to-ports 3129") != std::string::npos, c.proxy) << nat;
        EXPECT_EQ(nat.find("--to-ports 3130") != std::string::npos, c.proxy) << nat;
        EXPECT_EQ(mangle.find("-j NFQUEUE --queue-num 0 --queue-bypass") != std::string::npos, c.ips)
            << mangle;

        ASSERT_TRUE(iptables.apply_config());
        const std::string first = rules_in_force();
        // The rendered layer is there: a user's set, a port forward, the
        // uplink mark, the VPN server's port, the cloud link's port.
        for (const char* line :
             {"-A CUSTOMINPUT -p tcp -m set --match-set u_42 src", "-d 203.0.113.2/32 -i eth1 -p tcp",
              "-A FORWARDING_MARK -i eth1", "--set-xmark 0x4/0xffffffff",
              "-A CUSTOMINPUT -p udp -m udp --dport 1194 -j ACCEPT",
              "--match-set cloud_communication_ips dst -m tcp --dport 9093 -j ACCEPT"})
            EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;
        // The redirection survives the file (nothing flushed the built-in chains).
        EXPECT_EQ(rules_in_force("nat").find("--to-ports 3129") != std::string::npos, c.proxy);
        // The deny to an interface stays out of the mangle table.
        EXPECT_EQ(rules_in_force("mangle").find("-o eth1"), std::string::npos);

        // A second rebuild cycle leaves the same rules.
        ASSERT_TRUE(iptables.set_static_ruleset());
        ASSERT_TRUE(iptables.apply_config());
        EXPECT_EQ(rules_in_force(), first);

        // LOG_DROP logs, then drops, in both tables, once.
        for (const char* table : {"filter", "mangle"}) {
            const std::string lines = sh(std::string("iptables -t ") + table + " -S LOG_DROP");
            EXPECT_EQ(lines,
                      "-N LOG_DROP\n-A LOG_DROP -m limit --limit 10/min --limit-burst 20 -j LOG --log-prefix "
                      "\"VESK DROP: \"\n-A LOG_DROP -j DROP\n")
                << table;
        }
    }
}

TEST_F(ManagerLoadTest, ARejectedFileIsKeptAndBothLayersComeBack) {
    Iptables iptables;
    iptables.write_configuration(realistic_data(iptables));
    ASSERT_TRUE(iptables.set_static_ruleset());
    ASSERT_TRUE(iptables.apply_config());
    const std::string good = read(kFile);
    const std::string in_force = rules_in_force();

    // The next render: the file in force becomes the backup, the new one is
    // refused (its error names a chain with a quote and a backslash, over
    // several lines).
    EXPECT_TRUE(Iptables::backup());
    const std::string bad = "*filter\n:CUSTOMINPUT - [0:0]\n-A CUSTOMINPUT -j \"NO\\\"PE\\\\x\"\nCOMMIT\n";
    vesk::testing::write_file(kFile, bad);
    try {
        iptables.apply_config();
        FAIL() << "a rejected file must raise";
    } catch (const library::helper::errors::ErrorText& error) {
        const json raised = json::parse(error.what());
        EXPECT_EQ(raised["code"], "l_iptable001");
        const std::string text = raised["text"].get<std::string>();
        EXPECT_NE(text.find("Chain 'NO\"PE\\x' does not exist\n"), std::string::npos) << text;
    }
    EXPECT_EQ(read(kFailed), bad);
    EXPECT_EQ(read(kFile), good);
    EXPECT_EQ(read(kBackup), good);
    EXPECT_EQ(rules_in_force(), in_force);
}

TEST_F(ManagerLoadTest, TheFirstRenderHasNoBackupToGoBackTo) {
    Iptables iptables;
    EXPECT_TRUE(Iptables::backup());
    EXPECT_FALSE(fs::exists(kBackup));
    EXPECT_FALSE(iptables.restore());
    EXPECT_FALSE(iptables.apply_config());  // no file: nothing is run

    ASSERT_TRUE(iptables.set_static_ruleset());
    const std::string base = rules_in_force();
    vesk::testing::write_file(kFile, "*filter\n-A NOCHAIN -j ACCEPT\nCOMMIT\n");
    EXPECT_THROW(iptables.apply_config(), library::helper::errors::ErrorText);
    EXPECT_EQ(read(kFailed), read(kFile));
    EXPECT_EQ(rules_in_force(), base);
}

TEST_F(ManagerLoadTest, TheFailedCopyFollowsNoLink) {
    vesk::testing::write_file("/tmp/iptables-victim", "keep\n");
    fs::remove(kFailed);
    fs::create_symlink("/tmp/iptables-victim", kFailed);
    Iptables iptables;
    vesk::testing::write_file(kFile, "*filter\n-A NOCHAIN -j ACCEPT\nCOMMIT\n");
    EXPECT_THROW(iptables.apply_config(), library::helper::errors::ErrorText);
    EXPECT_EQ(read("/tmp/iptables-victim"), "keep\n");
    EXPECT_FALSE(fs::is_symlink(kFailed));
    EXPECT_EQ(read(kFailed), read(kFile));

    // A copy that cannot be written at all still rolls back and raises.
    fs::remove(kFailed);
    fs::create_directory(kFailed);
    EXPECT_THROW(iptables.apply_config(), library::helper::errors::ErrorText);
    fs::remove(kFailed);
}

TEST_F(ManagerLoadTest, ABrokenStaticSetOrReloadReportsFalse) {
    Iptables iptables;
    iptables.write_configuration(realistic_data(iptables));
    Iptables::backup();
    // The static set is fine but the backup cannot be loaded: restore says so.
    vesk::testing::write_file(kBackup, "*filter\n-A NOCHAIN -j ACCEPT\nCOMMIT\n");
    EXPECT_FALSE(iptables.restore());
}

// The installed set the flags "neither" choose, broken for one test: only
// this program loads the static sets.
TEST_F(ManagerLoadTest, ABrokenStaticSetIsLoggedAndRestoreStillReloadsTheFileButSaysItFailed) {
    const std::string basic(Paths::Scripts::basic_static_firewall_rules);
    const std::string installed = read(basic);
    const std::size_t before = vesk::testing::log_lines("/var/log/VESK/worker/error.log").size();
    Iptables iptables;
    iptables.ips_active = false;
    iptables.proxy_active = false;
    iptables.write_configuration(realistic_data(iptables));
    ASSERT_TRUE(iptables.set_static_ruleset());
    Iptables::backup();

    vesk::testing::write_file(basic, "*filter\n-A NOCHAIN -j ACCEPT\nCOMMIT\n");
    const bool loaded = iptables.set_static_ruleset();
    // The base layer fails, the rendered file still loads over what is left,
    // and the answer says the rules in force are not whole.
    const bool restored = iptables.restore();
    vesk::testing::write_file(basic, installed);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(restored);
    EXPECT_NE(rules_in_force().find("u_42"), std::string::npos);

    auto lines = vesk::testing::log_lines("/var/log/VESK/worker/error.log");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())));
    std::erase_if(lines, [](const std::string& line) {
        return line.find("STATIC RULESET ERROR") == std::string::npos;
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("line 2 failed"), std::string::npos) << lines[0];
}

TEST_F(ManagerLoadTest, HostileTemplateValuesLeaveTheFileInForce) {
    Iptables iptables;
    const json good = realistic_data(iptables);
    iptables.write_configuration(good);
    const std::string in_force = read(kFile);

    struct Case {
        const char* name;
        json data;
    };
    std::vector<Case> cases;
    json tunnel_port = good;
    tunnel_port["ports"] = {"53 -j ACCEPT"};
    cases.push_back({"a tunnel port with an option", tunnel_port});
    json vpn_name = good;
    vpn_name["vpn"]["servers"][0]["interface_name"] = "tun0\n-A CUSTOMINPUT -j ACCEPT";
    cases.push_back({"a VPN interface name with a line feed", vpn_name});
    json vpn_name_blank = good;
    vpn_name_blank["vpn"]["servers"][0]["interface_name"] = "tun0 -j ACCEPT";
    cases.push_back({"a VPN interface name with a blank", vpn_name_blank});
    json vpn_protocol = good;
    vpn_protocol["vpn"]["servers"][0]["protocol"] = "all -j ACCEPT";
    cases.push_back({"a VPN protocol with an option", vpn_protocol});
    json cloud_port = good;
    cloud_port["cloud_communication_info"]["port"] = "0";
    cases.push_back({"a cloud port of 0", cloud_port});
    json no_member = good;
    no_member["firewall"]["allow"].erase("network.private");
    cases.push_back({"a list the template names is missing", no_member});
    for (const Case& c : cases) {
        EXPECT_ANY_THROW(iptables.write_configuration(c.data)) << c.name;
        EXPECT_EQ(read(kFile), in_force) << c.name;
    }
}

// A stored VPN row the rules cannot name is left out with an error line: the
// rest of the rules still go in (its port simply stays closed).
TEST_F(ManagerLoadTest, AVpnServerRowTheRulesCannotNameIsLeftOut) {
    Iptables iptables;
    iptables.configuration = configuration();
    json& servers = iptables.configuration["networks"]["vpn"]["servers"];
    for (const json& bad : {json{{"interface_name", "tun1"}, {"protocol", "udp"}, {"port", nullptr}},
                            json{{"interface_name", "tun2"}, {"protocol", "udp4"}, {"port", 1195}},
                            json{{"interface_name", "tun3 -j ACCEPT"}, {"protocol", "tcp"}, {"port", 1196}},
                            json{{"interface_name", "tun4"}, {"protocol", "tcp"}, {"port", "0"}}})
        servers.push_back(bad);
    servers.push_back(json{{"interface_name", "tun5"}, {"protocol", "tcp"}, {"port", "1197"}});
    json data = realistic_data_of_configuration(iptables);
    std::vector<std::string> names;
    for (const json& server : data["vpn"]["servers"]) names.push_back(server["interface_name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"tun0", "tun5"}));
    iptables.write_configuration(data);
    const std::string text = read(kFile);
    EXPECT_NE(text.find("-A CUSTOMINPUT -p tcp --dport 1197 -j ACCEPT"), std::string::npos);
    EXPECT_NE(text.find("-A CUSTOMINPUT -p udp --dport 1194 -j ACCEPT"), std::string::npos);
    EXPECT_EQ(text.find("tun3"), std::string::npos);
}

// One port forward with one value the nat lines cannot carry (a record made
// before its values were checked, or one the node's state has overtaken: an
// in-interface whose uplink is gone) is left out alone: the real
// iptables-restore takes the file and the other forwards are in force.
TEST_F(ManagerLoadTest, AForwardWithOneBadValueIsLeftOutAlone) {
    Iptables iptables;
    const json good = realistic_data(iptables);
    const json first = good["firewall"]["forward"].at(0);  // rule 77: 8080 -> 10.0.0.20:80
    json second = first;
    second["id"] = 78;
    second["ports"]["from"][0]["port"]["number"] = "8081";
    second["ports"]["to"][0]["port"]["number"] = "81";
    // Rule 90 would forward 9090 to 10.0.0.90; each case spoils one value.
    json base = first;
    base["id"] = 90;
    base["destination"]["id"] = "10.0.0.90";
    base["ports"]["from"][0]["port"]["number"] = "9090";
    const auto port = [](const std::string& proto, const json& number) {
        return json{{"proto", proto}, {"port", {{"number", number}}}};
    };
    const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
        {"an IPv6 destination", [](json& r) { r["destination"]["id"] = "2001:db8::90"; }},
        {"an IPv6 source",
         [](json& r) {
             r["sources"] = {{{"type", "ip"}, {"id", "2001:db8::7"}}};
         }},
        {"an empty destination", [](json& r) { r["destination"]["id"] = ""; }},
        {"no source", [](json& r) { r["sources"] = json::array(); }},
        {"a source with an option", [](json& r) { r["sources"][0]["id"] = "10.0.0.1 -j ACCEPT"; }},
        {"an in-interface whose uplink was removed",
         [](json& r) {
             r["in_interfaces"] = {{{"id", 26099}}};
         }},
        {"an in-interface whose file holds no JSON",
         [](json& r) {
             r["in_interfaces"] = {{{"id", 26097}}};
         }},
        {"a network source whose LAN was removed",
         [](json& r) {
             r["sources"] = {{{"type", "network"}, {"id", 26098}}};
         }},
        {"a network source whose file holds no JSON",
         [](json& r) {
             r["sources"] = {{{"type", "network"}, {"id", 26097}}};
         }},
        {"a network source whose file holds a list",
         [](json& r) {
             r["sources"] = {{{"type", "network"}, {"id", 26096}}};
         }},
        {"more to-ports than from-ports",
         [&](json& r) {
             r["ports"]["to"] = {port("tcp", "80"), port("tcp", "81")};
         }},
        {"different protocols", [&](json& r) { r["ports"]["to"] = {port("udp", "80")}; }},
        {"from-port 0", [&](json& r) { r["ports"]["from"] = {port("tcp", "0")}; }},
        {"a reversed range", [&](json& r) { r["ports"]["from"] = {port("tcp", "9095:9090")}; }},
        {"a to-port 70000", [&](json& r) { r["ports"]["to"] = {port("tcp", "70000")}; }},
        {"icmp",
         [&](json& r) {
             r["ports"]["from"] = {port("icmp", "9090")};
             r["ports"]["to"] = {port("icmp", "80")};
         }},
        {"ports that are no lists",
         [](json& r) {
             r["ports"] = {{"from", "9090"}, {"to", "80"}};
         }},
    };
    fs::remove("/etc/vesk/26098.config");
    vesk::testing::write_file("/etc/vesk/26097.config", "{\"name\": \"eth1\", \"network\": ");
    vesk::testing::write_file("/etc/vesk/26096.config", R"([{"network": "10.8.0.0/24"}])");
    for (const auto& [what, spoil] : cases) {
        SCOPED_TRACE(what);
        json bad = base;
        spoil(bad);
        json data = good;
        data["firewall"]["forward"] = json::array({first, bad, second});
        ASSERT_NO_THROW(iptables.write_configuration(data));
        ASSERT_TRUE(iptables.set_static_ruleset());
        ASSERT_TRUE(iptables.apply_config());
        const std::string nat = rules_in_force("nat");
        for (const char* text : {"--dports 8080 ", "--to-destination 10.0.0.20:80\n", "--dports 8081 ",
                                 "--to-destination 10.0.0.20:81\n"})
            EXPECT_NE(nat.find(text), std::string::npos) << text << "\n" << nat;
        const std::string all = rules_in_force() + nat + rules_in_force("mangle");
        EXPECT_EQ(all.find("10.0.0.90"), std::string::npos) << all;
        EXPECT_EQ(all.find("9090"), std::string::npos) << all;
        EXPECT_EQ(all.find("2001:db8"), std::string::npos) << all;
        // The uplink marks of the good forwards are there.
        EXPECT_NE(rules_in_force("mangle").find("--dport 8081 -j MARK --set-xmark 0x4/0xffffffff"),
                  std::string::npos);
    }
}

// A forward keeps what remains of it when a LAN or an uplink it names was
// removed (its interface file is gone or broken): the other sources and the
// other uplink stay in force, and each part left out has its error line.
TEST_F(ManagerLoadTest, AForwardKeepsTheSourcesAndUplinksThatRemain) {
    Iptables iptables;
    json data = realistic_data(iptables);
    data["wan_networks"].push_back({{"name", "eth2"}, {"ip", "198.18.0.2"}, {"mark", 5}});
    vesk::testing::write_file("/etc/vesk/26002.config",
                              R"({"name": "eth2", "ip": "198.18.0.2", "network": "198.18.0.0/16"})");
    vesk::testing::write_file("/etc/vesk/26003.config", R"({"name": "lan3", "ip": "10.3.0.1"})");
    fs::remove("/etc/vesk/26098.config");
    vesk::testing::write_file("/etc/vesk/26097.config", "[]");
    json rule = data["firewall"]["forward"].at(0);
    rule["id"] = 90;
    rule["destination"]["id"] = "10.0.0.90";
    rule["ports"]["from"][0]["port"]["number"] = "9090";
    rule["sources"] = {{{"type", "network"}, {"id", 26098}},
                       {{"type", "ip"}, {"id", "198.51.100.9"}},
                       {{"type", "network"}, {"id", 26097}}};
    rule["in_interfaces"] = {{{"id", 26001}}, {{"id", 26002}}};
    data["firewall"]["forward"].push_back(rule);

    const auto rebuild = [&] {
        iptables.write_configuration(data);
        EXPECT_TRUE(iptables.set_static_ruleset());
        EXPECT_TRUE(iptables.apply_config());
    };
    const auto lines_with = [](const std::string& rules, const std::string& text) {
        std::vector<std::string> found;
        std::istringstream in(rules);
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    };
    const std::string dnat = "--to-destination 10.0.0.90:80";
    const std::string log = "/var/log/VESK/worker/error.log";
    auto before = vesk::testing::log_lines(log).size();
    ASSERT_NO_FATAL_FAILURE(rebuild());
    EXPECT_EQ(lines_with(rules_in_force("nat"), dnat),
              (std::vector<std::string>{
                  "-A CUSTOMPREROUTE -s 198.51.100.9/32 -d 203.0.113.2/32 -i eth1 -p tcp -m multiport "
                  "--dports 9090 -m conntrack --ctstate NEW,RELATED,ESTABLISHED -j DNAT --to-destination "
                  "10.0.0.90:80",
                  "-A CUSTOMPREROUTE -s 198.51.100.9/32 -d 198.18.0.2/32 -i eth2 -p tcp -m multiport "
                  "--dports 9090 -m conntrack --ctstate NEW,RELATED,ESTABLISHED -j DNAT --to-destination "
                  "10.0.0.90:80"}));
    EXPECT_EQ(lines_with(rules_in_force("mangle"), "--dport 9090 -j MARK").size(), 2u);
    auto lines = vesk::testing::log_lines(log);
    std::vector<std::string> skipped(lines.begin() + static_cast<long>(before), lines.end());
    const auto logged = [&](const std::string& text) {
        return std::any_of(skipped.begin(), skipped.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("Skip rule 90 for source network 26098: Cannot find interface config file by "
                       "interface id: 26098"));
    EXPECT_TRUE(logged("Skip rule 90 for source network 26097: /etc/vesk/26097.config holds no JSON object"));

    // The second uplink is removed: the forward stays on the first.
    fs::remove("/etc/vesk/26002.config");
    before = vesk::testing::log_lines(log).size();
    ASSERT_NO_FATAL_FAILURE(rebuild());
    const auto eth1 = lines_with(rules_in_force("nat"), dnat);
    ASSERT_EQ(eth1.size(), 1u) << rules_in_force("nat");
    EXPECT_NE(eth1[0].find("-i eth1 "), std::string::npos) << eth1[0];
    const auto marks = lines_with(rules_in_force("mangle"), "--dport 9090 -j MARK");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_NE(marks[0].find("-i eth1 "), std::string::npos) << marks[0];
    lines = vesk::testing::log_lines(log);
    skipped.assign(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_TRUE(
        logged("Skip rule 90 on in-interface 26002: Cannot find interface config file by interface id: 26002"));

    // Neither uplink is left: the rule is left out, the others stay.
    fs::remove("/etc/vesk/26001.config");
    ASSERT_NO_FATAL_FAILURE(rebuild());
    EXPECT_TRUE(lines_with(rules_in_force("nat"), "10.0.0.90").empty());
    write_forward_interface();
}

}  // namespace
