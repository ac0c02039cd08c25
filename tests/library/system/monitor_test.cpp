/*
 * Runs the monitor against a fake cloud service and a key-value store, and checks what it posts,
 * what stays in its queues and marker, and which failures it logs. The path under test is mostly
 * the same: a record is posted, a refused one is appended to its queue, and a delivered one starts
 * a replay of that queue. Diagnostics come from a rotated log file, and the marker keeps the name
 * of the one taken last. Some tests drive whole runs, others call a single step. The program has
 * to run as root, since it changes owners and switches to the proxy user.
 */
#include "library/system/monitor.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"
#include "platform/logging.hpp"
#include "tests/library/system/monitor_fixture.hpp"
#include "tests/support/servers.hpp"

namespace monitor_test {
namespace {

using library::system::monitor::Monitor;
using library::system::monitor::timestamp_text;
using vesk::testing::CannedReply;
using vesk::testing::read_file;
using vesk::testing::write_file;
using namespace std::chrono;

constexpr const char* kRotated = "diagnostics.log.2026-03-01_23-25";

// Half an hour before midnight UTC, so that a zone well to the east is already on another date.
// The 120000 microseconds show that trailing zeros are kept in the text, as .120000.
system_clock::time_point fixed_instant() {
    return sys_days{year{2026} / 3 / 1} + hours{23} + minutes{30} + microseconds{120000};
}

json record(int n) {
    return json{{"n", n}, {"kind", "queued"}};
}

std::vector<json> queue_records(const std::string& queue) {
    std::vector<json> records;
    for (const auto& line : file_lines(queue)) records.push_back(json::parse(line));
    return records;
}

// Adds what a full run needs besides the files: a key-value store with the node's ids and the
// token. The store is flushed in each SetUp, so keys of an earlier test can't leak in.
class MonitorRun : public MonitorFixture {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        vesk::testing::flush_redis();
        auto config = library::database::kvlink::RedisClient("config").connection();
        // The node id is stored as text, "17", yet the records are expected to carry the number
        // 17.
        config.json_set("credential", ".", json{{"sdn_id", 4}, {"node_id", "17"}});
        config.json_set("Cloud", ".", json{{"token", "tok-1"}});
        version_ = library::helper::helper::Helper::get_version();
        heartbeat_url_ = cloud_.url() + "/v1/heartbeat";
    }

    void rotated(const std::string& content, const std::string& name = kRotated) {
        write_file(kLogDir + name, content);
    }
    void answer_both(std::vector<CannedReply> replies) {
        cloud_.on("POST", "/v1/heartbeat", replies);
        cloud_.on("POST", "/v1/diagnostics", replies);
    }
    std::string stamp() const { return "2026-03-01T23:30:00.120000"; }

