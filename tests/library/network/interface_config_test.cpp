// The interface configuration files: which ids name a file, the layout of
// what is written (as python3's json.dumps(indent=4, sort_keys=True) lays it
// out), the update that keeps other members, and the file of a PPPoE uplink
// made from its row.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/network/interface_config.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace net = library::network::network;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vesk::testing::read_file;
using vesk::testing::write_file;

namespace {

// Fixture for tests that share /etc/vesk/41.config to 43.config. A file left behind would break
// the next test that starts from no file, such as the update that must return false for id 41.
class InterfaceConfig : public vesk::testing::ServersTest {
protected:
    // fs::remove returns false for a file that isn't there, so a test may create none, one or all
    // three. A test that writes another id needs that id added to this list.
    void TearDown() override {
        for (const char* file : {"/etc/vesk/41.config", "/etc/vesk/42.config", "/etc/vesk/43.config"})
            fs::remove(file);
    }
};

TEST_F(InterfaceConfig, OnlyAWholeNumberNamesAFile) {
    EXPECT_EQ(net::interface_config_path(41), "/etc/vesk/41.config");
    EXPECT_EQ(net::interface_config_path("42"), "/etc/vesk/42.config");
    // "07" is refused because it would be a second spelling of 7, and "../7" because it would
    // leave the folder. The three calls below must agree, so a bad id is caught whichever function
    // gets it first.
    for (const json& id : {json("../7"), json("07"), json("7\n"), json(" 7"), json(-1), json(1.5), json("x"),
                           json(nullptr), json::object()}) {
        SCOPED_TRACE(id.dump());
        EXPECT_THROW(net::interface_config_path(id), net::InvalidInterfaceId);
        EXPECT_THROW(net::write_interface_config(id, json::object()), net::InvalidInterfaceId);
        EXPECT_THROW(net::update_interface_config(id, json::object()), net::InvalidInterfaceId);
    }
}

TEST_F(InterfaceConfig, WrittenAsAnotherJsonWriterLaysItOut) {
    // Keys are out of order at both levels, so sorting has to reach the object inside the list
    // too. The text has a non-ASCII letter and quotes, which json.dumps writes as escapes by
    // default.
    const json config = {{"zeta", 1},
                         {"name", "ppp0"},
                         {"text", "caf\u00e9 \"q\""},
                         {"list", {1, {{"b", 2}, {"a", nullptr}}}},
                         {"empty", json::object()},
                         {"flag", true},
                         {"ratio", 0.5}};
    net::write_interface_config(41, config);
    // Python loads the written file and dumps it again, so equal text means the bytes already have
    // that layout. It uses sys.stdout.write because print would add a newline the file lacks.
    const auto python = vesk::testing::sh(
        "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(\"/etc/vesk/41.config\")), "
        "indent=4, sort_keys=True))'");
    ASSERT_EQ(python.status, 0) << python.output;
    EXPECT_EQ(read_file("/etc/vesk/41.config"), python.output);
    EXPECT_THROW(net::write_interface_config(41, json::array()), std::invalid_argument);
}

TEST_F(InterfaceConfig, AnUpdateSetsWhatIsGivenAndKeepsTheRest) {
    // null and "" both count as not given: the file's network survives and no netmask key appears.
    const json members = {
        {"ip", "192.0.2.7"}, {"network", nullptr}, {"netmask", ""}, {"gateway", "192.0.2.1"}};
    // No file: nothing is made.
    EXPECT_FALSE(net::update_interface_config(41, members));
    EXPECT_FALSE(fs::exists("/etc/vesk/41.config"));

    write_file("/etc/vesk/41.config", R"({"network": "192.0.2.0/24", "ip": "old", "z": [1]})");
    ::chmod("/etc/vesk/41.config", 0640);
    const auto written = net::update_interface_config(41, members);
    ASSERT_TRUE(written);
    // The returned object keeps the file's own key order, with ip replaced in place and gateway
    // appended, while the text on disk is sorted.
    EXPECT_EQ(written->dump(),
              R"({"network":"192.0.2.0/24","ip":"192.0.2.7","z":[1],"gateway":"192.0.2.1"})");
    EXPECT_EQ(
        read_file("/etc/vesk/41.config"),
        "{\n    \"gateway\": \"192.0.2.1\",\n    \"ip\": \"192.0.2.7\",\n    \"network\": \"192.0.2.0/24\",\n"
        "    \"z\": [\n        1\n    ]\n}");
    // The mode was set to 0640 before the update, so this shows that rewriting keeps the
    // permissions. The mask drops the file type bits.
    struct stat st {};
    ASSERT_EQ(::stat("/etc/vesk/41.config", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // An object that stays empty is not written back.
    write_file("/etc/vesk/42.config", "{ }");
    EXPECT_EQ(net::update_interface_config(42, json{{"ip", nullptr}})->dump(), "{}");
    // The blank between the braces is the evidence: a rewrite would have left "{}".
    EXPECT_EQ(read_file("/etc/vesk/42.config"), "{ }");

    // A file that is no JSON object raises and stays.
    write_file("/etc/vesk/43.config", "[1]");
    EXPECT_ANY_THROW(net::update_interface_config(43, members));
    EXPECT_EQ(read_file("/etc/vesk/43.config"), "[1]");
}

TEST_F(InterfaceConfig, APppoeUplinkFileFromItsRow) {
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (id, name, type, version, ip, network, netmask, gateway, data) "
        "VALUES "
        "(41, 'ppp0', 'pppoe', 'v4', '100.64.1.5', '100.64.0.0/22', '255.255.252.0', '10.0.0.1', "
        "'{\"username\": \"u\", \"password\": \"secret-pw\"}'), (42, 'eth1', 'wan', 'v4', NULL, NULL, NULL, "
        "NULL, NULL)");
    // Columns the INSERT leaves out (group, mac, static) come out as null, and the data column
    // with its username and password stays out of the file.
    EXPECT_TRUE(net::set_iface_config(41));
    EXPECT_EQ(read_file("/etc/vesk/41.config"),
              "{\n    \"gateway\": \"10.0.0.1\",\n    \"group\": null,\n    \"id\": 41,\n    \"ip\": "
              "\"100.64.1.5\",\n"
              "    \"mac\": null,\n    \"name\": \"ppp0\",\n    \"netmask\": \"255.255.252.0\",\n"
              "    \"network\": \"100.64.0.0/22\",\n    \"static\": null,\n    \"type\": \"pppoe\",\n"
              "    \"version\": \"v4\"\n}");
    // Row 42 exists but is of type wan, and 43 has no row. Both give false, whereas a malformed id
    // throws.
    EXPECT_FALSE(net::set_iface_config("42"));
    EXPECT_FALSE(fs::exists("/etc/vesk/42.config"));
    EXPECT_FALSE(net::set_iface_config(43));
    EXPECT_THROW(net::set_iface_config("../41"), net::InvalidInterfaceId);
}

}  // namespace
