// The setup logger: "<section> | <message>" records under "setup" at LOCAL0
// with the level of the log settings, and the one-instance rule behind it.

#include "setupweb/setuplog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/setupweb/syslog_lines.hpp"

namespace {

using setupweb::setuplog::LogHelper;
using setupweb::setuplog::SingletonMetaclass;
using vesk::testing::LogNode;
using vesk::testing::syslog_lines;
using Lines = std::vector<std::string>;

// LOCAL0 is facility 16: priority = 128 + severity.
TEST(SetupLog, SectionBarMessageAtLocal0) {
    // The settings are written before the body runs, because the first LogHelper::get() builds the
    // logger with the level it finds.
    LogNode node;
    node.settings(R"({"log_level": "debug"})");
    // The body runs in a child process, so the single logger instance is built there and nothing
    // of it stays behind for the next test; the parent compares the captured lines.
    const auto lines = syslog_lines(node, [] {
        auto& log = LogHelper::get();
        log.info("Login successful", "Sign-in");
        log.debug("d", "API");
        log.warning("Failed to login", "API");
        log.error("Exception: boom", "View");
        log.critical("c", "API");
        // An empty message still gives a record: the section and the bar remain, and the expected
        // text "Sign-in |" has no space after the bar.
        log.info("", "Sign-in");
        // A newline inside a message must not split the record in two; the expected line has a
        // space in its place.
        log.info("line one\nline two", "API");
        log.info(42, "API");
        log.info(nlohmann::ordered_json{{"a", 1}}, "API");
        return "";
    });
    // The priorities follow from 128 plus the severity: info 6 gives 134, debug 7 gives 135,
    // warning 4 gives 132, error 3 gives 131 and critical 2 gives 130.
    EXPECT_EQ(lines, (Lines{"134|setup|Sign-in | Login successful", "135|setup|API | d",
                            "132|setup|API | Failed to login", "131|setup|View | Exception: boom",
                            "130|setup|API | c", "134|setup|Sign-in |", "134|setup|API | line one line two",
                            "134|setup|API | 42", "134|setup|API | {\"a\": 1}"}));
    // The same lines, with their time and level, in the site's own file
    // that the Logs page shows.
    EXPECT_EQ(
        vesk::testing::without_times(node.file("setup/info.log")),
        (Lines{"INFO | Sign-in | Login successful", "DEBUG | API | d", "WARNING | API | Failed to login",
               "ERROR | View | Exception: boom", "CRITICAL | API | c", "INFO | Sign-in |",
               "INFO | API | line one line two", "INFO | API | 42", "INFO | API | {\"a\": 1}"}));
}

TEST(SetupLog, LongLinesWrapAt990) {
    LogNode node;
    node.settings(R"({"log_level": "info"})");
    const auto lines = syslog_lines(node, [] {
        LogHelper::get().error(std::string(1000, 'x'), "API");
        return "";
    });
    // A word too long for any piece fills the rest of the current one.
    ASSERT_EQ(lines.size(), 2u);
    // The section prefix "API | " counts towards the limit: its 6 characters leave 984 of the 990
    // for the message.
    EXPECT_EQ(lines[0], "131|setup|API | " + std::string(984, 'x'));
    // The remaining 1000 - 984 = 16 characters follow in a second record, which repeats the
    // priority and identifier but not the section.
    EXPECT_EQ(lines[1], "131|setup|" + std::string(16, 'x'));
}

TEST(SetupLog, LevelTable) {
    struct Case {
        std::optional<std::string> settings;
        Lines expected;
    };
    // The complaint about an unknown level is itself sent at error severity (131) and has no
    // section or bar in front.
    const std::string undefined = "131|setup|Using default log settings because of undefined log setting: ";
    // Level names are matched by case: "warning" is taken and drops debug and info, while "DEBUG"
    // is unknown, so a complaint comes first and the level falls back to info, which drops just
    // the debug record.
    const std::vector<Case> cases = {
        {R"({"log_level": "warning"})", {"132|setup|S | w", "131|setup|S | e", "130|setup|S | c"}},
        {R"({"log_level": "DEBUG"})",
         {undefined + "DEBUG", "134|setup|S | i", "132|setup|S | w", "131|setup|S | e", "130|setup|S | c"}},
    };
    // Each case gets a node and a child of its own; in a shared process the logger built for the
    // first case would keep its level for the second.
    for (const auto& c : cases) {
        LogNode node;
        if (c.settings) node.settings(*c.settings);
        const auto lines = syslog_lines(node, [] {
            auto& log = LogHelper::get();
            log.debug("d", "S");
            log.info("i", "S");
            log.warning("w", "S");
            log.error("e", "S");
            log.critical("c", "S");
            return "";
        });
        EXPECT_EQ(lines, c.expected) << c.settings.value_or("no file");
    }
    // No settings file: info, and one complaint naming the failure.
    LogNode bare;
    const auto lines = syslog_lines(bare, [] {
        LogHelper::get().info("i", "S");
        return "";
    });
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 tests for a prefix, so the failure text after the colon is left open.
    EXPECT_EQ(lines[0].rfind("131|setup|Using default log settings because failed to read log settings: ", 0),
              0u);
    EXPECT_EQ(lines[1], "134|setup|S | i");
}

TEST(SetupLog, ArrangeLevelReadsTheSettingsAgain) {
    LogNode node;
    node.settings(R"({"log_level": "warning"})");
    const auto lines = syslog_lines(node, [&] {
        auto& log = LogHelper::get();
        log.info("dropped", "S");
        // Rewriting the file is not enough: the running logger keeps the warning level, so the
        // next info record is still dropped until arrange_level() reads the file again.
        node.settings(R"({"log_level": "info"})");
        log.info("still dropped", "S");
        log.arrange_level();
        log.info("sent", "S");
        return "";
    });
    EXPECT_EQ(lines, (Lines{"134|setup|S | sent"}));
}

TEST(SetupLog, OneInstanceOneHandlerFromManyThreads) {
    LogNode node;
    node.settings(R"({"log_level": "info"})");
    std::string answer;
    const auto lines = syslog_lines(
        node,
        [] {
            std::vector<std::thread> threads;
            // The vector has its full size before the threads start, so each thread writes a slot
            // of its own without a lock, and the slots are read after all joins.
            std::vector<LogHelper*> seen(8);
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&seen, t] { seen[t] = &SingletonMetaclass::instance<LogHelper>(); });
            for (auto& thread : threads) thread.join();
            bool same = true;
            for (auto* each : seen) same = same && each == seen.front();
            // Arguments no constructor takes: the instance is handed back.
            const bool later = &SingletonMetaclass::instance<LogHelper>(42, "other") == seen.front() &&
                               &LogHelper::get() == seen.front();
            // One record is sent after the race; a second handler left by a competing build would
            // make it appear twice in the captured lines.
            LogHelper::get().info("once", "S");
            // The pointers mean something only inside the child, so they are compared there and
            // the verdict travels back as text.
            return std::string(same ? "same" : "different") + (later ? " later" : " not-later");
        },
        &answer);
    EXPECT_EQ(answer, "same later");
    EXPECT_EQ(lines, (Lines{"134|setup|S | once"}));
}

