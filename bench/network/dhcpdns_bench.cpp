// prepare_dhcp_dns_config with 100 bridges (DHCP server), 100 VLANs and 100
// tunnels in the tables (every row carries its MAC, so no address is looked
// up on the host). Prints the wall time of one assembly, the SQL
// statements it sent (MariaDB's "Questions" counter) and the host processes
// it started (Helper::run_process, interposed by this program): the file
// logger's ownership fix-up runs once per process, and again only after
// something was made in the log folder. Target: under 200 ms.

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace net = library::network::network;
using library::helper::settings::Paths;

namespace {

int processes = 0;
double process_ms = 0;

long long questions() {
    const auto rows = vesk::testing::mysql("SHOW GLOBAL STATUS LIKE 'Questions'");
    return std::stoll(rows.at(0).at("Value").get<std::string>());
}

void fill_tables(int each) {
    vesk::testing::empty_tables();
    std::string rows;
    int id = 0;
    const auto add = [&](const std::string& name, const char* type, const std::string& ip,
                         const std::string& network, const std::string& data) {
        ++id;
        const std::string mac =
            "'02:00:00:00:" + std::to_string(10 + id / 90 % 90) + ":" + std::to_string(10 + id % 90) + "'";
        rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(id) + ", '" + name + "', '" +
                type + "', 'true', " + mac + ", '" + ip + "', '" + network + "', '255.255.255.0', " + data +
                ")";
    };
    for (int i = 0; i < each; ++i) {
        const std::string n = std::to_string(i);
        add("br" + n, "bridge", "10.1." + n + ".1", "10.1." + n + ".0/24",
            "'{\"dhcp\": {\"mode\": \"server\", \"server\": {\"lease_time\": 3600}}}'");
        add("eth1." + std::to_string(i + 1), "vlan", "10.2." + n + ".1", "10.2." + n + ".0/24",
            "'{\"dhcp\": {\"mode\": \"relay\"}}'");
        add("wg" + n, "tunnel", "10.3." + n + ".1", "10.3." + n + ".0/24",
            "'{\"public_key\": \"P\", \"private_key\": \"K\", \"port\": 51820}'");
    }
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (id, name, type, `static`, mac, ip, network, netmask, "
        "data) VALUES " +
        rows);
}

}  // namespace

namespace library::helper::helper {
ShellProcess Helper::run_process(const std::string& command, double timeout) {
    using Real = ShellProcess (*)(const std::string&, double);
    static const Real real = [] {
        Dl_info info{};
        dladdr(reinterpret_cast<void*>(&Helper::run_process), &info);
        return reinterpret_cast<Real>(dlsym(RTLD_NEXT, info.dli_sname));
    }();
    ++processes;
    const auto start = std::chrono::steady_clock::now();
    ShellProcess result = real(command, timeout);
    process_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return result;
}
}  // namespace library::helper::helper

int main() {
    vesk::testing::write_file(std::string(Paths::Configurations::log_settings), R"({"log_level": "info"})");
    fill_tables(100);
    net::prepare_dhcp_dns_config();  // warms the connection pool
    std::printf("%-28s %10s %6s %10s %12s\n", "interfaces", "wall ms", "SQL", "processes", "in them ms");
    for (int round = 0; round < 3; ++round) {
        processes = 0;
        process_ms = 0;
        const long long before = questions();
        const auto start = std::chrono::steady_clock::now();
        const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const long long statements = questions() - before - 1;
        std::printf("%-28s %10.1f %6lld %10d %12.1f\n", "100 bridges, VLANs, tunnels", ms, statements,
                    processes, process_ms);
    }
    return 0;
}
