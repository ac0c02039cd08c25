// The advertisement watcher: captured frames replayed from savefiles through
// the capture loop against real Redis, the link's record read after every
// frame, and the background saves the server counted.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/network/hakeeper.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace ha = library::network::hakeeper;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const std::string kLink = "hal0";
const std::string kPeer = "10.9.0.2";
const std::string kSelf = "10.9.0.1";
// Neither end of the link owns this address, so frames from it show that a source other than the
// peer counts as a missed advertisement, whoever sent it.
const std::string kThird = "10.9.0.7";

library::database::kvlink::RedisObject ha_store() {
    return library::database::kvlink::RedisClient("ha").connection();
}

// Stores this node's id for the watcher to read. A null id deletes the whole key, which is how the
// "no node id" case is made.
void credential(const json& node_id) {
    auto config = library::database::kvlink::RedisClient("config").connection();
    if (node_id.is_null())
        config.del({"credential"});
    else
        config.json_set("credential", ".", {{"node_id", node_id}});
}

// A full link record with both failure counters at zero. Passing null, an empty string or 0 for
// keepalive lets a test start a watcher from a stored state other than received.
json record(const json& pair_ip, const json& keepalive = 1) {
    return {{"id", 1},
            {"ip", kSelf},
            {"pair_ip", pair_ip},
            {"group_id", 1},
            {"heartbeat", 1},
            {"keepalive", keepalive},
            {"hb_fail_count", 0},
            {"ka_fail_count", 0}};
}

// An Ethernet frame with an IPv4 header of the given protocol from `source`.
std::vector<unsigned char> frame(const std::string& source, unsigned char protocol = 112) {
    std::vector<unsigned char> bytes = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12, 0x00,
                                        0x00, 0x5e, 0x00, 0x01, 0x01, 0x08, 0x00};
    // Only the first twelve bytes are listed; the other eight start at zero and take the two
    // addresses below. The header checksum stays zero.
    std::array<unsigned char, 20> ip = {0x45, 0, 0, 40, 0, 0, 0, 0, 255, protocol, 0, 0};
    // The source address sits at offset 12 of the IP header, so at byte 26 of the frame. The
    // source must be dotted IPv4 text, since inet_pton leaves the zeros in place for anything
    // else.
    inet_pton(AF_INET, source.c_str(), ip.data() + 12);
    inet_pton(AF_INET, "224.0.0.18", ip.data() + 16);
    bytes.insert(bytes.end(), ip.begin(), ip.end());
    // 14 bytes of Ethernet, 20 of IP and these 20 make a 54-byte frame, which agrees with the
    // total length of 40 given in the IP header.
    bytes.resize(bytes.size() + 20, 0);  // the advertisement itself
    return bytes;
}

// A savefile written with pcap_dump holding the frames, in order.
fs::path savefile(const std::vector<std::vector<unsigned char>>& frames) {
    // Numbers the files so that each call within the process writes to its own path; the caller
    // removes the file.
    static int serial = 0;
    const fs::path path = fs::temp_directory_path() / ("vrrp-" + std::to_string(++serial) + ".pcap");
    // A dead handle captures nothing. It only supplies the link type and snapshot length for the
    // savefile's header.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    for (const auto& bytes : frames) {
        pcap_pkthdr header{};
        // Equal lengths mark the frame as captured whole. The timestamp stays zero.
        header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
    }
    // Closing the dumper flushes the frames to disk, so it has to happen before the path is handed
    // back for reading.
    pcap_dump_close(dumper);
    pcap_close(dead);
    return path;
}

// Replays frames through the watcher's capture loop.
void replay(ha::VRRPListner& watcher, const std::vector<std::vector<unsigned char>>& frames) {
    const fs::path path = savefile(frames);
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* capture = pcap_open_offline(path.c_str(), error);
    ASSERT_NE(capture, nullptr) << error;
    try {
        // On a savefile the loop ends at the end of the file, so this returns once the last frame
        // has been handled, and no other thread or break is needed.
        watcher.sniff(capture);
    } catch (...) {
        pcap_close(capture);
        fs::remove(path);
        // The exception is passed on after the cleanup, because a test checks the type that leaves
        // the capture loop.
        throw;
    }
    pcap_close(capture);
    fs::remove(path);
}

// One advertisement from `source`, then the record's two members.
std::pair<json, json> step(ha::VRRPListner& watcher, const std::string& source) {
    // Each step opens a fresh capture, so whatever carries over from one step to the next lives in
    // the watcher or in Redis.
    replay(watcher, {frame(source)});
    auto store = ha_store();
    return {store.json_get(kLink, "keepalive"), store.json_get(kLink, "ka_fail_count")};
}

