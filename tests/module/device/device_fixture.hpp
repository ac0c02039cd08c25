#pragma once
// A node for the device registry's tests: site 2, node 3, registered at the
// stand-in cloud (whose log service records the device events), a recording
// edge transport, debug logging into a log folder of the program's own, and
// readers of the device table, the active-device documents and the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/database/sqllink.hpp"
#include "library/helper/communication.hpp"
#include "module/device.hpp"
#include "platform/json_text.hpp"
#include "tests/support/edge_transport.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace device_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vesk::testing::CannedReply;
using vesk::testing::mysql;
using vesk::testing::write_file;

inline constexpr const char* kInfoLog = "/var/log/VESK/worker/info.log";
inline constexpr const char* kErrorLog = "/var/log/VESK/worker/error.log";

class PrivateLogFolder : public ::testing::Environment {
public:
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
inline ::testing::Environment* const private_log_folder =
    ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

class DeviceTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node-3", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::compact(json{{"log", cloud_.url() + "/"}}));
        kv("config").json_set("Cloud", ".", json{{"token", "tok-1"}});
        kv("config").json_set("credential", ".", json{{"sdn_id", 1}, {"site_id", 2}, {"node_id", 3}});
        cloud_.on("POST", "/event", CannedReply{200, "{}"});
        transport_ = std::make_shared<vesk::testing::RecordingEdgeTransport>();
        library::helper::communication::CommunicationHandler::set_edge_transport(transport_);
        info_before_ = vesk::testing::log_lines(kInfoLog).size();
        errors_before_ = vesk::testing::log_lines(kErrorLog).size();
    }
    void TearDown() override {
        library::helper::communication::CommunicationHandler::set_edge_transport(nullptr);
        fs::remove("/etc/vesk/service_urls.json");
    }

    static library::database::kvlink::RedisObject kv(const std::string& pool) {
        return library::database::kvlink::RedisClient(pool).connection();
    }

    // Rows of a statement as the system reads them (numbers as numbers).
    static json query(const std::string& sql) {
        library::database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(sql);
        return block.cursor().json();
    }
    // The device table as rows of (mac, ip, name, public_key, site_id, node_id), by MAC, site and node.
    static json devices() {
        return query(
            "SELECT mac, ip, name, public_key, site_id, node_id FROM device ORDER BY mac, site_id, node_id");
    }
    static json device(const json& mac, const json& ip, const json& site, const json& node,
                       const json& name = nullptr, const json& key = nullptr) {
        return {{"mac", mac},        {"ip", ip},        {"name", name},
                {"public_key", key}, {"site_id", site}, {"node_id", node}};
    }
    // Every active-device document, key to document.
    static json active_documents() {
        json documents = json::object();
        auto redis = kv("active_device");
        for (const auto& key : redis.keys("*")) documents[key] = redis.json_get(key);
        return documents;
    }
    // The device events the cloud received, in order.
    std::vector<json> events() const {
        std::vector<json> bodies;
        for (const auto& request : cloud_.requests())
            if (request.path == "/event") bodies.push_back(json::parse(request.body));
        return bodies;
    }
    // "<event> <mac>" of each device event.
    std::vector<std::string> event_words() const {
        std::vector<std::string> words;
        for (const auto& body : events())
            words.push_back(body["event"].get<std::string>() + " " + body["mac"].get<std::string>());
        return words;
    }
    // The edge tasks handed over: {receiver_id, sender_id, method, data}.
    std::vector<json> edge_tasks() const {
        std::vector<json> tasks;
        for (const auto& record : transport_->records())
            tasks.push_back({{"receiver_id", record.task["receiver_id"]},
                             {"sender_id", record.task["sender_id"]},
                             {"method", record.task["method"]},
                             {"data", record.task["data"]}});
        return tasks;
    }
    // Worker log lines ("LEVEL | definer: message") written since the test began.
    std::vector<std::string> info_lines() const { return since(kInfoLog, info_before_); }
    std::vector<std::string> error_lines() const { return since(kErrorLog, errors_before_); }
    bool logged(const std::string& line) const {
        const auto lines = info_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    vesk::testing::FakeCloud cloud_;
    std::shared_ptr<vesk::testing::RecordingEdgeTransport> transport_;

private:
    static std::vector<std::string> since(const char* file, std::size_t before) {
        auto lines = vesk::testing::log_lines(file);
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(before, lines.size())));
        return lines;
    }
    std::size_t info_before_ = 0;
    std::size_t errors_before_ = 0;
};

}  // namespace device_test
