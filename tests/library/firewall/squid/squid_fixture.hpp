#pragma once
// A node for the proxy tests: cloud credentials and token, the service URLs
// (the configuration service at the stand-in cloud), debug logging, fresh
// stubs, no squid files, and the worker and cron logs' lines.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/squid.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace squid_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::firewall::squid::Certificate;
using library::firewall::squid::Squid;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::log_lines;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::write_file;

inline constexpr const char* kConf = "/etc/squid/squid.conf";
inline constexpr const char* kBackup = "/etc/vesk/backup/squid.conf.backup";
inline constexpr const char* kFailed = "/tmp/squid.failed";
inline constexpr const char* kPidFile = "/var/run/squid.pid";
inline constexpr const char* kWhitelist = "/etc/vesk/squid_whitelist.txt";
inline constexpr const char* kPem = "/etc/squid/ssl_cert/vesk_proxy_ca.pem";
inline constexpr const char* kNewPem = "/etc/squid/ssl_cert/vesk_proxy_ca.pem.new";
inline constexpr const char* kWorkerErrors = "/var/log/VESK/worker/error.log";
inline constexpr const char* kWorkerInfo = "/var/log/VESK/worker/info.log";
inline constexpr const char* kCronErrors = "/var/log/VESK/cron/error.log";
inline constexpr const char* kCronInfo = "/var/log/VESK/cron/info.log";
inline constexpr const char* kObjcacheSettings = "/etc/vesk/objcache_settings";

// A CA made by openssl, valid for `days`: its certificate and key in one
// PEM text, as the proxy keeps it.
inline std::string make_ca(int days) {
    const fs::path folder = fs::temp_directory_path() / ("squid-ca-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto result =
        sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=proxy-ca -days " + std::to_string(days) +
           " -keyout " + (folder / "key.pem").string() + " -out " + (folder / "cert.pem").string() + " 2>&1");
    if (result.status != 0) throw std::runtime_error("openssl: " + result.output);
    std::string pem = read_file(folder / "cert.pem") + read_file(folder / "key.pem");
    fs::remove_all(folder);
    return pem;
}

inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

class SquidTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        // A log folder of this program's own (once: the loggers keep the
        // files they opened): the tests count error lines, and tests in
        // other namespaces write the shared worker log meanwhile.
        static const bool own_log_folder = (vesk::testing::private_tmpfs("/var/log/VESK"), true);
        (void)own_log_folder;
        vesk::testing::reset_stubs();
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node-7", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        write_service_urls(json{{"config", cloud_.url() + "/"}, {"gate", "https://gate.example.net"}});
        auto config = library::database::kvlink::RedisClient("config").connection();
        config.json_set("Cloud", ".", json{{"token", "tok-1"}});
        config.json_set("credential", ".", json{{"site_id", "12"}});
        std::error_code ignored;
        fs::create_directories("/tmp/VESK_CONFIG");
        for (const char* path :
             {kConf, kBackup, kFailed, kPidFile, kWhitelist, kPem, kNewPem, kObjcacheSettings})
            fs::remove(path, ignored);
        fs::create_directories("/etc/squid/ssl_cert");
        fs::create_directories("/var/log/squid");
        marks_ = {{kWorkerErrors, 0}, {kWorkerInfo, 0}, {kCronErrors, 0}, {kCronInfo, 0}};
        for (auto& [file, count] : marks_) count = log_lines(file).size();
    }
    void TearDown() override {
        fs::remove("/etc/vesk/service_urls.json");
        vesk::testing::reset_stubs();
    }

    static void write_service_urls(const json& urls) {
        write_file("/etc/vesk/service_urls.json", platform::json_text::indented(urls, 4));
    }

    // Lines written to `file` since the test began.
    std::vector<std::string> new_lines(const std::string& file) const {
        auto lines = log_lines(file);
        const auto before = std::min(marks_.at(file), lines.size());
        return {lines.begin() + static_cast<long>(before), lines.end()};
    }

    FakeCloud cloud_;
    std::map<std::string, std::size_t> marks_;
};

// A process that notes each HUP it gets in `record` (a line "hup" each): a
// shell run from a copy named squid, so that it passes for squid, or the
// plain shell when `as_squid` is false.
class HupRecorder {
public:
    explicit HupRecorder(std::string record, bool as_squid = true) : record_(std::move(record)) {
        fs::remove(record_);
        std::string program = "/bin/sh";
        if (as_squid) {
            folder_ = record_ + ".bin";
            fs::create_directories(folder_);
            program = folder_ + "/squid";
            fs::copy_file("/bin/sh", program, fs::copy_options::overwrite_existing);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), "sh", "-c",
                    ("trap 'echo hup >> " + record_ + "' HUP; echo ready > " + record_ +
                     ".ready; while :; do sleep 0.05; done")
                        .c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        wait_for([this] { return fs::exists(record_ + ".ready"); });
    }
    ~HupRecorder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        fs::remove(record_, ignored);
        fs::remove(record_ + ".ready", ignored);
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    pid_t pid() const { return pid_; }
    bool got_hup() const {
        return fs::exists(record_) && read_file(record_).find("hup") != std::string::npos;
    }

private:
    std::string record_;
    std::string folder_;
    pid_t pid_ = -1;
};

}  // namespace squid_test
