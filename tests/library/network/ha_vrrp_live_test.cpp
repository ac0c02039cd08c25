// The advertisement watcher on a live HA link: two namespaces joined by
// bridge-mode macvlans on a tap the test holds open, real ucarp in each (the
// peer preferred), and the watcher capturing on this node's link. The
// capture is opened inside this node's namespace and read in the sandbox's,
// where Redis is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/network/hakeeper.hpp"
#include "tests/support/held_tap.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/eventually.hpp"

namespace ha = library::network::hakeeper;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vesk::testing::read_file;
using vesk::testing::sh;

using vesk::testing::eventually;

namespace {

json keepalive() {
    return library::database::kvlink::RedisClient("ha").connection().json_get("hal0", "keepalive");
}

// One node's ucarp, run in its namespace in a process group of its own.
struct Node {
    std::string ns;
    std::string address;
    std::string options;
    pid_t group = -1;

    void start() {
        const auto started = sh("setsid ip netns exec " + ns + " ucarp -i hal0 -s " + address +
                                " -v 9 -p secret -a 10.93.0.100 -u /bin/true -d /bin/true -b 1 " + options +
                                " >/tmp/" + ns + ".log 2>&1 & echo $!");
        group = std::stoi(started.output);
    }
    void stop() {
        if (group > 0) ::kill(-group, SIGKILL);
        group = -1;
    }
};

// A live capture on `link`, opened inside the namespace `ns`.
pcap_t* open_in(const std::string& ns, const std::string& link) {
    pcap_t* capture = nullptr;
    std::thread opener([&] {
        const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) return;
        ::close(target);
        char error[PCAP_ERRBUF_SIZE] = {};
        capture = pcap_open_live(link.c_str(), 65535, 1, 200, error);
    });
    opener.join();
    return capture;
}

class VrrpLive : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        cleanup();
        fs::remove("/etc/vesk/ha_config.json");
        tap_ = vesk::testing::HeldTap("hwtap");
        ASSERT_TRUE(tap_.held());
        std::string commands = "ip link set hwtap up";
        for (const Node* node : {&self, &peer}) {
            const std::string in = "ip netns exec " + node->ns + " ";
            commands += " && ip netns add " + node->ns + " && ip link add hw" + node->ns +
                        " link hwtap type macvlan mode bridge && ip link set hw" + node->ns + " netns " +
                        node->ns + " && " + in + "ip link set hw" + node->ns + " name hal0 && " + in +
                        "ip link set lo up && " + in + "ip address add " + node->address +
                        "/24 dev hal0 && " + in + "ip link set hal0 up";
        }
        const auto made = sh(commands);
        ASSERT_EQ(made.status, 0) << made.output;
        library::database::kvlink::RedisClient("config").connection().json_set("credential", ".",
                                                                               {{"node_id", 1}});
        library::database::kvlink::RedisClient("ha").connection().json_set(
            "hal0", ".",
            {{"ip", self.address}, {"pair_ip", peer.address}, {"keepalive", 1}, {"ka_fail_count", 0}});
    }
    void TearDown() override {
        self.stop();
        peer.stop();
        cleanup();
        tap_.close();
    }
    static void cleanup() {
        sh("ip netns del hwA 2>/dev/null; ip netns del hwB 2>/dev/null; ip link del hwtap");
    }

    Node self{"hwA", "10.93.0.1", "-k 100"};
    Node peer{"hwB", "10.93.0.2", "-k 0 --preempt"};
    vesk::testing::HeldTap tap_;
};

TEST_F(VrrpLive, TheLossAndTheReturnOfThePeerAreRecorded) {
    peer.start();
    self.start();

    ha::VRRPListner watcher("hal0");
    ASSERT_EQ(watcher.pair_ip, "10.93.0.2");
    pcap_t* capture = open_in("hwA", "hal0");
    ASSERT_NE(capture, nullptr);
    std::exception_ptr failure;
    std::thread loop([&] {
        try {
            watcher.sniff(capture);
        } catch (...) {
            failure = std::current_exception();
        }
    });

    // The peer is master and advertises: nothing changes.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(keepalive(), 1);
    EXPECT_EQ(watcher.keepalive_state, 1);

    // The peer's ucarp dies: this node takes over and its own advertisements
    // count until the loss is recorded.
    peer.stop();
    EXPECT_TRUE(eventually([] { return keepalive() == json(0); }, std::chrono::seconds(20))) << read_file("/tmp/hwA.log");

    // The peer comes back and preempts.
    peer.start();
    EXPECT_TRUE(eventually([] { return keepalive() == json(1); }, std::chrono::seconds(15))) << read_file("/tmp/hwB.log");

    pcap_breakloop(capture);
    loop.join();
    pcap_close(capture);
    EXPECT_FALSE(failure);
}

}  // namespace
