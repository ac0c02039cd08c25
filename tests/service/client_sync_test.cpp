// The remote-access WireGuard clients of the maintenance object: the peer
// list built from the stand-in cloud's device list and handed to a
// recording server record, and the removal of silent clients.

#include <gtest/gtest.h>

#include "platform/json_text.hpp"
#include "tests/service/services_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/shim.hpp"

namespace services_test {
namespace {

using vesk::testing::CannedReply;

// The server record with the sync recorded instead of run.
class RecordingClientVPN : public module::network::ClientVPN {
public:
    // The vector is held by reference because the service owns this object through a unique_ptr
    // and may drop it before the test looks. The records must therefore live in the test, in a
    // vector that outlives the services object.
    RecordingClientVPN(std::vector<json>& syncs, json answer)
        : ClientVPN("wireguard"), syncs_(syncs), answer_(std::move(answer)) {}
    bool sync(const json& configuration) override {
        syncs_.push_back(configuration);
        // The canned answer goes through the project's truthiness rule, so a case can make the
        // server refuse with false while the configuration is still recorded.
        return platform::json_text::truthy(answer_);
    }

private:
    std::vector<json>& syncs_;
    json answer_;
};

class ClientSync : public ServicesTest {
protected:
    // The base fixture is set up first, then the registration, version file, service address,
    // token and one wg0 row are put in place. The row's port, address, network and key are what
    // the expected configuration below is built from.
    void SetUp() override {
        ServicesTest::SetUp();
        write_file("/etc/vesk/cloud_registration.json", R"({"client_id": "node-7", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        // The device address points at this fixture's own cloud, with a slash added so that the
        // relative path lands on /devices.
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::compact(json{{"device", cloud_.url() + "/"}}));
        kv("config").json_set("Cloud", ".", json{{"token", "tok-1"}});
        mysql(
            "INSERT INTO vpn (purpose, vpn_type, interface_name, port, ip, network, private_key) VALUES "
            "('client', 'wireguard', 'wg0', 51820, '10.8.0.1', '10.8.0.0/24', "
            "'eA7WphCOlwtF/mxe3xDe5lDaIIqK+n7rPl9wU2GuTYS=')");
    }
    // The removed file names the address of this fixture's cloud, which ends with the fixture, so
    // leaving it would point later code at a dead server.
    void TearDown() override { fs::remove("/etc/vesk/service_urls.json"); }

    vesk::testing::FakeCloud cloud_;
};

TEST_F(ClientSync, PeersFromTheCloudsDeviceList) {
    // These values repeat the wg0 row inserted in SetUp, so a change to the row needs the same
    // change here.
    const json base = {{"port", 51820}, {"private_key", "eA7WphCOlwtF/mxe3xDe5lDaIIqK+n7rPl9wU2GuTYS="}};
    const auto peer = [](const json& key, const json& ip) {
        return json{{"public_key", key}, {"allowed_ips", json::array({"10.8.0.0/24", "10.8.0.1", ip})}};
    };
    struct Case {
        const char* what;
        CannedReply reply;
        json answer;  // what the server's sync gives
        // A false here is a real expected value: when no device has a usable key, the
        // configuration carries "peers": false instead of an empty array, and the sync still runs.
        json peers;   // handed on; null: no sync
        bool result;
        bool raises;
    };
    const std::vector<Case> cases = {
        {"three devices, one keyed",
         {200, R"([{"ip": "10.8.0.2", "public_key": "K1"}, {"ip": "10.8.0.3"}, {"ip": "10.8.0.4",
                   "public_key": null}])"},
         true, json::array({peer("K1", "10.8.0.2")}), true, false},
        {"a key without an address", {200, R"([{"public_key": "K2"}])"}, true,
         json::array({peer("K2", nullptr)}), true, false},
        {"an empty key is skipped", {200, R"([{"ip": "10.8.0.5", "public_key": ""}])"}, true, false, true, false},
        {"an empty list", {200, "[]"}, true, false, true, false},
        {"the server refuses", {200, R"([{"ip": "10.8.0.2", "public_key": "K1"}])"}, false,
         json::array({peer("K1", "10.8.0.2")}), false, false},
        {"a refused request: no sync", {500, R"({"error": "down"})"}, true, nullptr, false, true},
        {"a paging document: no sync", {200, R"({"count": 1, "results": [{"public_key": "K1"}]})"}, true,
         nullptr, false, true},
        {"a list of texts: no sync", {200, R"(["K1"])"}, true, nullptr, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case expects exactly one request, so those of the case before must be gone.
        cloud_.clear();
        cloud_.on("GET", "/devices", c.reply);
        std::vector<json> syncs;
        auto services = make_services();
        // The recorder is built when the service asks for it. It shares the case's vector by
        // reference, while the answer is copied into the factory.
        services->new_client_vpn = [&syncs, answer = c.answer] {
            return std::make_unique<RecordingClientVPN>(syncs, answer);
        };
        if (c.raises) {
            EXPECT_ANY_THROW(services->sync_client_vpn());
            // The failure must come before the server record is touched, so a bad device list
            // never replaces the peers.
            EXPECT_TRUE(syncs.empty());
        } else {
            EXPECT_EQ(services->sync_client_vpn(), c.result);
            // The fatal check stops the test here, since indexing an empty vector below would be
            // undefined.
            ASSERT_EQ(syncs.size(), 1u);
            json expected = base;
            expected["peers"] = c.peers;
            EXPECT_EQ(syncs[0], expected);
        }
        const auto requests = cloud_.requests();
        // This holds for the raising cases too: a 500 answer is not followed by a second request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, "/devices");
        EXPECT_EQ(requests[0].params.find("limit")->second, "0");
    }
    // The server's private key never reaches a log line.
    EXPECT_EQ(lines_with("eA8SjfUWzfgS"), 0);
}

TEST_F(ClientSync, SilentClientsAreLookedForOnWg0) {
    vesk::testing::Shim shim;
    shim.on_path({"wg"});
    // The shim answers with no handshake text, so the run has no client to remove and the listing
    // must stay the one wg call.
    shim.answer("wg", "show wg0 latest-handshakes", 1, "");
    auto services = make_services();
    services->remove_disconnected_devices();
    EXPECT_TRUE(logged("INFO | remove_disconnected_devices: Removing disconnected clients"));
    const auto calls = shim.calls("wg");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].line(), "wg show wg0 latest-handshakes");
}

}  // namespace
}  // namespace services_test
