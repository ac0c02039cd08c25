// The engine's queue in the static firewall rule sets, in the kernel of this
// test's own network namespace: every set loads, the sets that redirect to
// the engine queue forwarded traffic on queue 0, and traffic of a device in
// `noinspection` (as source or destination) passes the queue by. The router
// is this namespace; the two hosts are namespaces of their own behind
// bridge-mode macvlans on taps that the test holds open.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "library/helper/settings.hpp"
#include "platform/process.hpp"
#include "tests/support/held_tap.hpp"

namespace {

using library::helper::settings::Paths;

struct Shell {
    int status;
    std::string out;
};

Shell run(const std::string& command) {
    const auto result = platform::process::run_shell(command, 30);
    return {result.status, result.out + result.err};
}

std::string must(const std::string& command) {
    const auto result = run(command);
    EXPECT_EQ(result.status, 0) << command << ": " << result.out;
    return result.out;
}

const std::string kQueueRule =
    "-A FORWARD -m set ! --match-set noinspection src -m set ! --match-set noinspection dst "
    "-j NFQUEUE --queue-num 0 --queue-bypass";

// The packet count of the first rule of `table` that ends with `rule_end`.
long long packets(const std::string& table, const std::string& rule_end) {
    const std::string saved = must("iptables-save -c -t " + table);
    const std::regex line(R"(^\[(\d+):\d+\] (.*)$)");
    std::smatch match;
    std::size_t at = 0;
    while (at < saved.size()) {
        const auto end = saved.find('\n', at);
        const std::string text = saved.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? saved.size() : end + 1;
        if (std::regex_match(text, match, line)) {
            const std::string rule = match[2];
            if (rule.size() >= rule_end.size() && rule.compare(rule.size() - rule_end.size(), rule_end.size(), rule_end) == 0)
                return std::stoll(match[1]);
        }
    }
    ADD_FAILURE() << "no rule ending in " << rule_end << " in\n" << saved;
    return -1;
}

class InspectionQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string ipset_template = std::string(Paths::Assets::firewall) + "ipset.template";
        must("grep -E '^create [a-z_]+ hash:[a-z]+' " + ipset_template +
             " | sed -E 's/^(create [a-z_]+ hash:[a-z]+).*/\\1/' | sort -u | ipset restore");
    }
    void TearDown() override {
        run("for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done; "
            "iptables -P INPUT ACCEPT; iptables -P FORWARD ACCEPT; ipset destroy");
    }
};

TEST_F(InspectionQueueTest, EveryStaticSetLoadsAndOnlyTheEngineSetsQueue) {
    struct Case {
        std::string_view file;
        bool queues;
    };
    for (const auto& c : {Case{Paths::Scripts::all_static_firewall_rules, true},
                          Case{Paths::Scripts::no_proxy_static_firewall_rules, true},
                          Case{Paths::Scripts::basic_static_firewall_rules, false},
                          Case{Paths::Scripts::noips_static_firewall_rules, false}}) {
        SCOPED_TRACE(std::string(c.file));
        must("iptables-restore -w < " + std::string(c.file));
        const std::string mangle = must("iptables-save -t mangle");
        EXPECT_EQ(mangle.find(kQueueRule + "\n") != std::string::npos, c.queues) << mangle;
        EXPECT_EQ(mangle.find("NFQUEUE") != std::string::npos, c.queues) << "no other queue rule";
    }
}

// A tap held open (so its carrier is up) with two bridge-mode macvlans: one
// stays here with `router`'s address, the other goes to the host namespace.
class Segment {
public:
    Segment(const std::string& tap, const std::string& host_ns, const std::string& router, const std::string& host) {
        tap_ = vesk::testing::HeldTap(tap);
        if (!tap_.held()) return;
        const std::string inner = tap + "h";
        const std::string outer = tap + "r";
        const auto made =
            run("ip link set " + tap + " up && ip netns add " + host_ns + " && ip link add " + outer + " link " +
                tap + " type macvlan mode bridge && ip link add " + inner + " link " + tap +
                " type macvlan mode bridge && ip link set " + inner + " netns " + host_ns + " && ip addr add " +
                router + "/24 dev " + outer + " && ip link set " + outer + " up && ip netns exec " + host_ns +
                " ip addr add " + host + "/24 dev " + inner + " && ip netns exec " + host_ns + " ip link set " +
                inner + " up && ip netns exec " + host_ns + " ip link set lo up && ip netns exec " + host_ns +
                " ip route add default via " + router);
        made_ = made.status == 0;
        EXPECT_TRUE(made_) << made.out;
        host_ns_ = host_ns;
    }
    ~Segment() {
        if (!host_ns_.empty()) run("ip netns del " + host_ns_);
        tap_.close();
    }
    bool made() const { return made_; }

private:
    vesk::testing::HeldTap tap_;
    bool made_ = false;
    std::string host_ns_;
};

TEST_F(InspectionQueueTest, ForwardedTrafficOfUninspectedDevicesSkipsTheQueue) {
    const std::string id = std::to_string(::getpid());
    const std::string left = "ipsl" + id;
    const std::string right = "ipsr" + id;
    Segment a("ipsqa0", left, "10.81.0.1", "10.81.0.2");
    Segment b("ipsqb0", right, "10.82.0.1", "10.82.0.2");
    ASSERT_TRUE(a.made() && b.made());
    must("sysctl -qw net.ipv4.ip_forward=1");
    must("iptables-restore -w < " + std::string(Paths::Scripts::all_static_firewall_rules));

    struct Case {
        const char* name;
        const char* uninspected;  // member of noinspection, or none
        bool queued;
    };
    for (const auto& c : {Case{"inspected", nullptr, true}, Case{"source uninspected", "10.81.0.2", false},
                          Case{"destination uninspected", "10.82.0.2", false}}) {
        SCOPED_TRACE(c.name);
        must("ipset flush noinspection");
        if (c.uninspected) must(std::string("ipset add noinspection ") + c.uninspected);
        must("iptables -Z -t mangle && iptables -Z -t filter");
        // The filter table drops the echo (nothing allows it), after the
        // mangle table has seen it.
        run("ip netns exec " + left + " ping -c 1 -W 1 10.82.0.2");
        EXPECT_GE(packets("filter", "-A FORWARD -j LOG_DROP"), 1) << "the echo was forwarded";
        const long long queued = packets("mangle", "-j NFQUEUE --queue-num 0 --queue-bypass");
        if (c.queued)
            EXPECT_GE(queued, 1);
        else
            EXPECT_EQ(queued, 0);
    }
}

}  // namespace