// The calls of one command the server has counted since the counter was
// made. MONITOR never shows administrative commands such as BGSAVE, so the
// server's own command statistics are read instead.
class CommandCount {
public:
    // The base is read in the body, once command_ is set, because calls() builds its search key
    // from it.
    explicit CommandCount(std::string command) : command_(std::move(command)) { base_ = calls(); }
    int since() const { return calls() - base_; }

private:
    int calls() const {
        const std::string stats = vesk::testing::redis({"INFO", "commandstats"});
        // Including ":calls=" matches the whole command name, so a longer command with the same
        // beginning is not taken for it.
        const std::string key = "cmdstat_" + command_ + ":calls=";
        const auto at = stats.find(key);
        // A command not yet called has no line in the statistics, which counts as 0. stoi stops at
        // the comma after the number.
        return at == std::string::npos ? 0 : std::stoi(stats.substr(at + key.size()));
    }
    std::string command_;
    int base_ = 0;
};

// Each test starts with no HA configuration file and with node id 3. The servers must be up before
// the credential can be stored.
class VrrpWatcher : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        fs::remove("/etc/vesk/ha_config.json");
        credential(3);
    }
    void TearDown() override { fs::remove("/etc/vesk/ha_config.json"); }
};

TEST_F(VrrpWatcher, CountsToTheThresholdThenRecordsTheLossAndThePeersReturn) {
    ha_store().json_set(kLink, ".", record(kPeer));
    ha::VRRPListner watcher(kLink);
    EXPECT_EQ(watcher.pair_ip, kPeer);
    // The threshold in force when no configuration has been saved.
    EXPECT_EQ(watcher.threshold, 5);
    EXPECT_EQ(watcher.keepalive_state, 1);
    EXPECT_EQ(watcher.node_id, 3);

    CommandCount bgsaves("bgsave");
    EXPECT_EQ(step(watcher, kPeer), std::make_pair(json(1), json(0)));  // nothing written
    for (int count = 1; count <= 5; ++count) {
        // this node's own and a third address count alike
        EXPECT_EQ(step(watcher, count % 2 ? kSelf : kThird), std::make_pair(json(1), json(count))) << count;
    }
    EXPECT_EQ(step(watcher, kThird), std::make_pair(json(0), json(5)));  // the sixth: lost
    EXPECT_EQ(step(watcher, kThird), std::make_pair(json(0), json(5)));  // the seventh: nothing
    EXPECT_EQ(watcher.keepalive_state, 0);

    // The peer returns: received again, and a new loss is counted anew.
    EXPECT_EQ(step(watcher, kPeer), std::make_pair(json(1), json(0)));
    // A second advertisement from the peer finds the record already right and adds nothing to the
    // save count checked at the end.
    EXPECT_EQ(step(watcher, kPeer), std::make_pair(json(1), json(0)));
    for (int count = 1; count <= 5; ++count)
        EXPECT_EQ(step(watcher, kThird), std::make_pair(json(1), json(count))) << count;
    EXPECT_EQ(step(watcher, kThird), std::make_pair(json(0), json(5)));

    // writes: 5 counts, loss, return + reset, 5 counts, loss = 14
    EXPECT_EQ(bgsaves.since(), 14);
}

TEST_F(VrrpWatcher, OnlyVrrpFramesReachTheWatcher) {
    ha_store().json_set(kLink, ".", record(kPeer));
    ha::VRRPListner watcher(kLink);
    // All four frames come from a non-peer address, so if the other protocols got through the
    // count would be 4 instead of 1.
    replay(watcher, {frame(kThird, 17), frame(kThird, 6), frame(kThird, 112), frame(kThird, 1)});
    EXPECT_EQ(ha_store().json_get(kLink, "ka_fail_count"), 1);
    EXPECT_EQ(watcher.fail_count, 1);
}

TEST_F(VrrpWatcher, ZeroAttemptsRecordsTheLossAtOnce) {
    // Saved before the watcher is constructed, which is when the threshold is taken.
    ha::HAConfiguration(json{{"ka_attempts", 0}}).save();
    ha_store().json_set(kLink, ".", record(kPeer));
    // The 9 is a marker: with a threshold of 0, neither the loss nor the peer's return writes the
    // counter, so it must survive all three steps.
    ha_store().json_set(kLink, "ka_fail_count", 9);
    ha::VRRPListner watcher(kLink);
    EXPECT_EQ(watcher.threshold, 0);
    EXPECT_EQ(step(watcher, kThird), std::make_pair(json(0), json(9)));
    EXPECT_EQ(step(watcher, kThird), std::make_pair(json(0), json(9)));
    EXPECT_EQ(step(watcher, kPeer), std::make_pair(json(1), json(9)));
}

