// The rebuild's real programs: the adapters hand the attributes set on them
// to the real objects for each call and keep them afterwards, and the
// address sets' adapter holds the sets' file lock from its generation until
// it ends. Real ipset in the test's own network namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "library/firewall/firewall.hpp"
#include "library/helper/settings.hpp"
#include "platform/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace {

using json = nlohmann::ordered_json;
using library::firewall::firewall::real_programs;
using library::firewall::helpers::rules::FirewallRule;
namespace fs = std::filesystem;

constexpr const char* kFile = "/etc/vesk/ipset.rules";
constexpr const char* kLock = "/etc/vesk/ipset.rules.lock";

json configuration() {
    return json::parse(R"({
      "Devices": {"active": {"aa:01": "10.0.0.11"}, "bypass": {}, "guest": {}, "local": {},
                  "no_inspection": {}},
      "Groups": {"3": [{"ip": "10.0.0.11"}]},
      "Tags": {"web": ["10.1.0.0/16"]},
      "Users": {"7": [{"mac": "aa:01", "ip": "10.0.0.11"}]},
      "networks": {"internal_networks": [{"network": "10.0.0.0/24", "id": 1}],
                   "edge_networks": [], "internal_gateways": ["10.0.0.1"],
                   "connect_gateways": [], "lo_networks": [],
                   "vpn": {"servers": [], "client_vpns": []}, "ports": []},
      "wan_networks": [{"name": "eth0", "ip": "203.0.113.2", "mark": 1}]
    })");
}

// Whether another holder could take the address sets' lock now.
bool lock_free() {
    const int fd = ::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

std::string members(const std::string& set) {
    return platform::process::run_shell("ipset list " + set + " | sed -n '/^Members:/,$p' | tail -n +2", 10)
        .out;
}

TEST(RebuildPrograms, TheAddressSetsGetTheConfigurationAndHoldTheLockUntilTheEnd) {
    for (const char* path : {kFile, "/etc/vesk/ipset.rules.backup", "/etc/vesk/ipset.rules.loaded"})
        fs::remove(path);
    platform::process::run_shell("ipset destroy", 10);
    {
        auto ipset = real_programs().ipset();
        ipset->configuration = configuration();
        EXPECT_TRUE(lock_free());
        ipset->generate_configuration();
        EXPECT_FALSE(lock_free());
        EXPECT_TRUE(ipset->apply_config());
        EXPECT_EQ(members("u_7"), "10.0.0.11\n");
        EXPECT_EQ(members("t_web"), "10.1.0.0/16\n");
        // The attribute is still the adapter's after the calls.
        EXPECT_EQ(ipset->configuration, configuration());
        ipset->restore();  // no backup yet: nothing to put back
        EXPECT_FALSE(lock_free());
    }
    EXPECT_TRUE(lock_free());
}

TEST(RebuildPrograms, IptablesKeepsItsAttributesAcrossACall) {
    auto iptables = real_programs().iptables();
    iptables->configuration = configuration();
    iptables->rules.emplace_back(FirewallRule(json{{"id", 1},
                                                   {"source_type", "user"},
                                                   {"source_id", 7},
                                                   {"destination_type", "ip"},
                                                   {"destination_id", "8.8.8.8"},
                                                   {"action", "allow"},
                                                   {"destination_factor_type", ""},
                                                   {"destination_factor_id", ""},
                                                   {"module", nullptr}}));
    iptables->restore();  // no backup: nothing to put back
    EXPECT_EQ(iptables->configuration, configuration());
    ASSERT_EQ(iptables->rules.size(), 1u);
}

// Putting iptables back empties the mangle table, and the adapter runs the
// shaping and routing marking scripts in force again: the copies their
// managers recorded, never a script on disk that was written but not run,
// or flushed since.
TEST(RebuildPrograms, AnIptablesRestoreRunsOnlyTheMarkingScriptsInForce) {
    using library::helper::settings::Paths;
    // A copy of /etc/vesk of this test's own.
    const fs::path own = fs::temp_directory_path() / ("rebuild-programs-etc-" + std::to_string(::getpid()));
    fs::remove_all(own);
    fs::create_directories(own);
    vesk::testing::bind_privately_over(own, "/etc/vesk");
    const fs::path trail = own / "trail";
    const auto script = [&](const std::string& path, const std::string& word) {
        std::ofstream(path) << "#!/bin/sh\necho " << word << " >> " << trail.string() << "\n";
        fs::permissions(path, fs::perms(0755));
    };
    const std::string qos(Paths::System::qos), routes(Paths::System::routes);
    script(qos, "qos-written");
    script(qos + ".in_force", "qos-in-force");
    script(routes, "routes-written-or-flushed");

    auto iptables = real_programs().iptables();
    iptables->restore();  // no backup of the rule file: only the marks
    std::ifstream in(trail);
    std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ran, "qos-in-force\n");
    fs::remove_all(own);
}

}  // namespace
