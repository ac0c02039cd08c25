// The per-tag file logger: the debug switch, the line texts, masking of
// secrets, the error record, and the owner of the log folder.

#include "library/helper/logger.hpp"

#include <gtest/gtest.h>

#include "tests/library/helper/log_node.hpp"
#include "tests/support/secret_names.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::helper::logger::Log;
using vesk::testing::LogNode;
using vesk::testing::run_in_child;
using vesk::testing::without_times;
using Lines = std::vector<std::string>;

// The text stands twice in an expected error line: once as the message in front of the record, and
// once inside the record as its definer.
constexpr const char* kComplaint = "Using default log settings because failed to read log settings";

// A settings file turns debug mode on only when its level is "debug" in lower case. "DEBUG",
// "info", null and an absent key all mean normal mode without any complaint. A JSON array or a
// text cut off before its closing brace also means normal mode, but leaves one error record.
TEST(FileLogger, DebugModeOnlyForExactlyDebug) {
    struct Case {
        std::optional<std::string> settings;  // nothing: no file
        bool debug;
        bool complaint;
    };
    const std::vector<Case> cases = {
        {R"({"log_level": "debug"})", true, false}, {R"({"log_level": "DEBUG"})", false, false},
        {R"({"log_level": "info"})", false, false}, {R"({"other": 1})", false, false},
        {R"({"log_level": null})", false, false},   {std::nullopt, false, false},
        {R"(["log_level", "debug"])", false, true}, {R"({"log_level": "debug")", false, true},
    };
    for (const auto& c : cases) {
        // A new node for each case keeps the lines of one case out of the counts of the next.
        LogNode node;
        if (c.settings) node.settings(*c.settings);
        // The child writes through /var/log/VESK, which is bound to the node's log folder. The
        // parent can therefore read the files under node.log after the child has ended.
        const auto answer = run_in_child([&] {
            node.enter();
            Log log("worker");
            log.info("an info line", "probe");
            log.debug("a debug line", "probe");
            return std::string(log.debug_enabled() ? "debug" : "normal");
        });
        const std::string label = c.settings.value_or("no file");
        EXPECT_EQ(answer, c.debug ? "debug" : "normal") << label;
        // In normal mode even the info line is dropped, so the count is 0 and not 1. In debug mode
        // both the info and the debug line land in info.log.
        EXPECT_EQ(without_times(node.file("worker/info.log")).size(), c.debug ? 2u : 0u) << label;
        const auto errors = without_times(node.file("worker/error.log"));
        // A node the cloud has not sent its log level yet: one plain line
        // saying so, no error record.
        if (!c.settings) {
            EXPECT_EQ(errors, Lines{"WARNING | Using default log settings: /etc/vesk/log_settings.json is "
                                    "missing: it holds the cloud's log level ({\"log_level\": \"debug\"} or "
                                    "\"info\"), which the task system.fetch_log_settings writes there; until "
                                    "then info and debug lines are not written"});
            continue;
        }
        // This has to stop the test on a wrong count, because errors[0] is read just below.
        ASSERT_EQ(errors.size(), c.complaint ? 1u : 0u) << label;
        if (c.complaint) {
            // Only the start of the record is compared, up to its definer. What follows depends on
            // how reading the settings failed, which differs between the array and the broken
            // JSON.
            const std::string prefix =
                std::string("ERROR | ") + kComplaint + ": {\"definer\": \"" + kComplaint + "\"";
            EXPECT_EQ(errors[0].substr(0, prefix.size()), prefix) << label;
        }
    }
}

TEST(FileLogger, LineTexts) {
    LogNode node;
    // Debug level is needed here, since info.log and main.log get no info or debug lines in normal
    // mode.
    node.settings(R"({"log_level": "debug"})");
    const auto answer = run_in_child([&] {
        node.enter();
        Log log("worker");
        log.info(json{{"a", 1}}, "x");
        // The line break is written as it is, so the second half starts a line of its own without
        // a time stamp. without_times then returns it as "unstamped: lines".
        log.info("two\nlines", "Antivirus");
        // A null definer is written as None, while null and true inside the array keep their JSON
        // spelling.
        log.debug(json::array({1, "b", nullptr, true, 2.5}), nullptr);
        // Masking has to reach all depths: a top-level key, a key in a nested object and a key in
        // an object inside an array. The key names and the order of the fields stay, and each
        // secret value becomes eight asterisks whatever its length.
        log.warn(json{{"user", "u"},
                      {"password", "hunter2"},
                      {"nested", {{"private_key", "k"}, {"keep", "v"}}},
                      {"items", json::array({{{"token", "t"}}})}},
                 "qos.get_active_rules");
        // A bare true is written as True, unlike the true inside the array above, and a number
        // serves as definer by its digits.
        log.error(true, 7);
        // A Log made without a tag writes to main.log at the top of the log folder instead of a
        // tag's own files.
        Log root;
        root.info("to the main log", "root");
        return std::string("done");
    });
    ASSERT_EQ(answer, "done");
    EXPECT_EQ(without_times(node.file("worker/info.log")),
              (Lines{R"(INFO | x: {"a": 1})", "INFO | Antivirus: two", "unstamped: lines",
                     R"(DEBUG | None: [1, "b", null, true, 2.5])"}));
    EXPECT_EQ(without_times(node.file("worker/error.log")),
              (Lines{R"(WARNING | qos.get_active_rules: {"user": "u", "password": "********", "nested": )"
                     R"({"private_key": "********", "keep": "v"}, "items": [{"token": "********"}]})",
                     "ERROR | 7: True"}));
    EXPECT_EQ(without_times(node.file("main.log")), (Lines{"INFO | root: to the main log"}));
    // The child's standard output was redirected into the node by enter(), so the secret is looked
    // for there too and not just in the files.
    EXPECT_EQ(node.stdout_text().find("hunter2"), std::string::npos);
}

