// configure_interfaces with 10, 100 and 1,000 interfaces in the tables (a
// quarter each uplinks, bridges with one member, VLANs and PPPoE uplinks;
// every row carries its MAC, so no address is looked up on the host).
// Prints, per size, the wall time of one regeneration, the SQL statements
// it sent and the host processes it started. Target: 1,000 interfaces
// under 1 s.
//
// Processes are counted and timed by interposing Helper::run_process
// (exported by this program); statements by MariaDB's own "Questions"
// counter. The file logger's ownership fix-up runs once per process (and
// again only after something was made in the log folder), so the rounds
// measured start none; "in them ms" shows the share of any that do.

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace helper = library::helper::helper;
namespace net = library::network::network;
namespace fs = std::filesystem;
using library::helper::settings::Paths;

namespace {

int processes = 0;
double process_ms = 0;

long long questions() {
    const auto rows = vesk::testing::mysql("SHOW GLOBAL STATUS LIKE 'Questions'");
    return std::stoll(rows.at(0).at("Value").get<std::string>());
}

void fill_tables(int count) {
    vesk::testing::empty_tables();
    std::string rows, slaves;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(i + 1);
        const std::string mac = "'02:00:00:" + std::to_string(10 + i / 10000 % 90) + ":" +
                                std::to_string(10 + i / 100 % 90) + ":" + std::to_string(10 + i % 90) + "'";
        const std::string net = std::to_string(i / 250) + "." + std::to_string(i % 250);
        std::string row;
        switch (i % 4) {
            case 0:
                row = "(" + id + ", 'wan" + id + "', 'wan', 'true', " + mac + ", '100." + net +
                      ".2', '24', '100." + net + ".1', '{\"mtu\": 1500, \"routing_mark\": " + id + "}')";
                break;
            case 1:
                row = "(" + id + ", 'br" + id + "', 'bridge', 'true', " + mac + ", '10." + net +
                      ".1', '255.255.255.0', NULL, '{\"dhcp\": {\"mode\": \"server\"}}')";
                slaves += std::string(slaves.empty() ? "" : ", ") + "('br" + id + "', 'port" + id + "')";
                break;
            case 2:
                row = "(" + id + ", 'v" + id + "." + std::to_string(i % 4000 + 1) + "', 'vlan', 'true', " +
                      mac + ", '172.16." + std::to_string(i % 250) + ".1', '24', NULL, '{}')";
                break;
            default:
                row = "(" + id + ", 'ppp" + id + "', 'pppoe', 'false', " + mac +
                      ", NULL, NULL, NULL, '{\"username\": \"u\", \"password\": \"p\", "
                      "\"physical_interface\": \"eth9\"}')";
        }
        rows += (rows.empty() ? "" : ", ") + row;
    }
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (id, name, type, `static`, mac, ip, netmask, gateway, data) VALUES " +
        rows);
    if (!slaves.empty())
        vesk::testing::mysql("INSERT INTO network_slave_interfaces (master, slave) VALUES " + slaves);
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
    if (std::getenv("NETCONF_BENCH_SHOW")) std::fprintf(stderr, "command: %s\n", command.c_str());
    const auto start = std::chrono::steady_clock::now();
    ShellProcess result = real(command, timeout);
    process_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return result;
}
}  // namespace library::helper::helper

int main() {
    vesk::testing::write_file(std::string(Paths::Configurations::log_settings), R"({"log_level": "info"})");
    const fs::path folder{std::string(Paths::Assets::network)};
    fs::create_directories(folder);
    fs::copy_file(fs::path(VESK_SOURCE_TREE) / "templates/network/interfaces.template",
                  folder / "interfaces.template", fs::copy_options::overwrite_existing);
    std::printf("%-10s %10s %6s %10s %12s %12s\n", "interfaces", "wall ms", "SQL", "processes", "in them ms",
                "file bytes");
    for (const int count : {10, 100, 1000}) {
        fill_tables(count);
        net::configure_interfaces();  // warms the connection pool and the template
        processes = 0;
        process_ms = 0;
        const long long before = questions();
        const auto start = std::chrono::steady_clock::now();
        net::configure_interfaces();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Less the counter's own look-up.
        const long long statements = questions() - before - 1;
        std::printf("%-10d %10.1f %6lld %10d %12.1f %12ju\n", count, ms, statements, processes, process_ms,
                    static_cast<std::uintmax_t>(fs::file_size(std::string(Paths::System::interfaces))));
    }
    return 0;
}
