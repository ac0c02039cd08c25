// Device events posted to the stand-in cloud's log service: the record's
// members in order, the local time, the id fall-backs and conversions, the
// ARP log line, and the failures that reach the caller.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include "library/database/kvlink.hpp"
#include "library/log/arpmessen.hpp"
#include "platform/json_text.hpp"
#include "platform/localtime.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

namespace fs = std::filesystem;
using library::device::device::Device;
using library::log::arpmessen::ArpMessenger;
using json = nlohmann::ordered_json;
using vesk::testing::CannedReply;
using vesk::testing::write_file;

// The file lies under /var/log/VESK, which the environment below sets up before the first test
// runs.
constexpr const char* kArpLog = "/var/log/VESK/arp_log/info.log";

// The ARP log of this program's own.
class PrivateLogFolder : public ::testing::Environment {
public:
    // Googletest calls this once, ahead of every fixture's SetUp, and takes ownership of the
    // registered object, so nothing here deletes it.
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
::testing::Environment* const private_log_folder = ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

// Each test gets its own cloud, time zone and registration, and then drives a real ArpMessenger.
// The results are read from the recorded requests and from the lines added to the ARP log.
class ArpEvents : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: far from the host's zone
        ::tzset();
        // The failure test deletes this file to provoke MissingCredentials, so it is written anew
        // before each test.
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node-7", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        // The base address ends in a slash, and the requests are expected at exactly /event, so
        // the joined path must not hold a second slash.
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::compact(json{{"log", cloud_.url() + "/"}}));
        // The token stored here is the one the first test expects back as "Bearer tok-1".
        library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".",
                                                                               json{{"token", "tok-1"}});
        cloud_.on("POST", "/event", CannedReply{200, "{}"});
        // The log outlives a single test, so the count taken here marks where this test's lines
        // begin.
        arp_lines_before_ = vesk::testing::log_lines(kArpLog).size();
    }
    void TearDown() override {
        // The zone needs undoing too, since it belongs to the process: after unsetenv, tzset makes
        // the C library drop the zone it had loaded.
        fs::remove("/etc/vesk/service_urls.json");
        ::unsetenv("TZ");
        ::tzset();
    }

    // The ids are JSON rather than integers so that a test can pass nullptr for a record without
    // them. The defaults 1 and 2 are the values the fall-back cases expect.
    static Device device(const json& site_id = 1, const json& node_id = 2) {
        Device record("02:00:00:00:00:01", site_id, node_id);
        record.ip = "10.0.0.1";
        record.name = "printer";
        return record;
    }
    // Bodies are parsed as ordered JSON, which keeps the members in the order they were sent. A
    // request to any other route fails the test here.
    std::vector<json> posted() const {
        std::vector<json> bodies;
        for (const auto& request : cloud_.requests()) {
            EXPECT_EQ(request.method + " " + request.path, "POST /event");
            bodies.push_back(json::parse(request.body));
        }
        return bodies;
    }

    // The ARP log's lines written since the test began.
    std::vector<std::string> arp_lines() const {
        auto lines = vesk::testing::log_lines(kArpLog);
        // The smaller of the two counts keeps the erase within the vector: with 5 lines before and
        // only 3 now, 3 are erased and the result is empty.
        lines.erase(lines.begin(),
                    lines.begin() + static_cast<long>(std::min(arp_lines_before_, lines.size())));
        return lines;
    }

    vesk::testing::FakeCloud cloud_;
    std::size_t arp_lines_before_ = 0;
};

