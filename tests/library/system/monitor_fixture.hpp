/*
 * A test starts from a blank state: SetUp empties the queues and the marker, drops rotated logs,
 * writes the settings and the made-up figures, and last notes how long the main log already is.
 * The test then runs the monitor and reads back the outcome through the helpers, from the requests
 * the fake service recorded and the main-log lines added since that note. Some tests call SetUp
 * and TearDown by hand once per case, so both have to work when repeated on one object.
 */
#pragma once
// What the monitor tests share: a log folder and settings folder of the
// test program's own (the monitor writes fixed paths there), the node's
// registration and service URL file pointing at the stand-in cloud, a
// fixture tree for the health figures and a scripted `df`.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/helper/settings.hpp"
#include "library/system/monitor.hpp"
#include "platform/json_text.hpp"
#include "platform/sysstat.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace monitor_test {

namespace fs = std::filesystem;
using library::system::monitor::json;
using Files = library::helper::settings::Paths::Logs::Files;

inline const std::string kHeartbeatQueue(Files::heartbeat_queue);
inline const std::string kDiagnosticsQueue(Files::diagnostics_queue);
inline const std::string kMarker(Files::diagnostics_last);
// File names are appended to this directly, as in kLogDir + name, so the value has to end in a
// slash.
inline const std::string kLogDir(Files::vesk_log_dir);
inline const std::string kMonitorDir(Files::monitor_dir);
inline const std::string kMainLog(Files::main_log);
inline const std::string kDiagnosticsLog(Files::diagnostics_log);

// Private folders for the fixed paths, once per program: the loggers keep
// the files they opened.
inline void own_folders() {
    static const bool done = [] {
        vesk::testing::private_tmpfs("/var/log/VESK");
        vesk::testing::private_tmpfs("/etc/vesk");
        vesk::testing::private_tmpfs(fs::path(kMonitorDir).parent_path().parent_path());
        return true;
    }();
    (void)done;
}

// Splits on line ends without inventing an empty last line: "a\nb\n" and "a\nb" both give a and b,
// while "a\n\nb" keeps its empty middle line. A missing file gives no lines.
inline std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> lines;
    if (!fs::exists(path)) return lines;
    const std::string text = vesk::testing::read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Gives the exact bytes a queue holds for these records, so tests can fill a queue with it and
// also compare a file against it.
inline std::string queue_text(const std::vector<json>& records) {
    std::string text;
    for (const auto& record : records) text += platform::json_text::compact(record) + "\n";
    return text;
}

class MonitorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        own_folders();
        for (const auto& entry : fs::directory_iterator(kLogDir)) {
            const std::string name = entry.path().filename().string();
            // A rotated log left behind would be collected by the next test, and a journal left
            // behind would put its lines back into a queue.
            if (name.rfind("diagnostics.log.", 0) == 0 || name.find(".pending") != std::string::npos)
                fs::remove_all(entry.path());
        }
        fs::remove_all(kMonitorDir);
        fs::create_directory(kMonitorDir);
        fs::permissions(kMonitorDir, fs::perms::owner_all);
        for (const auto& path : {kHeartbeatQueue, kDiagnosticsQueue, kMarker}) {
            fs::remove(path);
            vesk::testing::write_file(path, "");
        }
        vesk::testing::write_file("/etc/vesk/cloud_registration.json",
                                  R"({"client_id": "node-client", "client_secret": "s3cret-value"})");
        vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
        point_log_service_at(cloud_.url() + "/v1");

        root_ = fs::temp_directory_path() / ("monitor-figures-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // The heartbeat test relies on these numbers: 4000 kB less 1000 kB is 3000 * 1024 =
        // 3072000 bytes used, or 75 percent, and 41500 becomes 41.5 degrees.
        put("proc/uptime", "86400.70 1.00\n");
        put("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
        put("proc/meminfo", "MemTotal: 4000 kB\nMemAvailable: 1000 kB\n");
        put("proc/loadavg", "0.25 0.50 1.75 1/100 42\n");
        put("sys/class/hwmon/hwmon0/name", "coretemp\n");
        put("sys/class/hwmon/hwmon0/temp1_input", "41500\n");
        platform::sysstat::replace_shared(root_);
        shim_.on_path({"df"});
        shim_.answer("df", "-i", 0,
                     "Filesystem Inodes IUsed IFree IUse% Mounted on\n/dev/vda1 800 200 600 25% /\n");
        // Taken last, so that nothing logged during the set-up counts as the test's.
        main_log_mark_ = vesk::testing::log_lines(kMainLog).size();
    }
    void TearDown() override {
        // Points the shared reader away from the tree before the tree is deleted.
        platform::sysstat::replace_shared("/");
        fs::remove_all(root_);
    }

    void put(const std::string& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        vesk::testing::write_file(root_ / relative, text);
    }
    // One base serves as both addresses; with the fixture's "/v1" at its end, the posts arrive as
    // /v1/heartbeat and /v1/diagnostics.
    void point_log_service_at(const std::string& base) {
        vesk::testing::write_file("/etc/vesk/service_urls.json",
                                  platform::json_text::indented(json{{"config", base}, {"log", base}}, 4));
    }
    // Lines the main log got since the test began ("LEVEL | text").
    std::vector<std::string> new_main_lines() const {
        auto lines = vesk::testing::log_lines(kMainLog);
        // With a mark of 12 and 15 lines now, the first 12 go and 3 stay. The min keeps the erase
        // inside the vector if the log has become shorter than the mark.
        lines.erase(lines.begin(),
                    lines.begin() + static_cast<std::ptrdiff_t>(std::min(main_log_mark_, lines.size())));
        return lines;
    }
    // How many of the new main-log lines name `definer` as theirs.
    int failures(const std::string& definer) const {
        // The match is tied to the start of the line and includes the colon, so "monitor send"
        // does not count the lines of "monitor send queue".
        int count = 0;
        for (const auto& line : new_main_lines())
            if (line.rfind("ERROR | " + definer + ": ", 0) == 0) ++count;
        return count;
    }
    std::vector<std::string> paths_posted() const {
        std::vector<std::string> paths;
        for (const auto& request : cloud_.requests()) paths.push_back(request.method + " " + request.path);
        return paths;
    }
    std::vector<json> bodies_posted() const {
        std::vector<json> bodies;
        for (const auto& request : cloud_.requests()) bodies.push_back(json::parse(request.body));
        return bodies;
    }

    vesk::testing::FakeCloud cloud_;
    vesk::testing::Shim shim_;
    fs::path root_;
    std::size_t main_log_mark_ = 0;
};

}  // namespace monitor_test
