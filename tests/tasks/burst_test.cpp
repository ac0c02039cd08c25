// The start-up burst: what the worker's ready event puts on the broker, and
// the periodic scheduler program against a Redis server that restarts.

#include "tasks/burst.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/redis.hpp"
#include "platform/schedule_store.hpp"
#include "platform/taskq/message.hpp"
#include "platform/taskq/worker.hpp"
#include "tasks/taskhub.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using platform::taskq::Clock;
using platform::taskq::Instant;
using platform::taskq::json;
using tasks::taskhub::BurstSend;
using vesk::testing::eventually;

struct Row {
    const char* task;
    std::chrono::seconds countdown;
    std::chrono::seconds expiry;
};

const std::vector<Row> kRows = {
    {"firewall.refresh", 30s, 5min},
    {"ips.ips_recovery", 30s, 5min},
    {"ips.ips_update", 30s, 1min},
    {"proxy.update_whitelist", 30s, 24h},
    {"system.monitor", 30s, 5min},
    {"antivirus.update_signatures", 30s, 24h},
    {"service.check_certificate", 30s, 24h},
    {"system.resolve_logo_ips", 300s, 6h},
    {"system.renew_cert", 300s, 1h},
    {"system.heartbeat", 30s, 60s},
    {"device.client_check", 30s, 1min},
    {"network.collect_wan_stats", 30s, 5min},
    {"system.send_connector_status", 30s, 1min},
    {"system.translate_domains", 30s, 24h},
    {"network.wg_client_chk", 90s, 10min},
    {"system.apply_site_ipsets", 90s, 10min},
    {"network.chk_wan_stats", 30s, 4min},
};

std::vector<platform::taskq::Decoded> queued_messages() {
    platform::redis::Pool broker({"localhost", vesk::testing::kRedisPort, 3});
    const json raw = broker.command({"LRANGE", "celery", "0", "-1"});
    std::vector<platform::taskq::Decoded> messages;
    // LPUSH puts the newest at the head: read from the tail for sending order.
    for (auto it = raw.rbegin(); it != raw.rend(); ++it)
        messages.push_back(platform::taskq::decode(it->get<std::string>()));
    return messages;
}

double seconds_between(Instant from, Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

class Burst : public vesk::testing::ServersTest {};

}  // namespace

TEST_F(Burst, ReadyWorkerPutsTheSeventeenRowsOnTheBroker) {
    // Expiry instants must not depend on the host's zone.
    setenv("TZ", "EST5", 1);
    tzset();
    platform::taskq::Worker worker(tasks::taskhub::executer(), {});
    const Instant before = Clock::now();
    for (const auto& handler : tasks::taskhub::executer().signals().worker_ready)
        handler(platform::taskq::ReadyEvent{worker});
    const Instant after = Clock::now();
    unsetenv("TZ");
    tzset();

    const auto messages = queued_messages();
    ASSERT_EQ(messages.size(), kRows.size());
    std::set<std::string> record_ids;
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const auto& m = messages[i].message;
        SCOPED_TRACE(kRows[i].task);
        EXPECT_EQ(m.task, kRows[i].task);
        EXPECT_EQ(m.kwargs["event"], kRows[i].task);
        EXPECT_EQ(m.kwargs.size(), 17u);
        const json data = i == 0 ? json{{"check", true}} : json::object();
        EXPECT_EQ(m.kwargs["payload"]["data"], data);
        EXPECT_EQ(m.args, json::array());
        EXPECT_NE(m.id, m.kwargs["id"]) << "the queue gives the task id";
        record_ids.insert(m.kwargs["id"].get<std::string>());
        ASSERT_TRUE(m.eta && m.expires);
        // Count-down and expiry from the send: both within the burst's window.
        EXPECT_GE(seconds_between(before, *m.eta), kRows[i].countdown.count());
        EXPECT_LE(seconds_between(after, *m.eta), kRows[i].countdown.count());
        EXPECT_GE(seconds_between(before, *m.expires), kRows[i].expiry.count());
        EXPECT_LE(seconds_between(after, *m.expires), kRows[i].expiry.count());
        EXPECT_GT(*m.expires, *m.eta) << "expires after it may start";
    }
    EXPECT_EQ(record_ids.size(), kRows.size()) << "a fresh record per row";
}