    std::string version_;
    std::string heartbeat_url_;
};

// Compares whole bodies as text, so the order of the keys, the spacing and the way numbers are
// written are fixed along with the values.
TEST_F(MonitorRun, HeartbeatAndDiagnosticsRecordsInTheirShape) {
    // Three lines go in and one event comes out: the expected body holds only the warning, and
    // neither the line with a bar inside its message nor the traceback line appears.
    rotated(
        "2026-03-01 23:26:00,001 | WARNING | worker: disk almost full\n"
        "2026-03-01 23:27:00,002 | ERROR | a|b\n"
        "Traceback (most recent call last):\n");
    answer_both({CannedReply{200, "{}"}});
    Monitor monitor;
    monitor.now = fixed_instant;
    monitor.collect_and_send();

    ASSERT_EQ(paths_posted(), (std::vector<std::string>{"POST /v1/heartbeat", "POST /v1/diagnostics"}));
    const auto requests = cloud_.requests();
    const json heartbeat = json::parse(requests[0].body);
    const json& root = heartbeat["disk"]["/"];
    // The space figures come from the machine the test runs on, so only their types are checked
    // here, and the reported values are then spliced into the expected text. The inode figures are
    // fixed by the scripted df.
    ASSERT_TRUE(root["used"].is_number_integer() && root["free"].is_number_integer() &&
                root["percent"].is_number_float())
        << requests[0].body;
    const std::string ids_and_time = R"({"sdn_id": 4, "node_id": 17, "time": ")" + stamp() + R"(")";
    // Uptime 86400.70 is cut to 86400 and the 25% of df becomes the integer 25, while the memory
    // percentage stays a float, 75.0.
    EXPECT_EQ(requests[0].body,
              ids_and_time + R"(, "version": ")" + version_ +
                  R"(", "uptime": 86400, "cpu": {"usage": 0.0, "temperature": 41.5}, )"
                  R"("memory": {"used": 3072000, "available": 1024000, "percent": 75.0}, )"
                  R"("system": {"avg01": 0.25, "avg05": 0.5, "avg15": 1.75}, "disk": {"/": {"used": )" +
                  root["used"].dump() + R"(, "free": )" + root["free"].dump() + R"(, "percent": )" +
                  platform::json_text::compact(root["percent"]) +
                  R"(, "inode_used": 200, "inode_free": 600, "inode_percent": 25}}})");
    // The event carries the time of the run, 23:30, not the 23:26 of the log line, and its
    // severity in lower case.
    EXPECT_EQ(requests[1].body,
              ids_and_time + R"(, "events": [)" + ids_and_time + R"(, "version": ")" + version_ +
                  R"(", "severity": "warning", "facility": "user", )"
                  R"("message": "worker: disk almost full", "payload": {"type": "", "name": ""}}]})");
    for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");

    EXPECT_EQ(read_file(kMarker), kRotated);
    EXPECT_EQ(read_file(kHeartbeatQueue), "");
    EXPECT_EQ(read_file(kDiagnosticsQueue), "");
    EXPECT_TRUE(new_main_lines().empty()) << "a run in which nothing fails logs nothing";
}

// Microseconds appear as six digits or not at all: 5 gives .000005 and 0 gives nothing. What lies
// below a microsecond is cut off, so 999 ns count as none.
TEST_F(MonitorRun, TimeStampIsUtcWithMicrosecondsOnlyWhenThereAreAny) {
    const auto second = sys_days{year{2026} / 3 / 1} + hours{23} + minutes{30};
    EXPECT_EQ(timestamp_text(second), "2026-03-01T23:30:00");
    EXPECT_EQ(timestamp_text(second + microseconds{5}), "2026-03-01T23:30:00.000005");
    EXPECT_EQ(timestamp_text(second + microseconds{999999}), "2026-03-01T23:30:00.999999");
    EXPECT_EQ(timestamp_text(second + nanoseconds{999}), "2026-03-01T23:30:00") << "below a microsecond";

    // Nine hours east of UTC the local date is already the next day.
    const std::optional<std::string> old_tz =
        getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
    // The sign in TZ is reversed: JST-9 is nine hours ahead of UTC, where 23:30 is 08:30 the next
    // day.
    setenv("TZ", "JST-9", 1);
    tzset();
    answer_both({CannedReply{200, "{}"}});
    rotated("x | ERROR | y\n");
    Monitor monitor;
    monitor.now = fixed_instant;
    monitor.collect_and_send();
    // The zone is put back before the first ASSERT, since a failing one returns at once and would
    // leave the changed zone to later tests.
    if (old_tz)
        setenv("TZ", old_tz->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    const auto bodies = bodies_posted();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["time"], stamp());
    EXPECT_EQ(bodies[1]["time"], stamp());
    EXPECT_EQ(bodies[1]["events"][0]["time"], stamp());
}