// Gives the expected "time" member for a moment, in the same zone as the sender because both run
// in this process.
std::string local_time_text(std::time_t when) {
    const std::tm local = platform::localtime::local_time(when);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

TEST_F(ArpEvents, PostsTheNineMembersInOrderThenLogsThem) {
    ArpMessenger arp;
    // The clock is read on both sides of the call because the second may change during it: between
    // 10:00:00 and 10:00:01 either text is right.
    const std::time_t before = std::time(nullptr);
    arp.send_arp_event("new", device(), "12", "203.0.113.7");
    const std::time_t after = std::time(nullptr);
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), 1u);
    const json& body = bodies[0];
    std::vector<std::string> members;
    for (const auto& item : body.items()) members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{"ip", "mac", "time", "name", "user_id", "event", "public_ip",
                                                 "site_id", "node_id"}));
    EXPECT_EQ(body["ip"], "10.0.0.1");
    EXPECT_EQ(body["mac"], "02:00:00:00:00:01");
    EXPECT_EQ(body["name"], "printer");
    EXPECT_EQ(body["user_id"], 12);
    // The type is checked apart from the value because JSON numbers compare across types, so 12.0
    // would pass the line above. The id was given as the text "12".
    EXPECT_TRUE(body["user_id"].is_number_integer());
    EXPECT_EQ(body["event"], "new");
    EXPECT_EQ(body["public_ip"], "203.0.113.7");
    EXPECT_EQ(body["site_id"], 1);
    EXPECT_EQ(body["node_id"], 2);
    // Local time in the zone of TZ, whole seconds, no zone suffix.
    const std::string time = body["time"];
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << time;
    EXPECT_TRUE(time == local_time_text(before) || time == local_time_text(after)) << time;
    EXPECT_EQ(cloud_.requests()[0].header("Authorization"), "Bearer tok-1");

    const auto lines = arp_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Dumping the parsed body again gives the same text only because the member order was kept, so
    // this also checks the order in the log.
    EXPECT_EQ(lines[0], "INFO | ARP LOG: " + platform::json_text::compact(body));
}

TEST_F(ArpEvents, IdsFallBackToTheRecordsAndConvert) {
    ArpMessenger arp;
    struct Case {
        const char* name;
        json user_id, site_id, node_id;
        json sent_user, sent_site, sent_node;
    };
    // Null, 0, empty text and false all count as not given, so the site and node become the
    // record's 1 and 2. The user id has no such fall-back and is sent as null. Text is converted,
    // a leading space included: " 8" becomes 8.
    const std::vector<Case> cases = {
        {"nothing given", nullptr, nullptr, nullptr, nullptr, 1, 2},
        {"zero and empty text", nullptr, 0, "", nullptr, 1, 2},
        {"false", nullptr, false, false, nullptr, 1, 2},
        {"given", 7, 5, 6, 7, 5, 6},
        {"given as text", " 8", "15", "16", 8, 15, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping the earlier cases' requests makes bodies[0] the one of this case.
        cloud_.clear();
        arp.send_arp_event("remove", device(), c.user_id, nullptr, c.site_id, c.node_id);
        const auto bodies = posted();
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0]["user_id"], c.sent_user);
        EXPECT_EQ(bodies[0]["site_id"], c.sent_site);
        EXPECT_EQ(bodies[0]["node_id"], c.sent_node);
        EXPECT_EQ(bodies[0]["event"], "remove");
        EXPECT_EQ(bodies[0]["public_ip"], nullptr);
    }
}

TEST_F(ArpEvents, ValuesThatAreNoIntegersRaiseBeforeAnythingIsSent) {
    ArpMessenger arp;
    // With null ids in the record there is nothing to fall back to, so the first call fails, and
    // the second still fails for the node id although its site id is given.
    const Device without_ids = device(nullptr, nullptr);
    EXPECT_THROW(arp.send_arp_event("remove", without_ids), std::invalid_argument);
    EXPECT_THROW(arp.send_arp_event("remove", without_ids, nullptr, nullptr, 1, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(arp.send_arp_event("new", device(), "x"), std::invalid_argument);
    EXPECT_THROW(arp.send_arp_event("new", device(), nullptr, nullptr, "site"), std::invalid_argument);
    // All three ids must therefore be converted before the request is made; otherwise a half-valid
    // event could reach the cloud.
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_TRUE(arp_lines().empty());
}

TEST_F(ArpEvents, AFailedPostRaisesAndLogsNothing) {
    cloud_.on("POST", "/event", CannedReply{500, R"({"error": "down"})"});
    ArpMessenger arp;
    EXPECT_THROW(arp.send_arp_event("new", device()), library::helper::api::RequestError);
    // Exactly one request shows that a refused post is not tried again.
    EXPECT_EQ(cloud_.requests().size(), 1u);

    fs::remove("/etc/vesk/cloud_registration.json");
    cloud_.clear();
    // A new messenger is built after the file is gone, so it cannot hold credentials read earlier.
    ArpMessenger unregistered;
    EXPECT_THROW(unregistered.send_arp_event("new", device()), library::helper::api::MissingCredentials);
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_TRUE(arp_lines().empty());
}

}  // namespace
