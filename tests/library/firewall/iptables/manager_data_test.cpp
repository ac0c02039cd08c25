// The iptables manager's template data, the cloud link's broker, and the
// edge hand-off thread, which reads the sandbox's Redis and MariaDB.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/helper/communication.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/settings.hpp"
#include "manager_fixture.hpp"
#include "tests/support/edge_transport.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

using namespace iptables_manager_test;
using library::helper::settings::Paths;
namespace fs = std::filesystem;

const std::string kFile(Paths::System::iptables);
const std::string kBackup(Paths::System::iptables_backup);
constexpr const char* kErrorLog = "/var/log/VESK/worker/error.log";

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> hand_off_errors_since(std::size_t before) {
    auto lines = vesk::testing::log_lines(kErrorLog);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())));
    std::erase_if(lines, [](const std::string& line) {
        return line.find("iptables.update_edge_rules") == std::string::npos;
    });
    return lines;
}

class ManagerDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories("/etc/vesk");
        fs::remove(kFile);
        fs::remove(kBackup);
        write_forward_interface();
        write_kafka_settings("10.1.2.3:9093");
        vesk::testing::mysql("DELETE FROM network_interfaces");
        // The node the edge map is read for.
        library::database::kvlink::RedisClient("config").connection().json_set("credential", ".",
                                                                               json{{"node_id", 3}});
    }
    // No hand-off of this test outlives it.
    void TearDown() override { EXPECT_TRUE(Iptables::wait_for_edge_hand_offs(std::chrono::seconds(30))); }
};

TEST_F(ManagerDataTest, TemplateDataAndEdgeRules) {
    Iptables iptables;
    iptables.configuration = configuration();
    iptables.configuration.erase("wan_networks");
    iptables.mode = "all";
    iptables.proxy_active = false;
    iptables.rules = {
        firewall_rule(1, "allow", "device", "aa:bb:cc:00:00:01", "any", "", {{"module", R"({"time": "x"})"}}),
        firewall_rule(2, "allow", "device", "aa:bb:cc:00:00:02", "device", "aa:bb:cc:00:00:09"),
        firewall_rule(3, "forward", "device", "aa:bb:cc:00:00:01", "ip", "10.9.9.9",
                      {{"module", R"({"a": 1})"}}),
        firewall_rule(4, "allow", "network", "10.2.0.0/24", "ip", "10.9.9.9"),
        firewall_rule(5, "deny", "ip", "10.0.0.7", "interface", "eth1"),
        firewall_rule(6, "allow", "device", "aa:bb:cc:00:00:01", "user", 42),
        firewall_rule(7, "deny", "user", 42, "tag", "lab"),
    };
    json edges;
    const json data = iptables.template_data(edges);

    const auto keys = [](const json& map) {
        std::string names;
        for (const auto& [key, value] : map.items()) names += key + " ";
        return names;
    };
    EXPECT_EQ(keys(data),
              "firewall vpn ports mode proxy ips wan_networks ts_enabled cloud_communication_info ");
    const std::string ten = "ip device user group interface network network.private tag site any ";
    EXPECT_EQ(keys(data["firewall"]["allow"]), ten);
    EXPECT_EQ(keys(data["firewall"]["deny"]), ten);
    EXPECT_EQ(data["wan_networks"], json::array());
    EXPECT_EQ(data["mode"], "all");
    EXPECT_EQ(data["proxy"], false);
    EXPECT_EQ(data["ports"], json::parse(R"([4500, "51820"])"));

    const json& by_device = data["firewall"]["allow"]["device"];
    ASSERT_EQ(by_device.size(), 3u) << by_device.dump();
    // A known MAC becomes its address; a MAC mapped to "" and one missing
    // from the map stay; `module` is decoded.
    EXPECT_EQ(by_device[0]["source_id"], "10.0.0.5");
    EXPECT_EQ(by_device[0]["module"], json::parse(R"({"time": "x"})"));
    EXPECT_EQ(by_device[1]["source_id"], "aa:bb:cc:00:00:02");
    EXPECT_EQ(by_device[1]["destination_id"], "aa:bb:cc:00:00:09");
    EXPECT_EQ(by_device[2]["rule_id"], 6);
    // A forward record is found only in `forward`, untouched.
    ASSERT_EQ(data["firewall"]["forward"].size(), 1u);
    EXPECT_EQ(data["firewall"]["forward"][0]["source_id"], "aa:bb:cc:00:00:01");
    EXPECT_EQ(data["firewall"]["forward"][0]["module"], R"({"a": 1})");
    EXPECT_EQ(data["firewall"]["allow"]["network"][0]["rule_id"], 4);
    EXPECT_EQ(data["firewall"]["deny"]["ip"][0]["rule_id"], 5);
    EXPECT_EQ(data["firewall"]["deny"]["user"][0]["rule_id"], 7);
    // The records themselves carry the device address.
    EXPECT_EQ(std::get<FirewallRule>(iptables.rules[0]).source_id, "10.0.0.5");

    // The edges get the rules between edge-known ends, as rewritten.
    std::vector<long long> allow, deny;
    for (const json& rule : edges["allow"]) allow.push_back(rule["rule_id"]);
    for (const json& rule : edges["deny"]) deny.push_back(rule["rule_id"]);
    EXPECT_EQ(allow, (std::vector<long long>{1, 2, 6}));
    EXPECT_EQ(deny, (std::vector<long long>{7}));
    EXPECT_EQ(edges["allow"][0]["source_id"], "10.0.0.5");
    EXPECT_EQ(edges["allow"][0]["module"], json::parse(R"({"time": "x"})"));

    // An unknown source type or a module that is no JSON ends the data.
    Iptables broken;
    broken.configuration = configuration();
    broken.rules = {firewall_rule(9, "allow", "ip", "10.0.0.1", "any", "", {{"module", "{not json"}})};
    EXPECT_ANY_THROW(broken.template_data(edges));
}

