// One connector status run over many connectors: every record's site report
// and one report per tunnel, PUT to the stand-in cloud, with the strongSwan
// listing captured once (a scripted `ipsec` that prints it and counts its
// starts). Prints the run time and how many processes the run started.
//
//   connector_status_bench [connectors (50)] [tunnels per connector (10)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/database/kvlink.hpp"
#include "service/services.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Holds the scripted ipsec, the listing it prints and the file in which it counts its starts.
const fs::path kWork = "/tmp/connector-status-bench";

}  // namespace

int main(int argc, char** argv) {
    const int connectors = argc > 1 ? std::atoi(argv[1]) : 50;
    const int tunnels = argc > 2 ? std::atoi(argv[2]) : 10;

    // Tables, Redis and, further down, the connector directory are emptied first, so records left
    // from an earlier run do not add to the requests counted.
    vesk::testing::empty_tables();
    vesk::testing::flush_redis();
    library::database::kvlink::RedisClient("config").connection().json_set(
        "credential", ".", json{{"sdn_id", 1}, {"site_id", 2}, {"node_id", 3}});
    library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "bench"}});
    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");

    vesk::testing::FakeCloud cloud;
    vesk::testing::write_file("/etc/vesk/service_urls.json", json{{"config", cloud.url()}, {"log", cloud.url()}}.dump());

    // Records, the address map and the listing: every connector's SA
    // established, each of its children with its networks.
    fs::remove_all("/etc/vesk/connector");
    fs::create_directories("/etc/vesk/connector");
    fs::remove_all(kWork);
    fs::create_directories(kWork);
    json map = json::object();
    std::string listing = "Security Associations (" + std::to_string(connectors) + " up, 0 connecting):\n";
    for (int c = 0; c < connectors; ++c) {
        const std::string name = "conn" + std::to_string(c);
        // Each site and tunnel address gets its reply before the run. The ids must equal those in
        // the records below: connector 0 is site 1000 in both.
        cloud.on("PUT", "/sites/" + std::to_string(1000 + c), vesk::testing::CannedReply{200, "{}"});
        listing += "  " + name + "_1_1_1[" + std::to_string(c + 1) +
                   "]: ESTABLISHED 5 minutes ago, 10.98.0.1[10.98.0.1]...10.98.0.2[10.98.0.2]\n";
        json list = json::array();
        for (int t = 0; t < tunnels; ++t) {
            // Numbers the tunnels across all connectors: with 10 each, tunnel 3 of connector 2 is
            // 23. The same id makes the report's address, the local network's name (lan23) and,
            // plus one, the child's number in the listing.
            const int id = c * tunnels + t;
            const std::string local = "lan" + std::to_string(id);
            // The second octet is 100 + c and the third is t, so the addresses stay valid up to
            // 156 connectors and 256 tunnels each.
            const std::string local_net = "10." + std::to_string(100 + c) + "." + std::to_string(t) + ".0/24";
            const std::string remote_net = "172." + std::to_string(16 + c % 16) + "." + std::to_string(t) + ".0/24";
            // The record names its local network only by this id; the map, saved as
            // connector_tunnel_ips, holds the address for it. The listing shows the address, so
            // record, map and listing must agree.
            map[local] = json::array({local_net});
            cloud.on("PUT", "/interfaces/private/tunnel/" + std::to_string(id), vesk::testing::CannedReply{200, "{}"});
            list.push_back({{"id", id},
                            {"phase2",
                             {{"enabled", true},
                              {"local_networks", {{{"id", local}, {"nat_enabled", false}}}},
                              {"remote_networks", {{{"id", remote_net}}}}}}});
            // Child names count from 1 within a connector: conn0_1_1_1, then conn0_2_1_1. The
            // first is also the name on the ESTABLISHED line above.
            listing += "  " + name + "_" + std::to_string(t + 1) + "_1_1{" + std::to_string(id + 1) +
                       "}:   " + local_net + " === " + remote_net + "\n";
        }
        vesk::testing::write_file("/etc/vesk/connector/" + std::to_string(c + 1) + ".config",
                                  json{{"name", name}, {"site_id", 1000 + c}, {"tunnels", list}}.dump());
    }
    fs::create_directories("/tmp/VESK_CONFIG");
    vesk::testing::write_file("/tmp/VESK_CONFIG/connector_tunnel_ips", map.dump());
    vesk::testing::write_file(kWork / "listing", listing);
    // Every start appends "x" and a newline to the starts file and then prints the listing, so the
    // file's length tells how often it ran.
    vesk::testing::write_file(kWork / "bin" / "ipsec",
                              "#!/bin/sh\necho x >> " + (kWork / "starts").string() + "\ncat " +
                                  (kWork / "listing").string() + "\n");
    // The owner needs execute permission for the script to be started by name. Its directory then
    // goes to the front of PATH, ahead of any installed ipsec, and this has to be done before the
    // status run.
    fs::permissions(kWork / "bin" / "ipsec", fs::perms::owner_all);
    ::setenv("PATH", ((kWork / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

    service::services::Services services;
    const auto start = std::chrono::steady_clock::now();
    services.send_connector_status();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Each start adds two bytes, so 6 bytes mean 3 starts. A missing file means the script never
    // ran. Only ipsec is counted; other programs leave no mark here.
    const auto starts = fs::exists(kWork / "starts") ? vesk::testing::read_file(kWork / "starts").size() / 2 : 0;
    // With the defaults, the site and tunnel reports alone come to 50 + 500 = 550 requests.
    std::printf("%d connectors of %d tunnels: one status run %.2f s, %zu requests, %zu processes started\n",
                connectors, tunnels, took.count(), cloud.requests().size(), starts);

    fs::remove_all("/etc/vesk/connector");
    fs::remove("/etc/vesk/service_urls.json");
    fs::remove("/tmp/VESK_CONFIG/connector_tunnel_ips");
    fs::remove_all(kWork);
    return 0;
}
