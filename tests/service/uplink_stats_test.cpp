// Uplink statistics and the LAN gateways as virtual addresses, in the
// sandbox's network: a measurement through a macvlan uplink whose far end
// (the measuring destination and a what-is-my-address service) lives in a
// namespace of its own, the statistics file as another JSON writer lays it
// out, the upload to the stand-in cloud, and addresses put on a bridge.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"
#include "tests/service/services_fixture.hpp"
#include "tests/support/fake_cloud.hpp"

namespace services_test {
namespace {

using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::read_file;
using vesk::testing::sh;

// These are the fixed paths that the services use themselves, so the tests share them and must
// leave none of the three files behind.
constexpr const char* kStatistics = "/tmp/cloud_wan_statistics";
constexpr const char* kRegistration = "/etc/vesk/cloud_registration.json";
constexpr const char* kUrlFile = "/etc/vesk/service_urls.json";

class Statistics : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        fs::remove(kStatistics);
        write_file(kRegistration, R"({"client_id": "node-3", "client_secret": "s3cret"})");
        kv("config").json_set("Cloud", ".", json{{"token", "tok-1"}});
        cloud_.on("POST", "/connection", CannedReply{200, "{}"});
        write_file(kUrlFile, "{\"log\": \"" + cloud_.url() + "\"}");
        services_ = make_services();
    }
    void TearDown() override {
        for (const char* file : {kStatistics, kRegistration, kUrlFile}) fs::remove(file);
        ServicesTest::TearDown();
    }
    std::vector<std::string> uploads() const {
        std::vector<std::string> bodies;
        for (const auto& request : cloud_.requests())
            if (request.path == "/connection") bodies.push_back(request.body);
        return bodies;
    }

    FakeCloud cloud_;
    std::unique_ptr<Services> services_;
};