// The status decides, not the body: the 2xx cases count as delivered even with an empty or
// non-JSON answer. Each case starts with record 1 queued and sends record 2, so the queue shows
// the outcome: emptied by the replay after a delivery, joined by record 2 after a refusal.
TEST_F(MonitorRun, WhatCountsAsDelivered) {
    struct Case {
        const char* what;
        CannedReply reply;
        bool delivered;
    };
    const Case cases[] = {
        {"a refusal", {503, ""}, false},
        {"not found", {404, "{}"}, false},
        {"an empty 200", {200, ""}, true},
        {"a 200 whose body is false", {200, "false"}, true},
        {"a 2xx that is not JSON", {201, "accepted", "text/plain"}, true},
    };
    Monitor monitor;
    for (const auto& c : cases) {
        cloud_.clear();
        write_file(kHeartbeatQueue, queue_text({record(1)}));
        cloud_.on("POST", "/v1/heartbeat", {c.reply, CannedReply{200, "{}"}});
        monitor.send(record(2), heartbeat_url_, kHeartbeatQueue);
        if (c.delivered) {
            EXPECT_EQ(bodies_posted(), (std::vector<json>{record(2), record(1)})) << c.what;
            EXPECT_EQ(read_file(kHeartbeatQueue), "") << c.what;
        } else {
            EXPECT_EQ(bodies_posted(), std::vector<json>{record(2)}) << c.what << ": no replay";
            EXPECT_EQ(queue_records(kHeartbeatQueue), (std::vector<json>{record(1), record(2)})) << c.what;
        }
    }
    EXPECT_TRUE(new_main_lines().empty());

    // No answer at all is a refusal too; nothing is logged.
    write_file(kHeartbeatQueue, "");
    monitor.send(record(3), "http://127.0.0.1:9/v1/heartbeat", kHeartbeatQueue);
    EXPECT_EQ(queue_records(kHeartbeatQueue), std::vector<json>{record(3)});
    EXPECT_TRUE(new_main_lines().empty());

    // A post that raises (no credentials to send with): logged, and queued.
    fs::remove("/etc/vesk/cloud_registration.json");
    // Built after the registration file is gone, so it can't read credentials from there. The
    // queue still holds record 3, and the new record goes behind it.
    Monitor unregistered;
    unregistered.send(record(4), heartbeat_url_, kHeartbeatQueue);
    EXPECT_EQ(queue_records(kHeartbeatQueue), (std::vector<json>{record(3), record(4)}));
    EXPECT_EQ(failures("monitor send"), 1);
}

// Covers both sides of the limit. 999 waiting lines and one more make 1000, and all stay. 1000 and
// one more make 1001, and only the newest 800 stay: 201 are dropped, records 0 to 200, so record
// 201 leads, record 999 sits at index 798 and the fresh one comes last.
TEST_F(MonitorRun, QueueIsTrimmedPastAThousandLines) {
    cloud_.on("POST", "/v1/heartbeat", CannedReply{503, ""});
    Monitor monitor;
    for (const int before : {999, 1000}) {
        std::vector<json> records;
        for (int i = 0; i < before; ++i) records.push_back(record(i));
        write_file(kHeartbeatQueue, queue_text(records));
        monitor.send(json{{"fresh", before}}, heartbeat_url_, kHeartbeatQueue);
        const auto lines = queue_records(kHeartbeatQueue);
        if (before == 999) {
            ASSERT_EQ(lines.size(), 1000u);
            EXPECT_EQ(lines.front(), record(0)) << "nothing dropped";
        } else {
            ASSERT_EQ(lines.size(), 800u);
            EXPECT_EQ(lines.front(), record(201)) << "the oldest 201 are gone";
            EXPECT_EQ(lines[798], record(999));
        }
        EXPECT_EQ(lines.back(), (json{{"fresh", before}}));
    }
    EXPECT_TRUE(new_main_lines().empty());
}

// A delivered record starts another pass over the queue, where the refused A is waiting again. So
// A is tried after fresh, after B and after C, which makes six posts for four records, and it
// still ends up in the queue once, not three times.
TEST_F(MonitorRun, ReplayAfterEachDeliveryTriesARefusedRecordAgain) {
    const json a{{"record", "A"}}, b{{"record", "B"}}, c{{"record", "C"}}, fresh{{"record", "fresh"}};
    write_file(kHeartbeatQueue, queue_text({a, b, c}));
    // The service refuses A every time and takes everything else; the order
    // of the posts is fresh, A, B, A, C, A.
    const CannedReply ok{200, "{}"}, refused{503, ""};
    cloud_.on("POST", "/v1/heartbeat", {ok, refused, ok, refused, ok, refused});
    Monitor monitor;
    monitor.send(fresh, heartbeat_url_, kHeartbeatQueue);

    EXPECT_EQ(bodies_posted(), (std::vector<json>{fresh, a, b, a, c, a}));
    EXPECT_EQ(queue_records(kHeartbeatQueue), std::vector<json>{a});
    EXPECT_FALSE(fs::exists(kHeartbeatQueue + ".pending")) << "a finished replay leaves no journal";
    EXPECT_TRUE(new_main_lines().empty());
}

