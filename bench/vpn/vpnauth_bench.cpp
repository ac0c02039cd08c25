// One address learnt ("add") while the cloud's log and device services answer
// later than the read time-out: the wall time of the hook run, which the
// run's deadline bounds. Prints the deadline and the time taken.
//
//   vpnauth_bench [deadline in seconds (5)] [read time-out in seconds (2)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/vpn/vpnauth.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

int main(int argc, char** argv) {
    using json = nlohmann::ordered_json;
    using library::database::kvlink::RedisClient;
    const double deadline = argc > 1 ? std::atof(argv[1]) : 5;
    const int read_timeout = argc > 2 ? std::atoi(argv[2]) : 2;

    vesk::testing::flush_redis();
    vesk::testing::empty_tables();
    vesk::testing::FakeCloud cloud;
    const int late = (read_timeout + 1) * 1000;
    cloud.on("POST", "/log/event",
             vesk::testing::CannedReply{200, R"({"results": {}})", "application/json", late});
    cloud.on("POST", "/device/login", vesk::testing::CannedReply{200, "{}", "application/json", late});
    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "warning"})");
    vesk::testing::write_file("/etc/vesk/cloud_registration.json",
                              R"({"client_id": "node-7", "client_secret": "s3cret"})");
    vesk::testing::write_file("/etc/vesk/service_urls.json",
                              platform::json_text::compact(json{{"auth", cloud.url() + "/auth"},
                                                                {"device", cloud.url() + "/device"},
                                                                {"log", cloud.url() + "/log"}}));
    vesk::testing::write_file("/etc/vesk/vpnauth.json",
                              platform::json_text::compact(json{{"cloud_deadline", deadline}}));
    RedisClient("config").connection().json_set("credential", ".",
                                                json{{"site_id", 7}, {"node_id", 5}, {"sdn_id", 3}});
    RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "node-tok"}});
    RedisClient("node").connection().json_set("nodes", ".", json{{"master", 5}});
    RedisClient("user_authentication")
        .connection()
        .json_set("ann@example.com", ".", json{{"token", "user-tok"}});

    const auto started = std::chrono::steady_clock::now();
    std::string outcome;
    try {
        library::vpn::vpnauth::VPNAuth worker;
        worker.cloud->timeout = std::chrono::seconds(read_timeout);
        outcome = worker.learn_address("add", "ann@example.com||abc", "10.8.0.6") ? "true" : "false";
    } catch (const std::exception& error) {
        outcome = std::string("error: ") + error.what();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("learn_address with a cloud slower than the %d s read time-out\n", read_timeout);
    std::printf("  deadline %.1f s, wall time %.2f s (%s), result %s\n", deadline, took,
                took <= deadline + 0.5 ? "within the deadline" : "PAST THE DEADLINE", outcome.c_str());
    std::filesystem::remove("/etc/vesk/vpnauth.json");
    return took <= deadline + 0.5 ? 0 : 1;
}