TEST_F(Statistics, WhatASendingFindsDecidesWhatIsMeasuredAndSent) {
    struct Case {
        const char* what;
        const char* file;  // nullptr: none
        const char* file_after;
        std::vector<std::string> uploads;
    };
    // Laid out with an indent of four and sorted keys, as the collection writes the file. The
    // upload carries the same records on one line, while the file must stay the same byte for
    // byte.
    const char* records =
        "[\n    {\n        \"jitter\": 0.5,\n        \"latency\": 1.25,\n        \"loss\": 0,\n"
        "        \"private_interface_id\": 7,\n        \"public_ip\": \"203.0.113.9\",\n"
        "        \"time\": \"2026-12-18T10:00:00\"\n    }\n]";
    const std::vector<Case> cases = {
        {"no file and no uplink: an empty array, nothing sent", nullptr, "[]", {}},
        {"an empty array: nothing measured or sent", "[]", "[]", {}},
        {"records: sent as they are, the file kept",
         records,
         records,
         {R"([{"jitter": 0.5, "latency": 1.25, "loss": 0, "private_interface_id": 7, "public_ip": "203.0.113.9", "time": "2026-12-18T10:00:00"}])"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Requests and file are cleared for each case, so uploads of an earlier one do not count
        // and the case without a file really starts without one.
        cloud_.clear();
        fs::remove(kStatistics);
        if (c.file) write_file(kStatistics, c.file);
        services_->send_wan_statistics();
        EXPECT_EQ(read_file(kStatistics), c.file_after);
        EXPECT_EQ(uploads(), c.uploads);
    }
    // A measured uplink leaves a key in database 7. None may be there, since no case has an uplink
    // to measure.
    EXPECT_EQ(vesk::testing::redis({"DBSIZE"}, vesk::testing::kRedisPort, 7), "0");
    EXPECT_TRUE(logged("INFO | services.send_wan_statistics: Collect wan statistics and send to cloud"));
    EXPECT_TRUE(logged("INFO | services.collect_wan_network_data: Collecting wan network data statistics"));

    // A file that is no JSON goes to the caller and stays as it is.
    write_file(kStatistics, "[{");
    // The error must not lead to a new measurement either, which would replace the broken file
    // with a valid array.
    EXPECT_ANY_THROW(services_->send_wan_statistics());
    EXPECT_EQ(read_file(kStatistics), "[{");
}

TEST_F(Statistics, APlantedLinkIsNeitherReadNorWrittenThrough) {
    const fs::path victim = vesk::testing::sandbox_dir() / "uplink-stats-victim";
    write_file(victim, R"([{"planted": true}])");
    fs::create_symlink(victim, kStatistics);
    // The link counts as no file: its target's record is not uploaded, a measurement runs instead,
    // and its empty array replaces the link itself rather than the target's content.
    services_->send_wan_statistics();
    EXPECT_TRUE(uploads().empty());
    EXPECT_FALSE(fs::is_symlink(kStatistics));
    EXPECT_EQ(read_file(kStatistics), "[]");
    EXPECT_EQ(read_file(victim), R"([{"planted": true}])");

    // The path now holds a regular file, which has to go before a link can be made there again.
    // This time the collection is called directly, to check the writing apart from the reading.
    fs::remove(kStatistics);
    fs::create_symlink(victim, kStatistics);
    services_->collect_wan_network_data();
    EXPECT_FALSE(fs::is_symlink(kStatistics));
    EXPECT_EQ(read_file(victim), R"([{"planted": true}])");
    fs::remove(victim);
}

// One thread rewrites the file without pause while the other reads it 300 times. A file emptied
// and filled in place could be read empty or cut short, which is no valid JSON and would make the
// sending throw.
TEST_F(Statistics, ASendingNeverReadsHalfAFile) {
    write_file(kStatistics, "[]");
    std::atomic<bool> stop = false;
    // The writer has its own Services object, so the two threads meet at the file and do not share
    // the fixture's object.
    std::thread writer([&] {
        Services own;
        while (!stop) own.collect_wan_network_data();
    });
    int failures = 0;
    for (int round = 0; round < 300; ++round) {
        // Exceptions are counted here and not let out, because leaving the test before the writer
        // is joined would end the whole process.
        try {
            services_->send_wan_statistics();
        } catch (const std::exception&) {
            ++failures;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(failures, 0);
}

// The differences keep their signs while they are summed: 10, 30, 20 gives +20 and -10, a mean of
// 10 / 2 = 5, where absolute differences would give 15. The sign is dropped at the end, so 30, 10
// gives 20. With fewer than two samples there is no difference to average and the result is 0.
TEST_F(Statistics, JitterIsTheSignedMeanMadeAbsolute) {
    const std::vector<std::pair<std::vector<double>, double>> cases = {
        {{10, 30, 20}, 5}, {{30, 10}, 20}, {{}, 0}, {{7}, 0}, {{1, 2.5, 2}, 0.5}};
    for (const auto& [samples, expected] : cases) {
        SCOPED_TRACE(samples.size());
        EXPECT_DOUBLE_EQ(Services::get_jitter(samples), expected);
    }
}

// A tap this test holds open, two bridge-mode macvlans on it: the uplink
// here, and in a namespace of its own the measuring destination with a
// what-is-my-address service on port 8080.
class LiveStatistics : public Statistics {
protected:
    void SetUp() override {
        Statistics::SetUp();
        // The tap exists as long as this descriptor is open. O_CLOEXEC keeps it from the commands
        // started later, so a server left in the background cannot hold the link after the test
        // closes it.
        tap_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(tap_, 0);
        ifreq request{};
        // A tap carries Ethernet frames, which the macvlans need, and IFF_NO_PI leaves out the
        // extra header before each frame.
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(request.ifr_name, "ustap0", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(tap_, TUNSETIFF, &request), 0);
        // The second macvlan is moved before it gets its address, because a link loses its
        // addresses when it changes namespace. In bridge mode the two reach each other directly,
        // so nothing has to read from the tap.
        const auto made =
            sh("ip link set ustap0 up && "
               "ip link add usmv0 link ustap0 type macvlan mode bridge && "
               "ip link add usmv1 link ustap0 type macvlan mode bridge && "
               "ip netns add uspeer && ip link set usmv1 netns uspeer && "
               "ip addr add 198.51.100.1/24 dev usmv0 && ip link set usmv0 up && "
               "ip netns exec uspeer ip addr add 198.51.100.2/24 dev usmv1 && "
               "ip netns exec uspeer ip link set lo up && ip netns exec uspeer ip link set usmv1 up");
        ASSERT_EQ(made.status, 0) << made.output;
        site_ = vesk::testing::sandbox_dir() / "uplink-stats-site";
        fs::create_directories(site_);
        // The service returns the address with a line break, while the record is expected to hold
        // the address without it.
        write_file(site_ / "ip", "203.0.113.9\n");
        start_address_service();
        services_->measuring_destination = "198.51.100.2";
        // The URL is a static member shared by the whole process. It is saved here so that later
        // tests get it back.
        saved_url_ = library::helper::helper::ServiceSettings::what_is_my_ip_url;
        library::helper::helper::ServiceSettings::what_is_my_ip_url = "http://198.51.100.2:8080/ip";
        // Row 7 is the working uplink. Row 8 has no link behind it, so its measurement fails. Row
        // 9 is a bridge and must give neither a record nor an error.
        mysql(
            "INSERT INTO network_interfaces (id, name, type, ip) VALUES (7, 'usmv0', 'wan', NULL), "
            "(8, 'usgone0', 'pppoe', '192.0.2.5'), (9, 'usbr5', 'bridge', '10.0.0.1')");
    }
    void TearDown() override {
        library::helper::helper::ServiceSettings::what_is_my_ip_url = saved_url_;
        // The processes go first, since a namespace lives on while one still runs in it, and with
        // it the macvlan inside.
        sh("ip netns pids uspeer | xargs -r kill; ip netns del uspeer; ip link del usmv0");
        if (tap_ >= 0) ::close(tap_);
        fs::remove_all(site_);
        Statistics::TearDown();
    }
    void start_address_service() {
        // Started in the background with its output sent away, so that the shell command returns
        // without waiting for the server to end.
        sh("ip netns exec uspeer /usr/bin/python3 -m http.server 8080 --bind 198.51.100.2 --directory " +
           site_.string() + " >/dev/null 2>&1 &");
        // The server needs a moment before it listens. Up to a hundred tries are made with a tenth
        // of a second between them, and the set-up fails if none of them gets the address.
        for (int n = 0; n < 100; ++n) {
            if (sh("ip netns exec uspeer curl -s --max-time 1 http://198.51.100.2:8080/ip")
                    .output.find("203.0.113.9") != std::string::npos)
                return;
            ::usleep(100000);
        }
        FAIL() << "the address service did not start";
    }

    int tap_ = -1;
    fs::path site_;
    std::string saved_url_;
};

TEST_F(LiveStatistics, AMeasuredUplinkAndOneThatFails) {
    const json records = services_->collect_wan_network_data();
    // The failing row 8 adds no record and does not stop the collection.
    ASSERT_EQ(records.size(), 1u) << records.dump();
    const json& record = records[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    // The returned record keeps the order in which its members were set, while the file has them
    // sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "private_interface_id", "public_ip", "latency", "loss",
                                              "jitter"}));
    EXPECT_EQ(record["private_interface_id"], 7);
    EXPECT_EQ(record["public_ip"], "203.0.113.9");
    EXPECT_EQ(record["loss"], 0);
    EXPECT_TRUE(record["latency"].is_number()) << record.dump();
    // Date and time to the second take 19 characters, as in 2026-12-18T10:00:00, with the T at
    // index 10 and neither fraction nor time zone.
    EXPECT_EQ(record["time"].get<std::string>().size(), 19u);
    EXPECT_EQ(record["time"].get<std::string>()[10], 'T');

    // The file as python3's json.dumps(indent=4, sort_keys=True) writes it.
    const auto python = sh(std::string("/usr/bin/python3 -c 'import json,sys; "
                                       "sys.stdout.write(json.dumps(json.load(open(\"") +
                           kStatistics + "\")), indent=4, sort_keys=True))'");
    ASSERT_EQ(python.status, 0) << python.output;
    // Compared byte for byte, so indent, key order, number format and the missing line break at
    // the end all have to agree with Python's.
    EXPECT_EQ(read_file(kStatistics), python.output);
    // One measurement stored in wan_stats.
    EXPECT_EQ(vesk::testing::redis({"DBSIZE"}, vesk::testing::kRedisPort, 7), "1");
    const auto errors = error_lines();
    ASSERT_FALSE(errors.empty());
    // The error names the uplink by the id of its row, not by its interface name.
    EXPECT_EQ(errors[0], "ERROR | Collecting WAN Information: Error collecting 8 wan information");

    // The sending reads the file and sends its records; without the file it measures first.
    services_->send_wan_statistics();
    ASSERT_EQ(uploads().size(), 1u);
    // Parsed before comparing, because upload and file hold the same records in different layouts.
    EXPECT_EQ(json::parse(uploads()[0]), json::parse(read_file(kStatistics)));
    EXPECT_EQ(cloud_.requests()[0].header("Authorization"), "Bearer tok-1");

    // Without an answer of the address service: the address the system reports.
    sh("ip netns pids uspeer | xargs -r kill");
    // With the file still there, the sending would upload the old records instead of measuring
    // again.
    fs::remove(kStatistics);
    services_->send_wan_statistics();
    ASSERT_EQ(uploads().size(), 2u);
    const json sent = json::parse(uploads()[1]);
    ASSERT_EQ(sent.size(), 1u);
    // This is the address that the set-up put on usmv0.
    EXPECT_EQ(sent[0]["public_ip"], "198.51.100.1");

    // With an address in the uplink's row, that address.
    mysql("UPDATE network_interfaces SET ip = '192.0.2.44' WHERE id = 7");
    const json own = services_->collect_wan_network_data();
    ASSERT_EQ(own.size(), 1u) << own.dump();
    // The row's address comes before the one on the link, which is still 198.51.100.1.
    EXPECT_EQ(own[0]["public_ip"], "192.0.2.44");
}

// --- virtual gateway addresses

class VirtualAddresses : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        // The bridge needs no port, as these tests only put addresses on it and take them off.
        const auto made = sh("ip link add usbr0 type bridge && ip link set usbr0 up");
        ASSERT_EQ(made.status, 0) << made.output;
        services_ = make_services();
    }
    void TearDown() override {
        sh("ip link del usbr0");
        ServicesTest::TearDown();
    }
    // Gives address and prefix length, one per line, and an empty text when the bridge has none.
    static std::string addresses() { return sh("ip -4 -o addr show dev usbr0 | awk '{print $4}'").output; }

    std::unique_ptr<Services> services_;
};

