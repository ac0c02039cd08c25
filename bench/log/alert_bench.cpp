// The IDS alert relay's pace: alerts relayed per second to a stand-in log
// service on loopback that answers at once, and how many datagrams the
// socket's receive queue refuses when the engine sends faster than that.
//
//   - sustained: 2,000 alerts of about 1 kB, each sent as soon as the queue
//     has room (a blocking sender, nothing lost); relayed per second from
//     the first send to the last post (target at least 500/s);
//   - burst: 2,000 alerts sent without waiting (as the engine does: a full
//     queue drops the alert); how many the queue refused and how many were
//     posted.
//
// Run inside the sandbox (bench/log/alert_run.sh): the relay binds
// /tmp/eve.json and reads the node's settings at their fixed places.

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "library/log/alert.hpp"
#include "platform/json_text.hpp"

namespace {

namespace fs = std::filesystem;
using library::log::alert::Alerter;
using library::log::alert::json;
using Clock = std::chrono::steady_clock;

constexpr int kAlerts = 2000;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

std::string eve_record(int n) {
    json record = json::parse(R"({"timestamp": "2026-12-18T10:11:12.123456+0000", "flow_id": 1,
        "in_iface": "br0", "event_type": "alert", "src_ip": "192.168.10.20", "src_port": 0,
        "dest_ip": "203.0.113.7", "dest_port": 80, "proto": "TCP", "app_proto": "http",
        "alert": {"action": "allowed", "gid": 1, "signature_id": 9000001, "rev": 1,
                  "signature": "bench signature", "category": "Test", "severity": 2,
                  "metadata": {"affected_product": ["Any"], "tag": ["Bench"]}},
        "http": {"hostname": "h.test", "url": "/a", "http_user_agent": "bench/1.0", "status": 200},
        "flow": {"pkts_toserver": 4, "pkts_toclient": 3, "bytes_toserver": 400, "bytes_toclient": 1500}})");
    record["src_port"] = n;
    record["http"]["url"] = "/" + std::string(600, 'a');
    return record.dump();
}

bool wait_for(double seconds, const std::function<bool()>& condition) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

pid_t start_relay() {
    fs::remove("/tmp/eve.json");
    const pid_t pid = ::fork();
    if (pid == 0) {
        Alerter alerter;
        alerter.cloud.node_token = "bench-token";  // no sign-in, no key-value store
        alerter.listen();
        ::_exit(0);
    }
    wait_for(10, [] {
        struct stat st {};
        return ::lstat("/tmp/eve.json", &st) == 0 && S_ISSOCK(st.st_mode);
    });
    return pid;
}

// Sends every alert; with `wait`, a full queue is waited out, else the alert
// is dropped. Returns how many were refused.
int send_all(int first, bool wait) {
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/eve.json");
    int refused = 0;
    for (int i = 0; i < kAlerts; ++i) {
        const std::string record = eve_record(first + i);
        const ssize_t sent = ::sendto(sock, record.data(), record.size(), wait ? 0 : MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent < 0) ++refused;
    }
    ::close(sock);
    return refused;
}

}  // namespace

int main() {
    httplib::Server server;
    std::atomic<int> posts{0};
    server.Post("/threats", [&](const httplib::Request&, httplib::Response& response) {
        ++posts;
        response.set_content(R"({"status": true})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    write("/etc/vesk/cloud_registration.json", R"({"client_id": "bench", "client_secret": "bench"})");
    write("/etc/vesk/service_urls.json", platform::json_text::compact(json{{"log", base}}));
    write("/etc/vesk/log_settings.json", R"({"log_level": "info"})");

    const pid_t relay = start_relay();

    auto start = Clock::now();
    const int refused_sustained = send_all(0, true);
    wait_for(120, [&] { return posts >= kAlerts; });
    const double sustained = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = posts / sustained;
    std::printf(
        "sustained: %d alerts of %zu bytes, %d posted, %d refused, %.2f s, %.0f alerts/s (target >= 500/s)\n",
        kAlerts, eve_record(0).size(), posts.load(), refused_sustained, sustained, rate);

    const int before = posts;
    start = Clock::now();
    const int refused_burst = send_all(kAlerts, false);
    wait_for(120, [&] { return posts - before >= kAlerts - refused_burst; });
    const double burst = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("burst: %d alerts sent without waiting, %d refused by the full queue, %d posted, %.2f s\n",
                kAlerts, refused_burst, posts.load() - before, burst);

    ::kill(relay, SIGINT);
    ::waitpid(relay, nullptr, 0);
    server.stop();
    serving.join();
    return rate >= 500 ? 0 : 1;
}
