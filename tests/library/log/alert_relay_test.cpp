// The IDS alert relay, fed through its socket by socat as the engine would
// feed it, posting to the stand-in cloud.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "library/log/alert.hpp"
#include "tests/library/log/log_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using library::log::alert::Alerter;
using library::log::alert::json;
using vesk::testing::CannedReply;
using vesk::testing::sh;
using vesk::testing::write_file;

constexpr const char* kSocket = "/tmp/eve.json";
constexpr const char* kErrors = "/var/log/VESK/alert_log/error.log";

// Polls the condition every 20 milliseconds until it holds or the time is up, then tests it one
// last time, so a condition met during the final sleep still counts. The steady clock keeps the
// limit right if the system time is changed.
template <typename Condition>
bool within(double seconds, Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// lstat does not follow links, and a plain file at the path does not count, so only a socket at
// this very path passes.
bool socket_bound() {
    struct stat st {};
    return ::lstat(kSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The signature sets the size of a record and the source port tells the records apart, as the port
// appears in the posted threat record while the signature does not.
json eve(const std::string& signature, int source_port) {
    json record = json::parse(R"({"timestamp": "2026-12-18T10:11:12.123456+0000", "flow_id": 1,
        "in_iface": "br0", "event_type": "alert", "src_ip": "192.168.10.20", "src_port": 0,
        "dest_ip": "203.0.113.7", "dest_port": 80, "proto": "TCP",
        "alert": {"action": "allowed", "gid": 1, "signature_id": 9000001, "rev": 1, "signature": "",
                  "category": "Test", "severity": 2},
        "http": {"hostname": "h.test", "url": "/a"}, "app_proto": "http"})");
    record["alert"]["signature"] = signature;
    record["src_port"] = source_port;
    return record;
}

class AlertRelay : public vesk::testing::CloudNodeTest {
protected:
    void SetUp() override {
        CloudNodeTest::SetUp();
        cloud_.on("POST", "/threats", CannedReply{200, R"({"status": true})"});
        // A socket left here would make start_relay believe that the relay is already listening.
        fs::remove(kSocket);
        mark(kErrors);
    }
    void TearDown() override {
        // Covers a test that stopped at a failed assertion before interrupting the relay. The
        // check matters: kill with -1 would signal every process this one may signal.
        if (relay_ > 0) {
            ::kill(relay_, SIGKILL);
            ::waitpid(relay_, nullptr, 0);
        }
        fs::remove(kSocket);
        fs::remove_all("/tmp/alert_relay_test");
        CloudNodeTest::TearDown();
    }

    // The relay in a process of its own, as its runner runs it; waits until
    // its socket is bound.
    void start_relay() {
        relay_ = ::fork();
        ASSERT_GE(relay_, 0);
        if (relay_ == 0) {
            // The child must leave through _exit and not return, or it would go on running the
            // rest of the tests and the parent's cleanup. An exception from the relay becomes
            // status 3, which the check for 0 in interrupt_relay's callers shows.
            int status = 0;
            try {
                Alerter alerter;
                alerter.listen();
            } catch (...) {
                status = 3;
            }
            ::_exit(status);
        }
        // Datagrams sent before the socket is bound would have no receiver, so the tests may send
        // only after this wait.
        ASSERT_TRUE(within(10, [] { return socket_bound(); }));
    }

    // SIGINT to the relay; its exit status (-1: it did not end).
    int interrupt_relay() {
        ::kill(relay_, SIGINT);
        int status = 0;
        // WNOHANG lets the wait be polled, so a relay that ignores the signal fails the test
        // instead of hanging it. The poll stops at the call that collects the child, as it can be
        // collected only once.
        const bool ended = within(10, [&] { return ::waitpid(relay_, &status, WNOHANG) == relay_; });
        // The collected process number may be given to another process, so TearDown must not
        // signal it.
        relay_ = -1;
        // A relay killed by a signal gives -1 too, as only a normal exit has a status to return.
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // One datagram with exactly these bytes, sent by socat.
    void send(const std::string& bytes) {
        fs::create_directories("/tmp/alert_relay_test");
        const std::string file = "/tmp/alert_relay_test/datagram";
        write_file(file, bytes);
        // The block size is larger than the biggest datagram of these tests, 70002 bytes, so socat
        // does not split the file at a smaller block.
        const auto sent = sh(std::string("socat -u -b 262144 OPEN:") + file + " UNIX-SENDTO:" + kSocket);
        ASSERT_EQ(sent.status, 0) << sent.output;
    }

    // The result of the wait is not used: the caller gets whatever has arrived and checks the
    // number itself, which also shows posts beyond those expected.
    std::vector<json> posted(std::size_t count) {
        within(15, [&] { return threats().size() >= count; });
        return threats();
    }

    std::vector<json> threats() {
        std::vector<json> bodies;
        for (const auto& request : cloud_.requests())
            if (request.path == "/threats") bodies.push_back(json::parse(request.body));
        return bodies;
    }

    pid_t relay_ = -1;
};

TEST_F(AlertRelay, RelaysEveryRecordInArrivalOrder) {
    start_relay();
    const std::string big_signature(10'000, 'x');
    send(eve("first", 1).dump());
    send(eve("second", 2).dump());
    send(eve("first", 1).dump());          // the same record again: posted again
    send("{\"event_type\": \"alert\", ");  // not JSON: dropped without a word
    send("this is no JSON");
    send(eve(big_signature, 4).dump());  // 10 kB: relayed whole
    send("  null\n");                    // an empty record
    send(eve("last", 5).dump());

    // Eight datagrams went out; the two that are not JSON give nothing, which leaves six posts.
    const auto bodies = posted(6);
    ASSERT_EQ(bodies.size(), 6u);
    std::vector<json> ports;
    for (const auto& body : bodies) ports.push_back(body["source"]["port"]);
    // The null is the port of the empty record: it is posted in its place between 4 and 5, with
    // null fields. The second 1 is the repeated record, so the relay does not filter duplicates.
    EXPECT_EQ(ports, (std::vector<json>{1, 2, 1, 4, nullptr, 5}));
    EXPECT_EQ(bodies[0]["alert"], "ips");
    EXPECT_EQ(bodies[0]["destination"]["url"], "h.test/a");
    EXPECT_EQ(bodies[0]["signature_id"], 9000001);
    EXPECT_EQ(bodies[4]["type"], nullptr);
    for (const auto& request : cloud_.requests()) {
        if (request.path != "/threats") continue;
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    }
    // Shows that the two datagrams that are not JSON left no line in the error log.
    EXPECT_EQ(new_lines(kErrors), std::vector<std::string>{});
    EXPECT_EQ(interrupt_relay(), 0);
}

// What no threat record can come from is dropped with one line, and the
// relay goes on.
TEST_F(AlertRelay, RecordsThatCannotBeRelayedAreDroppedWithALine) {
    start_relay();
    // Each entry must give exactly one line in the error log, in this order. The last one has to
    // stay last, as its message differs and is checked separately.
    const std::vector<std::string> unrelayable = {
        "{\"event_type\": \"alert\", \"src_ip\": \"\xff\xfe\"}",  // not UTF-8
        "[1, 2]",
        "\"alert\"",
        "17",
        R"({"event_type": "alert", "alert": null})",
        R"({"event_type": "alert", "alert": {}})",
        R"({"event_type": "flow", "http": {}})",
        R"({"http": {"hostname": 7, "url": "/x"}})",
        R"({"event_type": "alert", "src_port": 1e500})",
        R"({"alert": [)" + std::string(5000, '1') + "]}",  // quoted only in part
        std::string(70'000, ' ') + "{}",                   // longer than a receive takes
    };
    for (const auto& datagram : unrelayable) send(datagram);
    // A good record after all the bad ones. The relay works in arrival order, so once this one has
    // been posted the earlier ones have been dealt with and their lines can be read.
    send(eve("after", 9).dump());

    const auto bodies = posted(1);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["source"]["port"], 9);
    const auto lines = new_lines(kErrors);
    ASSERT_EQ(lines.size(), unrelayable.size());
    // The entry with 5000 digits would break this limit if the line quoted the datagram in full.
    for (const auto& line : lines) EXPECT_LT(line.size(), 500u);
    // Stops one short of the end, leaving out the line about the datagram that was too long.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(
            lines[i].rfind("ERROR | Alerter.listen: Dropped an alert record that cannot be relayed: ", 0), 0u)
            << lines[i];
    // 70000 blanks and the two braces make 70002 bytes, above the limit of 65536. The full length
    // is reported although the record was not taken in whole.
    EXPECT_EQ(lines.back(),
              "ERROR | Alerter.listen: Dropped an alert record of 70002 bytes, longer than 65536");
    EXPECT_EQ(interrupt_relay(), 0);
}

TEST_F(AlertRelay, AFailedPostIsLoggedTwiceAndTheRelayGoesOn) {
    // nothing listens on port 1 of loopback
    write_file("/etc/vesk/service_urls.json",
               json{{"config", cloud_.url()}, {"log", "http://127.0.0.1:1"}, {"auth", cloud_.url()}}.dump());
    start_relay();
    send(eve("lost", 1).dump());
    send(eve("lost too", 2).dump());
    std::vector<std::string> lines;
    // The lines may arrive over several polls, so each poll adds the new ones to those already
    // collected.
    ASSERT_TRUE(within(15, [&] {
        const auto fresh = new_lines(kErrors);
        lines.insert(lines.end(), fresh.begin(), fresh.end());
        return lines.size() >= 4;
    }));
    ASSERT_EQ(lines.size(), 4u);
    for (int record : {0, 1}) {
        const std::string& pair = lines[record * 2];
        const std::string& exception = lines[record * 2 + 1];
        EXPECT_EQ(pair.rfind("ERROR | ALERTER SEND FAILIURE: [{\"alert\": \"ips\"", 0), 0u) << pair;
        EXPECT_NE(pair.find("\"port\": " + std::to_string(record + 1) + "}"), std::string::npos) << pair;
        EXPECT_EQ(
            exception.rfind("ERROR | ALERTER SEND FAILIURE: {\"definer\": \"ALERTER SEND FAILIURE\"", 0), 0u)
            << exception;
    }
    EXPECT_EQ(threats().size(), 0u);
    EXPECT_EQ(interrupt_relay(), 0);
}

TEST_F(AlertRelay, TheSocketIsPrivateAndGoesWithSigint) {
    // A plain file in the way of the socket: the relay has to replace it, and start_relay does not
    // mistake it for the socket, as it checks the file type.
    write_file(kSocket, "left by an earlier run");
    start_relay();
    struct stat st {};
    ASSERT_EQ(::lstat(kSocket, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask covers the special bits as well as the permissions, so the mode must be exactly
    // read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(interrupt_relay(), 0);  // listen returned normally
    // symlink_status looks at the path itself, so even a dangling link left there would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kSocket)));
    EXPECT_EQ(threats().size(), 0u);
}

}  // namespace
