// Uplink reachability on a real task worker with a stand-in firewall.refresh:
// the count rule and the state table by a scripted fping (through the
// recording shim), then the real fping through a macvlan uplink whose targets
// live in a namespace of their own.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskhub.hpp"
#include "tests/service/services_fixture.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace services_test {
namespace {

using vesk::testing::redis_records;
using vesk::testing::sh;
using vesk::testing::WorkerProcess;

// What one scripted fping run answers: both targets, only 1.1.1.1, only the
// summary of 8.8.8.8, nothing, or status 0 without a single target line.
// Uplinks are probed side by side: each run takes its word under a lock.
constexpr const char* kFpingScript = R"SH(
f="$SHIM_SEQ"; exec 9>"$f.lock"; flock 9; r=$(head -n1 "$f"); sed -i 1d "$f"; flock -u 9
case "$r" in
both) echo "8.8.8.8 : [0], 64 bytes, 1.1 ms (1.1 avg, 0% loss)"
      echo "1.1.1.1 : [0], 64 bytes, 1.2 ms (1.2 avg, 0% loss)"
      echo "8.8.8.8 : xmt/rcv/%loss = 1/1/0%, min/avg/max = 1.1/1.1/1.1" >&2
      echo "1.1.1.1 : xmt/rcv/%loss = 1/1/0%, min/avg/max = 1.2/1.2/1.2" >&2; exit 0;;
one)  echo "1.1.1.1 : [0], 64 bytes, 1.2 ms (1.2 avg, 0% loss)"
      echo "8.8.8.8 : xmt/rcv/%loss = 1/0/100%" >&2
      echo "1.1.1.1 : xmt/rcv/%loss = 1/1/0%, min/avg/max = 1.2/1.2/1.2" >&2; exit 1;;
summary) echo "8.8.8.8 : xmt/rcv/%loss = 1/1/0%, min/avg/max = 1.1/1.1/1.1" >&2
      echo "1.1.1.1 : xmt/rcv/%loss = 1/0/100%" >&2; exit 1;;
silent) exit 0;;
hang) while :; do sleep 1; done;;
*)    echo "8.8.8.8 : xmt/rcv/%loss = 1/0/100%" >&2
      echo "1.1.1.1 : xmt/rcv/%loss = 1/0/100%" >&2; exit 1;;
esac
)SH";

class UplinkStatus : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        worker_.emplace(std::vector<std::string>{"--imports", "tests.service.uplink_jobs"});
        services_ = make_services();
    }

    static void wan_record(const std::string& id, const std::string& name) {
        kv("wan").json_set(id, ".", json{{"mark", 1}, {"name", name}});
    }
    // The stored status document of an uplink, as text ("(nil)" for none).
    static std::string status_of(const std::string& name) {
        const json document = kv("route").json_get(name);
        return document.is_null() ? "(nil)" : platform::json_text::compact(document);
    }
    static void store(const std::string& name, const json& status) {
        if (status.is_null())
            kv("route").del({name});
        else
            kv("route").json_set(name, ".", json{{"status", status}});
    }
    static std::vector<json> refreshes() { return redis_records("test:refresh"); }

    std::optional<WorkerProcess> worker_;
    std::unique_ptr<Services> services_;
};

// A scripted fping: each run takes the next word of the sequence file.
class ScriptedStatus : public UplinkStatus {
protected:
    void SetUp() override {
        UplinkStatus::SetUp();
        shim_.on_path({"fping"});
        sequence_ = shim_.folder() / "sequence";
        ::setenv("SHIM_SEQ", sequence_.c_str(), 1);
        shim_.run_instead("fping", "*", kFpingScript);
    }
    void TearDown() override {
        ::unsetenv("SHIM_SEQ");
        UplinkStatus::TearDown();
    }
    void script(const std::vector<std::string>& runs) {
        std::string text;
        for (const auto& run : runs) text += run + "\n";
        write_file(sequence_, text);
    }

    vesk::testing::Shim shim_;
    fs::path sequence_;
};

