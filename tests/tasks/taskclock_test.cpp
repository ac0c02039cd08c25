// The periodic schedule as processes load it: each case runs a fresh process
// (taskclock_probe) against /etc/vesk/task_schedule.db of the sandbox and
// checks the database with the sqlite3 program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>

#include "library/database/kvlink.hpp"
#include "platform/schedule_store.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

using json = nlohmann::ordered_json;
using vesk::testing::sh;

namespace {

// Checks how the periodic schedule is loaded, stored in and read back from its database, and when
// the scheduler sends each entry on a simulated clock. A case prepares the database file, runs the
// probe, compares the printed JSON lines with the expected tables below, and then reads the rows
// that the probe left behind. The file is the state shared by the steps of a case, so rows must be
// seeded before the probe runs and inspected after it. The fixture removes the file around each
// case.
const std::string kDatabase = "/etc/vesk/task_schedule.db";

// The order is part of the expectation: printed lines are compared by index and stored rows by id,
// and the bad row cases rely on monitor being ninth. A new entry also changes the fixed count of
// 18 rows below, and the 10 intervals if its interval is new.
const std::vector<std::pair<std::string, std::string>> kBuiltIn = {
    {"av_update", "antivirus.update_signatures"},
    {"check_crt", "service.check_certificate"},
    {"check_wan_status", "network.check_wan_status"},
    {"wg_client_chk", "network.wg_client_chk"},
    {"heartbeat", "system.heartbeat"},
    {"resolve_logo_ips", "system.resolve_logo_ips"},
    {"renew_cert", "system.renew_cert"},
    {"update_whitelist", "proxy.update_whitelist"},
    {"monitor", "system.monitor"},
    {"ips_recovery", "ips.ips_recovery"},
    {"ips_update", "ips.ips_update"},
    {"flow_log_rotator", "system.flow_log_rotator"},
    {"client_check", "device.client_check"},
    {"collect_wan_stats", "network.collect_wan_stats"},
    {"connector_status", "system.send_connector_status"},
    {"chk_wan_stats", "network.chk_wan_stats"},
    {"domain_translator", "system.translate_domains"},
    {"log_rotator", "system.log_rotator"},
};

// The unit stays as written, so 60 seconds and 1 minutes are different values here, although they
// last equally long.
json interval(long long every, const char* period) {
    return {{"interval", {{"every", every}, {"period", period}}}};
}

// Looked up with at(), which throws on an unknown name, so each name in kBuiltIn needs an entry
// here. Only log_rotator follows a crontab; the others are intervals.
const std::map<std::string, json>& built_in_schedules() {
    static const std::map<std::string, json> schedules = {
        {"av_update", interval(1, "days")},
        {"check_crt", interval(1, "days")},
        {"check_wan_status", interval(2, "seconds")},
        {"wg_client_chk", interval(60, "seconds")},
        {"heartbeat", interval(15, "seconds")},
        {"resolve_logo_ips", interval(6, "hours")},
        {"renew_cert", interval(1, "hours")},
        {"update_whitelist", interval(1, "days")},
        {"monitor", interval(5, "minutes")},
        {"ips_recovery", interval(5, "minutes")},
        {"ips_update", interval(1, "days")},
        {"flow_log_rotator", interval(15, "minutes")},
        {"client_check", interval(1, "minutes")},
        {"collect_wan_stats", interval(5, "minutes")},
        {"connector_status", interval(1, "minutes")},
        {"chk_wan_stats", interval(4, "minutes")},
        {"domain_translator", interval(1, "days")},
        {"log_rotator",
         {{"crontab",
           {{"minute", "*/6"},
            {"hour", "*"},
            {"day_of_week", "*"},
            {"day_of_month", "*"},
            {"month_of_year", "*"},
            {"timezone", "UTC"}}}}},
    };
    return schedules;
}

// What one probe process left: its exit status, one parsed JSON value per output line, and its
// error text. The status stays -1 until the process has run.
struct ProbeRun {
    int status = -1;
    std::vector<json> lines;
    std::string errors;
};

// Standard error goes to a file of its own, because every nonempty line of standard output is
// parsed as JSON and a log line among them would throw. The path is fixed and overwritten by each
// run, so calls must follow one another.
ProbeRun probe(const std::string& arguments) {
    const auto probe_path = vesk::testing::build_dir() / "tests" / "taskclock_probe";
    const std::string errors = "/tmp/taskclock_probe.err";
    const auto run = sh(probe_path.string() + " " + arguments + " 2>" + errors);
    ProbeRun result;
    result.status = run.status;
    result.errors = vesk::testing::read_file(errors);
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) result.lines.push_back(json::parse(line));
    return result;
}

