// What the network module declares as a whole: the modules its library
// loads, its value sets, and its functions and classes with their
// parameters and defaults (checked when this file compiles: each call form
// below must be accepted as written).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include "library/network/network.hpp"
#include "library/network/wan.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace net = library::network::network;
using json = nlohmann::ordered_json;

// Every module-level function, called as a caller may: parameters with a
// default left out. Never run.
[[maybe_unused]] void module_functions(const json& value) {
    long long mtu = net::calculate_tunnel_mtu();
    (void)mtu;
    net::set_tunnel_mtu();
    net::configure_interfaces();
    net::create_controller_site_ipset();
    net::create_edge_site_ipset(value);
    net::create_edge_site_ipset(value, value);
    net::configure_netplug();
    net::configure_network_analyzer();
    net::fetch_dhcp_settings();
    auto [dhcp, dns] = net::prepare_dhcp_dns_config();
    net::configure_dhcp(dhcp);
    net::configure_dns(dns);
    net::configure_arp();
    net::EdgeAnswer answer = net::send_edge_private_interface_upsert(value, value, value);
    answer = net::upsert_edge_vpn(value, value);
    net::upsert_bridge(value);
    net::delete_bridge(value);
    net::get_interfaces_info(value);
    net::upsert_vlan(value);
    net::delete_vlan(value);
    net::update_wan_routes();
    net::get_wans();
    net::wait_for_online("eth0");
    net::wait_for_online("eth0", 30);
    net::wait_for_down("eth0");
    net::wait_for_down("eth0", 5);
}

// The nine classes and their operations. Never run.
[[maybe_unused]] void class_operations(const json& value) {
    net::Tunnel tunnel(1);
    tunnel.save();
    tunnel.save(false);
    tunnel.save(true, value);
    tunnel.upsert_ipsec_tunnel();
    tunnel.upsert_ipsec_tunnel(value);
    tunnel.upsert_tunnel_files();
    tunnel.upsert_ovpn_tunnel();
    tunnel.up();
    tunnel.down();
    tunnel.restart();
    tunnel.destroy();

    net::WAN wan(value);
    wan.save();
    wan.remove_alias();
    wan.remove_vlan();
    wan.up();
    wan.down();
    wan.refresh();
    wan.create();
    wan.destroy();
    wan.set_mptcp_mode(value);
    wan.reaquire_ip();
    wan.create_routing_table();
    wan.set_wan_init(value);

    net::GREBridge gre(value);
    gre.save();
    gre.up();
    gre.down();
    gre.restart();
    gre.create();
    gre.delete_();

    net::Interface interface("eth0");
    interface.save();
    interface.up();
    interface.down();
    interface.restart();
    interface.create();
    interface.destroy();
    interface.liberate();
    interface.upsert_virtual_ip("10.0.0.1");
    interface.upsert_virtual_ip("10.0.0.1", true);

    net::Vlan vlan(value);
    vlan.save();
    vlan.up();
    vlan.down();
    vlan.restart();
    vlan.create();
    vlan.destroy();
    vlan.set_dhcp_config(value);

    net::Bridge bridge(value);
    bridge.save();
    bridge.up();
    bridge.down();
    bridge.restart();
    bridge.create();
    bridge.destroy();
    bridge.enslave("eth0");
    bridge.liberate("eth0");
    bridge.set_dhcp_config(value);

    net::HAPort port;
    net::HAPort named(value);
    net::HAPort by_id(value, value);
    port.save();
    port.up();
    port.down();
    port.restart();
    port.liberate();

    net::PPPOE pppoe(value);
    pppoe.save();
    pppoe.recreate_secret_files();
    pppoe.configure_pppoe();
    pppoe.remove_vlan();
    pppoe.up();
    pppoe.down();
    pppoe.is_up();
    pppoe.refresh();
    pppoe.create();
    pppoe.destroy();
    pppoe.destroy(false);
    pppoe.set_mptcp_mode(value);
    pppoe.create_routing_table();

    net::Loopback loopback;
    loopback.save();
    loopback.up();
    loopback.down();
    loopback.restart();
    loopback.create();
    loopback.destroy();
}

// get_interfaces_info takes its filter: it has no default.
template <typename... Args>
constexpr bool info_callable_with = requires(Args... args) { net::get_interfaces_info(args...); };
static_assert(!info_callable_with<> && info_callable_with<json>);
// None of the nine derives from another.
static_assert(!std::is_base_of_v<net::Interface, net::Vlan> && !std::is_base_of_v<net::Interface, net::Bridge> &&
              !std::is_base_of_v<net::Interface, net::HAPort> && !std::is_base_of_v<net::WAN, net::PPPOE>);
static_assert(std::is_same_v<decltype(&net::Tunnel::save), bool (net::Tunnel::*)(bool, const json&)>);

TEST(NetworkDeclarations, ValueSets) {
    EXPECT_EQ(net::InterfaceTypes::lo, "loopback");
    EXPECT_EQ(net::InterfaceTypes::tunnel, "tunnel");
    EXPECT_EQ(net::InterfaceTypes::wan, "wan");
    EXPECT_EQ(net::InterfaceTypes::vlan, "vlan");
    EXPECT_EQ(net::InterfaceTypes::bridge, "bridge");
    EXPECT_EQ(net::InterfaceTypes::physical, "physical");
    EXPECT_EQ(net::InterfaceTypes::virtual_, "virtual");
    EXPECT_EQ(net::InterfaceTypes::bond, "bond");
    EXPECT_EQ(net::Version::IPv4, "v4");
    EXPECT_EQ(net::Version::IPv6, "v6");
}

// The system's modules the library loads with itself: those of the
// declaration table that are delivered as modules, and the base of the IPsec
// tunnel class (library.vpn.ipsec), whose operations it calls on it.
TEST(NetworkDeclarations, ModulesLoadedWithTheLibrary) {
    const auto library = vesk::testing::build_dir() / "lib" / "library.network.network.so";
    const auto listed = vesk::testing::sh("readelf -d '" + library.string() + "'");
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::set<std::string> modules;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.find("Shared library: [");
        if (open == std::string::npos) continue;
        const std::string name = line.substr(open + 17, line.find(']', open) - open - 17);
        if (name.rfind("library.", 0) == 0) modules.insert(name.substr(0, name.size() - 3));
    }
    const std::set<std::string> expected{"library.database.kvlink", "library.database.sqllink",
                                         "library.edge.edge", "library.helper.api", "library.helper.helper",
                                         "library.helper.logger", "library.helper.settings",
                                         "library.helper.errors", "library.vpn.vpn", "library.vpn.wireguard",
                                         "library.vpn.ipsec", "library.network.arpwatch",
                                         "library.network.relayagent", "library.network.dnsmasq",
                                         "library.network.leasesrv", "library.network.sitetunnel",
                                         "library.network.netifyd"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' checks reach into the libraries the modules link, so
    // an instrumented build names some of those too.
    for (const auto& name : expected) EXPECT_TRUE(modules.count(name)) << name;
#else
    EXPECT_EQ(modules, expected);
#endif
}

}  // namespace