TEST(BurstRows, ExpiryIsMeasuredFromEachRowsOwnSend) {
    Instant clock = Clock::from_time_t(1800000000);
    std::vector<BurstSend> sent;
    tasks::taskhub::send_start_burst([&](const BurstSend& row) { sent.push_back(row); },
                                     [&] { return clock += 7s; });
    ASSERT_EQ(sent.size(), kRows.size());
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        EXPECT_EQ(sent[i].task, kRows[i].task);
        EXPECT_EQ(sent[i].countdown, kRows[i].countdown) << kRows[i].task;
        const Instant read_at = Clock::from_time_t(1800000000) + 7s * static_cast<int>(i + 1);
        EXPECT_EQ(sent[i].expires_at, read_at + kRows[i].expiry) << kRows[i].task;
    }
}

TEST(BurstRows, AFailingSendEndsTheBurstAtThatRow) {
    std::vector<std::string> sent;
    EXPECT_THROW(tasks::taskhub::send_start_burst(
                     [&](const BurstSend& row) {
                         if (sent.size() == 2) throw platform::redis::ConnectionError("Connection refused");
                         sent.push_back(row.task);
                     },
                     [] { return Clock::now(); }),
                 platform::redis::ConnectionError);
    EXPECT_EQ(sent, (std::vector<std::string>{"firewall.refresh", "ips.ips_recovery"}));
}

namespace {

// The beat's own word for each check it handed to the broker: the broker's
// queue alone could also hold what other programs of the sandbox put there.
std::size_t wan_checks_sent(const std::filesystem::path& log) {
    if (!std::filesystem::exists(log)) return 0;
    const std::string text = vesk::testing::read_file(log);
    const std::string line = "Sending due task check_wan_status ";
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

}  // namespace

TEST_F(Burst, BeatProgramCarriesOnThroughARedisRestart) {
    std::filesystem::remove("/etc/vesk/task_schedule.db");
    // The burst test before this one leaves a check_wan_status on the
    // broker: only the scheduler's own sends may count.
    vesk::testing::redis({"DEL", "celery"}, vesk::testing::kRedisPort, 3);
    const auto log = vesk::testing::sandbox_dir() / "beat.log";
    // Not a word of an earlier run's log may count for this one.
    std::filesystem::remove(log);
    const pid_t beat = ::fork();
    if (beat == 0) {
        const std::string program = (vesk::testing::build_dir() / "bin" / "vesk-taskhub").string();
        std::freopen(log.c_str(), "w", stderr);
        ::execl(program.c_str(), program.c_str(), "beat", nullptr);
        std::_Exit(127);
    }
    // A failed assertion must not leave the scheduler running for ctest to wait on.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{beat};
    // check_wan_status goes out every 2 s.
    ASSERT_TRUE(eventually([&] { return wan_checks_sent(log) >= 1; }, 15s)) << vesk::testing::read_file(log);
    ASSERT_TRUE(vesk::testing::stop_redis_server(vesk::testing::kRedisPort));
    const std::size_t before_restart = wan_checks_sent(log);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(::waitpid(beat, nullptr, WNOHANG), 0) << "the scheduler is still running";
    ASSERT_TRUE(vesk::testing::start_redis_server(vesk::testing::kRedisPort));
    // A snapshot another test saved may bring back an old queue: only a
    // check sent after the restart counts, on the broker and in the log.
    vesk::testing::redis({"DEL", "celery"}, vesk::testing::kRedisPort, 3);
    EXPECT_TRUE(eventually([&] { return wan_checks_sent(log) > before_restart; }, 15s))
        << vesk::testing::read_file(log);
    const auto queued = queued_messages();
    EXPECT_TRUE(std::any_of(queued.begin(), queued.end(),
                            [](const auto& m) { return m.message.task == "network.check_wan_status"; }))
        << "the check sent after the restart is on the broker";

    ::kill(beat, SIGTERM);
    int status = -1;
    ::waitpid(beat, &status, 0);
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = vesk::testing::read_file(log);
    EXPECT_NE(text.find("Message Error: check_wan_status"), std::string::npos) << text;
    EXPECT_EQ(
        vesk::testing::sh("sqlite3 /etc/vesk/task_schedule.db "
                          "\"SELECT total_run_count > 1 FROM periodic_task WHERE name = 'check_wan_status'\"")
            .output,
        "1\n")
        << text;
    std::filesystem::remove("/etc/vesk/task_schedule.db");
}
