// The syslog logger: pieces of at most 990 characters, the level from the
// log settings and its complaints, identifier and facility of every line
// (captured from a private /dev/log), and its place beside the file set-up.

#include "library/helper/syslogsink.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "library/helper/logsetup.hpp"
#include "tests/library/helper/log_node.hpp"

namespace {

using library::helper::syslogsink::Log;
using library::helper::syslogsink::wrap;
using vesk::testing::LogNode;
using vesk::testing::run_in_child;
using vesk::testing::SyslogCapture;
using Lines = std::vector<std::string>;

// Counts bytes, which equal characters for the plain ASCII texts it is used on.
std::vector<std::size_t> sizes(const Lines& pieces) {
    std::vector<std::size_t> out;
    for (const auto& piece : pieces) out.push_back(piece.size());
    return out;
}

TEST(SyslogPieces, GreedyWrapping) {
    EXPECT_EQ(sizes(wrap(std::string(990, 'x'))), (std::vector<std::size_t>{990}));
    EXPECT_EQ(sizes(wrap(std::string(991, 'x'))), (std::vector<std::size_t>{990, 1}));
    EXPECT_EQ(sizes(wrap(std::string(2000, 'x'))), (std::vector<std::size_t>{990, 990, 20}));

    std::string words;
    // 99 words of 9 letters with 98 spaces make 989 characters. The last word would bring that to
    // 999, over the limit of 990, so it becomes a piece of its own and the space before it is
    // dropped.
    for (int i = 0; i < 100; ++i) words += (i ? " " : "") + std::string(9, 'a' + i % 26);
    const auto pieces = wrap(words);
    ASSERT_EQ(sizes(pieces), (std::vector<std::size_t>{989, 9}));
    EXPECT_EQ(pieces[1], std::string(9, 'a' + 99 % 26));

    // 983 letters, a space and "well-" make 989 characters, and "known" would make 994. The break
    // therefore falls after the hyphen, which stays on the first piece.
    const auto hyphen = wrap(std::string(983, 'q') + " well-known");
    ASSERT_EQ(hyphen.size(), 2u);
    EXPECT_EQ(hyphen[0].size(), 989u);
    EXPECT_EQ(hyphen[0].substr(hyphen[0].size() - 5), "well-");
    EXPECT_EQ(hyphen[1], "known");

    struct Case {
        std::string in;
        Lines out;
    };
    // A tab fills up to the next multiple of eight columns, so "a" is followed by seven spaces.
    // Line breaks become spaces, leading blanks stay and trailing ones go. An empty or blank text
    // gives no pieces at all. The last case has 5 + 1 + 988 = 994 characters and so breaks at its
    // space.
    const std::vector<Case> cases = {
        {"a\tb", {"a       b"}},  {"line one\nline two", {"line one line two"}},
        {"  text  ", {"  text"}}, {"", {}},
        {" \t\n  ", {}},          {"grüße " + std::string(988, 'z'), {"grüße", std::string(988, 'z')}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap(c.in), c.out) << c.in;
    // Characters, not bytes: 990 two-byte letters are one piece.
    std::string umlauts;
    // These letters take 1980 bytes in UTF-8, so a limit counted in bytes would split them.
    for (int i = 0; i < 990; ++i) umlauts += "ü";
    EXPECT_EQ(wrap(umlauts).size(), 1u);
}

// The lines "<priority>|<identifier>|<text>" that the child sent to syslog.
Lines syslog_lines(const LogNode& node, const std::function<void()>& body) {
    const auto answer = run_in_child([&] {
        node.enter();
        // The capture must be in place before body runs, so that the messages sent by its loggers
        // arrive here.
        SyslogCapture capture((node.root / "devlog").string());
        body();
        // The child can answer with a single string only, so the captured lines are joined by line
        // breaks and split again in the parent.
        std::string joined;
        // The time is matched but not kept. For example, "<134>", a time and "setup: sent" become
        // "134|setup|sent". An identifier followed by a bracketed number doesn't match and comes
        // out as "unparsed", so the comparison fails with the raw line in view.
        static const std::regex line(R"(^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:\[ ]+): (.*)$)");
        for (const auto& sent : capture.lines()) {
            std::smatch match;
            joined += std::regex_match(sent, match, line)
                          ? match[1].str() + "|" + match[2].str() + "|" + match[3].str() + "\n"
                          : "unparsed: " + sent + "\n";
        }
        return joined;
    });
    return vesk::testing::lines_of(answer);
}

// LOCAL0 is facility 16: priority = 128 + severity.
TEST(SyslogLines, LevelIdentifierAndFacility) {
    LogNode node;
    node.settings(R"({"log_level": "warning"})");
    const auto lines = syslog_lines(node, [] {
        Log log("setup");
        log.debug("d");
        log.info("i");
        log.warning("w");
        log.error("e");
        log.critical("c");
        log.error(std::string(991, 'y'));
    });
    // Warning is severity 4, error 3 and critical 2, which gives 132, 131 and 130. Debug and info
    // lie below the configured level and are not sent. The text of 991 characters becomes two
    // lines, and both carry the full priority and identifier.
    EXPECT_EQ(lines, (Lines{"132|setup|w", "131|setup|e", "130|setup|c", "131|setup|" + std::string(990, 'y'),
                            "131|setup|y"}));

    LogNode debug_node;
    debug_node.settings(R"({"log_level": "debug"})");
    EXPECT_EQ(syslog_lines(debug_node,
                           [] {
                               Log log("communication-response");
                               log.debug("d");
                               log.info("i");
                           }),
              (Lines{"135|communication-response|d", "134|communication-response|i"}));
}

// The level falls back to info, and the complaint itself is sent as an error, 128 + 3 = 131. A
// plain value that is no known level is quoted as undefined, with None for null or an absent key.
// A list as level, a file that isn't an object, broken JSON and a missing file count as a failed
// read.
TEST(SyslogLines, UnusableSettingsGiveInfoAndOneComplaint) {
    const std::string undefined = "131|setup|Using default log settings because of undefined log setting: ";
    const std::string unreadable =
        "131|setup|Using default log settings because failed to read log settings: ";
    struct Case {
        std::optional<std::string> settings;
        std::string complaint_start;
    };
    const std::vector<Case> cases = {
        {R"({"log_level": "DEBUG"})", undefined + "DEBUG"},
        {R"({"other": 1})", undefined + "None"},
        {R"({"log_level": null})", undefined + "None"},
        {R"({"log_level": true})", undefined + "True"},
        {R"({"log_level": 3})", undefined + "3"},
        {R"({"log_level": ["debug"]})", unreadable},
        {R"(["debug"])", unreadable},
        {"not json", unreadable},
        {std::nullopt, unreadable},
    };
    for (const auto& c : cases) {
        LogNode node;
        if (c.settings) node.settings(*c.settings);
        const auto lines = syslog_lines(node, [] {
            Log log("setup");
            log.debug("not sent");
            log.info("sent");
        });
        const std::string label = c.settings.value_or("no file");
        // Exactly the complaint and the info line are expected, so the debug line must have been
        // dropped.
        ASSERT_EQ(lines.size(), 2u) << label;
        EXPECT_EQ(lines[0].substr(0, c.complaint_start.size()), c.complaint_start) << label;
        // A failed read must name some reason after the fixed text, whatever its wording. An
        // undefined level has to match to the last character.
        if (c.complaint_start == unreadable)
            EXPECT_GT(lines[0].size(), unreadable.size()) << label;
        else
            EXPECT_EQ(lines[0], c.complaint_start) << label;
        EXPECT_EQ(lines[1], "134|setup|sent") << label;
    }
}

// Two loggers may share one identifier, and a message sent through either must still reach syslog
// once, not once for each logger.
TEST(SyslogLines, OneLinePerMessageWithTwoLogsOfOneIdentifier) {
    LogNode node;
    node.settings(R"({"log_level": "info"})");
    const auto lines = syslog_lines(node, [] {
        Log first("setup");
        Log second("setup");
        first.info("one");
        second.info("two");
    });
    EXPECT_EQ(lines, (Lines{"134|setup|one", "134|setup|two"}));
}

// The identifier given to the C library's openlog holds for the whole process, so threads that log
// at the same time could mix theirs up. Each message starts with its own identifier, which lets
// the parent compare the two.
TEST(SyslogLines, ThreadsNeverSendUnderEachOthersIdentifier) {
    LogNode node;
    node.settings(R"({"log_level": "info"})");
    const auto lines = syslog_lines(node, [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                const std::string identifier = "ident" + std::to_string(t);
                Log log(identifier);
                for (int i = 0; i < 300; ++i) log.info(identifier + " " + std::to_string(i));
            });
        for (auto& thread : threads) thread.join();
    });
    // Four threads with 300 messages each give 1200 lines, so a lost or doubled message would show
    // here as well.
    ASSERT_EQ(lines.size(), 1200u);
    for (const auto& line : lines) {
        // In "134|ident0|ident0 5" the bars are at positions 3 and 10, so the identifier is the 6
        // characters between them. The text after the second bar must start with the same name and
        // a space.
        const auto first = line.find('|');
        const auto second = line.find('|', first + 1);
        const std::string identifier = line.substr(first + 1, second - first - 1);
        EXPECT_EQ(line.substr(second + 1, identifier.size() + 1), identifier + " ") << line;
    }
}

TEST(SyslogLines, FileSetUpAndSyslogLoggersLeaveEachOtherWorking) {
    LogNode node;
    node.settings(R"({"log_level": "info"})");
    const auto lines = syslog_lines(node, [] {
        // This logger is older than the file set-up, which disables earlier loggers outside its
        // table. It must still be able to send afterwards.
        Log before("setup");
        library::helper::logsetup::init_log();
        before.info("made before the file set-up");
        // Making another syslog logger after the set-up must not take the root logger's file away,
        // which the next line checks.
        Log after("communication-response");
        platform::logging::get_logger("").info("root still writes the main log");
    });
    // The root logger's line is absent here, so the records of the file set-up don't reach syslog.
    EXPECT_EQ(lines, (Lines{"134|setup|made before the file set-up"}));
    EXPECT_EQ(vesk::testing::without_times(node.file("main.log")),
              (Lines{"INFO | root still writes the main log"}));
}

}  // namespace