TEST_F(ScriptedStatus, TheCountRuleAndTheStateTable) {
    struct Case {
        const char* what;
        json stored;  // null: no document
        std::vector<std::string> runs;
        std::size_t probes;  // the series ends once the verdict is decided
        const char* after;
        int refreshes;
        const char* line;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {"none, all answered",
         nullptr,
         {"both", "both", "both"},
         2,
         R"({"status": 1})",
         1,
         "CONNECTION ESTABLISED"},
        {"up, one of three failed", 1, {"both", "none", "both"}, 3, R"({"status": 1})", 0, nullptr},
        {"up, the first failed", 1, {"none", "both", "both"}, 3, R"({"status": 1})", 0, nullptr},
        {"up, two of three failed", 1, {"none", "both", "none"}, 3, R"({"status": 0})", 1, "CONNECTION LOST"},
        {"up, the first two failed",
         1,
         {"none", "none", "both"},
         2,
         R"({"status": 0})",
         1,
         "CONNECTION LOST"},
        {"down, all failed", 0, {"none", "none", "none"}, 2, R"({"status": 0})", 0, nullptr},
        {"down, one target answers",
         0,
         {"one", "one", "none"},
         2,
         R"({"status": 1})",
         1,
         "CONNECTION ESTABLISED"},
        {"up, a summary line with a reply",
         1,
         {"summary", "summary", "summary"},
         2,
         R"({"status": 1})",
         0,
         nullptr},
        {"up, status 0 without target lines",
         1,
         {"silent", "silent", "both"},
         2,
         R"({"status": 0})",
         1,
         "CONNECTION LOST"},
        {"none, all failed", nullptr, {"none", "none", "none"}, 2, "(nil)", 0, nullptr},
        {"stored as text 1, all answered",
         "1",
         {"both", "both", "both"},
         2,
         R"({"status": "1"})",
         0,
         nullptr},
    };
    wan_record("4", "up0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store("up0", c.stored);
        script(c.runs);
        shim_.clear_calls();
        const auto before = refreshes().size();
        const auto lines_before = info_lines().size();
        services_->check_wans_status();
        EXPECT_EQ(status_of("up0"), c.after);
        EXPECT_EQ(refreshes().size() - before, static_cast<std::size_t>(c.refreshes));
        EXPECT_EQ(shim_.lines("fping"),
                  std::vector<std::string>(c.probes, "fping -4 -c 1 -t 200 -I up0 8.8.8.8 1.1.1.1"));
        auto lines = info_lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(lines_before));
        std::vector<std::string> expected = {"INFO | Services.check_wan_status: check_wan_status"};
        if (c.line) expected.push_back(std::string("INFO | WAN_STATUS_CHECK: up0 ") + c.line);
        EXPECT_EQ(lines, expected);
    }
    // Each refresh asked for the timed check, as a task of its own.
    for (const json& record : refreshes()) {
        EXPECT_EQ(record["event"], "firewall.refresh");
        EXPECT_EQ(platform::json_text::compact(record["payload"]["data"]), R"({"check": true})");
    }
    EXPECT_TRUE(error_lines().empty()) << error_lines()[0];
}

// A probe that the pass's budget ends ("hang" runs until it is stopped) says
// nothing of the uplink: the series gets no verdict, the stored state stays
// and the pass says so. The probes before it are kept: the next pass goes on
// with the series where it ended.
TEST_F(ScriptedStatus, AProbeTheBudgetEndsGivesNoVerdictAndTheNextPassGoesOn) {
    struct Case {
        const char* what;
        json stored;
        std::vector<std::string> runs;
        std::size_t probes;
        std::vector<std::string> next_runs;  // the next pass
        std::size_t next_probes;
        json next_stored;
    };
    const std::vector<Case> cases = {
        {"up, one lost, then cut short", 1, {"none", "hang"}, 2, {"none", "both"}, 1, 0},
        {"up, one answered, one lost, then cut short", 1, {"both", "none", "hang"}, 3, {"both"}, 1, 1},
        {"up, one answered, one lost, then cut short, then lost",
         1,
         {"both", "none", "hang"},
         3,
         {"none"},
         1,
         0},
        {"down, one answered, then cut short", 0, {"both", "hang"}, 2, {"both", "none"}, 1, 1},
        {"down, cut short at once", 0, {"hang"}, 1, {"both", "both"}, 2, 1},
        {"up, cut short twice", 1, {"none", "hang"}, 2, {"hang"}, 1, 1},
    };
    wan_record("4", "up0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesk::testing::redis({"FLUSHDB"}, vesk::testing::kRedisPort, 9);
        store("up0", c.stored);
        script(c.runs);
        shim_.clear_calls();
        const auto before = refreshes().size();
        const int warnings = lines_with("up0 got no verdict within the pass");
        const int changes = lines_with("up0 CONNECTION");
        services_->check_wans_status();
        EXPECT_EQ(status_of("up0"), platform::json_text::compact(json{{"status", c.stored}}));
        EXPECT_EQ(refreshes().size(), before);
        EXPECT_EQ(shim_.lines("fping").size(), c.probes);
        EXPECT_EQ(lines_with("up0 got no verdict within the pass"), warnings + 1);
        EXPECT_EQ(lines_with("up0 CONNECTION"), changes);

        // The next pass, by another maintenance object as in another child
        // of the worker, ends the series with the probes it still needs.
        script(c.next_runs);
        shim_.clear_calls();
        make_services()->check_wans_status();
        EXPECT_EQ(status_of("up0"), platform::json_text::compact(json{{"status", c.next_stored}}));
        EXPECT_EQ(shim_.lines("fping").size(), c.next_probes);
        EXPECT_EQ(refreshes().size(), before + (c.next_stored == c.stored ? 0 : 1));
    }
    for (const auto& line : error_lines()) EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
}

