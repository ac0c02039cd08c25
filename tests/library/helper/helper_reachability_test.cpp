/*
 * Checks how Helper finds out whether a host answers, how steady its answers are, and which public
 * address the machine has. Pings go to addresses inside the network namespace, and the public
 * address comes from a FakeCloud server in place of the real services. The PublicIp fixture
 * redirects two static settings to that server before a test and restores them afterwards, so the
 * tests need no Internet access.
 */
#include <gtest/gtest.h>

#include "library/helper/helper.hpp"
#include "library/helper/product.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"

using library::helper::helper::Helper;
using library::helper::helper::ServiceSettings;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::sh;

TEST(Ping, EchoInsideTheNamespace) {
    sh("ip link del vkrc0 2>/dev/null");
    ASSERT_EQ(
        sh("ip link add vkrc0 type bridge && ip link set vkrc0 up && ip addr add 10.107.1.1/24 dev vkrc0")
            .status,
        0);
    const std::vector<std::pair<std::string, bool>> cases = {{"127.0.0.1", true},
                                                             {"10.107.1.1", true},
                                                             {"10.107.1.9", false},
                                                             {"::1", true},
                                                             {"not-an-address", false}};
    for (const auto& [address, answers] : cases) {
        EXPECT_EQ(Helper::ip_ping_check(address), answers) << address;
        EXPECT_EQ(Helper::device_ping_check(address, 2, 1), answers) << address;
    }
    sh("ip link del vkrc0");
}

TEST(GetJitter, MeanOfAbsoluteDifferences) {
    // Fewer than two times have no difference and give 0. Signs are dropped before averaging: 10,
    // 20, 10 gives (10 + 10) / 2 = 10, and 1, 4, 2, 2 gives (3 + 2 + 0) / 3.
    const std::vector<std::pair<std::vector<double>, double>> cases = {{{}, 0},
                                                                       {{12.5}, 0},
                                                                       {{10, 20, 30}, 10},
                                                                       {{10, 20, 10}, 10},
                                                                       {{30, 20, 10}, 10},
                                                                       {{10, 25}, 15},
                                                                       {{1, 4, 2, 2}, 5.0 / 3}};
    for (const auto& [times, jitter] : cases) EXPECT_DOUBLE_EQ(Helper::get_jitter(times), jitter);
}

class PublicIp : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings must be saved before they are overwritten; one test also inspects these
        // copies as the real defaults.
        saved_config_ = ServiceSettings::config_service_url;
        saved_what_is_ = ServiceSettings::what_is_my_ip_url;
        ServiceSettings::config_service_url = cloud_.url();
        ServiceSettings::what_is_my_ip_url = cloud_.url() + "/ip";
    }
    void TearDown() override {
        ServiceSettings::config_service_url = saved_config_;
        ServiceSettings::what_is_my_ip_url = saved_what_is_;
    }
    // As a member it is built before SetUp asks for its URL, and each test has a new one, so
    // counts of requests start at zero.
    FakeCloud cloud_;
    std::string saved_config_, saved_what_is_;
};

TEST_F(PublicIp, FromTheConfigurationService) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> result;
    };
    // A body that is empty, not JSON, or lacks a results object with an ip gives nullopt, never an
    // exception.
    const std::vector<Case> cases = {
        {200, R"({"results": {"ip": "203.0.113.7"}})", "203.0.113.7"},
        {500, R"({"results": {"ip": "203.0.113.8"}})", "203.0.113.8"},  // the status is not examined
        {200, R"({"results": {}})", std::nullopt},
        {200, R"({"other": 1})", std::nullopt},
        {200, R"({"results": "203.0.113.7"})", std::nullopt},
        {200, "203.0.113.7", std::nullopt},
        {200, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Registering the same path again replaces the earlier reply, so one server serves the
        // whole table.
        cloud_.on("GET", "/get-ip", CannedReply{c.status, c.body});
        EXPECT_EQ(Helper::get_public_ip(), c.result) << c.body;
    }
    const auto requests = cloud_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, "/get-ip");
    // The look-up must go out without credentials.
    EXPECT_EQ(requests.back().header("Authorization"), "");

    // A refused connection is reported like an unusable answer, as nullopt.
    ServiceSettings::config_service_url = "http://127.0.0.1:1";
    EXPECT_EQ(Helper::get_public_ip(), std::nullopt);
}

TEST_F(PublicIp, DefaultsNameTheRealServices) {
    // SetUp has already redirected the live settings, so the defaults can be seen only in the
    // saved copies.
    EXPECT_EQ(saved_config_, "");  // empty: the product's own configuration service
    EXPECT_EQ(library::helper::product::get_url("config") + "/get-ip",
              "https://config." + library::helper::product::SERVICE_DOMAIN + "/get-ip");
    EXPECT_EQ(saved_what_is_.rfind("https://", 0), 0u) << saved_what_is_;
}

TEST_F(PublicIp, ThroughOneUplinkWithCurl) {
    // The reply ends with a line end, which must not appear in the result.
    cloud_.on("GET", "/ip", CannedReply{200, "198.51.100.4\n", "text/plain"});
    EXPECT_EQ(Helper::get_wan_public_ip("lo"), "198.51.100.4");
    EXPECT_EQ(cloud_.requests().size(), 1u);
    // An interface that does not exist makes curl fail, which gives nullopt; a successful but
    // empty reply gives an empty string instead.
    EXPECT_EQ(Helper::get_wan_public_ip("vknothere"), std::nullopt);
    cloud_.on("GET", "/ip", CannedReply{200, "", "text/plain"});
    EXPECT_EQ(Helper::get_wan_public_ip("lo"), "");
}