// A rotated file is taken unless the marker holds exactly its name, so a marker with a line end
// does not match. An empty file is marked as taken without a post, while one with only
// continuation lines is posted with an empty event list. With no rotated file, the collection logs
// a failure and the marker stays empty.
TEST_F(MonitorRun, RotatedDiagnosticsFileIsTakenOnce) {
    struct Case {
        const char* what;
        std::optional<std::string> rotated_content;  // nothing: not rotated yet
        std::string marker_before;
        bool diagnostics_sent;
        std::string marker_after;
        int collect_failures;
    };
    const std::string line = "2026-03-01 23:26:00,001 | CRITICAL | worker: gone\n";
    const Case cases[] = {
        {"taken by an earlier run", line, kRotated, false, kRotated, 0},
        {"marker with a line end", line, std::string(kRotated) + "\n", true, kRotated, 0},
        {"an empty rotated file", "", "", false, kRotated, 0},
        {"not rotated yet", std::nullopt, "", false, "", 1},
        {"only continuation lines", "Traceback (most recent call last):\n  File \"x\", line 1\n", "", true,
         kRotated, 0},
    };
    for (const auto& c : cases) {
        // Called by hand for a fresh start per case; it also moves the main-log mark, so failures
        // are counted per case. The framework's own SetUp and TearDown still run around the whole
        // test.
        SetUp();
        if (c.rotated_content) rotated(*c.rotated_content);
        write_file(kMarker, c.marker_before);
        write_file(kDiagnosticsQueue, queue_text({record(7)}));
        answer_both({CannedReply{200, "{}"}});
        cloud_.clear();
        Monitor monitor;
        monitor.collect_and_send();

        std::vector<std::string> expected{"POST /v1/heartbeat"};
        if (c.diagnostics_sent) {
            expected.push_back("POST /v1/diagnostics");
            expected.push_back("POST /v1/diagnostics");  // the queue, after the delivery
        }
        EXPECT_EQ(paths_posted(), expected) << c.what;
        EXPECT_EQ(read_file(kMarker), c.marker_after) << c.what;
        EXPECT_EQ(failures("monitor collect diagnostics"), c.collect_failures) << c.what;
        EXPECT_EQ(read_file(kDiagnosticsQueue), c.diagnostics_sent ? "" : queue_text({record(7)})) << c.what;
        if (c.diagnostics_sent) {
            const json events = bodies_posted()[1]["events"];
            EXPECT_EQ(events.size(), std::string(c.what) == "only continuation lines" ? 0u : 1u) << c.what;
        }
        TearDown();
    }
}