TEST(FileLogger, EverySecretNameIsMasked) {
    LogNode node;
    node.settings(R"({"log_level": "info"})");
    const auto answer = run_in_child([&] {
        node.enter();
        // A warning is written at any log level, so "info" in the settings is enough for this
        // record to reach error.log.
        Log("worker").warn(vesk::testing::secret_names_record(), "probe");
        return std::string("done");
    });
    ASSERT_EQ(answer, "done");
    const auto lines = without_times(node.file("worker/error.log"));
    ASSERT_EQ(lines.size(), 1u);
    vesk::testing::expect_secret_names_masked(lines[0], "Log.warn");
}

TEST(FileLogger, ExceptionRecord) {
    LogNode node;
    node.settings(R"({"log_level": "info"})");
    const auto answer = run_in_child([&] {
        node.enter();
        Log log("cron");
        try {
            throw std::runtime_error("certificate expired");
        } catch (const std::exception& error) {
            log.exception(error, "CertManager");
        }
        return std::string("done");
    });
    ASSERT_EQ(answer, "done");
    // The traceback holds line breaks, yet the record must fill exactly one line of the file. That
    // works because JSON writes a line break as an escape, and parsing below turns it back into a
    // real one.
    const auto lines = without_times(node.file("cron/error.log"));
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "ERROR | CertManager: ";
    ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
    const auto record = json::parse(lines[0].substr(prefix.size()));
    EXPECT_EQ(record["definer"], "CertManager");
    EXPECT_EQ(record["args"], json::array({"certificate expired"}));
    EXPECT_EQ(record["exception"], "certificate expired");
    EXPECT_NE(record["traceback"].get<std::string>().find("\n"), std::string::npos);
    // The order of the keys is part of the format. The check works because json is the ordered
    // variant here; the plain nlohmann type would sort the keys and give args before definer.
    EXPECT_EQ(std::vector<std::string>({"definer", "args", "exception", "traceback"}), [&] {
        std::vector<std::string> keys;
        for (const auto& [key, value] : record.items()) keys.push_back(key);
        return keys;
    }());
}

// The log tree is given to proxy when a process's first logger starts, and
// again by a later logger of the process once something was made in it
// meanwhile, by any process.
TEST(FileLogger, LaterLoggersGiveWhatWasMadeMeanwhileToProxy) {
    LogNode node;
    const auto answer = run_in_child([&] {
        node.enter();
        Log first("worker");
        // A second process makes these files, so the first logger's process can't know of them
        // from its own work. It has to find them in the folder itself when the next logger starts.
        const auto made = run_in_child([] {
            vesk::testing::write_file("/var/log/VESK/worker/made_elsewhere.log", "x\n");
            fs::create_directories("/var/log/VESK/extra/deeper");
            vesk::testing::write_file("/var/log/VESK/extra/deeper/inner.log", "y\n");
            return std::string("made");
        });
        // Passing the inner child's answer on makes its failure show up in the parent's assertion
        // instead of as a puzzling wrong owner later.
        if (made != "made") return made;
        Log second("cron");
        // A folder handed to another owner is taken back as well.
        ::chown("/var/log/VESK/cron/info.log", 0, 0);
        ::chown("/var/log/VESK/cron", 0, 0);
        // The tag "cron" was already set up by the second logger, so this one shows that a
        // repeated tag still checks the owners again.
        Log third("cron");
        return std::string("done");
    });
    ASSERT_EQ(answer, "done");
    // The empty path stands for the log folder itself. The list covers files made by the loggers,
    // by the other process and at two levels of new folders.
    for (const fs::path relative : {"", "worker/made_elsewhere.log", "extra", "extra/deeper",
                                    "extra/deeper/inner.log", "worker/info.log", "cron", "cron/info.log"})
        EXPECT_EQ(vesk::testing::owner_of(node.log / relative), vesk::testing::proxy_uid()) << relative;
}

}  // namespace
