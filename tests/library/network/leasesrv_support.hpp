#pragma once
// Shared pieces of the DHCP server tests: a private log folder for the test
// program, interface entries as the DHCP configuration record holds them,
// the table of hostile server data, and kea's own configuration check.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "tests/library/helper/log_node.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"

namespace leasesrv_test {

using json = nlohmann::ordered_json;
namespace vt = vesk::testing;

// The program's log lines go to a folder of its own, so warnings and errors
// can be read back without other tests' lines in between.
class PrivateLogs : public ::testing::Environment {
public:
    void SetUp() override {
        char name[] = "/tmp/leasesrv-logs-XXXXXX";
        folder() = mkdtemp(name);
        vt::bind_privately({{folder(), "/var/log/VESK"}});
    }
    static std::string& folder() {
        static std::string path;
        return path;
    }
};
inline ::testing::Environment* const private_logs = ::testing::AddGlobalTestEnvironment(new PrivateLogs);

// Warning and error lines of the tag "worker" ("LEVEL | definer: message"),
// from the moment the mark was made.
class LogMark {
public:
    LogMark() : seen_(all().size()) {}
    std::vector<std::string> lines() const {
        auto every = all();
        return {every.begin() + static_cast<long>(std::min(seen_, every.size())), every.end()};
    }

private:
    static std::vector<std::string> all() {
        const auto path = std::filesystem::path("/var/log/VESK/worker/error.log");
        if (!std::filesystem::exists(path)) return {};
        return vt::without_times(vt::read_file(path));
    }
    std::size_t seen_;
};

inline json iface(const std::string& name, const std::string& address, const std::string& netmask,
                  const json& ranges, const std::string& mac = "02:00:00:00:00:01") {
    json pools = json::array();
    for (const auto& range : ranges) pools.push_back({{"pool", range}});
    return {{"name", name},
            {"ip", address},
            {"mac", mac},
            {"dhcp",
             {{"mode", "server"},
              {"server",
               {{"domain_name_servers", {{"DNS1", ""}, {"DNS2", ""}}},
                {"gateway", address},
                {"netmask", netmask},
                {"pools", pools},
                {"lease_time", 3600}}}}}};
}

inline json reservation(const std::string& mac, const std::string& address) {
    return {{"hw-address", mac}, {"ip-address", address}};
}

// A document kea can check or run: the generated interfaces and subnets in a
// minimal server configuration with no lease file.
inline json dhcp4_document(const json& interfaces, const json& subnet4) {
    return {{"Dhcp4",
             {{"interfaces-config", {{"interfaces", interfaces}}},
              {"lease-database", {{"type", "memfile"}, {"persist", false}}},
              {"subnet4", subnet4}}}};
}

// kea-dhcp4 -t on the document; status 0 when kea finds it sane.
inline vt::ShellResult kea_check(const json& document) {
    char name[] = "/tmp/kea-check-XXXXXX";
    const std::string dir = mkdtemp(name);
    vt::write_file(dir + "/kea-dhcp4.conf", platform::json_text::indented(document, 4));
    const auto result =
        vt::sh("KEA_LOCKFILE_DIR=none KEA_PIDFILE_DIR=" + dir + " kea-dhcp4 -t " + dir + "/kea-dhcp4.conf");
    std::filesystem::remove_all(dir);
    return result;
}

// Server data from outside that must never be half applied.
struct Hostile {
    std::string what;
    json part;          // server part of the DHCP configuration record
    json reservations;  // the static device map
    // kea refuses it whatever the subnets hold (the served interfaces), so
    // no subnet can be left out in its place.
    bool beyond_subnets = false;
};

inline constexpr const char* kHostileBridge = "br-kea0";

inline std::vector<Hostile> hostile_cases() {
    const auto base = [](auto&& change) {
        json entry =
            iface(kHostileBridge, "192.168.10.1", "255.255.255.0", {"192.168.10.100-192.168.10.200"});
        json map = {{"192.168.10.0/24", json::array({reservation("02:00:00:00:00:10", "192.168.10.150")})}};
        change(entry["dhcp"]["server"], map, entry);
        return std::make_pair(json{{"bridges", json::array({entry})}, {"vlans", json::array()}}, map);
    };
    struct Change {
        std::string what;
        std::function<void(json&, json&, json&)> apply;
    };
    const std::vector<Change> changes = {
        {"gateway with a line end", [](json& s, json&, json&) { s["gateway"] = "192.168.10.1\nrm -rf /"; }},
        {"netmask that is no mask", [](json& s, json&, json&) { s["netmask"] = "255.0.255.0"; }},
        {"netmask with trailing words", [](json& s, json&, json&) { s["netmask"] = "255.255.255.0 up"; }},
        {"range first above last",
         [](json& s, json&, json&) { s["pools"][0]["pool"] = "192.168.10.200-192.168.10.100"; }},
        {"range outside the subnet",
         [](json& s, json&, json&) { s["pools"][0]["pool"] = "10.0.0.10-10.0.0.20"; }},
        {"option code with a command",
         [](json& s, json&, json&) {
             s["option_data"] = {{{"code", "66; reboot"}, {"data", "x"}}};
         }},
        {"option code out of range",
         [](json& s, json&, json&) {
             s["option_data"] = {{{"code", 300}, {"data", "x"}}};
         }},
        {"negative option code",
         [](json& s, json&, json&) {
             s["option_data"] = {{{"code", -3}, {"data", "10.0.0.1"}}};
         }},
        {"router option data that is no address",
         [](json& s, json&, json&) {
             s["option_data"] = {{{"code", 3}, {"data", "10.0.0.1; evil"}}};
         }},
        {"DNS server that is no address",
         [](json& s, json&, json&) { s["domain_name_servers"]["DNS1"] = "ns1 evil"; }},
        {"lease time below the minimum", [](json& s, json&, json&) { s["lease_time"] = 59; }},
        {"negative lease time", [](json& s, json&, json&) { s["lease_time"] = "-5"; }},
        {"lease time with a unit", [](json& s, json&, json&) { s["lease_time"] = "12h"; }},
        {"interface name with a line end", [](json&, json&, json& e) { e["name"] = "br-kea0\nx"; }},
    };
    std::vector<Hostile> cases;
    for (const auto& change : changes) {
        auto [part, map] = base(change.apply);
        cases.push_back({change.what, part, map, change.what == "interface name with a line end"});
    }
    return cases;
}

// Static reservations the server could not hold, each beside a good one of
// the same subnet (02:00:00:00:00:10 -> 192.168.10.150): the builder leaves
// the bad one out with an error line, and the subnet goes on.
struct BadReservation {
    std::string what;
    json reservation;
};

inline std::vector<BadReservation> bad_reservations() {
    return {
        {"MAC with a line end", reservation("02:00:00:00:00:11\nx", "192.168.10.151")},
        {"MAC that is no MAC", reservation("not-a-mac", "192.168.10.151")},
        {"MAC too long",
         reservation("02:00:00:00:00:10:11:12:13:14:15:16:17:18:19:20:21:22:23:24:25", "192.168.10.151")},
        {"MAC that is no text", {{"hw-address", 2}, {"ip-address", "192.168.10.151"}}},
        {"reserved address with a command", reservation("02:00:00:00:00:11", "192.168.10.151; reboot")},
        {"reserved address out of bounds", reservation("02:00:00:00:00:11", "192.168.10.300")},
        {"reserved IPv6 address", reservation("02:00:00:00:00:11", "fe80::1")},
        {"reserved address outside the subnet", reservation("02:00:00:00:00:11", "10.9.9.9")},
        {"address reserved twice", reservation("02:00:00:00:00:11", "192.168.10.150")},
        {"MAC reserved twice", reservation("02:00:00:00:00:10", "192.168.10.151")},
        {"MAC reserved twice in another spelling", reservation("02-00-00-00-00-10", "192.168.10.151")},
        {"reservation that is no map", json::array({"02:00:00:00:00:11", "192.168.10.151"})},
    };
}

}  // namespace leasesrv_test