// Probes that take more than half the pass's budget: each pass gets one
// result per uplink before the budget ends the second probe. The uplink whose
// every reply is lost is stored down within three passes, and up again within
// three once it answers; the uplink that answers is never stored down. Each
// pass is run by a maintenance object of its own, as by any child of the
// worker.
TEST_F(ScriptedStatus, SlowProbesDecideAcrossPasses) {
    constexpr double kBudget = 4;
    // The uplink named in the file beside the sequence gets no reply.
    const fs::path lost = sequence_.string() + ".lost";
    write_file(lost, "up0\n");
    shim_.clear_rules();
    shim_.run_instead("fping", "*", R"SH(
sleep 2.2
lost=$(cat "$SHIM_SEQ.lost")
case " $* " in
*" -I $lost "*)
      echo "8.8.8.8 : xmt/rcv/%loss = 1/0/100%" >&2
      echo "1.1.1.1 : xmt/rcv/%loss = 1/0/100%" >&2; exit 1;;
*)    echo "8.8.8.8 : [0], 64 bytes, 1.1 ms (1.1 avg, 0% loss)"
      echo "1.1.1.1 : [0], 64 bytes, 1.2 ms (1.2 avg, 0% loss)"; exit 0;;
esac
)SH");
    wan_record("4", "up0");
    wan_record("5", "up1");
    store("up0", 1);
    store("up1", 1);
    const auto pass = [&] {
        auto services = make_services();
        services->probe_budget = kBudget;
        services->check_wans_status();
        EXPECT_EQ(status_of("up1"), R"({"status": 1})");
    };
    int passes = 0;
    while (status_of("up0") != R"({"status": 0})" && passes < 3) {
        pass();
        ++passes;
    }
    EXPECT_EQ(status_of("up0"), R"({"status": 0})") << "after " << passes << " passes";
    EXPECT_EQ(refreshes().size(), 1u);
    EXPECT_TRUE(logged("INFO | WAN_STATUS_CHECK: up0 CONNECTION LOST"));
    EXPECT_GE(lines_with("got no verdict within the pass"), 1);

    write_file(lost, "none\n");
    for (passes = 0; status_of("up0") != R"({"status": 1})" && passes < 3; ++passes) pass();
    EXPECT_EQ(status_of("up0"), R"({"status": 1})") << "after " << passes << " passes";
    EXPECT_EQ(refreshes().size(), 2u);
    EXPECT_EQ(lines_with("up1 CONNECTION"), 0);
}

TEST_F(ScriptedStatus, TheTrimmedNameIsProbedAndTheNameAsReadIsStored) {
    wan_record("4", " up1 ");
    script({"both", "both", "both"});
    services_->check_wans_status();
    EXPECT_EQ(shim_.lines("fping"),
              std::vector<std::string>(2, "fping -4 -c 1 -t 200 -I up1 8.8.8.8 1.1.1.1"));
    EXPECT_EQ(status_of(" up1 "), R"({"status": 1})");
    EXPECT_EQ(status_of("up1"), "(nil)");
    EXPECT_TRUE(logged("INFO | WAN_STATUS_CHECK:  up1  CONNECTION ESTABLISED"));
}

TEST_F(ScriptedStatus, HostileNamesNeverReachFping) {
    wan_record("4", "-x");
    wan_record("5", "up0;reboot");
    wan_record("6", "a\nb");
    store("-x", 1);
    services_->check_wans_status();
    EXPECT_TRUE(shim_.lines("fping").empty());
    EXPECT_EQ(status_of("-x"), R"({"status": 0})");
    EXPECT_EQ(status_of("up0;reboot"), "(nil)");
}

