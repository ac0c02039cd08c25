// Replays a heartbeat retry queue of 1,000 records against a stand-in log
// service that refuses every tenth record, every time. Each delivery sends
// the queue again, so the refused records are tried after every delivery:
// about 45,000 posts in all. Prints the posts, the process's write calls
// and the wall time per post (target: under 1 ms, so the case fits the
// task's 300 s).
//
// Run inside the sandbox (bench/monitor/run.sh): it writes the node's
// settings and log files at their fixed places.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "library/helper/settings.hpp"
#include "library/system/monitor.hpp"
#include "platform/json_text.hpp"

namespace {

using library::system::monitor::json;
using library::system::monitor::Monitor;

void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// Write calls and bytes written by this process so far (/proc/self/io).
std::pair<long long, long long> writes_so_far() {
    std::ifstream io("/proc/self/io");
    long long calls = 0, bytes = 0;
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "syscw:") calls = value;
        if (key == "wchar:") bytes = value;
    }
    return {calls, bytes};
}

json heartbeat(int n) {
    return json{{"sdn_id", 4},
                {"node_id", 17},
                {"time", "2026-03-01T23:30:00.120000"},
                {"version", "control-1.2.3"},
                {"uptime", 86400 + n},
                {"cpu", {{"usage", 12.5}, {"temperature", 47.0}}},
                {"memory", {{"used", 3072000000LL}, {"available", 1024000000LL}, {"percent", 75.0}}},
                {"system", {{"avg01", 0.25}, {"avg05", 0.5}, {"avg15", 1.75}}},
                {"disk",
                 {{"/",
                   {{"used", 12345678901LL},
                    {"free", 98765432109LL},
                    {"percent", 11.1},
                    {"inode_used", 200000},
                    {"inode_free", 600000},
                    {"inode_percent", 25}}}}},
                {"n", n}};
}

}  // namespace

int main() {
    std::atomic<long> posts{0}, refusals{0};
    httplib::Server server;
    server.Post("/heartbeat", [&](const httplib::Request& request, httplib::Response& response) {
        ++posts;
        const json record = json::parse(request.body, nullptr, false);
        if (record.is_object() && record.value("n", 1) % 10 == 0) {
            ++refusals;
            response.status = 503;
            return;
        }
        response.set_content("{}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    write("/etc/vesk/cloud_registration.json", R"({"client_id": "bench", "client_secret": "bench"})");
    write("/etc/vesk/service_urls.json", platform::json_text::compact(json{{"log", base}}));
    write("/etc/vesk/log_settings.json", R"({"log_level": "info"})");

    const std::string queue(library::helper::settings::Paths::Logs::Files::heartbeat_queue);
    Monitor monitor;
    monitor.cloud.node_token = "bench-token";
    std::string lines;
    for (int n = 1; n <= 1000; ++n) lines += platform::json_text::compact(heartbeat(n)) + "\n";
    write(queue, lines);

    const auto [calls_before, bytes_before] = writes_so_far();
    const auto start = std::chrono::steady_clock::now();
    monitor.send_from_log_queue(base + "/heartbeat", queue);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto [calls_after, bytes_after] = writes_so_far();

    std::ifstream left(queue);
    long queued = 0;
    for (std::string line; std::getline(left, line);) ++queued;
    std::printf("replay of 1000 queued heartbeats, every tenth refused every time\n");
    std::printf("posts: %ld (refused %ld), records left queued: %ld\n", posts.load(), refusals.load(),
                queued);
    std::printf("write calls: %lld, bytes written: %lld (the posts' sockets included)\n",
                calls_after - calls_before, bytes_after - bytes_before);
    std::printf("wall time: %.3f s, %.1f us per post (target: under 1000 us)\n", seconds,
                posts.load() ? seconds * 1e6 / static_cast<double>(posts.load()) : 0.0);
    server.stop();
    serving.join();
    return 0;
}
