// Interface and neighbour look-ups against a bridge with a tap port and
// neighbour entries in every state, inside the sandbox's network namespace.

#include <gtest/gtest.h>

#include "library/helper/helper.hpp"
#include "tests/support/sandbox.hpp"

using library::helper::helper::Helper;
using vesk::testing::sh;

namespace {

constexpr const char* kBridge = "vklk0";
constexpr const char* kPort = "vklk0p";
// A tap that belongs to no bridge. It shows that a search covers more than one interface and that
// an interface without a master is queried under its own name.
constexpr const char* kLoneTap = "vklk1";

// Runs a set-up command and reports its output on failure. ASSERT_EQ returns from this function
// only, so the caller carries on with its next command.
void run(const std::string& command) {
    const auto r = sh(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

// The devices and neighbour entries are built once for the whole suite and shared, so a test must
// not change them, apart from renewing the reachable entry.
class Lookups : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Removes leftovers of an interrupted run. The status is ignored because normally there is
        // nothing to delete.
        sh(std::string("ip link del ") + kBridge + " 2>/dev/null; ip link del " + kPort +
           " 2>/dev/null; ip link del " + kLoneTap + " 2>/dev/null");
        // The fixed MAC gives the tests a known value to compare with; otherwise the kernel would
        // choose one.
        run(std::string("ip link add ") + kBridge + " address 02:aa:00:00:00:01 type bridge");
        // The port gets no neighbour entries of its own. They sit on the bridge, so a look-up by
        // port must first find its master.
        run(std::string("ip tuntap add ") + kPort + " mode tap && ip link set " + kPort + " master " +
            kBridge);
        run(std::string("ip tuntap add ") + kLoneTap + " mode tap && ip link set " + kLoneTap + " up");
        run(std::string("ip link set ") + kBridge + " up && ip link set " + kPort + " up");
        run(std::string("ip addr add 10.106.0.1/24 dev ") + kBridge);
        // nodad skips duplicate address detection, so the IPv6 address is usable at once and does
        // not start out as tentative.
        run(std::string("ip addr add fd00:106::1/64 dev ") + kBridge + " nodad");
        // The last digits of MAC and address agree where possible, so that a wrong match is easy
        // to spot. Similar addresses such as .1, .12 and .100 are there to catch matching by
        // prefix.
        const std::vector<std::string> entries = {
            "10.106.0.5 lladdr 02:00:00:00:00:05 nud reachable",
            "10.106.0.6 lladdr 02:00:00:00:00:06 nud stale",
            "10.106.0.7 lladdr 02:00:00:00:00:07 nud permanent",
            "10.106.0.8 lladdr 02:00:00:00:00:08 nud failed",
            "10.106.0.12 lladdr 02:00:00:00:00:12 nud permanent",
            "10.106.0.100 lladdr 02:00:00:00:01:00 nud permanent",
            // One MAC under two addresses: only 10.106.0.1 (the bridge's own) answers.
            "10.106.0.30 lladdr 02:00:00:00:00:30 nud permanent",
            "10.106.0.1 lladdr 02:00:00:00:00:30 nud permanent",
            // One MAC under two addresses of which neither answers.
            "10.106.0.40 lladdr 02:00:00:00:00:40 nud permanent",
            "10.106.0.41 lladdr 02:00:00:00:00:40 nud permanent",
        };
        for (const auto& entry : entries) run("ip neigh replace " + entry + " dev " + kBridge);
        // The same look-ups must find this entry when no interface is given and miss it when
        // get_ip_by_mac is limited to the bridge.
        run(std::string("ip neigh replace 10.107.0.9 lladdr 02:00:00:00:00:09 dev ") + kLoneTap +
            " nud permanent");
    }
    static void TearDownTestSuite() {
        sh(std::string("ip link del ") + kBridge + "; ip link del " + kPort + "; ip link del " + kLoneTap);
    }
    // Reachable entries age; renew them right before they are looked up.
    static void renew_reachable() {
        // In the reachable state an entry turns stale after a while, and a look-up restricted to
        // reachable entries would then miss it.
        run(std::string("ip neigh replace 10.106.0.5 lladdr 02:00:00:00:00:05 dev ") + kBridge +
            " nud reachable");
    }
};

}  // namespace

TEST_F(Lookups, InterfaceMacAndAddresses) {
    EXPECT_EQ(Helper::get_interface_mac_from_system(kBridge), "02:aa:00:00:00:01");
    // An unknown interface and one without an Ethernet address, such as lo, both give an empty
    // string.
    EXPECT_EQ(Helper::get_interface_mac_from_system("vknothere"), "");
    EXPECT_EQ(Helper::get_interface_mac_from_system("lo"), "");
    const auto addresses = Helper::get_interface_ip_from_system(kBridge);
    ASSERT_TRUE(addresses);
    EXPECT_EQ(addresses->substr(0, addresses->find('\n')), "10.106.0.1");
    EXPECT_NE(addresses->find("\nfd00:106::1"), std::string::npos) << *addresses;
    EXPECT_EQ(Helper::get_interface_ip_from_system(kLoneTap), "");
}

