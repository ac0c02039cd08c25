#pragma once
// What the cloud log senders' tests share: a registered node with a stored
// token whose services all point at the stand-in cloud, debug logging, and
// the new lines of a log file.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace vesk::testing {

class CloudNodeTest : public ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        write_file("/etc/vesk/cloud_registration.json", R"({"client_id": "node-client", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "2.4.1\n");
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        const std::string base = cloud_.url();
        write_file("/etc/vesk/service_urls.json",
                   nlohmann::ordered_json{{"config", base}, {"log", base}, {"auth", base}}.dump());
        library::database::kvlink::RedisClient("config").connection().json_set(
            "Cloud", ".", nlohmann::ordered_json{{"token", "tok-1"}});
        cloud_.on("POST", "/node", CannedReply{200, R"({"status": true, "results": {"token": "tok-2"}})"});
    }
    void TearDown() override {
        std::filesystem::remove("/etc/vesk/service_urls.json");
        std::filesystem::remove("/etc/vesk/log_settings.json");
        std::filesystem::remove("/etc/vesk/log_files");
    }

    // Lines of `file` written since the last call of mark() for it.
    void mark(const std::string& file) { seen_[file] = log_lines(file).size(); }
    std::vector<std::string> new_lines(const std::string& file) {
        auto lines = log_lines(file);
        const std::size_t from = std::min(seen_[file], lines.size());
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
        seen_[file] = lines.size();
        return fresh;
    }

    FakeCloud cloud_;
    std::map<std::string, std::size_t> seen_;
};

// Thrown by a test's pause to leave a loop that never returns.
struct StopLoop {};

}  // namespace vesk::testing
