#pragma once
// A node for the antivirus tests: cloud credentials and token, the
// configuration service at the stand-in cloud, the site id, an empty runtime
// folder, no c-icap control file, fresh stubs, and the worker log's lines.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/antivirus.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace av_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::firewall::antivirus::Antivirus;
using library::firewall::antivirus::Clamav;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::read_file;
using vesk::testing::write_file;

inline constexpr const char* kSettings = "/tmp/VESK_CONFIG/antivirus_settings";
inline constexpr const char* kWhitelist = "/tmp/VESK_CONFIG/antivirus_whitelist";
inline constexpr const char* kControl = "/var/run/c-icap/c-icap.ctl";
inline constexpr const char* kErrorLog = "/var/log/VESK/worker/error.log";
inline constexpr const char* kInfoLog = "/var/log/VESK/worker/info.log";

using vesk::testing::log_lines;

inline json config_doc(const std::string& key, const std::string& path = ".") {
    return library::database::kvlink::RedisClient("config").connection().json_get(key, path);
}

// Test programs running beside this one write to the same worker log; the
// checks of its lines read a log folder of this program's own.
class PrivateLogFolder : public ::testing::Environment {
public:
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
inline ::testing::Environment* const private_log_folder =
    ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

class AvTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node-7", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::indented(json{{"config", cloud_.url() + "/"}}, 4));
        auto config = library::database::kvlink::RedisClient("config").connection();
        config.json_set("Cloud", ".", json{{"token", "tok-1"}});
        config.json_set("credential", ".", json{{"site_id", "12"}});
        std::error_code ignored;
        fs::remove_all("/tmp/VESK_CONFIG", ignored);
        fs::create_directory("/tmp/VESK_CONFIG");
        ::chmod("/tmp/VESK_CONFIG", 0755);
        fs::remove_all("/var/run/c-icap", ignored);
        fs::create_directories("/var/run/c-icap");
        fs::create_directories("/etc/c-icap");
        fs::remove("/etc/c-icap/squidclamav.conf", ignored);
        fs::remove_all("/etc/vesk/backup", ignored);
        errors_before_ = log_lines(kErrorLog).size();
        infos_before_ = log_lines(kInfoLog).size();
    }
    void TearDown() override {
        fs::remove("/etc/vesk/service_urls.json");
        vesk::testing::reset_stubs();
    }

    static std::vector<std::string> since(const char* file, std::size_t before) {
        auto lines = log_lines(file);
        return {lines.begin() + static_cast<long>(std::min(before, lines.size())), lines.end()};
    }
    std::vector<std::string> new_errors() const { return since(kErrorLog, errors_before_); }
    // Lines of the info file, which holds every level.
    std::vector<std::string> new_lines() const { return since(kInfoLog, infos_before_); }

    FakeCloud cloud_;
    std::size_t errors_before_ = 0;
    std::size_t infos_before_ = 0;
};

}  // namespace av_test
