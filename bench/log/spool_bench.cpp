// The spool uploader's two costly steps, timed:
//   - one clean-up of a folder of 2,000 files of 30 kB (60 MB against the
//     51,200,000-byte cap: about 300 deletions, the folder walked before
//     each one); target under 2 s;
//   - one upload pass of 200 files to a stand-in log service on loopback
//     that takes every file; target under 10 s.
//
// Run inside the sandbox (bench/log/run.sh): it writes the node's settings
// and the spool folder at their fixed places.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "library/log/proxylogship.hpp"
#include "platform/json_text.hpp"

namespace {

namespace fs = std::filesystem;
using library::log::proxylogship::HttpLogSender;
using library::log::spool::json;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

// `count` files of `size` bytes, one second apart in age, oldest first.
void fill(const fs::path& dir, int count, std::size_t size) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string bytes(size, 'x');
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < count; ++i) {
        const fs::path path = dir / ("access-" + std::to_string(i) + ".log.gz");
        write(path, bytes);
        fs::last_write_time(path, now - std::chrono::seconds(count - i));
    }
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    httplib::Server server;
    std::atomic<int> uploads{0};
    server.Post("/traffic", [&](const httplib::Request& request, httplib::Response& response) {
        if (request.files.size() == 1) ++uploads;
        response.set_content(R"({"status": true})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    write("/etc/vesk/cloud_registration.json", R"({"client_id": "bench", "client_secret": "bench"})");
    write("/etc/vesk/service_urls.json", platform::json_text::compact(json{{"log", base}}));
    write("/etc/vesk/log_files", R"({"interval_http_log": 5})");

    HttpLogSender sender;
    sender.cloud->node_token = "bench-token";
    const fs::path dir = sender.log_dir;

    fill(dir, 2000, 30'000);
    auto start = std::chrono::steady_clock::now();
    sender.clean_up();
    const double cleanup = seconds_since(start);
    std::printf("clean-up: 2000 files of 30 kB, %zu deleted, %.3f s (target < 2 s)\n", 2000 - entries(dir),
                cleanup);

    fill(dir, 200, 30'000);
    start = std::chrono::steady_clock::now();
    sender.send_logs();
    const double pass = seconds_since(start);
    std::printf("upload pass: 200 files, %d taken, %zu left, %.3f s (target < 10 s)\n", uploads.load(),
                entries(dir), pass);

    fs::remove_all(dir);
    server.stop();
    serving.join();
    return cleanup < 2 && pass < 10 && uploads == 200 ? 0 : 1;
}