TEST_F(VrrpWatcher, TheCurrentMasterRecordsNothing) {
    struct Case {
        const char* name;
        json node_id;  // this node
        json master;   // the plain key; null: missing
        // Whether the frames are examined, so that misses are counted. Only a master key naming
        // this node's own id turns that off; an empty or missing key, or an unknown own id, does
        // not.
        bool examined;
    };
    const std::vector<Case> cases = {
        {"this node", 3, "3", false},  {"another node", 3, "4", true},     {"empty", 3, "", true},
        {"missing", 3, nullptr, true}, {"no node id", nullptr, "3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's master key and record, and with them the credential from
        // SetUp, so that is stored again next.
        vesk::testing::flush_redis();
        credential(c.node_id);
        ha_store().json_set(kLink, ".", record(kPeer));
        if (c.master.is_null())
            ha_store().del({"current_master_node_id"});
        else
            ha_store().set("current_master_node_id", c.master.get<std::string>());
        ha::VRRPListner watcher(kLink);
        CommandCount bgsaves("bgsave");
        // Seven frames from a non-peer: five counts, one loss and one that changes nothing, hence
        // the count of 5 and the 6 saves expected below.
        for (int i = 0; i < 7; ++i) {
            const auto bytes = frame(kThird);
            // Called directly, without the capture loop. The result is true when the frame is
            // passed over because this node is master, and false when it counts as a miss.
            EXPECT_EQ(watcher.check_broadcast(bytes.data(), bytes.size()), !c.examined);
        }
        EXPECT_EQ(ha_store().json_get(kLink, "keepalive"), c.examined ? 0 : 1);
        EXPECT_EQ(ha_store().json_get(kLink, "ka_fail_count"), c.examined ? 5 : 0);
        EXPECT_EQ(bgsaves.since(), c.examined ? 6 : 0);
        const auto bytes = frame(kPeer);
        // The peer's own frame gives true whether or not this node is master.
        EXPECT_TRUE(watcher.check_broadcast(bytes.data(), bytes.size()));
    }
}

TEST_F(VrrpWatcher, NoPeerAddressCountsEveryAdvertisement) {
    for (const json& pair : {json(nullptr), json("")}) {
        SCOPED_TRACE(pair.dump());
        // Replaces the whole record, so the second pass starts again from keepalive 1 and a count
        // of 0.
        ha_store().json_set(kLink, ".", record(pair));
        ha::VRRPListner watcher(kLink);
        // Null and empty text both load as no address, so even a frame from kPeer has nothing to
        // match and counts as a miss.
        EXPECT_FALSE(watcher.pair_ip);
        for (int count = 1; count <= 5; ++count)
            EXPECT_EQ(step(watcher, kPeer), std::make_pair(json(1), json(count)));
        EXPECT_EQ(step(watcher, kPeer), std::make_pair(json(0), json(5)));
    }
}

TEST_F(VrrpWatcher, AStoredLossIsCorrectedByThePeer) {
    ha_store().json_set(kLink, ".", record(kPeer, 0));
    ha::VRRPListner watcher(kLink);
    // The state is taken from the record at construction. Had the watcher assumed 1 here, the
    // peer's frame would look like no change and the stored 0 would remain.
    EXPECT_EQ(watcher.keepalive_state, 0);
    EXPECT_EQ(step(watcher, kPeer), std::make_pair(json(1), json(0)));

    // null and empty give the state received
    for (const json& stored : {json(nullptr), json("")}) {
        ha_store().json_set(kLink, ".", record(kPeer, stored));
        EXPECT_EQ(ha::VRRPListner(kLink).keepalive_state, 1);
    }
}

TEST_F(VrrpWatcher, NoRecordEndsTheLoopAtTheFirstWrite) {
    ha::VRRPListner watcher(kLink);
    EXPECT_FALSE(watcher.pair_ip);
    EXPECT_EQ(watcher.keepalive_state, 1);
    // Construction tolerates a missing record and falls back to defaults, but the first miss has
    // to write a member of a key that does not exist. Redis refuses that, and the error leaves the
    // loop.
    EXPECT_THROW(replay(watcher, {frame(kThird), frame(kThird)}), library::database::kvlink::ResponseError);
    // The failed write must not have created a partial record.
    EXPECT_FALSE(ha_store().exists(kLink));
}

TEST_F(VrrpWatcher, AMissingInterfaceFailsTheCapture) {
    ha::VRRPListner watcher("nosuch0");
    // Without a capture passed in, sniff opens the interface itself, so the failure shows here and
    // not in the constructor.
    EXPECT_THROW(watcher.sniff(), std::runtime_error);
}

}  // namespace