TEST_F(ScriptedStatus, AFailedRefreshEndsThePassAndTheNextPassDoesNotRepeatTheChange) {
    // Three uplinks, all found up; the refresh of the first change fails.
    wan_record("1", "up0");
    wan_record("2", "up1");
    wan_record("3", "up2");
    vesk::testing::redis({"SET", "test:refresh_fail", "1"});
    script(std::vector<std::string>(9, "both"));
    services_->check_wans_status();
    // All three were probed; one uplink got its change and its refresh, the
    // others' changes were not acted on.
    EXPECT_EQ(refreshes().size(), 1u);
    EXPECT_EQ(shim_.lines("fping").size(), 6u);
    int up = 0;
    for (const char* name : {"up0", "up1", "up2"}) up += status_of(name) == R"({"status": 1})";
    EXPECT_EQ(up, 1);
    const auto errors = error_lines();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("ERROR | Services.check_wan_status: ", 0), 0u) << errors[0];

    // The next pass tests the other two; the stored one is not changed again.
    vesk::testing::redis({"DEL", "test:refresh_fail"});
    script(std::vector<std::string>(9, "both"));
    services_->check_wans_status();
    EXPECT_EQ(refreshes().size(), 3u);
    for (const char* name : {"up0", "up1", "up2"}) EXPECT_EQ(status_of(name), R"({"status": 1})") << name;
}

TEST_F(UplinkStatus, WithoutFpingEveryProbeFails) {
    wan_record("4", "up0");
    store("up0", 1);
    const std::string path = std::getenv("PATH");
    const fs::path empty = vesk::testing::sandbox_dir() / "no-programs";
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    services_->check_wans_status();
    services_->check_wans_status();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(status_of("up0"), R"({"status": 0})");
    EXPECT_EQ(refreshes().size(), 1u);
    EXPECT_TRUE(logged("INFO | WAN_STATUS_CHECK: up0 CONNECTION LOST"));
}

TEST_F(UplinkStatus, APassWithoutUplinksOnlySaysSo) {
    services_->check_wans_status();
    EXPECT_EQ(info_lines(), std::vector<std::string>{"INFO | Services.check_wan_status: check_wan_status"});
    EXPECT_EQ(vesk::testing::redis({"DBSIZE"}, vesk::testing::kRedisPort, 9), "0");
}

// The real fping: a tap this test holds open (so its carrier is up), two
// bridge-mode macvlans on it: the uplink here, and the two targets on the
// other one in a namespace of its own.
class LiveStatus : public UplinkStatus {
protected:
    void SetUp() override {
        UplinkStatus::SetUp();
        tap_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(tap_, 0);
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(request.ifr_name, "ultap0", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(tap_, TUNSETIFF, &request), 0);
        const auto made =
            sh("ip link set ultap0 up && "
               "ip link add ulmv0 link ultap0 type macvlan mode bridge && "
               "ip link add ulmv1 link ultap0 type macvlan mode bridge && "
               "ip netns add ulpeer && ip link set ulmv1 netns ulpeer && "
               "ip addr add 198.51.100.1/24 dev ulmv0 && ip link set ulmv0 up && "
               "ip netns exec ulpeer ip addr add 198.51.100.2/24 dev ulmv1 && "
               "ip netns exec ulpeer ip addr add 198.51.100.3/24 dev ulmv1 && "
               "ip netns exec ulpeer ip link set ulmv1 up");
        ASSERT_EQ(made.status, 0) << made.output;
        services_->probe_targets = {"198.51.100.2", "198.51.100.3"};
        wan_record("7", "ulmv0");
    }
    void TearDown() override {
        sh("ip netns del ulpeer; ip link del ulmv0");
        if (tap_ >= 0) ::close(tap_);
        UplinkStatus::TearDown();
    }
    static void drop(const std::string& target) {
        const auto added = sh("ip netns exec ulpeer iptables -A INPUT -d " + target +
                              " -p icmp --icmp-type echo-request -j DROP");
        ASSERT_EQ(added.status, 0) << added.output;
    }

    int tap_ = -1;
};

TEST_F(LiveStatus, AFilteredTargetKeepsTheUplinkUpAndLosingBothTakesItDown) {
    // Neighbour discovery may cost the very first echo its answer; a pass
    // needs two of three probes.
    services_->check_wans_status();
    EXPECT_EQ(status_of("ulmv0"), R"({"status": 1})");
    EXPECT_EQ(refreshes().size(), 1u);

    drop("198.51.100.3");
    services_->check_wans_status();
    EXPECT_EQ(status_of("ulmv0"), R"({"status": 1})");
    EXPECT_EQ(refreshes().size(), 1u);

    drop("198.51.100.2");
    services_->check_wans_status();
    EXPECT_EQ(status_of("ulmv0"), R"({"status": 0})");
    EXPECT_EQ(refreshes().size(), 2u);
    EXPECT_TRUE(logged("INFO | WAN_STATUS_CHECK: ulmv0 CONNECTION LOST"));

    sh("ip netns exec ulpeer iptables -F INPUT");
    services_->check_wans_status();
    EXPECT_EQ(status_of("ulmv0"), R"({"status": 1})");
    EXPECT_EQ(refreshes().size(), 3u);
}

