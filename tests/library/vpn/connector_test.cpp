// The connector tunnels' remote networks, read from the configuration files
// of a folder of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "library/vpn/connector.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using library::vpn::connector::ConnectorHelper;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Each test gets an empty folder named after the process id and a helper pointed at it. The helper
// reads the folder anew on every call, so a test writes its files, calls get_all_remote_networks
// and compares the list.
class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("connector-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Replaces the fixed default, so the tests neither need nor touch the installed
        // configuration.
        helper_.connector_config_dir = dir_.string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void file(const std::string& name, const std::string& text) {
        vesk::testing::write_file(dir_ / name, text);
    }

    fs::path dir_;
    ConnectorHelper helper_;
};

TEST(ConnectorHelper, BuiltWithTheFixedPlaces) {
    // Only looks at the defaults, so it needs no folder and does without the fixture.
    ConnectorHelper helper;
    EXPECT_EQ(helper.connector_config_dir, "/etc/vesk/connector");
    EXPECT_EQ(helper.tunnel_ips_path, "/tmp/VESK_CONFIG/connector_tunnel_ips");
}

TEST_F(ConnectorTest, RemoteNetworksOfEveryTunnelEachOnceInTheOrderFirstMet) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        json networks;
    };
    const std::string two_tunnels =
        R"({"tunnels": [{"phase2": {"remote_networks": [{"id": "10.1.0.0/16"}, {"id": "office"}]}},
                        {"phase2": {"remote_networks": [{"id": "10.2.0.0/16"}, {"id": "10.1.0.0/16"}]}}]})";
    // The cases for name order list b.config before a.config, so the order of writing cannot
    // produce the expected result. In the case of kept ids, the number 5 and the text "5" count as
    // different values, while the second number 5 is dropped.
    const Case cases[] = {
        {"no files", {}, json::array()},
        {"two tunnels of one file, a value repeated in the second",
         {{"a.config", two_tunnels}},
         {"10.1.0.0/16", "office", "10.2.0.0/16"}},
        {"files read in name order, a value of an earlier file not repeated",
         {{"b.config",
           R"({"tunnels": [{"phase2": {"remote_networks": [{"id": "10.9.0.0/16"}, {"id": "office"}]}}]})"},
          {"a.config", two_tunnels}},
         {"10.1.0.0/16", "office", "10.2.0.0/16", "10.9.0.0/16"}},
        {"ids kept as the configuration holds them",
         {{"a.config", R"({"tunnels": [{"phase2": {"remote_networks":
             [{"id": 5}, {"id": {"net": "x"}}, {"id": "5"}, {"id": 5}]}}]})"}},
         {5, {{"net", "x"}}, "5"}},
        {"only regular files ending in .config",
         {{"a.config.bak", two_tunnels},
          {"config", two_tunnels},
          {"c.config", R"({"tunnels": [{"phase2": {"remote_networks": [{"id": "10.3.0.0/16"}]}}]})"}},
         {"10.3.0.0/16"}},
        {"a file without tunnels, a tunnel without phase2 or remote networks",
         {{"a.config", R"({"name": "x"})"},
          {"b.config",
           R"({"tunnels": [{}, {"phase2": {}}, {"phase2": {"remote_networks": [{"id": "10.4.0.0/16"}]}}]})"}},
         {"10.4.0.0/16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files of the case before would add their networks, so the folder is made anew.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const auto& [name, text] : c.files) file(name, text);
        // JSON arrays compare element by element, so this checks the order as well as the content.
        EXPECT_EQ(helper_.get_all_remote_networks(), c.networks);
    }
}

TEST_F(ConnectorTest, FolderMissingOrNotAFolderAndUnreadableFiles) {
    // A folder named like a configuration is not read.
    fs::create_directories(dir_ / "sub.config");
    // The name ends in .config, yet a directory is passed over instead of failing to open.
    EXPECT_EQ(helper_.get_all_remote_networks(), json::array());

    helper_.connector_config_dir = (dir_ / "missing").string();
    // A missing folder means no connectors and is no error.
    EXPECT_EQ(helper_.get_all_remote_networks(), json::array());

    // The path exists but cannot be listed; this too gives an empty array.
    file("plain", "{}");
    helper_.connector_config_dir = (dir_ / "plain").string();
    EXPECT_EQ(helper_.get_all_remote_networks(), json::array());

    // A configuration that is not JSON raises rather than hiding its tunnels.
    helper_.connector_config_dir = dir_.string();
    // Cut off inside the array.
    file("a.config", "{\"tunnels\": [");
    EXPECT_ANY_THROW(helper_.get_all_remote_networks());
}

}  // namespace
