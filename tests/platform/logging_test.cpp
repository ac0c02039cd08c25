// The logging facility: the logger tree, levels, configuration, and the file
// handlers' rotation and refusal of symbolic links.

#include "platform/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "tests/support/as_user.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::logging;
using namespace std::chrono_literals;

// Keeps formatted lines in memory. emit() sees the records that got past the handler's level and
// filters, so lines shows what a real handler would have written.
class Capture : public Handler {
public:
    std::vector<std::string> lines;

protected:
    void emit(const Record& record) override { lines.push_back(format(record)); }
};

// Declared first in a test, it is destroyed last, after the handlers that have files open in it.
struct TempFolder {
    fs::path path;
    TempFolder() {
        // A writable array, because mkdtemp puts the final name in place of the X characters.
        char name[] = "/tmp/logging-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() { fs::remove_all(path); }
};

// Within this namespace the name hides the system call, so tests that read a descriptor write
// ::read.
std::string read(const fs::path& path) {
    return vesk::testing::read_file(path);
}

// The logs and backups of a folder; the writers' rotation locks
// (".<name>.lock") are left out.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().front() != '.') names.push_back(entry.path().filename());
    // A directory is listed in no particular order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A record visits the handlers of its own logger, then those of each parent, until a logger with
// propagation off has been served. Loggers outlive the test that asked for them, so tests use
// names of their own.
TEST(LoggerTree, RecordsClimbUntilPropagationStops) {
    auto top = std::make_shared<Capture>();
    auto middle = std::make_shared<Capture>();
    Logger& a = get_logger("tree_a");
    Logger& abc = get_logger("tree_a.b.c");
    Logger& ab = get_logger("tree_a.b");  // made after its child: the child now hangs from it
    a.add_handler(top);
    ab.add_handler(middle);
    // The level is set at the top alone; the two loggers below have none of their own and take
    // this one, which is why the debug line is lost.
    a.set_level(Level::info);
    a.set_propagate(false);

    abc.debug("below the inherited level");
    abc.info("one");
    // Propagation is looked up for each record as it climbs. The handler of tree_a.b still gets
    // "two", but the record goes no further, so top keeps just "one".
    ab.set_propagate(false);
    abc.warning("two");
    EXPECT_EQ(middle->lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(top->lines, (std::vector<std::string>{"one"}));
    EXPECT_EQ(abc.effective_level(), Level::info);

    // A disabled logger drops a record before any handler sees it, whatever its level.
    abc.set_disabled(true);
    abc.critical("silenced");
    EXPECT_EQ(middle->lines.size(), 2u);
}

// Each line tests a different stage. The logger lets all three through; the handler's level stops
// "d", the filter stops "e", and "i" is left. In the pattern, %% stands for a single percent sign.
TEST(LoggerTree, HandlerLevelFiltersAndFormatter) {
    struct OnlyInfo : Filter {
        bool filter(const Record& r) const override { return r.level <= Level::info; }
    };
    auto handler = std::make_shared<Capture>();
    handler->set_level(Level::info);
    handler->add_filter(std::make_shared<OnlyInfo>());
    handler->set_formatter(
        std::make_shared<Formatter>("[%(levelname)s] %(name)s (%(threadName)s) 100%% %(message)s"));
    Logger& logger = get_logger("filtered");
    logger.set_level(Level::debug);
    logger.set_propagate(false);
    logger.add_handler(handler);
    logger.debug("d");
    logger.info("i");
    logger.error("e");
    EXPECT_EQ(handler->lines, (std::vector<std::string>{"[INFO] filtered (MainThread) 100% i"}));
}

TEST(StreamLines, AGoneReaderNeitherKillsNorFailsTheCaller) {
    // In a child: the sandbox runs tests as its first process, which the
    // kernel spares from SIGPIPE anyway.
    const auto answer = vesk::testing::run_in_child([] {
        // An ignored signal stays ignored across fork. Restoring the default makes a stray SIGPIPE
        // end the child, so that it could not answer.
        std::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (pipe(fds) != 0) return std::string("no pipe");
        // With the reading end closed before the first write, writing to fds[1] raises SIGPIPE or
        // fails with EPIPE; the logger has to absorb both.
        close(fds[0]);
        Logger& logger = get_logger("to_a_closed_pipe");
        logger.set_propagate(false);
        logger.add_handler(std::make_shared<StreamHandler>(fds[1]));
        logger.critical("nobody reads this");
        return std::string("still running");
    });
    EXPECT_EQ(answer, "still running");
}

TEST(LogFormat, AsctimeIsLocalTimeToTheMillisecond) {
    // 365 days after the epoch is 1 January 1971, since 1970 was no leap year. The 7 ms must be
    // padded to three digits, giving ",007".
    set_clock([] { return std::chrono::system_clock::from_time_t(86400 * 365) + 7ms; });
    auto handler = std::make_shared<Capture>();
    handler->set_formatter(std::make_shared<Formatter>("%(asctime)s | %(levelname)s | %(message)s"));
    Logger& logger = get_logger("clocked");
    logger.set_level(Level::debug);
    logger.add_handler(handler);
    // The third argument is extra text that follows the formatted line on a line of its own,
    // without a time or level in front.
    logger.log(Level::error, "text", "report line");
    // The clock is shared by the whole process. It is put back before the ASSERT, which would
    // leave the function on failure.
    set_clock([] { return std::chrono::system_clock::now(); });
    ASSERT_EQ(handler->lines.size(), 1u);
    EXPECT_EQ(handler->lines[0],
              "1971-01-01 00:00:00,007 | ERROR | text\nreport line");  // the sandbox runs in UTC
}

TEST(RotatingFile, MovesTheFileAsideBeforeItReachesTheLimit) {
    TempFolder folder;
    const auto path = folder.path / "main.log";
    RotatingFileHandler handler(path, 30, 1);
    Logger& logger = get_logger("sized");
    logger.set_level(Level::debug);
    logger.set_propagate(false);
    // The handler lives on the stack, so the pointer gets a deleter that does nothing. The logger
    // outlives this function, and clear_handlers() at the end keeps it from holding a dead
    // handler.
    logger.add_handler(std::shared_ptr<Handler>(&handler, [](Handler*) {}));
    logger.info("0123456789");     // 11 bytes
    logger.info("abcdefghijklm");  // 11 + 14 = 25 < 30: same file
    EXPECT_EQ(names_in(folder.path), (std::vector<std::string>{"main.log"}));
    logger.info("xyz1");  // 25 + 5 = 30 reaches the limit: rotate first
    EXPECT_EQ(read(path), "xyz1\n");
    EXPECT_EQ(read(folder.path / "main.log.1"), "0123456789\nabcdefghijklm\n");
    // At 41 bytes with its newline this line is longer than the limit by itself. It is not cut or
    // refused but goes whole into a fresh file, and the single backup now holds "xyz1".
    logger.info(std::string(40, 'L'));  // rotates again, replacing the backup
    EXPECT_EQ(read(folder.path / "main.log.1"), "xyz1\n");
    EXPECT_EQ(names_in(folder.path), (std::vector<std::string>{"main.log", "main.log.1"}));
    logger.clear_handlers();
}

TEST(TimedRotatingFile, RotatesAtTheFirstLineOfALaterPeriodAndKeepsOneBackup) {
    TempFolder folder;
    const auto path = folder.path / "diagnostics.log";
    auto start = std::chrono::system_clock::from_time_t(1'699'999'820);  // 2023-11-14 22:10:20 UTC
    auto clock_now = start;
    // The clock reads a local variable, so tests move time by assigning to it and must restore the
    // real clock before that variable goes away.
    set_clock([&] { return clock_now; });
    // Periods follow the wall clock and not the handler's start: begun at 22:10:20, the first one
    // ends at 22:15:00.
    auto handler = std::make_shared<TimedRotatingFileHandler>(path, 5min, 1);
    Logger& logger = get_logger("timed");
    logger.set_level(Level::debug);
    logger.set_propagate(false);
    logger.add_handler(handler);

    logger.warning("first");
    clock_now = start + 4min + 39s;  // 22:14:59, the period's last second
    logger.warning("second");
    EXPECT_EQ(names_in(folder.path), (std::vector<std::string>{"diagnostics.log"}));

    clock_now = start + 4min + 41s;  // 22:15:01
    logger.warning("third");
    // The backup is named after the start of the period its lines belong to, 22:10, not after the
    // moment of the rotation.
    EXPECT_EQ(names_in(folder.path),
              (std::vector<std::string>{"diagnostics.log", "diagnostics.log.2023-11-14_22-10"}));
    EXPECT_EQ(read(folder.path / "diagnostics.log.2023-11-14_22-10"), "first\nsecond\n");
    EXPECT_EQ(read(path), "third\n");

    clock_now = start + 17min;  // 22:27:20; nothing written in between: the rotation waits for this line
    logger.warning("fourth");
    // The file moved aside holds the line of 22:15:01 and is named for that period. The period
    // from 22:20 had no lines and leaves no file, and the backup of 22:10 goes because one is
    // kept.
    EXPECT_EQ(names_in(folder.path),
              (std::vector<std::string>{"diagnostics.log", "diagnostics.log.2023-11-14_22-15"}));
    EXPECT_EQ(read(folder.path / "diagnostics.log.2023-11-14_22-15"), "third\n");
    EXPECT_EQ(read(path), "fourth\n");
    logger.clear_handlers();
    set_clock([] { return std::chrono::system_clock::now(); });
}

// The clock set back: the lines of the later time go to a backup of their
// own at once, a period's name already taken gets a sequence, and the
// backup kept is the one made last, whatever its name says.
TEST(TimedRotatingFile, AClockSetBackTakesNoBackupsNameOrPlace) {
    TempFolder folder;
    const auto path = folder.path / "diagnostics.log";
    const auto at = [](int minutes, int seconds) {  // 22:<minutes>:<seconds> UTC, 2023-11-14
        return std::chrono::system_clock::from_time_t(1'699'999'200 + minutes * 60 + seconds);
    };
    auto clock_now = at(10, 20);
    set_clock([&] { return clock_now; });
    auto handler = std::make_shared<TimedRotatingFileHandler>(path, 5min, 1);
    Logger& logger = get_logger("timed_back");
    logger.set_level(Level::debug);
    logger.set_propagate(false);
    logger.add_handler(handler);
    // "c" falls in the same period as "b" but 40 s earlier, and that step back alone causes a
    // rotation. "d" moves c's file aside, whose period name is still held by b's backup, hence
    // ".1". In the last step the backup named 22-10 stays and the one named 22-20 goes, so backups
    // are ordered by when they were made.
    const std::vector<std::tuple<int, int, std::string, std::string, std::string>> steps = {
        // minutes, seconds, line, the one backup then, its content
        {10, 20, "a", "", ""},
        {16, 0, "b", "diagnostics.log.2023-11-14_22-10", "a\n"},
        {15, 20, "c", "diagnostics.log.2023-11-14_22-15", "b\n"},  // set back
        {20, 10, "d", "diagnostics.log.2023-11-14_22-15.1", "c\n"},
        {12, 0, "e", "diagnostics.log.2023-11-14_22-20", "d\n"},  // set back
        {15, 5, "f", "diagnostics.log.2023-11-14_22-10", "e\n"},
    };
    for (const auto& [minutes, seconds, line, backup, content] : steps) {
        clock_now = at(minutes, seconds);
        logger.warning(line);
        std::vector<std::string> expected{"diagnostics.log"};
        // The first step has no backup yet. The log's name is a prefix of its backups' names and
        // so sorts first, as names_in returns them.
        if (!backup.empty()) expected.push_back(backup);
        EXPECT_EQ(names_in(folder.path), expected) << "after " << line;
        if (!backup.empty()) {
            EXPECT_EQ(read(folder.path / backup), content) << "after " << line;
        }
    }
    logger.clear_handlers();
    set_clock([] { return std::chrono::system_clock::now(); });
}

// Two writers of one diagnostics file that started 20 s apart: the later
// one must neither rotate the file the other has just started nor put it in
// place of the other's backup of the period.
TEST(TimedRotatingFile, WritersThatStartedApartKeepEveryPeriodsLines) {
    TempFolder folder;
    const auto path = folder.path / "diagnostics.log";
    const auto at = [](int minutes, int seconds) {  // 22:<minutes>:<seconds> UTC, 2023-11-14
        return std::chrono::system_clock::from_time_t(1'699'999'200 + minutes * 60 + seconds);
    };
    auto clock_now = at(10, 20);
    set_clock([&] { return clock_now; });
    auto first = std::make_shared<TimedRotatingFileHandler>(path, 5min, 1);
    // The clock moves between the two constructors, so the handlers differ in when they started,
    // though both share the period from 22:10.
    clock_now = at(10, 40);
    auto second = std::make_shared<TimedRotatingFileHandler>(path, 5min, 1);
    Logger& one = get_logger("timed_one");
    Logger& two = get_logger("timed_two");
    for (auto [logger, handler] : {std::pair{&one, first}, std::pair{&two, second}}) {
        logger->set_level(Level::debug);
        logger->set_propagate(false);
        logger->add_handler(handler);
    }

    // a2 at 22:15:25 is the first line of the new period and rotates the file. When b2 follows 5 s
    // later, the second handler has not rotated in this period itself; it must see that the file
    // is already new and append. A second rotation would replace the backup holding a1 and b1 with
    // one holding just a2.
    const std::vector<std::tuple<int, int, Logger*, std::string>> lines = {
        {11, 0, &one, "a1"},  {12, 0, &two, "b1"},  {15, 25, &one, "a2"},
        {15, 30, &two, "b2"}, {15, 45, &two, "b3"}, {16, 0, &one, "a3"},
    };
    for (const auto& [minutes, seconds, logger, text] : lines) {
        clock_now = at(minutes, seconds);
        logger->warning(text);
    }
    EXPECT_EQ(names_in(folder.path),
              (std::vector<std::string>{"diagnostics.log", "diagnostics.log.2023-11-14_22-10"}));
    EXPECT_EQ(read(folder.path / "diagnostics.log.2023-11-14_22-10"), "a1\nb1\n");
    EXPECT_EQ(read(path), "a2\nb2\nb3\na3\n");
    one.clear_handlers();
    two.clear_handlers();
    set_clock([] { return std::chrono::system_clock::now(); });
}

TEST(LogFiles, SymbolicLinksAreNeverFollowed) {
    TempFolder folder;
    const auto victim = folder.path / "victim";
    vesk::testing::write_file(victim, "precious\n");
    fs::create_symlink(victim, folder.path / "link.log");
    // The constructor already opens the file, so a link is refused before any line is logged.
    EXPECT_THROW(RotatingFileHandler(folder.path / "link.log", 100, 1), std::system_error);
    EXPECT_THROW(create_log_file(folder.path / "link.log"), std::system_error);
    fs::create_directory(folder.path / "real");
    fs::create_directory_symlink(folder.path / "real", folder.path / "linked_dir");
    // Here the link is a folder on the way and not the last part of the path, which O_NOFOLLOW
    // alone would not catch.
    EXPECT_THROW(TimedRotatingFileHandler(folder.path / "linked_dir" / "x.log", 300s, 1), std::system_error);
    // Refusing has to come before any effect: the target is neither cut nor appended to, and no
    // file appears behind the linked folder.
    EXPECT_EQ(read(victim), "precious\n");
    EXPECT_FALSE(fs::exists(folder.path / "real" / "x.log"));
}

TEST(LogFiles, FollowsTheFileAfterAnotherProcessRotatedIt) {
    TempFolder folder;
    const auto path = folder.path / "shared.log";
    auto handler = std::make_shared<RotatingFileHandler>(path, 1000, 1);
    Logger& logger = get_logger("shared");
    logger.set_level(Level::debug);
    logger.set_propagate(false);
    logger.add_handler(handler);
    logger.info("before");
    // Stands in for another process's rotation. The handler's descriptor now belongs to the
    // renamed file, so before writing it has to notice that the path no longer leads there, and
    // open a new file.
    fs::rename(path, folder.path / "shared.log.1");
    logger.info("after");
    EXPECT_EQ(read(path), "after\n");
    EXPECT_EQ(read(folder.path / "shared.log.1"), "before\n");
    logger.clear_handlers();
}

TEST(Configure, SilencesOthersResetsChildrenAndKeepsSelfManaged) {
    TempFolder folder;
    // The loggers are made before configure() runs, because it is the existing ones that it
    // silences or resets.
    Logger& stranger = get_logger("cfg_stranger");
    Logger& child = get_logger("cfg_named.child");
    Logger& own = get_logger("cfg_own");
    // Either setting would keep the child's info line out of the file: the level drops it, and
    // without propagation it never reaches the parent's handler. configure() must undo both.
    child.set_level(Level::critical);
    child.set_propagate(false);
    // Exempts the logger from being silenced, although the configuration does not name it.
    own.set_self_managed(true);

    Config config;
    config.formatters = {{"plain", "%(levelname)s %(message)s"}};
    Config::HandlerSpec file;
    file.name = "file";
    file.kind = Config::HandlerSpec::Kind::rotating_file;
    file.formatter = "plain";
    file.path = folder.path / "named.log";
    file.max_bytes = 1000;
    file.backup_count = 1;
    config.handlers = {file};
    config.loggers = {{"cfg_named", {"file"}, Level::debug, false}};
    configure(config);

    EXPECT_TRUE(stranger.disabled());
    EXPECT_FALSE(own.disabled());
    EXPECT_EQ(child.level(), Level::notset);
    EXPECT_TRUE(child.propagate());
    // The child has no handler; its line gets into the file through the one given to cfg_named.
    child.info("from the child");
    EXPECT_EQ(read(folder.path / "named.log"), "INFO from the child\n");

    // A handler that cannot open its file changes nothing at all.
    Config broken = config;
    broken.handlers[0].path = folder.path / "missing" / "x.log";
    // The changed level shows whether the failed call left traces: had it been applied before the
    // handlers were opened, the logger would now be at error.
    broken.loggers[0].level = Level::error;
    EXPECT_THROW(configure(broken), std::system_error);
    EXPECT_EQ(get_logger("cfg_named").level(), Level::debug);
}

// A thread logs without pause (through a stream handler and the system-log
// handler) while the main thread forks again and again: every child must
// log its own line and exit, none may wait for a lock the logging thread
// held at the moment of the fork.
TEST(LoggingFork, ChildrenLogWhileAnotherThreadOfTheParentLogs) {
    TempFolder folder;
    const std::string path = folder.path / "lines.log";
    // Parent and children share this open file. O_APPEND puts each write at the current end, so
    // none overwrites another's line.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Logger& logger = get_logger("fork_safety");
    logger.set_level(Level::info);
    logger.set_propagate(false);
    logger.add_handler(std::make_shared<StreamHandler>(fd));
    logger.add_handler(std::make_shared<SyslogHandler>("fork-safety", 1 << 3));
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        while (!stop) logger.info("from the thread");
    });
    constexpr int kChildren = 200;
    int hung = 0;
    // Ends after three stuck children, since each costs the full 3 s; 200 of them would take ten
    // minutes.
    for (int i = 0; i < kChildren && hung < 3; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // After a fork the child has just the thread that called it. A lock held by the
            // logging thread at that moment is copied in its locked state, with no thread left to
            // release it.
            logger.info("child " + std::to_string(i));
            // Leaves without running exit handlers or static destructors, which belong to the
            // parent's test run.
            std::_Exit(0);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        // Polls with WNOHANG, because a plain waitpid would wait for ever on a stuck child and
        // hang the test too.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ++hung;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    // The thread loops until this is set, so join() must come after it. The handlers then go
    // before the descriptor is closed, so no line is written to a closed or reused one.
    stop = true;
    chatter.join();
    logger.clear_handlers();
    ::close(fd);
    EXPECT_EQ(hung, 0) << "children stuck on a lock held at fork time";
    const std::string text = read(path);
    int logged = 0;
    // The newline in the search text keeps "child 1" from being found in "child 10".
    for (int i = 0; i < kChildren; ++i)
        if (text.find("child " + std::to_string(i) + "\n") != std::string::npos) ++logged;
    EXPECT_EQ(logged, kChildren);
}

}  // namespace

// Writers in several processes share a log: each rotation happens once, so
// every backup is a file that was full, not the fresh file another writer
// had just put in place.
TEST(RotatingFile, WritersInSeveralProcessesRotateTheSharedFileOnce) {
    TempFolder folder;
    const auto path = folder.path / "shared.log";
    // 4 writers of 400 lines of 20 bytes make 32000 bytes, eight times the limit. With up to 500
    // backups none is dropped, so all 1600 lines can be counted at the end.
    constexpr int kWriters = 4, kLines = 400, kMaxBytes = 4000;
    const std::string text(19, 'w');  // 20 bytes a line
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Made after the fork, so each writer has a descriptor and a view of the file of its
            // own, as separate programs would.
            RotatingFileHandler handler(path, kMaxBytes, 500);
            Logger& logger = get_logger("shared");
            logger.set_level(Level::debug);
            logger.set_propagate(false);
            logger.add_handler(std::shared_ptr<Handler>(&handler, [](Handler*) {}));
            for (int i = 0; i < kLines; ++i) logger.info(text);
            logger.clear_handlers();
            // Skips the destructors of the parent's objects copied by the fork; among them is the
            // TempFolder, which would delete the files the other writers still use.
            std::_Exit(0);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::size_t lines = 0;
    for (const auto& name : names_in(folder.path)) {
        const std::string content = read(folder.path / name);
        lines += static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
        if (name != "shared.log") {
            // A file takes lines up to 3980 bytes, as one more would reach 4000. The bound of 3960
            // leaves a line to spare, while a fresh file moved aside too early would be far
            // smaller.
            EXPECT_GE(content.size(), kMaxBytes - 40u) << name;
        }
    }
    // Backups and the live file together must hold each line once: less means a backup was
    // overwritten.
    EXPECT_EQ(lines, static_cast<std::size_t>(kWriters * kLines));
}

namespace {

// A folder laid out as the node's log tree: proxy owns it and its logs.
struct ProxyLogFolder : TempFolder {
    ProxyLogFolder() {
        // mkdtemp makes the folder for its owner alone. Others need to read and enter it here, so
        // that another account can open it and try to lock it.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // Giving a file away needs root, so these tests must run as root. It throws because a
        // gtest ASSERT cannot be used in a constructor.
        if (::chown(path.c_str(), vesk::testing::uid_of("proxy"), 0) != 0) throw std::runtime_error("chown");
    }
};

// Writes `lines` lines of 20 bytes through a size-rotating handler (100
// bytes, one backup) in a child process that must be done within 20 s.
std::string write_lines(const fs::path& path, int lines) {
    // The alarm's signal ends a child that is stuck on a lock, so the caller gets something other
    // than "done" and the test run goes on.
    return vesk::testing::run_in_child([&] {
        ::alarm(20);
        auto handler = std::make_shared<RotatingFileHandler>(path, 100, 1);
        Logger& logger = get_logger("locked");
        logger.set_level(Level::debug);
        logger.set_propagate(false);
        logger.add_handler(handler);
        for (int i = 0; i < lines; ++i) logger.info(std::string(19, static_cast<char>('a' + i % 26)));
        return std::string("done");
    });
}

}  // namespace

// No other account can hold up a rotation: not by locking the log folder,
// which anyone may open, nor through the writers' lock file, which root
// makes for the logs' owner (proxy) alone.
TEST(RotationLock, NoOtherAccountHoldsARotation) {
    ProxyLogFolder folder;
    const auto path = folder.path / "main.log";
    create_log_file(path);
    // Root creates the log and hands it to proxy; the lock file made later has to follow this
    // owner, not the account that writes.
    ASSERT_EQ(::chown(path.c_str(), vesk::testing::uid_of("proxy"), 0), 0);
    const auto lock_path = folder.path / ".main.log.lock";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    vesk::testing::AsUser nobody("nobody", [&] {
        const int dir = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY);
        const bool held = dir >= 0 && ::flock(dir, LOCK_EX) == 0;
        // Tells the test whether the folder is locked. Until that byte arrives the writers must
        // not start, or they could finish before the lock is taken.
        if (::write(pipe_fds[1], held ? "y" : "n", 1) != 1) ::_exit(4);
        // Goes on trying to take the lock file as well, from before a writer creates it. The
        // descriptors stay open on purpose: one success would hold the lock until this process
        // ends.
        for (;;) {
            const int lock = ::open(lock_path.c_str(), O_RDONLY | O_NONBLOCK);
            if (lock >= 0) ::flock(lock, LOCK_EX);
            ::usleep(1000);
        }
    });
    char held = 0;
    ASSERT_EQ(::read(pipe_fds[0], &held, 1), 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_EQ(held, 'y');

    // The folder is still locked by nobody at this point, so "done" within the time limit shows
    // that the rotation does not depend on that lock.
    EXPECT_EQ(write_lines(path, 12), "done");
    EXPECT_EQ(names_in(folder.path), (std::vector<std::string>{"main.log", "main.log.1"}));
    EXPECT_FALSE(read(folder.path / "main.log.1").empty());
    struct stat lock {};
    ASSERT_EQ(::lstat(lock_path.c_str(), &lock), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    // The writer ran as root, yet the lock file belongs to proxy with mode 0600, which is what
    // keeps nobody from opening it.
    EXPECT_EQ(lock.st_uid, vesk::testing::uid_of("proxy"));
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
    EXPECT_EQ(
        vesk::testing::run_in_child([&] {
            // The account is changed in a child, since a process that has given up root cannot
            // take it back for the rest of the test.
            if (!vesk::testing::become("nobody")) return std::string("cannot become nobody");
            return std::string(::open(lock_path.c_str(), O_RDONLY) < 0 ? std::strerror(errno) : "opened");
        }),
        std::strerror(EACCES));

    // proxy's own writers share the lock and rotate as root's do (the node
    // gives them the files root's writers made).
    ASSERT_EQ(::chown(path.c_str(), vesk::testing::uid_of("proxy"), 0), 0);
    ASSERT_EQ(::chown((folder.path / "main.log.1").c_str(), vesk::testing::uid_of("proxy"), 0), 0);
    // write_lines forks again from a child that is already proxy, so the handler opens both the
    // log and the lock with proxy's rights.
    EXPECT_EQ(vesk::testing::run_in_child([&] {
                  if (!vesk::testing::become("proxy")) return std::string("cannot become proxy");
                  return write_lines(path, 12);
              }),
              "done");
}

// A lock file that is no writer's own is not used, and a writer that keeps
// the lock past the wait delays the rotation, never a line: the lines go on
// into the full file until the writer asks again 30 s later.
TEST(RotationLock, OnlyTheWritersOwnLockFileIsHeldAndNeverForLong) {
    ProxyLogFolder folder;
    const auto path = folder.path / "main.log";
    const auto lock_path = folder.path / ".main.log.lock";
    struct Planted {
        std::string name;
        std::function<void()> plant;
    };
    // A planted file is wrong in one way each: not a regular file, open to everyone, or owned by
    // neither root nor proxy. A pipe could also block a plain open() until someone opens the other
    // end.
    const std::vector<Planted> planted = {
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock_path.c_str(), 0666), 0); }},
        {"a file open to all",
         [&] {
             vesk::testing::write_file(lock_path, "");
             fs::permissions(lock_path, fs::perms::all);
         }},
        {"nobody's file",
         [&] {
             vesk::testing::write_file(lock_path, "");
             fs::permissions(lock_path, fs::perms::owner_read | fs::perms::owner_write);
             // The mode is right here, so the owner alone has to rule the file out.
             ASSERT_EQ(::chown(lock_path.c_str(), vesk::testing::uid_of("nobody"), 0), 0);
         }},
    };
    for (const auto& [name, plant] : planted) {
        SCOPED_TRACE(name);
        // Clears what the row before left behind; remove() does not mind a file that is missing.
        fs::remove(lock_path);
        fs::remove(path);
        fs::remove(folder.path / "main.log.1");
        plant();
        EXPECT_EQ(write_lines(path, 12), "done");
        // The planted file must not stop the rotation either: the writer does without it, and the
        // backup still appears.
        EXPECT_EQ(names_in(folder.path), (std::vector<std::string>{"main.log", "main.log.1"}));
    }