TEST_F(ManagerDataTest, TheBrokerIsTheFirstOneSplitAtItsLastColon) {
    struct Case {
        const char* servers;
        const char* ip;  // nullptr: refused
        const char* port;
    };
    for (const Case& c :
         {Case{"10.1.2.3:9093", "10.1.2.3", "9093"}, Case{"10.1.2.3:9093,10.1.2.4:9094", "10.1.2.3", "9093"},
          Case{"kafka.example.net:9092", "kafka.example.net", "9092"},
          Case{"[2001:db8::1]:9093", "[2001:db8::1]", "9093"}, Case{"10.1.2.3", nullptr, nullptr},
          Case{"10.1.2.3:x", nullptr, nullptr}, Case{"10.1.2.3:0", nullptr, nullptr},
          Case{"10.1.2.3:65536", nullptr, nullptr}, Case{"10.1.2.3:", nullptr, nullptr},
          Case{"10.1.2.3,10.1.2.4:9093", nullptr, nullptr}}) {
        SCOPED_TRACE(c.servers);
        if (c.ip == nullptr) {
            EXPECT_ANY_THROW(Iptables::cloud_communication_info(c.servers));
            continue;
        }
        EXPECT_EQ(Iptables::cloud_communication_info(c.servers), (json{{"ip", c.ip}, {"port", c.port}}));
    }
}

TEST_F(ManagerDataTest, GenerateWritesTheFileAndBacksUpTheOneInForce) {
    Iptables iptables;
    iptables.configuration = configuration();
    iptables.rules = realistic_rules();
    iptables.ts_enabled = true;
    iptables.generate_configuration();
    const std::string first = read(kFile);
    EXPECT_FALSE(fs::exists(kBackup));
    EXPECT_NE(first.find("--dport 9093 -j ACCEPT"), std::string::npos) << first;
    EXPECT_NE(first.find("-A CUSTOMINPUT -p tcp --dport 22 -j ACCEPT"), std::string::npos);  // ts_enabled
    EXPECT_EQ(first.find("{{"), std::string::npos) << first;

    // The next render: the backup holds the previous file. A broker without
    // port ends it after the backup, keeping the file in force.
    vesk::testing::write_file(kFile, "previous\n");
    write_kafka_settings("10.1.2.3");
    Iptables again;
    again.configuration = configuration();
    again.ts_enabled = false;
    EXPECT_ANY_THROW(again.generate_configuration());
    EXPECT_EQ(read(kBackup), "previous\n");
    EXPECT_EQ(read(kFile), "previous\n");

    // ts_enabled never set; no Devices.
    write_kafka_settings("10.1.2.3:9093");
    Iptables unset;
    unset.configuration = configuration();
    EXPECT_ANY_THROW(unset.generate_configuration());
    Iptables empty;
    EXPECT_ANY_THROW(empty.generate_configuration());
    EXPECT_EQ(read(kFile), "previous\n");
}

// The edges get a generation only once its load went through: not at its
// generation, not when iptables-restore rejects it. Then the object goes
// away while its hand-off thread still runs; a tunnel row the edge map
// cannot read costs the rebuild nothing but one error line (which shows
// that a hand-off ran). iptables-restore answers through a shim here: the
// test runs in the sandbox's own network.
TEST_F(ManagerDataTest, TheHandOffStartsOnceTheLoadWentThroughOutlivesTheObjectAndLogsItsErrors) {
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (name, type, network, edge_node_id, edge_network, data) VALUES "
        "('tun9', 'tunnel', '10.20.0.0/24', 'four', NULL, NULL)");
    vesk::testing::Shim shim;
    shim.bind_over("/usr/sbin/iptables-restore");
    shim.answer("iptables-restore", "*", 1, "", "refused by the test");
    const std::size_t before = vesk::testing::log_lines(kErrorLog).size();
    {
        Iptables iptables;
        iptables.configuration = configuration();
        iptables.rules = realistic_rules();
        iptables.ts_enabled = false;
        EXPECT_NO_THROW(iptables.generate_configuration());
        EXPECT_THROW(iptables.apply_config(), library::helper::errors::ErrorText);
        ASSERT_TRUE(Iptables::wait_for_edge_hand_offs(std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(hand_off_errors_since(before).empty());
        shim.clear_rules();
        shim.answer("iptables-restore", "*", 0);
        EXPECT_TRUE(iptables.apply_config());
    }
    std::vector<std::string> errors;
    for (int i = 0; i < 200 && errors.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        errors = hand_off_errors_since(before);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("not an integer id"), std::string::npos) << errors[0];
    EXPECT_TRUE(fs::exists(kFile));
    vesk::testing::mysql("DELETE FROM network_interfaces");
}

}  // namespace

