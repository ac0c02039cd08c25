// The WireGuard endpoint of a device's public key, from wireguard-go links
// made in the test's own network namespace, with a /run/wireguard of its own.

#include <gtest/gtest.h>

#include <string>

#include "module/device.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace {

using json = nlohmann::ordered_json;
using vesk::testing::sh;

// An answer that may be nothing, as JSON (null for nothing).
json as_json(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// A non-zero exit is recorded as a non-fatal failure with the command and its output, and the
// output is still returned, so a failed setup step shows up in the report while the later steps go
// on.
std::string run(const std::string& command) {
    const auto result = sh(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

// wg ends the key with a newline. It has to go because the keys are joined into the middle of
// longer wg commands, where a newline would end the command early.
std::string new_public_key() {
    std::string key = run("wg genkey | wg pubkey");
    while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
    return key;
}

// The two links and the five peer keys are made once for the suite and held in static members; the
// tests only read them, so their order does not matter.
class Endpoints : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vesk::testing::private_tmpfs("/run/wireguard");
        for (const char* link : {"wgdv0", "wgdv1"}) {
            run(std::string("wireguard-go ") + link + " >/dev/null 2>&1");
            run(std::string("wg genkey > /run/wireguard/") + link + ".key && wg set " + link +
                " private-key /run/wireguard/" + link + ".key");
        }
        run("wg genkey > /run/wireguard/psk");
        v4 = new_public_key();
        v6 = new_public_key();
        with_psk = new_public_key();
        silent = new_public_key();
        twice = new_public_key();
        run("wg set wgdv0 peer " + v4 + " endpoint 203.0.113.7:443 peer " + v6 +
            " endpoint [2001:db8::1]:51820 peer " + with_psk +
            " preshared-key /run/wireguard/psk endpoint 198.51.100.4:51820 peer " + silent + " peer " +
            twice + " endpoint 192.0.2.1:1000");
        run("wg set wgdv1 peer " + twice + " endpoint 192.0.2.2:2000");
    }
    static void TearDownTestSuite() { sh("ip link del wgdv0; ip link del wgdv1"); }

    static inline std::string v4, v6, with_psk, silent, twice;
};

TEST_F(Endpoints, TheAddressOfThePeersEndpoint) {
    // A key on two links: the endpoint on the link that the listing shows last.
    const std::string links = run("wg show interfaces");
    // A link name here is "wgdv" and one digit, hence five characters from the last match: "wgdv1
    // wgdv0" gives "wgdv0".
    const std::string last_link = links.substr(links.rfind("wgdv"), 5);
    ASSERT_TRUE(last_link == "wgdv0" || last_link == "wgdv1") << links;
    const json last_endpoint = last_link == "wgdv1" ? "192.0.2.2" : "192.0.2.1";
    module::device::Device registry;
    struct Case {
        const char* name;
        json key;
        json address;
    };
    // Only a whole key may match: the first 20 characters of v4, or v4 with the tab and endpoint
    // that follow it in the listing, give nothing, as do null and empty keys.
    const std::vector<Case> cases = {
        {"IPv4", v4, "203.0.113.7"},
        {"IPv6 in brackets", v6, "2001:db8::1"},
        {"a preshared key", with_psk, "198.51.100.4"},
        {"no endpoint", silent, nullptr},
        {"on two links: the last", twice, last_endpoint},
        {"unknown key", new_public_key(), nullptr},
        {"part of a key", v4.substr(0, 20), nullptr},
        {"a key with its line's tab", v4 + "\t203.0.113.7:443", nullptr},
        {"no key", nullptr, nullptr},
        {"empty key", "", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(as_json(registry._get_remote_device_public_ip(c.key)), c.address) << c.name;
}

// v4 does have an endpoint on the real link, so nothing can only come from the failed command. The
// recorded lines also pin that the listing is asked for once, with no second try.
TEST_F(Endpoints, NothingWhenTheListingFails) {
    vesk::testing::Shim shim;
    shim.on_path({"wg"});
    shim.answer("wg", "*", 1, "", "Unable to access interface");
    module::device::Device registry;
    EXPECT_EQ(registry._get_remote_device_public_ip(v4), std::nullopt);
    EXPECT_EQ(shim.lines("wg"), (std::vector<std::string>{"wg show all endpoints"}));
}

}  // namespace
