#pragma once
// A node for the policy-rule base's tests: cloud credentials and a stored
// token, the configuration service at the stand-in cloud, an empty runtime
// configuration folder, and the worker log's error lines.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/helpers/common.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace policy_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::firewall::helpers::common::PolicyRules;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::read_file;
using vesk::testing::write_file;

inline constexpr const char* kFolder = "/tmp/VESK_CONFIG";
inline constexpr const char* kDevices = "/tmp/VESK_CONFIG/devices";
inline constexpr const char* kRuleFile = "/tmp/VESK_CONFIG/firewall_rules.json";
inline constexpr const char* kErrorLog = "/var/log/VESK/worker/error.log";

using vesk::testing::log_lines;

// Test programs running beside this one write to the same worker log and
// make, fill and remove /tmp/VESK_CONFIG; the checks of error lines read a
// log folder of this program's own, and the settings files live in a /tmp
// of its own (the shared servers' settings still show through).
class PrivateLogFolder : public ::testing::Environment {
public:
    void SetUp() override {
        vesk::testing::private_tmpfs("/var/log/VESK");
        vesk::testing::private_tmp({"/tmp/vesk-servers"});
    }
};
inline ::testing::Environment* const private_log_folder =
    ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

class PolicyTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node-7", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::indented(json{{"config", cloud_.url() + "/"}}, 4));
        library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".",
                                                                               json{{"token", "tok-1"}});
        reset_folder();
        errors_before_ = log_lines(kErrorLog).size();
    }

    void TearDown() override {
        fs::remove("/etc/vesk/service_urls.json");
        for (const auto& file : interface_files_) fs::remove(file);
        reset_folder();
    }

    static void reset_folder() {
        std::error_code ignored;
        fs::remove_all(kFolder, ignored);
        fs::create_directory(kFolder);
        ::chmod(kFolder, 0755);
    }

    // The worker log's error lines written since the test began.
    std::vector<std::string> new_errors() const {
        auto lines = log_lines(kErrorLog);
        return {lines.begin() + static_cast<long>(std::min(errors_before_, lines.size())), lines.end()};
    }

    void interface_file(long long id, const json& document) {
        const std::string file = "/etc/vesk/" + std::to_string(id) + ".config";
        write_file(file, platform::json_text::compact(document));
        interface_files_.push_back(file);
    }

    void dataset_answer(const json& answer) {
        cloud_.on("GET", "/firewall/dataset", CannedReply{200, platform::json_text::compact(answer)});
    }

    std::vector<std::string> request_paths() const {
        std::vector<std::string> paths;
        for (const auto& request : cloud_.requests()) paths.push_back(request.method + " " + request.path);
        return paths;
    }

    FakeCloud cloud_;
    std::size_t errors_before_ = 0;
    std::vector<std::string> interface_files_;
};

}  // namespace policy_test