// Eight uplinks on macvlans of one tap, the targets in a namespace of their
// own, and passes run by the real worker under the task's 2-s limit, as the
// periodic schedule sends them.
class EightUplinksOnTheWorker : public UplinkStatus {
protected:
    static constexpr int kUplinks = 8;
    static std::string uplink(int n) { return "uwmv" + std::to_string(n); }
    static std::string address(int n) { return "198.51.100." + std::to_string(10 + n); }

    void SetUp() override {
        UplinkStatus::SetUp();
        tap_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(tap_, 0);
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(request.ifr_name, "uwtap0", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(tap_, TUNSETIFF, &request), 0);
        std::string commands =
            "ip link set uwtap0 up && ip link add uwpeer0 link uwtap0 type macvlan mode bridge && "
            "ip netns add uwpeer && ip link set uwpeer0 netns uwpeer && "
            "ip netns exec uwpeer ip addr add 198.51.100.2/24 dev uwpeer0 && "
            "ip netns exec uwpeer ip addr add 198.51.100.3/24 dev uwpeer0 && "
            "ip netns exec uwpeer ip link set uwpeer0 up";
        for (int n = 0; n < kUplinks; ++n)
            commands += " && ip link add " + uplink(n) +
                        " link uwtap0 type macvlan mode bridge && ip addr add " + address(n) + "/24 dev " +
                        uplink(n) + " && ip link set " + uplink(n) + " up";
        const auto made = sh(commands);
        ASSERT_EQ(made.status, 0) << made.output;
        for (int n = 0; n < kUplinks; ++n) wan_record(std::to_string(n + 1), uplink(n));
        ::setenv("VESK_WAN_PROBE_TARGETS", "198.51.100.2 198.51.100.3", 1);
        worker_.reset();
        worker_.emplace(std::vector<std::string>{"--imports", "tasks.netjobs,tests.service.uplink_jobs"});
    }
    void TearDown() override {
        worker_.reset();
        ::unsetenv("VESK_WAN_PROBE_TARGETS");
        sh("ip netns del uwpeer");
        for (int n = 0; n < kUplinks; ++n) sh("ip link del " + uplink(n));
        if (tap_ >= 0) ::close(tap_);
        UplinkStatus::TearDown();
    }
    // The echo requests from the uplink named `name` go unanswered.
    static void cut(const std::string& name) {
        for (int n = 0; n < kUplinks; ++n)
            if (uplink(n) == name) {
                const auto added =
                    sh("ip netns exec uwpeer iptables -A INPUT -s " + address(n) + " -p icmp -j DROP");
                ASSERT_EQ(added.status, 0) << added.output;
            }
    }
    // One pass sent to the worker; its answer, when one came within 10 s.
    static std::optional<json> pass(vesk::testing::Answers& answers) {
        const json record = vesk::testing::event_record("network.check_wan_status");
        tasks::taskhub::executer().send_task("network.check_wan_status", record,
                                             {.task_id = record["id"].get<std::string>()});
        return answers.of(record["id"].get<std::string>(), std::chrono::seconds(10));
    }

    int tap_ = -1;
};

TEST_F(EightUplinksOnTheWorker, TheLastUplinkLostIsStoredWithinTwoPassesWhileSevenAreDown) {
    // The last uplink of the pass's order is the one that changes.
    const json names = library::helper::helper::Helper().get_wan_names();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kUplinks));
    const std::string last = names.back().get<std::string>();
    for (const json& name : names) {
        store(name.get<std::string>(), name == last ? 1 : 0);
        if (name != last) cut(name.get<std::string>());
    }
    vesk::testing::Answers answers;
    // A first pass resolves the neighbours and finds nothing changed.
    pass(answers);
    ASSERT_EQ(status_of(last), R"({"status": 1})");

    cut(last);
    for (int n = 0; n < 2; ++n) {
        const auto answer = pass(answers);
        ASSERT_TRUE(answer.has_value()) << "pass " << n;
        EXPECT_EQ((*answer)["kwargs"]["payload"]["success"], true) << answer->dump();
    }
    EXPECT_EQ(status_of(last), R"({"status": 0})");
    EXPECT_EQ(refreshes().size(), 1u);
    for (const json& name : names) {
        if (name != last) {
            EXPECT_EQ(status_of(name.get<std::string>()), R"({"status": 0})") << name;
        }
    }
}

}  // namespace
}  // namespace services_test
