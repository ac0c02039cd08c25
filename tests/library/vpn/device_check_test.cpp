// The idle WireGuard device check: handshake ages against the injected
// clock, the device rows it removes and the events the stand-in cloud
// receives, and real latest handshakes of wireguard-go links on loopback.

#include <gtest/gtest.h>

#include <regex>

#include "library/database/kvlink.hpp"
#include "library/device/device.hpp"
#include "library/helper/api.hpp"
#include "library/vpn/wireguard.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

using library::vpn::wireguard::ConfigurationError;
using library::vpn::wireguard::DeviceCheck;
using json = nlohmann::ordered_json;
using vesk::testing::CannedReply;
using vesk::testing::mysql;
using vesk::testing::write_file;

// The age tests fix the current time here, so a handshake age is plain arithmetic and the reported
// time can be written out. The loopback test leaves the real clock in place.
constexpr std::time_t kNow = 1'800'000'000;
const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
const std::string kKeyC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=";

// Drops the exit status and keeps the output alone, so a caller that needs to know of success must
// make the command print something, as the "ok" of set_up does.
std::string sh(const std::string& command) {
    return vesk::testing::sh(command).output;
}

// Runs once before the first test, not per test; gtest owns and deletes the object registered
// below.
class PrivateFolders : public ::testing::Environment {
public:
    void SetUp() override {
        vesk::testing::private_tmpfs("/var/log/VESK");
        vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        // wireguard-go keeps its control sockets under /var/run/wireguard, normally the same
        // folder, and wg looks for userspace links there.
        vesk::testing::private_tmpfs("/run/wireguard");
    }
};
::testing::Environment* const private_folders = ::testing::AddGlobalTestEnvironment(new PrivateFolders);

// Ties the three ends of a check together: the handshake list comes from a recorded wg, the device
// rows live in the database, and events arrive at cloud_. Tests fill the table, run
// checker(...).get_devices() and compare macs() and events().
class IdleDevices : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node-7", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        // Points the "log" service at this test's own cloud_, which is how a POST to /event ends
        // up in events().
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::compact(json{{"log", cloud_.url() + "/"}}));
        library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".",
                                                                               json{{"token", "tok-1"}});
        // Accepting events is the default; a test that wants a refusal registers another reply for
        // the same route.
        cloud_.on("POST", "/event", CannedReply{200, "{}"});
    }
    // The URL in this file belongs to cloud_, which dies with the test, so the file must not
    // outlive it.
    void TearDown() override { std::filesystem::remove("/etc/vesk/service_urls.json"); }

    // The check of wg0 with `output` as the handshake list.
    DeviceCheck checker(const std::string& output, int rc = 0) {
        shim_.on_path({"wg"});
        // Clearing first lets one test call this twice with different lists without the earlier
        // answer remaining.
        shim_.clear_rules();
        shim_.answer("wg", "show wg0 latest-handshakes", rc, output);
        DeviceCheck check("wg0");
        check.clock = [] { return kNow; };
        return check;
    }
    // `site` goes into the SQL unquoted, so it must be a number or the word NULL; the other values
    // are quoted as text.
    static void device(const std::string& mac, const std::string& ip, const std::string& name,
                       const std::string& key, const std::string& site = "NULL") {
        mysql("INSERT INTO device (mac, ip, name, public_key, site_id, node_id) VALUES ('" + mac + "', '" +
              ip + "', '" + name + "', '" + key + "', " + site + ", NULL)");
    }
    // Ordering by id gives insertion order, so results can be compared with a literal array.
    static json macs() {
        json out = json::array();
        for (const json& row : mysql("SELECT mac FROM device ORDER BY id")) out.push_back(row["mac"]);
        return out;
    }
    // Keeps the order of arrival and skips requests to other paths.
    std::vector<json> events() const {
        std::vector<json> out;
        for (const auto& request : cloud_.requests())
            if (request.path == "/event") out.push_back(json::parse(request.body));
        return out;
    }

    vesk::testing::FakeCloud cloud_;
    vesk::testing::Shim shim_;
};