// Warnings every 30 s into the real diagnostics log on a clock of the
// test's own, the monitor collecting after each one: whatever the wall clock
// does in between (set back, or a local-time hour that repeats), every line
// reaches the monitor, once.
TEST_F(MonitorRun, EveryDiagnosticsLineReachesTheMonitorWhenTheClockGoesBack) {
    struct Case {
        const char* what;
        int lines;
        seconds step_back;
        const char* time_zone;
        system_clock::time_point start;
    };
    // 2026-10-25 01:00 UTC: Berlin's clocks go from 03:00 back to 02:00.
    const auto fall_back = sys_days{year{2026} / 10 / 25} + hours{1};
    const auto plain = sys_days{year{2026} / 3 / 1} + hours{22} + minutes{1} + seconds{10};
    const Case cases[] = {
        {"no step", 80, seconds{0}, "UTC", plain},
        {"set back 3 minutes", 80, minutes{3}, "UTC", plain},
        {"set back 10 minutes", 80, minutes{10}, "UTC", plain},
        {"set back 60 minutes", 200, minutes{60}, "UTC", plain},
        {"the autumn change of local time", 80, seconds{0}, "Europe/Berlin", fall_back - minutes{20}},
    };
    const std::string zone_before = ::getenv("TZ") ? ::getenv("TZ") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fs::remove(kDiagnosticsLog);
        ::setenv("TZ", c.time_zone, 1);
        ::tzset();
        auto clock_now = c.start;
        // The clock reads clock_now by reference, so each change below shows in the next line
        // logged. It has to be replaced before the variable goes out of scope at the end of the
        // pass.
        platform::logging::set_clock([&] { return clock_now; });

        library::helper::logger::Log worker("worker");
        Monitor monitor;
        // A multiset, so that a line collected twice differs from a line collected once.
        std::multiset<std::string> reached;
        const auto collect = [&] {
            const json record = monitor.collect_diagnostics_data("t", "v", 4, "17");
            if (record.contains("events"))
                for (const auto& event : record["events"])
                    reached.insert(event["message"].get<std::string>());
        };
        std::multiset<std::string> written;
        for (int n = 0; n < c.lines; ++n) {
            clock_now += seconds{30};
            if (n == c.lines / 2) clock_now -= c.step_back;
            const std::string text = "line " + std::to_string(n);
            worker.warning(text, "clock");
            written.insert("clock: " + text);
            collect();
        }
        // One more line, a period later, rotates the last of them out.
        clock_now += minutes{5};
        // The flush line itself stays in the live log, so it is not added to `written`.
        worker.warning("flush", "clock");
        collect();

        std::vector<std::string> missing;
        std::set_difference(written.begin(), written.end(), reached.begin(), reached.end(),
                            std::back_inserter(missing));
        EXPECT_EQ(reached, written) << missing.size() << " of " << written.size()
                                    << " lines never reached the monitor";
        platform::logging::set_clock([] { return system_clock::now(); });
        TearDown();
    }
    ::setenv("TZ", zone_before.c_str(), 1);
    if (zone_before.empty()) ::unsetenv("TZ");
    ::tzset();
}