TEST_F(Lookups, InterfaceByAddressOrMacInTheArpCache) {
    struct Case {
        std::optional<std::string> ip, mac, result;
    };
    // nullopt says that neither an address nor a MAC was given; an empty string says that the
    // search took place and found no usable entry. With both given, a single entry must match
    // both.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt},
        {"10.106.0.7", std::nullopt, kBridge},
        {std::nullopt, "02:00:00:00:00:07", kBridge},
        {"10.106.0.7", "02:00:00:00:00:07", kBridge},
        {"10.106.0.7", "02:00:00:00:00:06", ""},  // two different entries
        {"10.106.0.8", std::nullopt, ""},         // incomplete
        {"10.106.0.99", std::nullopt, ""},
        {"10.107.0.9", std::nullopt, kLoneTap},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helper::get_interface_by_ip_or_mac_from_system(c.ip, c.mac), c.result)
            << c.ip.value_or("-") << " " << c.mac.value_or("-");
}

// The given interface stays binding here: the MAC ending in 09 is not found on the bridge although
// vklk1 has it. get_mac_by_ip differs and widens its search.
TEST_F(Lookups, AddressByMac) {
    struct Case {
        std::string mac;
        std::optional<std::string> interface, result;
    };
    renew_reachable();
    const std::vector<Case> cases = {
        {"02:00:00:00:00:05", std::nullopt, "10.106.0.5"},  // reachable
        {"02:00:00:00:00:05", kPort, "10.106.0.5"},         // a port: the bridge's table is read
        {"02:00:00:00:00:06", kBridge, "10.106.0.6"},       // stale: second pass
        {"02:00:00:00:00:07", std::nullopt, "10.106.0.7"},  // permanent
        {"02:00:00:00:00:08", std::nullopt, std::nullopt},  // failed
        {"02:00:00:00:00:09", std::nullopt, "10.107.0.9"},  // every interface is searched
        {"02:00:00:00:00:09", kLoneTap, "10.107.0.9"},      // no bridge port: asked as it is
        {"02:00:00:00:00:09", kBridge, std::nullopt},
        {"02:00:00:00:00:30", std::nullopt, "10.106.0.1"},  // the one that answers a ping
        {"02:00:00:00:00:07", "", "10.106.0.7"},            // an empty interface counts as none
        {"02:00:00:00:00:0A", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helper::get_ip_by_mac(c.mac, c.interface), c.result)
            << c.mac << " " << c.interface.value_or("-");
}

TEST_F(Lookups, AddressByMacWithoutAnAnswerTakesTheFirstListed) {
    // The kernel's listing order need not be the order of creation, so the expected address is
    // read from the same listing and not written down as a constant.
    auto first =
        sh(std::string("ip neigh show dev ") + kBridge + " | awk '/02:00:00:00:00:40/ {print $1; exit}'")
            .output;
    // Drops the line end that awk prints after the address.
    first.pop_back();
    EXPECT_EQ(Helper::get_ip_by_mac("02:00:00:00:00:40"), first);
}

TEST_F(Lookups, MacByAddressMatchesTheWholeAddress) {
    struct Case {
        std::string ip;
        std::optional<std::string> interface, result;
    };
    renew_reachable();
    const std::vector<Case> cases = {
        {"10.106.0.1", std::nullopt, "02:00:00:00:00:30"},  // not 10.106.0.12 nor 10.106.0.100
        {"10.106.0.12", std::nullopt, "02:00:00:00:00:12"},
        {"10.106.0.5", kPort, "02:00:00:00:00:05"},    // reachable, through the bridge of the port
        {"10.106.0.6", kBridge, "02:00:00:00:00:06"},  // stale: found once the interface is dropped
        {"10.107.0.9", kBridge, "02:00:00:00:00:09"},  // the second pass looks everywhere
        {"10.106.0.8", std::nullopt, std::nullopt},    // failed
        {"10.106.0.99", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helper::get_mac_by_ip(c.ip, c.interface), c.result)
            << c.ip << " " << c.interface.value_or("-");
    // With true only reachable entries count, so the stale one is missed; with false the same call
    // on the same interface finds it. get_mac_by_ip relies on such a second, wider pass.
    EXPECT_EQ(Helper::_get_mac_by_ip("10.106.0.6", kBridge, true), std::nullopt);
    EXPECT_EQ(Helper::_get_mac_by_ip("10.106.0.6", kBridge, false), "02:00:00:00:00:06");
}