// A class under the rule whose first construction fails.
std::atomic<int> flaky_builds{0};
// The counter goes up before the throw, so the first attempt sees 0 and fails while the next sees
// 1 and succeeds.
struct Flaky {
    explicit Flaky(int value) : value(value) {
        if (flaky_builds++ == 0) throw std::runtime_error("first build fails");
    }
    int value;
};
struct DerivedFlaky : Flaky {
    DerivedFlaky() : Flaky(7) {}
};

TEST(SingletonRule, FailedBuildStoresNothingAndClassesKeepTheirOwn) {
    EXPECT_THROW(SingletonMetaclass::instance<Flaky>(1), std::runtime_error);
    // The same call with another value now builds the object, which shows that the failed attempt
    // left no half-made instance behind.
    Flaky& built = SingletonMetaclass::instance<Flaky>(2);
    EXPECT_EQ(built.value, 2);
    // Once built, the instance is returned whatever the arguments: 3 is ignored and the value
    // stays 2.
    EXPECT_EQ(&SingletonMetaclass::instance<Flaky>(3), &built);
    EXPECT_EQ(SingletonMetaclass::instance<Flaky>(3).value, 2);
    // Two builds are the failed one and the good one. This must be checked before DerivedFlaky is
    // built, whose base constructor raises the same counter.
    EXPECT_EQ(flaky_builds.load(), 2);
    // Not built yet and no fitting constructor: an error, nothing stored.
    EXPECT_THROW(SingletonMetaclass::instance<DerivedFlaky>(1, 2), std::invalid_argument);
    DerivedFlaky& derived = SingletonMetaclass::instance<DerivedFlaky>();
    // Instances are kept by exact class: the derived class gets its own object with value 7, not
    // the Flaky already stored for its base.
    EXPECT_NE(static_cast<void*>(&derived), static_cast<void*>(&built));
    EXPECT_EQ(derived.value, 7);
}

}  // namespace