// The service file names only the config address. Without a log address the run gives up before
// collecting, so the rotated file stays unmarked and a later run can still take it.
TEST_F(MonitorRun, WithoutALogServiceNothingIsSentOrQueued) {
    write_file("/etc/vesk/service_urls.json", R"({"config": "http://127.0.0.1:9"})");
    rotated("x | ERROR | y\n");
    write_file(kHeartbeatQueue, queue_text({record(1)}));
    Monitor monitor;
    monitor.collect_and_send();

    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_EQ(read_file(kMarker), "") << "the diagnostics were not collected";
    EXPECT_EQ(read_file(kHeartbeatQueue), queue_text({record(1)}));
    EXPECT_EQ(read_file(kDiagnosticsQueue), "");
    EXPECT_EQ(failures("monitor main"), 1);
    EXPECT_EQ(new_main_lines().size(), 1u);
    EXPECT_EQ(read_file(kDiagnosticsLog).find("monitor"), std::string::npos)
        << "the monitor's own failures never become diagnostics";
}

// The two halves of a run fail separately: a broken figure drops the heartbeat, but the
// diagnostics are still posted. The heartbeat queue stays as it was, since its replay needs a
// delivered heartbeat first.
TEST_F(MonitorRun, AFailingFigureCostsTheHeartbeatOnly) {
    shim_.clear_rules();
    shim_.answer("df", "-i", 0, "/dev/vda1 800 200 /\n");  // fewer than five fields
    rotated("x | ERROR | y\n");
    answer_both({CannedReply{200, "{}"}});
    write_file(kHeartbeatQueue, queue_text({record(1)}));
    Monitor monitor;
    monitor.collect_and_send();

    EXPECT_EQ(paths_posted(), std::vector<std::string>{"POST /v1/diagnostics"});
    EXPECT_EQ(read_file(kHeartbeatQueue), queue_text({record(1)})) << "neither sent nor queued, nor replayed";
    EXPECT_EQ(failures("monitor collect heartbeat"), 1);
    EXPECT_EQ(new_main_lines().size(), 1u);
    EXPECT_EQ(read_file(kDiagnosticsLog).find("monitor"), std::string::npos);
}

TEST_F(MonitorRun, QueueLinesAreThoseOfTheStandardEncoder) {
    // These are values on which encoders differ: characters outside ASCII, one of them needing a
    // surrogate pair, control characters, exponents such as 1e-05 and 1e+16, a negative zero, a
    // whole float that keeps its .0, and empty containers.
    const std::vector<json> records = {
        json::parse(
            R"({"message": "caf\u00e9 \u65e5\u672c \ud83d\ude00", "quote": "a\"b\\c\n\t\u0001", "none": null})"),
        json{{"percent", 0.1},
             {"small", 1e-05},
             {"big", 1e16},
             {"third", 1.0 / 3},
             {"negative", -0.0},
             {"whole", 75.0},
             {"large", 12345678901234567LL}},
        json{{"nested", json{{"list", json::array({1, 2.5, true, false, json::object(), json::array()})}}}},
    };
    cloud_.on("POST", "/v1/heartbeat", CannedReply{503, ""});
    Monitor monitor;
    for (const auto& r : records) monitor.send(r, heartbeat_url_, kHeartbeatQueue);

    const auto script = fs::temp_directory_path() / "monitor-dumps.py";
    // Reads each line and writes it again with Python's json.dumps. A line comes back the same
    // only if it already has that form, down to the blanks after comma and colon and the escapes.
    write_file(script,
               "import json, sys\n"
               "for line in open(sys.argv[1], encoding='utf-8'):\n"
               "    sys.stdout.write(json.dumps(json.loads(line)) + '\\n')\n");
    const auto python = vesk::testing::sh("/usr/bin/python3 " + script.string() + " " + kHeartbeatQueue);
    ASSERT_EQ(python.status, 0) << python.output;
    EXPECT_EQ(read_file(kHeartbeatQueue), python.output);
    EXPECT_EQ(file_lines(kHeartbeatQueue).size(), records.size());
}

// A child process sends and is killed while its fourth post waits for an answer. A line counts as
// unsent until its answer is in, so the one under way returns to the queue: it may reach the
// service twice, but it is not lost.
TEST_F(MonitorRun, AReplayKilledHalfwayLeavesTheUnsentLinesQueued) {
    const CannedReply ok{200, "{}"}, refused{503, ""}, held{200, "{}", "application/json", 3000};
    struct Case {
        const char* what;
        std::vector<CannedReply> replies;  // the fourth post's answer is held until the process is gone
        // Lines not yet tried are in the journal at that moment, not in the queue: with 2 refused
        // and 3 under way, the queue holds just 2.
        std::vector<json> queued_at_the_kill;
        std::vector<json> queued_after_the_next_run;  // before its own refused heartbeat
    };
    const Case cases[] = {
        // fresh: delivered; 1: delivered; 2: refused; 3: held.
        {"killed in the replay itself",
         {ok, ok, refused, held},
         {record(2)},
         {record(2), record(3), record(4), record(5)}},
        // fresh: delivered; 1: refused; 2: delivered, and the nested replay
        // takes 1 again, whose answer is held. The nested replay's line is the
        // oldest, so it leads.
        {"killed in a nested replay",
         {ok, refused, ok, held},
         {},
         {record(1), record(3), record(4), record(5)}},
    };
    for (const auto& c : cases) {
        SetUp();
        write_file(kHeartbeatQueue, queue_text({record(1), record(2), record(3), record(4), record(5)}));
        cloud_.on("POST", "/v1/heartbeat", c.replies);
        cloud_.clear();
        Monitor monitor;
        monitor.cloud.node_token = "tok-1";  // the child needs no key-value store
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            monitor.send(json{{"fresh", true}}, heartbeat_url_, kHeartbeatQueue);
            // Leaves without running destructors or the test framework's exit work, which belong
            // to the parent.
            _exit(0);
        }
        const auto deadline = steady_clock::now() + seconds(20);
        // Once the fourth request is recorded, the child is waiting for the held answer. The
        // deadline keeps a stalled child from hanging the test.
        while (cloud_.requests().size() < 4 && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_EQ(cloud_.requests().size(), 4u) << c.what;
        ASSERT_TRUE(WIFSIGNALED(status)) << c.what;
        EXPECT_EQ(queue_records(kHeartbeatQueue), c.queued_at_the_kill) << c.what;

        // The next run puts the lines back before anything else, then
        // queues its refused heartbeat behind them.
        cloud_.on("POST", "/v1/heartbeat", refused);
        // Its heartbeat is refused on purpose, as a delivery would start a replay and change the
        // queue being checked.
        Monitor next;
        next.collect_and_send();
        auto queued = queue_records(kHeartbeatQueue);
        ASSERT_EQ(queued.size(), 5u) << c.what;
        EXPECT_TRUE(queued.back().contains("uptime")) << c.what;
        queued.pop_back();
        EXPECT_EQ(queued, c.queued_after_the_next_run) << c.what;
        EXPECT_FALSE(fs::exists(kHeartbeatQueue + ".pending")) << c.what;
        TearDown();
    }
}

