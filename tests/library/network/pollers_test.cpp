// The pollers against tap links in the test's own network namespace, with a
// clock the test drives: each sleep moves the time on and is counted, so a
// count of sleeps is a count of looks.

#include <gtest/gtest.h>

#include <functional>

#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
using vesk::testing::sh;
using vesk::testing::network::delete_link;
using vesk::testing::network::make_tap;

namespace {

// Time moves only inside sleep, so a poller runs through its timeout without any real waiting.
// on_sleep runs after the count and the time have moved on, which lets a test change the host
// between two looks.
class TestClock : public net::PollClock {
public:
    double now() override { return time; }
    void sleep(double seconds) override {
        ++sleeps;
        time += seconds;
        if (on_sleep) on_sleep(sleeps);
    }
    double time = 1000;
    int sleeps = 0;
    std::function<void(int)> on_sleep;
};

class Pollers : public ::testing::Test {
protected:
    void SetUp() override { make_tap("vtap0"); }
    void TearDown() override { delete_link("vtap0"); }
    TestClock clock;
};

TEST_F(Pollers, TimeOutOfZeroOrLessLooksAtNothing) {
    // An absent interface would be "down" at the first look: false proves
    // there was none.
    for (double timeout : {0.0, -1.0}) {
        // A new clock for each timeout, so the count of zero sleeps belongs to this value alone.
        TestClock fresh;
        EXPECT_FALSE(net::wait_for_down("vabsent0", timeout, fresh)) << timeout;
        EXPECT_FALSE(net::wait_for_online("lo", timeout, fresh)) << timeout;
        EXPECT_EQ(fresh.sleeps, 0) << timeout;
    }
}

TEST_F(Pollers, AbsentInterfaceIsDownAtOnce) {
    EXPECT_TRUE(net::wait_for_down("vabsent0", 5, clock));
    EXPECT_EQ(clock.sleeps, 0);
}

// make_tap never sets the link up, yet the poller keeps waiting: down means gone from the host's
// list of interfaces, not a link state.
TEST_F(Pollers, ListedInterfaceLooksFiveTimesThenGivesUp) {
    EXPECT_FALSE(net::wait_for_down("vtap0", 5, clock));
    EXPECT_EQ(clock.sleeps, 5);
}

TEST_F(Pollers, DownOnceTheLinkIsGone) {
    // The link goes in the second sleep, so the first two looks still find it and the third ends
    // the wait.
    clock.on_sleep = [](int sleeps) {
        if (sleeps == 2) delete_link("vtap0");
    };
    EXPECT_TRUE(net::wait_for_down("vtap0", 5, clock));
    EXPECT_EQ(clock.sleeps, 2);
}

TEST_F(Pollers, LinkWithMacButNoAddressIsNotOnline) {
    // Makes sure the hardware address is there, so that the false below shows it does not count as
    // an address.
    ASSERT_NE(sh("ip link show vtap0").output.find("link/ether"), std::string::npos);
    EXPECT_FALSE(net::wait_for_online("vtap0", 3, clock));
    EXPECT_EQ(clock.sleeps, 3);
    TestClock absent;
    EXPECT_FALSE(net::wait_for_online("vabsent0", 2, absent));
    EXPECT_EQ(absent.sleeps, 2);
}

TEST_F(Pollers, OnlineOnceAnAddressComes) {
    ASSERT_EQ(sh("ip addr add 10.77.0.1/24 dev vtap0").status, 0);
    EXPECT_TRUE(net::wait_for_online("vtap0", 30, clock));
    EXPECT_EQ(clock.sleeps, 0);

    // Takes the IPv4 address away, so only the IPv6 address added in the third sleep can end the
    // second wait. nodad skips duplicate address detection, which would hold the new address back
    // as tentative.
    sh("ip addr flush dev vtap0");
    TestClock later;
    later.on_sleep = [](int sleeps) {
        if (sleeps == 3) sh("ip -6 addr add fd00:77::1/64 dev vtap0 nodad");
    };
    EXPECT_TRUE(net::wait_for_online("vtap0", 30, later));
    EXPECT_EQ(later.sleeps, 3);
}

TEST_F(Pollers, AliasLabelsAreListedByTheirLabel) {
    // The label belongs to an address of vtap0 and is no link of its own.
    ASSERT_EQ(sh("ip addr add 10.77.1.25/24 dev vtap0 label vtap0:1.25").status, 0);
    EXPECT_TRUE(net::wait_for_online("vtap0:1.25", 1, clock));
    EXPECT_TRUE(net::interface_listed("vtap0:1.25"));
    EXPECT_FALSE(net::interface_listed("vtap0:9.99"));
}

}  // namespace