namespace {

// The rule ids of a distribution's allow or deny lists (a map of lists by
// source type).
std::vector<long long> distributed_ids(const json& lists) {
    std::vector<long long> ids;
    if (!lists.is_object()) return ids;
    for (const auto& [type, rules] : lists.items())
        for (const auto& rule : rules) ids.push_back(rule["rule_id"]);
    return ids;
}

// A rollback of iptables takes the edges back too: they get the rules of the
// generation the node returns to, not keep those of the one rolled back.
TEST_F(ManagerDataTest, ARollbackHandsTheEdgesTheGenerationItPutsBack) {
    auto transport = std::make_shared<vesk::testing::RecordingEdgeTransport>();
    library::helper::communication::CommunicationHandler::set_edge_transport(transport);
    // Edge 4 maps the node's 10.20.0.0/24, where its local device is, onto
    // 192.168.5.0/24.
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (name, type, network, edge_node_id, edge_network, data) VALUES "
        "('tun4', 'tunnel', '10.20.0.0/24', '4', '172.16.9.0/24', '{\"edge_networks\": "
        "[\"192.168.5.0/24\"]}')");
    fs::remove("/etc/vesk/iptables.edge_rules.json");
    vesk::testing::Shim shim;
    shim.bind_over("/usr/sbin/iptables-restore");
    shim.answer("iptables-restore", "*", 0);
    json devices = configuration();
    devices["Devices"]["active"] = {{"aa:bb:cc:00:00:01", "10.20.0.11"}};
    devices["Devices"]["local"] = {{"aa:bb:cc:00:00:01", "10.20.0.11"}};
    const auto generation = [&](const FirewallRule& rule) {
        auto iptables = std::make_unique<Iptables>();
        iptables->configuration = devices;
        iptables->rules = {rule};
        iptables->ts_enabled = false;
        iptables->generate_configuration();
        EXPECT_TRUE(iptables->apply_config());
        EXPECT_TRUE(Iptables::wait_for_edge_hand_offs(std::chrono::seconds(30)));
        return iptables;
    };
    const auto last_sent = [&] {
        const auto records = transport->records();
        return records.empty() ? json() : records.back().task["data"]["rules_list"];
    };

    generation(firewall_rule(1, "allow", "user", 42, "ip", "203.0.113.2"));
    ASSERT_EQ(transport->records().size(), 1u);
    EXPECT_EQ(distributed_ids(last_sent()["allow_rules"]), std::vector<long long>{1});
    const auto second = generation(firewall_rule(2, "deny", "user", 42, "ip", "203.0.113.3"));
    ASSERT_EQ(transport->records().size(), 2u);
    EXPECT_EQ(distributed_ids(last_sent()["deny_rules"]), std::vector<long long>{2});

    EXPECT_TRUE(second->restore());
    EXPECT_TRUE(Iptables::wait_for_edge_hand_offs(std::chrono::seconds(30)));
    ASSERT_EQ(transport->records().size(), 3u);
    EXPECT_EQ(distributed_ids(last_sent()["allow_rules"]), std::vector<long long>{1});
    EXPECT_EQ(distributed_ids(last_sent()["deny_rules"]), std::vector<long long>{});
    // A second restore of the same object sends nothing more.
    EXPECT_TRUE(second->restore());
    EXPECT_TRUE(Iptables::wait_for_edge_hand_offs(std::chrono::seconds(30)));
    EXPECT_EQ(transport->records().size(), 3u);
    // A later generation of an object that handed one off, refused by the
    // load, was never handed off: its rollback sends nothing either.
    second->rules = {firewall_rule(3, "deny", "user", 42, "ip", "203.0.113.4")};
    second->generate_configuration();
    EXPECT_TRUE(second->apply_config());
    EXPECT_TRUE(Iptables::wait_for_edge_hand_offs(std::chrono::seconds(30)));
    ASSERT_EQ(transport->records().size(), 4u);
    second->rules = {firewall_rule(4, "deny", "user", 42, "ip", "203.0.113.5")};
    second->generate_configuration();
    shim.clear_rules();
    shim.answer("iptables-restore", "*", 1, "", "refused by the test");
    EXPECT_THROW(second->apply_config(), library::helper::errors::ErrorText);
    EXPECT_TRUE(Iptables::wait_for_edge_hand_offs(std::chrono::seconds(30)));
    EXPECT_EQ(transport->records().size(), 4u);

    library::helper::communication::CommunicationHandler::set_edge_transport(nullptr);
    vesk::testing::mysql("DELETE FROM network_interfaces");
    fs::remove("/etc/vesk/iptables.edge_rules.json");
}

}  // namespace
