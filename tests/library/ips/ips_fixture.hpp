#pragma once
// A node for the intrusion-prevention tests: debug logging, fresh stubs (the
// sandbox's systemctl and vesk record their arguments), no settings file, an
// empty rule folder and no engine configuration, and the worker log's lines.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/ips/ips.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace ips_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::ips::ips::IPS;
using vesk::testing::log_lines;
using vesk::testing::read_file;
using vesk::testing::script_stub_call;
using vesk::testing::stub_calls;
using vesk::testing::write_file;
using Lines = std::vector<std::string>;

inline constexpr const char* kSettings = "/etc/vesk/ips_settings";
inline constexpr const char* kRules = "/var/lib/suricata/rules/";
inline constexpr const char* kConfig = "/etc/suricata/suricata.yaml";
inline constexpr const char* kBackup = "/etc/vesk/backup/suricata.yaml.backup";
inline constexpr const char* kFailed = "/tmp/suricata.failed";
inline constexpr const char* kDataDir = "/etc/vesk/ips/";
inline constexpr const char* kErrorLog = "/var/log/VESK/worker/error.log";
inline constexpr const char* kInfoLog = "/var/log/VESK/worker/info.log";

inline constexpr const char* kIsActive = "systemctl is-active --quiet suricata";
inline constexpr const char* kStart = "systemctl start suricata";
inline constexpr const char* kStop = "systemctl stop suricata";
inline constexpr const char* kReload = "systemctl reload suricata";
inline constexpr const char* kRelay = "vesk log alert restart";

inline std::string opt_text(const std::optional<bool>& value) {
    return value ? (*value ? "true" : "false") : "empty";
}

// The engine as systemd reports it from now on.
inline void engine_running(bool running) {
    script_stub_call("systemctl", "is-active --quiet suricata", {running ? 0 : 3});
}

// Test programs running beside this one write to the same worker log; the
// checks of its lines read a log folder of this program's own.
class PrivateLogFolder : public ::testing::Environment {
public:
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
inline ::testing::Environment* const private_log_folder =
    ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

class IpsTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        std::error_code ignored;
        fs::remove(kSettings, ignored);
        fs::remove_all(kRules, ignored);
        fs::create_directories(kRules);
        fs::remove_all("/etc/suricata", ignored);
        fs::create_directories("/etc/suricata");
        fs::remove(kBackup, ignored);
        fs::remove(kFailed, ignored);
        fs::create_directories(kDataDir);
        errors_before_ = log_lines(kErrorLog).size();
        lines_before_ = log_lines(kInfoLog).size();
    }
    void TearDown() override { vesk::testing::reset_stubs(); }

    static Lines since(const char* file, std::size_t before) {
        auto lines = log_lines(file);
        return {lines.begin() + static_cast<long>(std::min(before, lines.size())), lines.end()};
    }
    // Error lines written since the test (or the last mark) began.
    Lines new_errors() const { return since(kErrorLog, errors_before_); }
    // Debug and info lines written since then.
    Lines new_lines() const { return since(kInfoLog, lines_before_); }
    void mark_logs() {
        errors_before_ = log_lines(kErrorLog).size();
        lines_before_ = log_lines(kInfoLog).size();
    }

    std::size_t errors_before_ = 0;
    std::size_t lines_before_ = 0;
};

}  // namespace ips_test