TEST_F(IdleDevices, HandshakeAgesAgainstTheClock) {
    struct Case {
        std::string output;
        bool removed;
    };
    // The limit is inclusive: an age of 179 seconds stays and 180 goes. A time of 0 means no
    // handshake yet and counts as very old, while a time 50 seconds ahead gives an age of -50 and
    // stays. Fields split on runs of blanks, a third field is ignored, and a line without a time
    // is skipped.
    const std::vector<Case> cases = {
        {kKeyA + "\t" + std::to_string(kNow - 179), false},
        {kKeyA + "\t" + std::to_string(kNow - 180), true},
        {kKeyA + "\t0", true},
        {kKeyA + "\t" + std::to_string(kNow + 50), false},
        {"  " + kKeyA + " \t " + std::to_string(kNow - 500) + " \textra", true},
        {"", false},
        {kKeyA, false},
    };
    for (const auto& c : cases) {
        // A case may leave its device behind or remove it, so the table is refilled with exactly
        // one row each round.
        mysql("DELETE FROM device");
        device("02:00:00:00:00:01", "10.8.0.2", "phone", kKeyA);
        cloud_.clear();
        cloud_.on("POST", "/event", CannedReply{200, "{}"});
        checker(c.output).get_devices();
        EXPECT_EQ(macs().empty(), c.removed) << c.output;
        // Removal and report go together: one event for a removed row, none for a kept one.
        EXPECT_EQ(events().size(), c.removed ? 1u : 0u) << c.output;
    }

    mysql("DELETE FROM device");
    device("02:00:00:00:00:01", "10.8.0.2", "phone", kKeyA);
    // The list itself would condemn the device, so only the exit status of 1 can be what keeps it.
    checker(kKeyA + "\t0", 1).get_devices();
    EXPECT_EQ(macs().size(), 1u) << "a failed command removes nothing";
}

// Two rows share key A, key C is listed without a row, and key B has a row but is not listed. Both
// rows of A go, C is passed over, and B stays because absence from the list is no sign of
// idleness.
TEST_F(IdleDevices, EachRecordOfAKeyIsReportedThenDeleted) {
    device("02:00:00:00:00:01", "10.8.0.2", "phone", kKeyA, "5");
    device("02:00:00:00:00:02", "10.8.0.3", "laptop", kKeyA, "6");
    device("02:00:00:00:00:03", "10.8.0.4", "tablet", kKeyB);
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    checker(kKeyA + "\t0\n" + kKeyC + "\t0").get_devices();
    ::unsetenv("TZ");
    ::tzset();

    EXPECT_EQ(macs(), json::array({"02:00:00:00:00:03"}));
    const auto posted = events();
    ASSERT_EQ(posted.size(), 2u);
    // 1'800'000'000 is 2027-01-15T08:00:00Z; Kiritimati is 14 hours ahead.
    EXPECT_EQ(posted[0], json({{"ip", "10.8.0.2"},
                               {"mac", "02:00:00:00:00:01"},
                               {"time", "2027-01-15T22:00:00"},
                               {"name", "phone"},
                               {"user_id", nullptr},
                               {"event", "remove"}}));
    // Events follow the order in which the rows were inserted.
    EXPECT_EQ(posted[1]["mac"], "02:00:00:00:00:02");
    EXPECT_EQ(posted[1]["name"], "laptop");
    const auto request = cloud_.requests().back();
    EXPECT_EQ(request.method, "POST");
}

TEST_F(IdleDevices, AStaticDeviceStaysUnreported) {
    device("02:00:00:00:00:01", "10.8.0.2", "printer", kKeyA);
    // The tag is the one difference from the devices removed elsewhere; with a handshake time of 0
    // this one would otherwise go.
    library::device::device::Device("02:00:00:00:00:01")
        .add_tag("static", {{"ip", "10.8.0.2"}, {"subnet", "10.8.0.0/24"}}, nullptr, nullptr, true);
    checker(kKeyA + "\t0").get_devices();
    EXPECT_EQ(macs().size(), 1u);
    EXPECT_TRUE(events().empty());
}

TEST_F(IdleDevices, ABadTimeStopsTheCheckAfterTheLinesBeforeIt) {
    device("02:00:00:00:00:01", "10.8.0.2", "a", kKeyA);
    device("02:00:00:00:00:02", "10.8.0.3", "b", kKeyB);
    device("02:00:00:00:00:03", "10.8.0.4", "c", kKeyC);
    // Lines are handled one at a time with no rollback: A is already deleted when "abc" fails to
    // parse, and C, though just as stale, is never reached.
    EXPECT_THROW(checker(kKeyA + "\t0\n" + kKeyB + "\tabc\n" + kKeyC + "\t0").get_devices(),
                 std::invalid_argument);
    EXPECT_EQ(macs(), json::array({"02:00:00:00:00:02", "02:00:00:00:00:03"}));
}

