// The network module and the WireGuard server module loaded in either order
// by name, as the task worker loads modules: the network module loads the
// WireGuard module with itself, and the WireGuard server reaches the
// uplink list of the network module only when it first asks for it. Each
// order runs in a child process of its own, which links neither module.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/module_loader.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using UplinkNames = std::function<std::vector<std::string>()>;

bool in_process(const char* module) {
    void* handle = dlopen((std::string(module) + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// The WireGuard server's uplink list, as its configure asks for it.
std::string uplink_names() {
    auto* names = static_cast<UplinkNames*>(
        dlsym(RTLD_DEFAULT, "_ZN7library3vpn9wireguard8WGServer12uplink_namesB5cxx11E"));
    if (!names) return "no uplink list";
    std::string joined;
    for (const auto& name : (*names)()) joined += name + " ";
    return joined;
}

class LoadOrder : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::mysql(
            "INSERT INTO network_interfaces (id, name, type) VALUES (1, 'eth0', 'wan'), (2, 'wg0', 'tunnel'), "
            "(3, 'eth1', 'wan')");
    }
};

TEST_F(LoadOrder, NetworkFirst) {
    const auto answer = vesk::testing::run_in_child([] {
        if (in_process("library.network.network") || in_process("library.vpn.wireguard"))
            return std::string("loaded before");
        platform::module_loader::load("library.network.network");
        if (!in_process("library.vpn.wireguard")) return std::string("WireGuard module not loaded with it");
        return uplink_names();
    });
    EXPECT_EQ(answer, "eth0 eth1 ");
}

TEST_F(LoadOrder, WireGuardFirst) {
    const auto answer = vesk::testing::run_in_child([] {
        platform::module_loader::load("library.vpn.wireguard");
        if (in_process("library.network.network")) return std::string("network module loaded with it");
        const std::string names = uplink_names();
        if (!in_process("library.network.network")) return std::string("network module not loaded");
        return names;
    });
    EXPECT_EQ(answer, "eth0 eth1 ");
}

}  // namespace