    fs::remove(lock_path);
    fs::remove(path);
    fs::remove(folder.path / "main.log.1");
    // The time between two tries is measured on this clock, so the test can step over 30 s without
    // sleeping.
    auto clock_now = std::chrono::system_clock::from_time_t(1'700'000'000);
    set_clock([&] { return clock_now; });
    auto handler = std::make_shared<RotatingFileHandler>(path, 100, 1);
    Logger& logger = get_logger("held");
    logger.set_level(Level::debug);
    logger.set_propagate(false);
    logger.add_handler(handler);
    // Four lines stay below the limit of 100 and the next one is due to rotate, so the rotation
    // falls on the line written while the lock is held.
    for (int i = 0; i < 4; ++i) logger.info(std::string(19, 'x'));  // 80 bytes
    {
        // Made the way a writer would leave it, owned by proxy with mode 0600. The handler
        // therefore accepts this lock and has to respect whoever holds it.
        const int made = ::open(lock_path.c_str(), O_RDONLY | O_CREAT, 0600);
        ASSERT_GE(made, 0);
        ::close(made);
        ASSERT_EQ(::chown(lock_path.c_str(), vesk::testing::uid_of("proxy"), 0), 0);
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // proxy is entitled to the lock, so file rights cannot keep it out; what limits the delay is
    // the writer giving up. The process keeps the lock by pausing until it is stopped.
    vesk::testing::AsUser proxy("proxy", [&] {
        const int lock = ::open(lock_path.c_str(), O_RDONLY);
        const bool held = lock >= 0 && ::flock(lock, LOCK_EX) == 0;
        if (::write(pipe_fds[1], held ? "y" : "n", 1) != 1) ::_exit(4);
        ::pause();
    });
    char held = 0;
    ASSERT_EQ(::read(pipe_fds[0], &held, 1), 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_EQ(held, 'y');

    // The rotation is due but the lock is taken, so the line goes into the full file and the 30 s
    // count from here.
    logger.info("due while the lock is held");
    // Ending the process releases its lock. From now on nothing but the writer's own waiting time
    // holds the rotation back.
    proxy.stop();
    clock_now += 29s;
    // At 29 s the lock is free but the writer does not ask yet, so there is still no backup.
    logger.info("still within the wait");
    EXPECT_EQ(names_in(folder.path), (std::vector<std::string>{"main.log"}));
    // 31 s after the failed try the next line asks again, gets the lock and rotates first.
    clock_now += 2s;
    logger.info("asked again");
    EXPECT_EQ(names_in(folder.path), (std::vector<std::string>{"main.log", "main.log.1"}));
    std::string kept;
    for (int i = 0; i < 4; ++i) kept += std::string(19, 'x') + "\n";
    // The backup holds the four full lines and both late ones in order: the delay made the file
    // longer than its limit but lost nothing.
    EXPECT_EQ(read(folder.path / "main.log.1"), kept + "due while the lock is held\nstill within the wait\n");
    EXPECT_EQ(read(path), "asked again\n");
    logger.clear_handlers();
    set_clock([] { return std::chrono::system_clock::now(); });
}