TEST_F(IdleDevices, ARefusedReportKeepsTheRecordForTheNextCheck) {
    device("02:00:00:00:00:01", "10.8.0.2", "phone", kKeyA);
    cloud_.on("POST", "/event", CannedReply{500, "{}"});
    // The report is sent before the row is deleted, so the exception from a 500 reply leaves the
    // row in place and a later check can try again.
    EXPECT_THROW(checker(kKeyA + "\t0").get_devices(), library::helper::api::RequestError);
    EXPECT_EQ(macs().size(), 1u);

    cloud_.on("POST", "/event", CannedReply{200, "{}"});
    checker(kKeyA + "\t0").get_devices();
    EXPECT_TRUE(macs().empty());
}

TEST_F(IdleDevices, HostileNamesRunNothing) {
    shim_.on_path({"wg"});
    // The constructor itself refuses these, before any command is built. The last name has 16
    // characters, one more than Linux allows for an interface.
    for (const std::string name : {"../x", "wg0;id", "a:b", "wg0123456789abcd"})
        EXPECT_THROW(DeviceCheck{name}, ConfigurationError) << name;
    EXPECT_TRUE(shim_.lines().empty());
}

// Two wireguard-go links paired over loopback, and a peer that never
// answers: the silent peer's device goes, the live one's stays.
TEST_F(IdleDevices, RealHandshakesOfLinksOnLoopback) {
    const std::string a_key = sh("wg genkey | tr -d '\\n'");
    const std::string b_key = sh("wg genkey | tr -d '\\n'");
    const std::string a_pub = sh("printf '%s' '" + a_key + "' | wg pubkey | tr -d '\\n'");
    const std::string b_pub = sh("printf '%s' '" + b_key + "' | wg pubkey | tr -d '\\n'");
    // The private half is discarded in the pipe, so nothing can ever complete a handshake for this
    // key.
    const std::string silent = sh("wg genkey | wg pubkey | tr -d '\\n'");
    // wg set reads a private key from a file, not from its arguments; set_up derives the path from
    // the link name, so the two must agree.
    write_file("/tmp/wga.key", a_key);
    write_file("/tmp/wgb.key", b_key);
    // The steps are chained with &&, so "ok" is printed only if all of them worked. Loopback is
    // raised first if it is down, since both endpoints are on 127.0.0.1.
    const auto set_up = [](const std::string& link, int port, const std::string& address) {
        return sh("ip link show lo | grep -q UP || ip link set lo up; wireguard-go " + link +
                  " >/dev/null 2>&1 && " + "wg set " + link + " private-key /tmp/" + link +
                  ".key listen-port " + std::to_string(port) + " && ip addr add " + address + " dev " + link +
                  " && ip link set " + link + " up && echo ok");
    };
    ASSERT_EQ(set_up("wga", 51901, "10.77.0.1/24"), "ok\n");
    ASSERT_EQ(set_up("wgb", 51902, "10.77.1.1/24"), "ok\n");
    sh("wg set wga peer " + b_pub + " allowed-ips 10.77.5.0/24 endpoint 127.0.0.1:51902");
    sh("wg set wga peer " + silent + " allowed-ips 10.77.9.9/32 endpoint 127.0.0.1:9");
    sh("wg set wgb peer " + a_pub + " allowed-ips 10.77.0.0/24 endpoint 127.0.0.1:51901");
    // Unlike wg-quick, wg set adds no routes for allowed-ips, so without these the pings would not
    // enter wga.
    sh("ip route add 10.77.5.0/24 dev wga; ip route add 10.77.9.9/32 dev wga");
    // A packet for the far side's network (routed through wga, unlike the
    // address of wgb, which is local) starts the handshake; the silent peer
    // gets one too and never answers.
    std::string handshakes;
    // The ping replies don't matter, only the handshake they trigger. The loop ends once the time
    // listed for b_pub is no longer 0, or after ten rounds.
    for (int attempt = 0; attempt < 10; ++attempt) {
        sh("ping -c 1 -W 1 10.77.5.5 >/dev/null 2>&1; ping -c 1 -W 1 10.77.9.9 >/dev/null 2>&1");
        handshakes = sh("wg show wga latest-handshakes");
        if (handshakes.find(b_pub + "\t0") == std::string::npos) break;
    }

    device("02:00:00:00:00:01", "10.77.5.5", "live", b_pub);
    device("02:00:00:00:00:02", "10.77.9.9", "silent", silent);
    // Built directly, not through checker(), so it reads the real wg list against the real clock:
    // the live peer is seconds old, the silent one still at 0.
    DeviceCheck check("wga");
    check.get_devices();
    // The links are removed before the expectations, so a failed one does not leave them behind.
    sh("ip link del wga; ip link del wgb");

    EXPECT_EQ(macs(), json::array({"02:00:00:00:00:01"})) << handshakes;
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0]["name"], "silent");
}

}  // namespace