// Record 1 is delivered, the bad line ends the replay and is dropped, and records 2 and 3, not
// tried yet, go back to the queue. A bad line therefore can't block the queue for good.
TEST_F(MonitorRun, ALineThatIsNoJsonIsDroppedAndTheRestStayQueued) {
    write_file(kHeartbeatQueue, queue_text({record(1)}) + "{not json\n" + queue_text({record(2), record(3)}));
    cloud_.on("POST", "/v1/heartbeat", CannedReply{200, "{}"});
    Monitor monitor;
    monitor.send(record(0), heartbeat_url_, kHeartbeatQueue);

    EXPECT_EQ(bodies_posted(), (std::vector<json>{record(0), record(1)}))
        << "the replay stops at the bad line";
    EXPECT_EQ(queue_records(kHeartbeatQueue), (std::vector<json>{record(2), record(3)}));
    EXPECT_EQ(failures("monitor send queue"), 1);
    EXPECT_FALSE(fs::exists(kHeartbeatQueue + ".pending"));
}

// Puts a link in place of one file at a time. The reply picks the access: a refusal makes the
// monitor append to the queue, a delivery makes it replay the queue. Each time the target keeps
// its text, the link stays a link, and one failure is logged under the name of the step concerned.
TEST_F(MonitorRun, LinksAtTheQueuesAndTheMarkerAreNotFollowed) {
    const auto target = fs::temp_directory_path() / "monitor-link-target";
    struct Case {
        const char* what;
        std::string link;
        CannedReply reply;
        std::string definer;
    };
    const Case cases[] = {
        {"an append to a linked queue", kHeartbeatQueue, {503, ""}, "monitor add queue"},
        {"a replay of a linked queue", kHeartbeatQueue, {200, "{}"}, "monitor send queue"},
        {"a linked marker", kMarker, {200, "{}"}, "monitor collect diagnostics"},
    };
    for (const auto& c : cases) {
        SetUp();
        write_file(target, "keep me\n");
        fs::remove(c.link);
        fs::create_symlink(target, c.link);
        rotated("x | ERROR | y\n");
        answer_both({c.reply});
        Monitor monitor;
        monitor.collect_and_send();
        EXPECT_EQ(read_file(target), "keep me\n") << c.what;
        EXPECT_TRUE(fs::is_symlink(c.link)) << c.what;
        EXPECT_EQ(failures(c.definer), 1) << c.what;
        TearDown();
    }
    fs::remove(target);
}

