// The setup utilities' writer of a PPPoE uplink's configuration file from
// its row, on MariaDB.

#include <gtest/gtest.h>

#include <filesystem>

#include "service/setupweb/utils.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using service::setupweb::utils::Utils;
using vesk::testing::mysql;

class IfaceConfig : public vesk::testing::ServersTest {
protected:
    void TearDown() override {
        for (const char* path : {"/etc/vesk/31.config", "/etc/vesk/32.config"}) fs::remove(path);
    }
};

TEST_F(IfaceConfig, WritesThePppoeRowWithoutItsCredentials) {
    mysql(
        "INSERT INTO network_interfaces (id, name, type, version, ip, data) VALUES "
        "(31, 'ppp0', 'pppoe', 'v4', '100.64.0.7', '{\"username\": \"u\", \"password\": \"p4ss\"}'), "
        "(32, 'eth1', 'wan', 'v4', '192.0.2.2', NULL)");
    Utils utils;
    ASSERT_TRUE(utils.set_iface_config(31));
    const json written = json::parse(vesk::testing::read_file("/etc/vesk/31.config"));
    EXPECT_EQ(written["id"], 31);
    EXPECT_EQ(written["name"], "ppp0");
    EXPECT_EQ(written["ip"], "100.64.0.7");
    EXPECT_EQ(vesk::testing::read_file("/etc/vesk/31.config").find("p4ss"), std::string::npos);

    // Another kind of uplink, or no row: no file. A hostile id raises.
    EXPECT_FALSE(utils.set_iface_config("32"));
    EXPECT_FALSE(utils.set_iface_config(33));
    EXPECT_FALSE(fs::exists("/etc/vesk/32.config"));
    EXPECT_ANY_THROW(utils.set_iface_config("../31"));
}

}  // namespace
