// The process's logging set-up: folders, files, owners, routing, formats,
// rotation limits, once-only work, retry after failure, the uncaught-error hook.
// Each case runs in a child process with its own log folder.

#include "library/helper/logsetup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/library/helper/log_node.hpp"

namespace {

namespace fs = std::filesystem;
namespace logging = platform::logging;
using library::helper::logsetup::applied_record;
using library::helper::logsetup::init_log;
using vesk::testing::LogNode;
using vesk::testing::run_in_child;
using vesk::testing::without_times;
using Lines = std::vector<std::string>;

// The order matters: the rotation test builds its expected text by walking this list, and the
// handlers must come in the same order.
const Lines kTags = {"worker",        "communication", "tolvar",   "cron",         "arp_log",
                     "interface_log", "alert_log",     "http_log", "dpi_flow_log", "dhcrelay_log"};

TEST(LogSetup, PreparesEveryFolderAndFileForTheProxyUser) {
    LogNode node;
    // The file exists before the set-up runs, which shows that init_log takes over an existing log
    // without emptying it.
    vesk::testing::write_file(node.log / "main.log", "kept\n");
    const auto answer = run_in_child([&] {
        node.enter();
        init_log();
        return std::string("done");
    });
    ASSERT_EQ(answer, "done");
    // Four fixed paths and three for each of the ten tags make 34 paths, which must all exist and
    // belong to proxy.
    std::vector<fs::path> expected = {node.log,
                                      node.log / "main.log",
                                      node.log / "uncaught_exceptions.log",
                                      node.log / "diagnostics.log"};
    for (const auto& tag : kTags) {
        expected.push_back(node.log / tag);
        expected.push_back(node.log / tag / "info.log");
        expected.push_back(node.log / tag / "error.log");
    }
    for (const auto& path : expected) {
        EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(vesk::testing::owner_of(path), vesk::testing::proxy_uid()) << path;
    }
    EXPECT_EQ(node.file("main.log"), "kept\n");
    EXPECT_EQ(node.file("worker/info.log"), "");
    // The health monitor's queues and marker are root's, kept elsewhere.
    for (const char* name : {"heartbeat_queue.json", "diagnostics_queue.json", "diagnostics_last"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(node.log / name))) << name;
}

// Worker records split by level: debug and info go to info.log, warning and error to error.log.
// Warnings and errors are also copied to diagnostics.log, whichever of these loggers sent them.
TEST(LogSetup, RecordsReachTheFilesOfTheirTable) {
    LogNode node;
    const auto answer = run_in_child([&] {
        node.enter();
        init_log();
        auto& worker = logging::get_logger("worker");
        worker.debug("worker debug");
        worker.info("worker info");
        worker.warning("worker warning");
        worker.error("worker error");
        logging::get_logger("").info("root info");
        // This logger has no entry of its own and is first asked for after the set-up, so its
        // record travels up to the root logger and ends in main.log.
        logging::get_logger("made.later").info("later info");
        logging::get_logger("UncaughtException").error("uncaught");
        return std::string("done");
    });
    ASSERT_EQ(answer, "done");
    EXPECT_EQ(without_times(node.file("worker/info.log")),
              (Lines{"DEBUG | worker debug", "INFO | worker info"}));
    EXPECT_EQ(without_times(node.file("worker/error.log")),
              (Lines{"WARNING | worker warning", "ERROR | worker error"}));
    EXPECT_EQ(without_times(node.file("diagnostics.log")),
              (Lines{"WARNING | worker warning", "ERROR | worker error", "ERROR | uncaught"}));
    EXPECT_EQ(without_times(node.file("main.log")), (Lines{"INFO | root info", "INFO | later info"}));
    EXPECT_EQ(without_times(node.file("uncaught_exceptions.log")), (Lines{"ERROR | uncaught"}));
    // The file is there but empty, so records of one tag do not spill into the files of another.
    EXPECT_EQ(node.file("communication/info.log"), "");

    const auto out = vesk::testing::lines_of(node.stdout_text());
    // Four worker records, one each from the root, the later and the uncaught logger make seven. A
    // record that goes to two files still appears once on standard output.
    ASSERT_EQ(out.size(), 7u);
    // Standard output has a format of its own, with the level in brackets and the process and
    // thread names, so without_times can't be used on it.
    EXPECT_TRUE(std::regex_match(
        out[0],
        std::regex(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[DEBUG\] \(MainProcess\):\(MainThread\) -- worker debug)")))
        << out[0];
}

TEST(LogSetup, RotationLimitsOfTheRecord) {
    LogNode node;
    const auto answer = run_in_child([&] {
        node.enter();
        init_log();
        std::string limits;
        const auto record = applied_record();
        // A handler with a size limit is listed by its bytes, otherwise one with a time interval
        // by its seconds. A handler with neither is left out of the text.
        for (const auto& handler : record->handlers)
            if (handler.max_bytes != 0)
                limits += handler.name + "=" + std::to_string(handler.max_bytes) + ";";
            else if (handler.interval.count() != 0)
                limits += handler.name + " every " + std::to_string(handler.interval.count()) + "s;";
        return limits;
    });
    std::string expected = "general_file=2500000;UncaughtException_file=2500000;diagnostics_file every 300s;";
    for (const auto& tag : kTags) {
        // The communication files may grow to 80 times the size of the others before they rotate.
        const std::string limit = tag == "communication" ? "200000000" : "2500000";
        expected += tag + "_info_file=" + limit + ";" + tag + "_error_file=" + limit + ";";
    }
    EXPECT_EQ(answer, expected);
}

TEST(LogSetup, DiagnosticsRotateFiveMinutesAfterTheLastRotation) {
    LogNode node;
    const auto answer = run_in_child([&] {
        node.enter();
        auto now = std::chrono::system_clock::now();
        // The clock reads now by reference, so moving the variable forward moves the logger's time
        // without waiting. It is set before init_log so that the set-up already starts from this
        // time.
        logging::set_clock([&] { return now; });
        init_log();
        auto& worker = logging::get_logger("worker");
        worker.warning("early");
        // The interval is 300 seconds and the step is 301, so the next record finds the rotation
        // due. "early" moves to the backup first and "late" opens the new file.
        now += std::chrono::minutes(5) + std::chrono::seconds(1);
        worker.warning("late");
        return std::string("done");
    });
    ASSERT_EQ(answer, "done");
    std::vector<std::string> backups;
    // The final dot in the searched prefix keeps the live diagnostics.log out of the list, leaving
    // just its rotated copies.
    for (const auto& entry : fs::directory_iterator(node.log))
        if (entry.path().filename().string().rfind("diagnostics.log.", 0) == 0)
            backups.push_back(entry.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(without_times(vesk::testing::read_file(backups[0])), (Lines{"WARNING | early"}));
    EXPECT_EQ(without_times(node.file("diagnostics.log")), (Lines{"WARNING | late"}));
}

TEST(LogSetup, SecondCallDoesNothingAndEarlierLoggersAreSilenced) {
    LogNode node;
    const auto answer = run_in_child([&] {
        node.enter();
        // This logger is fetched before the set-up on purpose, because init_log disables loggers
        // that exist by then and are not in its table.
        auto& early = logging::get_logger("early.component");
        init_log();
        // Removing the file makes a repeated set-up visible: if the second call did the work
        // again, main.log would be back.
        fs::remove("/var/log/VESK/main.log");
        init_log();
        early.error("from before the set-up");
        return std::string(fs::exists("/var/log/VESK/main.log") ? "recreated" : "untouched") +
               (early.disabled() ? " silenced" : " live");
    });
    EXPECT_EQ(answer, "untouched silenced");
}

TEST(LogSetup, AFailedFirstCallIsTriedAgain) {
    LogNode node;
    // A plain file stands at the path of the worker folder, so the folder can't be made and the
    // first init_log has to throw.
    vesk::testing::write_file(node.log / "worker", "a file where the tag's folder belongs");
    const auto answer = run_in_child([&] {
        node.enter();
        std::string seen;
        try {
            init_log();
            seen = "configured";
        } catch (const std::exception&) {
            // After a failure no record may be kept as applied. If one were, the next call would
            // take the set-up as done and the retry would do nothing.
            seen = applied_record() ? "marked done" : "failed";
        }
        fs::remove("/var/log/VESK/worker");
        init_log();
        logging::get_logger("worker").error("now configured");
        return seen;
    });
    EXPECT_EQ(answer, "failed");
    EXPECT_EQ(without_times(node.file("worker/error.log")), (Lines{"ERROR | now configured"}));
}

TEST(LogSetup, UncaughtErrorsAreRecordedWithTheirReport) {
    LogNode node;
    const auto answer = run_in_child([&]() -> std::string {
        node.enter();
        init_log();
        // An exception that leaves a thread's function calls std::terminate, which ends the whole
        // process, so join() does not return. The child's answer then reports signal 6, the abort,
        // instead of "not ended".
        std::thread([] { throw std::runtime_error("nobody caught this"); }).join();
        return "not ended";
    });
    EXPECT_NE(answer.find("signal 6"), std::string::npos) << answer;
    const std::string uncaught = node.file("uncaught_exceptions.log");
    const auto lines = vesk::testing::lines_of(uncaught);
    // At least three lines are needed: the stamped message, the traceback heading and the closing
    // error text. The number of lines in between is left open.
    ASSERT_GE(lines.size(), 3u) << uncaught;
    // Only the first line of the record has a time stamp, so it is passed to without_times alone.
    EXPECT_EQ(without_times(lines[0] + "\n"), (Lines{"ERROR | Uncaught exception"}));
    EXPECT_EQ(lines[1], "Traceback (most recent call last):");
    EXPECT_EQ(lines.back(), "std::runtime_error: nobody caught this");
    EXPECT_NE(node.file("diagnostics.log").find("std::runtime_error: nobody caught this"), std::string::npos);
}

}  // namespace