// The queues, journals and marker lie in a folder of root's own, out of
// reach of the proxy user, who owns the log folder.
TEST_F(MonitorRun, TheQueuesLieWhereOnlyRootMayWrite) {
    fs::remove_all(kMonitorDir);
    answer_both({CannedReply{503, ""}});
    Monitor monitor;
    monitor.collect_and_send();
    struct stat folder {};
    // Where the path ends in a slash, parent_path only strips it. With the slash, lstat would
    // follow a link at that name instead of reporting it.
    ASSERT_EQ(::lstat(fs::path(kMonitorDir).parent_path().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, 0u);
    // The mask takes in setuid, setgid and sticky as well, so an extra bit there fails the test.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(queue_records(kHeartbeatQueue).size(), 1u) << "the refused heartbeat waits in the queue";
    for (const auto& path : {kHeartbeatQueue, kDiagnosticsQueue, kMarker}) {
        struct stat file {};
        ASSERT_EQ(::lstat(path.c_str(), &file), 0) << path;
        EXPECT_EQ(file.st_uid, 0u) << path;
    }
    const passwd* proxy = ::getpwnam("proxy");
    ASSERT_NE(proxy, nullptr);
    const std::string planted = kHeartbeatQueue + ".pending";
    // As the proxy user, tries to plant a link where the journal goes and then to append a line to
    // the queue. Both must fail: no link may be there afterwards, and the queue keeps its one
    // record.
    const auto attempt =
        vesk::testing::sh("setpriv --reuid=proxy --regid=proxy --clear-groups ln -s /etc/passwd " + planted +
                          " 2>&1; setpriv --reuid=proxy --regid=proxy --clear-groups "
                          "sh -c 'echo x >> " +
                          kHeartbeatQueue + "' 2>&1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted))) << attempt.output;
    EXPECT_EQ(queue_records(kHeartbeatQueue).size(), 1u) << attempt.output;

    // A folder of another user there is refused, not used.
    fs::remove_all(kMonitorDir);
    fs::create_directory(kMonitorDir);
    ASSERT_EQ(::chown(kMonitorDir.c_str(), proxy->pw_uid, proxy->pw_gid), 0);
    EXPECT_THROW(Monitor{}, std::runtime_error);
}

// What the proxy user leaves in the log folder in place of a rotated
// diagnostics log is never followed nor waited on: a pipe does not stall the
// run and a link to a file only root may read sends nothing of that file.
TEST_F(MonitorRun, ARotatedLogThatIsNoRegularFileIsNotRead) {
    const fs::path secret = fs::temp_directory_path() / "monitor-secret";
    write_file(secret, "root | ERROR | the secret line\n");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const std::string planted = kLogDir + kRotated;
    struct Case {
        const char* what;
        std::string plant;  // run as the proxy user
    };
    const std::vector<Case> cases = {
        {"a pipe", "mkfifo " + planted},
        {"a link to a file only root may read", "ln -s " + secret.string() + " " + planted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ASSERT_EQ(::chown(kLogDir.c_str(), ::getpwnam("proxy")->pw_uid, 0), 0);
        const auto made = vesk::testing::sh("setpriv --reuid=proxy --regid=proxy --clear-groups " + c.plant);
        ASSERT_EQ(made.status, 0) << made.output;
        answer_both({CannedReply{200, "{}"}});
        // Runs on a thread of its own, so that a run stuck in opening the pipe is noticed after 20
        // seconds.
        auto run = std::async(std::launch::async, [] {
            Monitor monitor;
            monitor.collect_and_send();
        });
        const bool ended = run.wait_for(seconds(20)) == std::future_status::ready;
        // With O_NONBLOCK, opening a pipe for writing fails at once when nobody has it open for
        // reading, so this step can't get stuck itself.
        if (!ended) {
            // Lets a reader stuck on the pipe go, so the test can end.
            const int writer = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        // Has to come after the pipe is released, as it waits for the run to end. It also rethrows
        // whatever the run threw.
        run.get();
        EXPECT_TRUE(ended) << "the run waited on the pipe";
        for (const auto& path : paths_posted()) EXPECT_EQ(path, "POST /v1/heartbeat");
        for (const auto& request : cloud_.requests())
            EXPECT_EQ(request.body.find("the secret line"), std::string::npos) << request.body;
        EXPECT_EQ(failures("monitor collect diagnostics"), 1);
        fs::remove(planted);
        TearDown();
    }
    ::chown(kLogDir.c_str(), 0, 0);
    fs::remove(secret);
}

}  // namespace
}  // namespace monitor_test