TEST_F(VirtualAddresses, AddAgainDeleteAndRowsThatCannotFormAnAddress) {
    // The wan row is left out although it has a gateway and a network. The vlan row without a
    // gateway stays in the list, so that the assignment can report it.
    mysql(
        "INSERT INTO network_interfaces (name, type, gateway, network) VALUES "
        "('usbr0', 'bridge', '10.91.0.1', '10.91.0.0/24'), ('usvl0', 'vlan', NULL, '10.93.0.0/24'), "
        "('usbr9', 'bridge', '10.92.0.1', '10.92.0.0/24'), ('uswan', 'wan', '10.94.0.1', '10.94.0.0/24')");
    const json entries = services_->_get_interface_gateways();
    ASSERT_EQ(entries.size(), 3u) << entries.dump();
    EXPECT_EQ(platform::json_text::compact(entries[0]),
              R"({"name": "usbr0", "gateway": "10.91.0.1", "network": "10.91.0.0/24"})");

    // usvl0 has no gateway and usbr9 no link: both reported, usbr0 done.
    EXPECT_FALSE(services_->_assign_virtual_ips(entries));
    EXPECT_NE(addresses().find("10.91.0.1/24"), std::string::npos) << addresses();
    EXPECT_EQ(error_lines(),
              (std::vector<std::string>{"ERROR | ha_protomotion: No gateway or network for usvl0, skipped",
                                        "ERROR | ha_protomotion: Failed to set 10.92.0.1/24 on usbr9"}));

    const json bridge = json::array({entries[0]});
    // Neither operation may be repeated unnoticed: adding an address that is there already is
    // reported as a failure, and so is removing one that is gone.
    EXPECT_FALSE(services_->_assign_virtual_ips(bridge));
    EXPECT_EQ(error_lines().back(), "ERROR | ha_protomotion: Failed to set 10.91.0.1/24 on usbr0");
    EXPECT_TRUE(services_->_unassign_virtual_ips(bridge));
    EXPECT_EQ(addresses(), "");
    EXPECT_FALSE(services_->_unassign_virtual_ips(bridge));
    EXPECT_EQ(error_lines().back(), "ERROR | ha_demotion: Failed to remove 10.91.0.1/24 on usbr0");
    // With nothing to do, nothing has failed, so an empty list counts as success.
    EXPECT_TRUE(services_->_assign_virtual_ips(json::array()));

    // Values that could change the command are refused before it runs.
    const json hostile =
        json::array({{{"name", "-x"}, {"gateway", "10.91.0.1"}, {"network", "10.91.0.0/24"}},
                     {{"name", "usbr0"}, {"gateway", "10.91.0.1;reboot"}, {"network", "10.91.0.0/24"}},
                     {{"name", "usbr0"}, {"gateway", "10.91.0.1"}, {"network", "10.91.0.0/24 dev lo"}},
                     {{"name", "usbr0"}, {"gateway", "10.91.0.1"}, {"network", "10.91.0.0/33"}}});
    // The log still holds the earlier errors, so the new ones are counted from here: one for each
    // of the four entries.
    const auto before = error_lines().size();
    EXPECT_FALSE(services_->_assign_virtual_ips(hostile));
    EXPECT_EQ(error_lines().size(), before + 4);
    // Three of the entries name the existing bridge, two of them with a valid gateway as well.
    // That it still has no address shows that no entry was carried out in part, not even the one
    // whose prefix length of 33 is just over the limit of 32.
    EXPECT_EQ(addresses(), "");
}

}  // namespace
}  // namespace services_test
