/*
 * Prepares a complete environment for each test and gives the test ways to look at what the code
 * under test left behind. SetUp writes the configuration files, seeds the Redis documents and
 * registers the canned cloud replies, so a test body can start straight away. Afterwards the
 * helpers read results from three places: the requests the fake cloud recorded, the device table
 * in MySQL, and Redis.
 */
#pragma once
// A node of site 7, node 5 (the master), SDN 3, registered with the
// stand-in cloud, which answers the node's and the user's sign-ins, the
// device service and the log service.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace vpnauth_test {

using json = nlohmann::ordered_json;
using library::database::kvlink::RedisClient;
using vesk::testing::CannedReply;
using vesk::testing::RecordedRequest;

// The two tokens differ so that a recorded request shows which sign-in its token came from.
inline const std::string kSignIn = R"({"status": true, "results": {"token": "node-tok"}})";
inline const std::string kUserSignIn = R"({"status": true, "results": {"token": "user-tok"}})";

class NodeTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::write_file("/etc/vesk/cloud_registration.json",
                                  R"({"client_id": "node-7", "client_secret": "s3cret"})");
        vesk::testing::write_file("/opt/control.setvesk/version", "3.1.0\n");
        vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        // Each base URL carries the first path segment of the routes registered below: "/auth"
        // plus "/node" gives "/auth/node". Change a prefix here and its routes must change too.
        vesk::testing::write_file("/etc/vesk/service_urls.json",
                                  platform::json_text::compact(json{{"auth", cloud_.url() + "/auth"},
                                                                    {"device", cloud_.url() + "/device"},
                                                                    {"log", cloud_.url() + "/log"}}));
        RedisClient("config").connection().json_set("credential", ".",
                                                    json{{"site_id", 7}, {"node_id", 5}, {"sdn_id", 3}});
        // The master value equals the node_id stored above, which is what makes this node the
        // master; change both together.
        RedisClient("node").connection().json_set("nodes", ".", json{{"master", 5}});
        cloud_.on("POST", "/auth/node", CannedReply{200, kSignIn});
        cloud_.on("POST", "/auth/user", CannedReply{200, kUserSignIn});
        cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
        cloud_.on("POST", "/device/login", CannedReply{200, "{}"});
        cloud_.on("POST", "/device/logout", CannedReply{200, "{}"});
    }
    void TearDown() override {
        // remove returns false for a missing file instead of throwing, so tests that never create
        // vpnauth.json pass through here too.
        std::filesystem::remove("/etc/vesk/service_urls.json");
        std::filesystem::remove("/etc/vesk/cloud_registration.json");
        std::filesystem::remove("/etc/vesk/vpnauth.json");
    }

    // Matches the whole path exactly and keeps the recorded order; the result is empty if nothing
    // was sent there.
    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const auto& request : cloud_.requests())
            if (request.path == path) out.push_back(request);
        return out;
    }
    // A body that is not valid JSON, even an empty one, makes parse throw, so use requests_to for
    // such requests.
    std::vector<json> bodies_to(const std::string& path) const {
        std::vector<json> out;
        for (const auto& request : requests_to(path)) out.push_back(json::parse(request.body));
        return out;
    }
    // Sorting by id gives the rows a fixed order, so a test can compare the whole result at once.
    static json device_rows() {
        return vesk::testing::mysql("SELECT mac, ip, site_id, node_id FROM device ORDER BY id");
    }
    static std::string counter() {
        return vesk::testing::redis({"GET", "ovpn_client_count"}, vesk::testing::kRedisPort, 1);
    }
    static json user_document(const std::string& user) {
        return RedisClient("user_authentication").connection().json_get(user);
    }

    // Constructed with the fixture, before SetUp runs, so its URL is available when the service
    // file is written.
    vesk::testing::FakeCloud cloud_;
};

}  // namespace vpnauth_test