// The statement stands in double quotes on a shell command line, so a double quote inside it needs
// a backslash of its own. Each call is a new connection, so last_insert_rowid() works only in the
// same call as its INSERT. Output has | between columns and a newline after each row, which the
// expected texts include.
std::string sqlite(const std::string& sql) {
    const auto run = sh("sqlite3 " + kDatabase + " \"" + sql + "\"");
    EXPECT_EQ(run.status, 0) << sql << ": " << run.output;
    return run.output;
}

// A repeated name keeps just its last line.
std::map<std::string, json> by_name(const std::vector<json>& lines) {
    std::map<std::string, json> map;
    for (const auto& line : lines) map[line["name"]] = line;
    return map;
}

class Schedule : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        // A file left by an interrupted run would change what the first load sees. Removing a file
        // that does not exist is no error.
        std::filesystem::remove(kDatabase);
    }
    void TearDown() override { std::filesystem::remove(kDatabase); }
    // A step of its own, because loading with the probe's table mode does not create the file.
    static void create_database() { platform::schedule_store::create_if_missing(kDatabase); }
};

// timegm reads the fields as UTC, whatever the time zone of the machine. Years count from 1900 and
// months from 0, so December 2026 becomes 126 and 11.
long long utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

}  // namespace

TEST_F(Schedule, WithoutADatabaseTheBuiltInTableIsUsedAndNoFileIsMade) {
    const ProbeRun run = probe("table");
    ASSERT_EQ(run.status, 0) << run.errors;
    // Stops the test on a wrong count, since the loop below indexes the lines by the position in
    // kBuiltIn.
    ASSERT_EQ(run.lines.size(), kBuiltIn.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < kBuiltIn.size(); ++i) {
        const json& line = run.lines[i];
        EXPECT_EQ(line["name"], kBuiltIn[i].first);
        EXPECT_EQ(line["task"], kBuiltIn[i].second);
        EXPECT_EQ(line["schedule"], built_in_schedules().at(kBuiltIn[i].first)) << kBuiltIn[i].first;
        // The probe prints null for an entry that has no args at all, which differs from the empty
        // array seen after a stored load.
        EXPECT_EQ(line["args"], nullptr);
        EXPECT_EQ(line["kwargs"]["event"], kBuiltIn[i].second);
        EXPECT_EQ(line["kwargs"].size(), 17u);
        // The set drops duplicates, so 18 ids at the end mean that no two entries share a record.
        ids.insert(line["kwargs"]["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), kBuiltIn.size()) << "a record of its own per entry";
    EXPECT_FALSE(std::filesystem::exists(kDatabase));
}

TEST_F(Schedule, FirstLoadStoresEveryRowSecondLoadReadsThemBack) {
    create_database();
    struct stat info {};
    ASSERT_EQ(stat(kDatabase.c_str(), &info), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const ProbeRun first = probe("table");
    ASSERT_EQ(first.status, 0) << first.errors;

    // One row per name in table order, with args "[]" and the entry's record.
    std::string expected_names;
    // The first row, for example, reads av_update|antivirus.update_signatures|[].
    for (const auto& [name, task] : kBuiltIn) expected_names += name + "|" + task + "|[]\n";
    EXPECT_EQ(sqlite("SELECT name, task, args FROM periodic_task ORDER BY id"), expected_names);
    // The records hold ids made during this load, so they can be compared only with what this run
    // printed, not with constants.
    const auto stored = by_name(first.lines);
    for (const auto& [name, task] : kBuiltIn) {
        const json kwargs =
            json::parse(sqlite("SELECT kwargs FROM periodic_task WHERE name = '" + name + "'"));
        EXPECT_EQ(kwargs, stored.at(name)["kwargs"]) << name;
        EXPECT_EQ(stored.at(name)["args"], nullptr) << name << ": first load keeps no args";
    }
    EXPECT_EQ(sqlite("SELECT i.every, i.period FROM periodic_task t JOIN interval_schedule i "
                     "ON i.id = t.interval_id WHERE t.name = 'check_wan_status'"),
              "2|seconds\n");
    // The last column is 1 when interval_id is null: a crontab entry must not carry an interval as
    // well.
    EXPECT_EQ(
        sqlite("SELECT c.minute, c.hour, c.day_of_week, c.day_of_month, c.month_of_year, c.timezone, "
               "t.interval_id IS NULL FROM periodic_task t JOIN crontab_schedule c ON c.id = t.crontab_id "
               "WHERE t.name = 'log_rotator'"),
        "*/6|*|*|*|*|UTC|1\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM periodic_task WHERE interval_id IS NULL AND crontab_id IS NULL"),
              "0\n");

    // The next load finds every name: stored schedule, empty args, the same
    // records (event ids of the first load), and writes nothing.
    const std::string before = sh("sqlite3 " + kDatabase + " .dump").output;
    // A fresh process, so whatever it prints about ids and records can only have come from the
    // database.
    const ProbeRun second = probe("table");
    ASSERT_EQ(second.status, 0) << second.errors;
    ASSERT_EQ(second.lines.size(), kBuiltIn.size());
    for (const json& line : second.lines) {
        const std::string name = line["name"];
        EXPECT_EQ(line["kwargs"], stored.at(name)["kwargs"]) << name;
        EXPECT_EQ(line["args"], json::array()) << name;
        EXPECT_EQ(line["schedule"], built_in_schedules().at(name)) << name;
    }
    // Comparing whole dumps covers all tables at once, so an added row or a changed value in any
    // of them would show.
    EXPECT_EQ(sh("sqlite3 " + kDatabase + " .dump").output, before);
}

TEST_F(Schedule, ProcessesLoadingAtOnceStoreEachNameOnce) {
    create_database();
    const auto probe_path = (vesk::testing::build_dir() / "tests" / "taskclock_probe").string();
    std::string command;
    // Each probe goes to the background, so the four loads overlap and compete to store the same
    // names.
    for (int i = 0; i < 4; ++i) command += probe_path + " table >/dev/null & ";
    // The shell waits for all four before it exits, so the counts below are taken when no load is
    // still writing.
    const auto run = sh(command + "wait");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(sqlite("SELECT count(*), count(DISTINCT name) FROM periodic_task"), "18|18\n");
    // Seventeen entries share ten intervals: five use 1 days, three use 5 minutes, two use 1
    // minutes, and seven have one to themselves. 60 seconds and 1 minutes count as two.
    EXPECT_EQ(sqlite("SELECT count(*) FROM interval_schedule"), "10\n") << "one row per distinct interval";
}

TEST_F(Schedule, StoredRowsWinOverTheBuiltInOnesAndOthersAreLeftAlone) {
    create_database();
    ASSERT_EQ(probe("table").status, 0);
    // monitor every 10 minutes; heartbeat on a crontab; renew_cert with both
    // keys (the interval wins); a row of another name; a task column that differs.
    sqlite(
        "INSERT INTO interval_schedule (every, period) VALUES (10, 'minutes');"
        "UPDATE periodic_task SET interval_id = last_insert_rowid(), args = '[1, 2]', "
        "kwargs = '{\\\"id\\\": \\\"stored\\\"}', task = 'other.task' WHERE name = 'monitor';"
        "INSERT INTO crontab_schedule (minute, hour) VALUES ('30', '2');"
        "UPDATE periodic_task SET interval_id = NULL, crontab_id = last_insert_rowid() WHERE name = "
        "'heartbeat';"
        "UPDATE periodic_task SET crontab_id = (SELECT id FROM crontab_schedule WHERE minute = '30') "
        "WHERE name = 'renew_cert';"
        "INSERT INTO periodic_task (name, task, interval_id, args, kwargs) "
        "VALUES ('custom', 'x.y', 1, '[]', '{}');");
    // Taken after the edits, so the comparison at the end covers only what the load itself does.
    const std::string before = sh("sqlite3 " + kDatabase + " .dump").output;

    const ProbeRun run = probe("table");
    ASSERT_EQ(run.status, 0) << run.errors;
    const auto table = by_name(run.lines);
    // Still 18 and not 19: the table is built from the known names, and the custom row is passed
    // over without an error.
    EXPECT_EQ(table.size(), kBuiltIn.size());
    EXPECT_EQ(table.count("custom"), 0u);
    EXPECT_EQ(table.at("monitor")["schedule"], interval(10, "minutes"));
    // The row says other.task, but the task name comes from the built-in entry. The stored
    // schedule, args and kwargs are the parts that take effect.
    EXPECT_EQ(table.at("monitor")["task"], "system.monitor");
    EXPECT_EQ(table.at("monitor")["args"], (json{1, 2}));
    EXPECT_EQ(table.at("monitor")["kwargs"], (json{{"id", "stored"}}));
    EXPECT_EQ(table.at("heartbeat")["schedule"]["crontab"]["minute"], "30");
    EXPECT_EQ(table.at("heartbeat")["schedule"]["crontab"]["hour"], "2");
    // The INSERT named only minute and hour, so this value comes from the column's default.
    EXPECT_EQ(table.at("heartbeat")["schedule"]["crontab"]["timezone"], "UTC");
    EXPECT_EQ(table.at("renew_cert")["schedule"], interval(1, "hours"));
    EXPECT_EQ(sh("sqlite3 " + kDatabase + " .dump").output, before) << "stored rows are never updated";
}

TEST_F(Schedule, ABadStoredRowFailsTheLoadAndRowsStoredBeforeItStay) {
    // One broken row: a label for messages, the statements that make it, and a piece of the error
    // text the probe must print.
    struct Case {
        const char* what;
        const char* sql;  // makes the row of `monitor`, the ninth name
        const char* error;
    };
    // The rows are valid for sqlite and fail only when the load interprets them. Ids 77 and 78 lie
    // far above the few interval and crontab rows a case creates, so they point at nothing.
    const std::vector<Case> cases = {
        {"kwargs not JSON",
         "INSERT INTO periodic_task (name, task, interval_id, args, kwargs) "
         "VALUES ('monitor', 't', 1, '[]', 'not json')",
         "kwargs is not JSON text"},
        {"args not JSON",
         "INSERT INTO periodic_task (name, task, interval_id, args, kwargs) "
         "VALUES ('monitor', 't', 1, '[', '{}')",
         "args is not JSON text"},
        {"missing interval row",
         "INSERT INTO periodic_task (name, task, interval_id, args, kwargs) "
         "VALUES ('monitor', 't', 77, '[]', '{}')",
         "names interval row 77"},
        {"missing crontab row",
         "INSERT INTO periodic_task (name, task, crontab_id, args, kwargs) "
         "VALUES ('monitor', 't', 78, '[]', '{}')",
         "names crontab row 78"},
        {"unknown period",
         "UPDATE interval_schedule SET period = 'fortnights' WHERE id = 1;"
         "INSERT INTO periodic_task (name, task, interval_id, args, kwargs) "
         "VALUES ('monitor', 't', 1, '[]', '{}')",
         "unknown interval period 'fortnights'"},
        {"bad crontab field",
         "INSERT INTO crontab_schedule (minute) VALUES ('61');"
         "INSERT INTO periodic_task (name, task, crontab_id, args, kwargs) "
         "VALUES ('monitor', 't', last_insert_rowid(), '[]', '{}')",
         "invalid crontab minute"},
        {"unknown time zone",
         "INSERT INTO crontab_schedule (timezone) VALUES ('../../etc/passwd');"
         "INSERT INTO periodic_task (name, task, crontab_id, args, kwargs) "
         "VALUES ('monitor', 't', last_insert_rowid(), '[]', '{}')",
         "unknown time zone"},
    };
    for (const auto& c : cases) {
        // Every case needs a new file, since the failed load before it leaves its eight rows
        // behind.
        std::filesystem::remove(kDatabase);
        create_database();
        // In a new file this interval gets id 1, which the cases refer to. Both parts run in one
        // call, so last_insert_rowid() in a case means the crontab row it has just inserted.
        sqlite(std::string("INSERT INTO interval_schedule (every, period) VALUES (5, 'minutes');") + c.sql);
        const ProbeRun run = probe("table");
        // Status 1 is an exception caught in the probe's main; a wrong command line would give 2.
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_NE(run.errors.find(c.error), std::string::npos) << c.what << ": " << run.errors;
        // The eight names before monitor were stored, one commit each; none after it.
        EXPECT_EQ(sqlite("SELECT count(*) FROM periodic_task WHERE name <> 'monitor'"), "8\n") << c.what;
        // The highest id is the row stored last, and update_whitelist is the eighth name, directly
        // before monitor. This shows that the load goes in table order and stops at the bad row.
        EXPECT_EQ(sqlite("SELECT name FROM periodic_task WHERE id = (SELECT max(id) FROM periodic_task "
                         "WHERE name <> 'monitor')"),
                  "update_whitelist\n")
            << c.what;
    }
}

TEST_F(Schedule, AFileWithoutTheTablesFailsTheLoad) {
    // The sqlite3 program creates the file, so the load meets a valid database that lacks its
    // tables. It must report that and not fall back to the built-in table, as it does when there
    // is no file.
    sh("sqlite3 " + kDatabase + " 'CREATE TABLE unrelated (x)'");
    const ProbeRun run = probe("table");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("has no table"), std::string::npos) << run.errors;
}

TEST_F(Schedule, BeatSendsOnTimeAndLogRotatorFiresEverySixMinutesUtc) {
    // Ten seconds past a minute, so interval entries run at :10 offsets and are easy to tell from
    // crontab runs, which fall on whole minutes.
    const long long start = utc(2026, 12, 17, 9, 58, 10);
    // Two hours and a second, so the runs due at the two-hour mark are made.
    const ProbeRun run = probe("beat " + std::to_string(start) + " " + std::to_string(start + 2 * 3600 + 1));
    ASSERT_EQ(run.status, 0) << run.errors;

    std::map<std::string, std::vector<std::string>> sends;
    for (const json& line : run.lines) sends[line["task"]].push_back(line["at"]);
    std::vector<std::string> rotations;
    // From 09:58:10 the next multiple of six minutes is 10:00, and the window closes at 11:58:11,
    // before 12:00. That leaves ten runs in each of two hours, the last at 11:54.
    for (int hour : {10, 11})
        for (int minute = 0; minute < 60; minute += 6) {
            char at[40];
            std::snprintf(at, sizeof at, "2026-12-17 %02d:%02d:00.000000", hour, minute);
            rotations.push_back(at);
        }
    EXPECT_EQ(sends["system.log_rotator"], rotations);

    // Intervals count from the start: the first heartbeat 15 s in, then every 15 s.
    const auto& heartbeats = sends["system.heartbeat"];
    // 7200 / 15 = 480 runs, the last exactly at the two-hour mark. The assertion also guards the
    // two indexed reads that follow.
    ASSERT_EQ(heartbeats.size(), 2u * 3600 / 15);
    EXPECT_EQ(heartbeats[0], "2026-12-17 09:58:25.000000");
    EXPECT_EQ(heartbeats[1], "2026-12-17 09:58:40.000000");
    EXPECT_EQ(sends["network.check_wan_status"].size(), 2u * 3600 / 2);
    EXPECT_EQ(sends["system.monitor"].size(), 24u);
    EXPECT_EQ(sends["system.monitor"][0], "2026-12-17 10:03:10.000000");
    EXPECT_EQ(sends["system.renew_cert"],
              (std::vector<std::string>{"2026-12-17 10:58:10.000000", "2026-12-17 11:58:10.000000"}));
    // A daily entry with no recorded run first falls due a day after the start, not at once.
    EXPECT_EQ(sends.count("antivirus.update_signatures"), 0u);

    // Every run of an entry carries its one record, unchanged apart from identity.
    std::set<std::string> heartbeat_ids;
    for (const json& line : run.lines)
        if (line["task"] == "system.heartbeat") heartbeat_ids.insert(line["kwargs"]["id"].get<std::string>());
    // The record is made once per entry, so all 480 heartbeats share a single id.
    EXPECT_EQ(heartbeat_ids.size(), 1u);

    // The database was created and each run recorded.
    EXPECT_EQ(sqlite("SELECT total_run_count, last_run_at FROM periodic_task WHERE name = 'log_rotator'"),
              "20|2026-12-17 11:54:00.000000\n");
}

// The beat as it runs for real sleeps on the steady clock: a step of the
// wall clock during a sleep, back or forward by an hour, neither silences
// nor hurries an interval entry; each is sent every interval of steady
// time from the start.
TEST_F(Schedule, AStepOfTheWallClockNeitherSilencesNorHurriesAnInterval) {
    const long long start = utc(2026, 12, 17, 10, 0, 10);
    // Only interval entries that fall due within the 600 s are listed. A crontab entry follows the
    // wall clock, so a step does move it, and log_rotator has no place here.
    const std::map<std::string, int> every = {
        {"network.check_wan_status", 2}, {"system.heartbeat", 15}, {"network.wg_client_chk", 60},
        {"device.client_check", 60},     {"system.monitor", 300},  {"network.chk_wan_stats", 240},
    };
    // The run without a step is the baseline; the other two must give the same times as it does.
    for (const long long step : {0LL, -3600LL, 3600LL}) {
        SCOPED_TRACE("wall clock stepped by " + std::to_string(step) + " s");
        // A last run recorded by the previous step would shift the first sends of this one.
        std::filesystem::remove(kDatabase);
        const ProbeRun run = probe("stepped " + std::to_string(start) + " 600 " + std::to_string(step));
        ASSERT_EQ(run.status, 0) << run.errors;
        std::map<std::string, std::vector<double>> sends;
        for (const json& line : run.lines) sends[line["task"]].push_back(line["after"]);
        for (const auto& [task, seconds] : every) {
            std::vector<double> expected;
            // The end is included, because the probe stops only once the steady clock has passed
            // 600. An interval of 240 gives 240 and 480; one of 300 gives 300 and 600. Whole
            // seconds are exact as doubles, so plain equality works.
            for (int after = seconds; after <= 600; after += seconds) expected.push_back(after);
            EXPECT_EQ(sends[task], expected) << task;
        }
    }
}

TEST_F(Schedule, BeatCarriesOnAfterFailedSendsAndFromTheRecordedLastRun) {
    const long long start = utc(2026, 12, 17, 10, 0, 30);
    // The first three sends fail (the broker restarting): retried 5 s later.
    ProbeRun run = probe("beat " + std::to_string(start) + " " + std::to_string(start + 60) + " 3");
    ASSERT_EQ(run.status, 0) << run.errors;
    // The failures are only logged: the exit status stays 0 and the scheduler goes on.
    EXPECT_NE(run.errors.find("Connection refused"), std::string::npos);
    std::vector<std::string> wan_checks;
    for (const json& line : run.lines)
        if (line["task"] == "network.check_wan_status") wan_checks.push_back(line["at"]);
    ASSERT_FALSE(wan_checks.empty());
    EXPECT_EQ(wan_checks[0], "2026-12-17 10:00:47.000000") << "due at :32, failed at :32, :37 and :42";
    // Two seconds after the send that got through. The interval counts on from there, and the runs
    // missed meanwhile are not made up.
    EXPECT_EQ(wan_checks[1], "2026-12-17 10:00:49.000000");

    // A restart counts from the recorded last run, not from its own start;
    // a disabled row is not sent.
    sqlite(
        "UPDATE periodic_task SET last_run_at = '2026-12-16 10:30:00.000000' WHERE name = 'av_update';"
        "UPDATE periodic_task SET enabled = 0 WHERE name = 'heartbeat'");
    // A day after the edited last run is 10:30, inside this window of 20 minutes. Counted from the
    // start at 10:20, the entry would be due only the next day and the list would stay empty.
    run = probe("beat " + std::to_string(utc(2026, 12, 17, 10, 20, 0)) + " " +
                std::to_string(utc(2026, 12, 17, 10, 40, 0)));
    std::vector<std::string> updates;
    for (const json& line : run.lines)
        if (line["task"] == "antivirus.update_signatures") updates.push_back(line["at"]);
    EXPECT_EQ(updates, (std::vector<std::string>{"2026-12-17 10:30:00.000000"}));
    // Enabled, it would have been sent every 15 s, so 20 minutes without one shows that the flag
    // is obeyed.
    for (const json& line : run.lines) EXPECT_NE(line["task"], "system.heartbeat");
    EXPECT_EQ(sqlite("SELECT last_run_at FROM periodic_task WHERE name = 'av_update'"),
              "2026-12-17 10:30:00.000000\n");
}

TEST_F(Schedule, EachRunCarriesTheNodesCurrentIdentity) {
    // Stored while the node had no identity yet.
    create_database();
    // This load stores the records, which must happen before the credential is set below, or they
    // would already hold the identity.
    ASSERT_EQ(probe("table").status, 0);
    EXPECT_EQ(json::parse(sqlite("SELECT kwargs FROM periodic_task WHERE name = 'heartbeat'"))["sdn_id"],
              "None");
    const long long start = utc(2026, 12, 17, 10, 0, 0);
    // Provisioned now: every run carries the identity, the stored record keeps the rest.
    library::database::kvlink::RedisClient("config").connection().json_set(
        "credential", ".", {{"node_id", 34}, {"site_id", 1}, {"sdn_id", 23}});
    // Twenty seconds hold one heartbeat, due at 10:00:15.
    const ProbeRun run = probe("beat " + std::to_string(start) + " " + std::to_string(start + 20));
    ASSERT_EQ(run.status, 0) << run.errors;
    // Read after the run, so the expectation starts from what the database holds once the
    // scheduler has finished.
    const json stored = json::parse(sqlite("SELECT kwargs FROM periodic_task WHERE name = 'heartbeat'"));
    bool seen = false;
    for (const json& line : run.lines) {
        if (line["task"] != "system.heartbeat") continue;
        seen = true;
        // Starts from the stored record and replaces the identity fields alone; node_id appears
        // twice, as the id of source and of destination. Any other difference, such as a new event
        // id, fails the comparison.
        json expected = stored;
        expected["sdn_id"] = "23";
        expected["site_id"] = "1";
        expected["source"]["id"] = "34";
        expected["destination"]["id"] = "34";
        EXPECT_EQ(line["kwargs"], expected);
        EXPECT_EQ(line["kwargs"].dump(), expected.dump()) << "member order kept";
    }
    // Without this the test would pass when no heartbeat was sent, as the loop would then compare
    // nothing.
    EXPECT_TRUE(seen);
}
