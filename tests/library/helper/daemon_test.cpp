/*
 * Starts real daemon processes and checks from outside what start, stop, restart and the command
 * line do to the process, its pid file and its lock file. The daemons append their process id to a
 * runs file in /tmp, so a test counts the bodies that ran by counting lines. A daemon comes up and
 * ends in its own time, so the tests poll with a limit for what may lag behind a call. The fixture
 * class remembers the names in use and stops what is left under them after a test. The cases with
 * files of other users change uid or owner and therefore need root.
 */
#include "library/helper/daemon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;
using library::helper::daemon::Daemon;
using namespace std::chrono_literals;

using vesk::testing::eventually;

namespace {

// The path follows from the name alone, so the daemon's process and the test find the same file
// without passing anything between them.
fs::path runs_file(const std::string& name) {
    return fs::path("/tmp") / (name + ".runs");
}

// A file that does not exist yet gives an empty list, which lets callers poll it before the daemon
// has written.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A zombie counts as dead: a killed child that nobody has waited for still has its /proc entry,
// and kill with signal 0 would still find it.
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The command name in parentheses may itself hold spaces or a ')', so the search is for the
    // last one. In "42 (a) b) S 1" it finds the one after b, and two characters on stands the
    // state, "S".
    const auto state = text.substr(text.rfind(')') + 2, 1);
    return state != "Z" && state != "X";
}

// A missing or empty file and text that does not begin with a number all give nullopt; what
// follows the number is not looked at.
std::optional<pid_t> pid_in(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid) return pid;
    return std::nullopt;
}

// A process of another program, for pid files that name it.
pid_t start_other_program() {
    // The child belongs to the caller, who has to kill it and wait for it. The 60 seconds bound
    // its life if a failed assertion leaves the test before that.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The start time of a process as /proc gives it (field 22 of its stat).
std::string start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // The text after the last ')' begins with field 3, the state, so counting starts at 3. Twenty
    // reads later `field` holds field 22.
    for (int i = 3; i <= 22; ++i) fields >> field;
    return field;
}

// A process of another user that creates `file`, holds an exclusive lock on
// it and writes `identity` into it, as a daemon does with its lock.
pid_t hold_lock_as(uid_t uid, const std::string& file, const std::string& identity) {
    // The pipe makes the parent wait until the child really holds the lock; without it the test
    // could go on before the file even exists.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        // The group goes first, because after setuid the process may no longer change it. Both
        // come before the open, so that a file created there belongs to `uid`.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 ||
            ::write(fd, identity.data(), identity.size()) != static_cast<ssize_t>(identity.size()))
            ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        // The lock lasts as long as the descriptor stays open, so the child sleeps here until the
        // caller kills it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // If the child exits early, the read returns 0 instead of blocking, because the parent has
    // closed its own copy of the write end.
    char byte = 0;
    const bool held = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // This does not end the test, and the id is returned even so: the caller has a child to reap
    // in either case.
    EXPECT_TRUE(held) << "the other user could not take the lock";
    return pid;
}

// Waiting for the child frees its id, so the number returned is one that was just in use and no
// longer names that process.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Notes each run of its body, then waits to be stopped (or, with
// `ignore_term`, ignores TERM; with `returns`, ends at once).
class TestDaemon : public Daemon {
public:
    explicit TestDaemon(const std::string& name, bool ignore_term = false, bool returns = false)
        : Daemon(name), ignore_term_(ignore_term), returns_(returns) {}

    void run() override {
        // Set before the line is written, so a test that has seen the line knows that TERM is
        // already ignored.
        if (ignore_term_) ::signal(SIGTERM, SIG_IGN);
        // The temporary stream closes at the end of the statement, so the line is in the file
        // before the body goes to sleep.
        std::ofstream(runs_file(name()), std::ios::app) << ::getpid() << "\n";
        if (returns_) return;
        // pause returns after a handled signal, hence the loop.
        for (;;) ::pause();
    }

private:
    bool ignore_term_, returns_;
};

// Starts another daemon from its body, as the logging daemon starts its
// senders, and returns.
class StarterDaemon : public Daemon {
public:
    StarterDaemon(const std::string& name, const std::string& inner) : Daemon(name), inner_(inner) {}
    void run() override {
        // This object goes away when the body returns, but the process it started has to live on.
        TestDaemon inner(inner_);
        inner.start();
    }

private:
    std::string inner_;
};

class DaemonTest : public ::testing::Test {
protected:
    // Runs after failed assertions too. A new object is enough to stop a daemon, since the name
    // leads to its files whichever object started it.
    void TearDown() override {
        for (const auto& name : names_) {
            TestDaemon daemon(name);
            // Keeps the wait short for a daemon that ignores TERM.
            daemon.set_stop_grace(200ms);
            daemon.stop();
            fs::remove(runs_file(name));
        }
    }
    // Adds the running test's name, as in "once_ABodyThatReturnsEndsTheDaemonAndItsPidFile", so
    // tests do not meet at the same files in /tmp. The name is noted before a daemon can start
    // under it, so the teardown covers it from the beginning.
    std::string fresh_name(const std::string& base) {
        names_.push_back(base + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        return names_.back();
    }
    std::vector<std::string> names_;
};

}  // namespace

TEST_F(DaemonTest, StartDetachesWritesThePidFileAndRunsTheBody) {
    TestDaemon daemon(fresh_name("plain"));
    EXPECT_EQ(daemon.pid_file(), fs::path("/tmp") / (daemon.name() + ".pid"));
    ASSERT_TRUE(daemon.start());

    const auto pid = pid_in(daemon.pid_file());
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(daemon.running_pid(), pid);
    // The pid file is there when start returns, but the body may not have got to its line yet, so
    // the line is polled.
    ASSERT_TRUE(eventually([&] { return lines_of(runs_file(daemon.name())).size() == 1; }, 5s));
    EXPECT_EQ(lines_of(runs_file(daemon.name()))[0], std::to_string(*pid));
    EXPECT_NE(::getsid(*pid), ::getsid(0)) << "the daemon has a session of its own";
    // Descriptors inherited from the starter would keep its terminal or pipes open for as long as
    // the daemon lives.
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(fd)),
                  "/dev/null");
    EXPECT_EQ(vesk::testing::read_file(daemon.pid_file()), std::to_string(*pid) + "\n");

    EXPECT_TRUE(daemon.stop());
    EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }, 5s));
    EXPECT_FALSE(fs::exists(daemon.pid_file()));
    EXPECT_EQ(daemon.running_pid(), std::nullopt);
}

// Eight threads, each with its own object for the same name, race to start. One of them may get
// true, the other seven false.
TEST_F(DaemonTest, TwoStartsAtOnceLeaveOneDaemon) {
    const std::string name = fresh_name("twice");
    std::atomic<int> started{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i) {
        starters.emplace_back([&] {
            TestDaemon daemon(name);
            if (daemon.start()) ++started;
        });
    }
    for (auto& t : starters) t.join();
    EXPECT_EQ(started.load(), 1);
    ASSERT_TRUE(eventually([&] { return !lines_of(runs_file(name)).empty(); }, 5s));
    // Gives a second body time to write its line; counted at once, a wrong second daemon could go
    // unnoticed.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(lines_of(runs_file(name)).size(), 1u);

    // A later start finds it running.
    TestDaemon again(name);
    EXPECT_FALSE(again.start());
    EXPECT_EQ(lines_of(runs_file(name)).size(), 1u);
}

TEST_F(DaemonTest, TwoProgramsStartedAtOnceLeaveOneDaemon) {
    // The name is fixed in the fixture program, so it is noted by hand for the teardown to stop
    // the daemon and remove its runs file.
    names_.push_back("fixture");
    const auto program = (vesk::testing::build_dir() / "tests" / "daemon_fixture").string();
    // The program's own standard output is a pipe here: it must not stay
    // open in the daemon, or this would never return.
    const auto result = vesk::testing::sh(program + " start & " + program + " start & wait");
    EXPECT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(eventually([] { return !lines_of(runs_file("fixture")).empty(); }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(lines_of(runs_file("fixture")).size(), 1u);
    // The start that loses the race names the running process instead of failing silently.
    EXPECT_NE(result.output.find("fixture: already running as process"), std::string::npos) << result.output;

    const auto pid = pid_in("/tmp/fixture.pid");
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(vesk::testing::sh(program + " stop").status, 0);
    EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }, 5s));
    EXPECT_FALSE(fs::exists("/tmp/fixture.pid"));
}

// The pid file names first a process that has ended, then a live one that is no daemon. Neither
// may pass for the daemon.
TEST_F(DaemonTest, StalePidFilesDoNotBlockAStart) {
    const pid_t other = start_other_program();
    for (const pid_t stale : {dead_pid(), other}) {
        // The id in the name gives each round files of its own, so the second does not find the
        // first round's daemon.
        TestDaemon daemon(fresh_name("stale" + std::to_string(stale)));
        vesk::testing::write_file(daemon.pid_file(), std::to_string(stale) + "\n");
        ASSERT_TRUE(daemon.start()) << stale;
        const auto pid = pid_in(daemon.pid_file());
        ASSERT_TRUE(pid.has_value());
        EXPECT_NE(*pid, stale);
        EXPECT_EQ(daemon.running_pid(), pid);
    }
    // The start must also leave the process named by the old pid file alone.
    EXPECT_TRUE(process_alive(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(DaemonTest, StopOfADeadDaemonSucceedsAndCleansUp) {
    TestDaemon daemon(fresh_name("dead"));
    vesk::testing::write_file(daemon.pid_file(), std::to_string(dead_pid()) + "\n");
    EXPECT_TRUE(daemon.stop());
    EXPECT_FALSE(fs::exists(daemon.pid_file()));

    // Also when the daemon was killed without a chance to clean up.
    ASSERT_TRUE(daemon.start());
    const auto pid = pid_in(daemon.pid_file());
    ASSERT_TRUE(pid.has_value());
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !process_alive(*pid); }, 5s));
    // KILL cannot be handled, so the daemon had no chance to remove its pid file. The stop that
    // follows has to do it.
    EXPECT_TRUE(fs::exists(daemon.pid_file()));
    EXPECT_TRUE(daemon.stop());
    EXPECT_FALSE(fs::exists(daemon.pid_file()));
    EXPECT_TRUE(daemon.start()) << "the stale lock file does not block";
}

TEST_F(DaemonTest, StopNeverSignalsAnotherProgramNamedByThePidFile) {
    const pid_t other = start_other_program();
    TestDaemon daemon(fresh_name("other"));

    // No daemon runs, the pid file names another program.
    vesk::testing::write_file(daemon.pid_file(), std::to_string(other) + "\n");
    EXPECT_TRUE(daemon.stop());
    EXPECT_FALSE(fs::exists(daemon.pid_file()));

    // The daemon runs, but its pid file was overwritten with another id.
    ASSERT_TRUE(daemon.start());
    const auto pid = pid_in(daemon.pid_file());
    ASSERT_TRUE(pid.has_value());
    // From here the file names the wrong process, so stop has to learn the daemon's id from
    // somewhere else.
    vesk::testing::write_file(daemon.pid_file(), std::to_string(other) + "\n");
    EXPECT_TRUE(daemon.stop());
    EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }, 5s)) << "the daemon itself is stopped";

    // A signal sent by mistake may take a moment to end the process; checking at once could miss
    // it.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(process_alive(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(DaemonTest, StopKillsADaemonThatIgnoresTerm) {
    TestDaemon daemon(fresh_name("stubborn"), /*ignore_term=*/true);
    daemon.set_stop_grace(300ms);
    ASSERT_TRUE(daemon.start());
    // Without this wait TERM could arrive before the body ignores it. The daemon would then end
    // the ordinary way and the kill after the grace would go untested.
    ASSERT_TRUE(eventually([&] { return !lines_of(runs_file(daemon.name())).empty(); }, 5s));
    const auto pid = pid_in(daemon.pid_file());
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(daemon.stop());
    // Not polled: when stop returns true after the kill, the process has to be gone already.
    EXPECT_FALSE(process_alive(*pid));
    EXPECT_FALSE(fs::exists(daemon.pid_file()));
}

TEST_F(DaemonTest, RestartGivesANewDaemon) {
    TestDaemon daemon(fresh_name("restart"));
    ASSERT_TRUE(daemon.start());
    const auto first = pid_in(daemon.pid_file());
    ASSERT_TRUE(daemon.restart());
    const auto second = pid_in(daemon.pid_file());
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // Again not polled, as the old daemon must have ended before restart brings up the new one.
    EXPECT_FALSE(process_alive(*first));
    EXPECT_EQ(daemon.running_pid(), second);
    // restart of a daemon that does not run starts it
    ASSERT_TRUE(daemon.stop());
    EXPECT_TRUE(daemon.restart());
    EXPECT_TRUE(daemon.running_pid().has_value());
}

TEST_F(DaemonTest, ABodyThatReturnsEndsTheDaemonAndItsPidFile) {
    TestDaemon daemon(fresh_name("once"), false, /*returns=*/true);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(eventually([&] { return !fs::exists(daemon.pid_file()); }, 5s));
    EXPECT_TRUE(eventually([&] { return !daemon.running_pid().has_value(); }, 5s));
    ASSERT_TRUE(daemon.start());
    // The runs file is appended to, so the first run's line is still there and the second makes
    // two.
    EXPECT_TRUE(eventually([&] { return lines_of(runs_file(daemon.name())).size() == 2; }, 5s));
}

TEST_F(DaemonTest, ADaemonStartedFromADaemonBodyOutlivesItAndKeepsNoLockOfIt) {
    const std::string inner_name = fresh_name("inner");
    StarterDaemon outer(fresh_name("outer"), inner_name);
    ASSERT_TRUE(outer.start());
    ASSERT_TRUE(eventually([&] { return !lines_of(runs_file(inner_name)).empty(); }, 5s));
    EXPECT_TRUE(eventually([&] { return !outer.running_pid().has_value(); }, 5s));
    EXPECT_FALSE(fs::exists(outer.pid_file()));

    TestDaemon inner(inner_name);
    EXPECT_TRUE(inner.running_pid().has_value());
    // A flock belongs to the open file, which a forked process shares through its inherited
    // descriptors. A copy left open in the inner daemon would keep the outer one's lock taken
    // after the outer had ended.
    EXPECT_TRUE(outer.start()) << "the inner daemon must not hold the outer daemon's lock";
    // The second run of the outer body finds the inner daemon already there, and returns all the
    // same.
    EXPECT_TRUE(eventually([&] { return !outer.running_pid().has_value(); }, 5s));
}

TEST_F(DaemonTest, LinksPlantedAtItsFilesAreNotFollowed) {
    const fs::path victim = "/tmp/daemon_test_victim";
    // Stands for a file worth keeping. A write through the link would replace its text with a
    // process id.
    vesk::testing::write_file(victim, "precious\n");

    TestDaemon daemon(fresh_name("linked"));
    fs::create_symlink(victim, daemon.pid_file());
    ASSERT_TRUE(daemon.start());
    EXPECT_FALSE(fs::is_symlink(daemon.pid_file()));
    EXPECT_EQ(vesk::testing::read_file(victim), "precious\n");
    ASSERT_TRUE(daemon.stop());
    fs::remove(victim);
}

// Files another user put at the daemon's names in /tmp are never believed:
// neither a lock that user holds with the identity of another program in it
// (stop would signal that program, start would give up), nor links, hard
// links or FIFOs. They are replaced, and the daemon starts and stops as if
// they had never been there.
TEST_F(DaemonTest, FilesPlantedByAnotherUserAreReplacedNotBelieved) {
    constexpr uid_t stranger = 1234;
    const fs::path victim = "/tmp/daemon_test_planted_victim";
    const pid_t other = start_other_program();
    ASSERT_TRUE(eventually([&] { return process_alive(other); }, 5s));
    // The process id and start time together, such as "4321 98765": the id alone could pass to a
    // later process, the pair tells the two apart.
    const std::string other_identity = std::to_string(other) + " " + start_time_of(other) + "\n";

    // The number of the kind goes into the daemon's name, "planted0" for held_lock up to
    // "planted4" for fifo.
    enum class Plant { held_lock, lock, link, hard_link, fifo };
    const std::vector<std::pair<Plant, std::string>> cases = {
        {Plant::held_lock, "a held lock naming another program"},
        {Plant::lock, "a lock naming another program"},
        {Plant::link, "a link to a file of root's"},
        {Plant::hard_link, "a hard link to a file of root's"},
        {Plant::fifo, "a FIFO"},
    };
    for (const auto& [plant, what] : cases) {
        vesk::testing::write_file(victim, "precious\n");
        TestDaemon daemon(fresh_name("planted" + std::to_string(static_cast<int>(plant))));
        const std::string lock = daemon.lock_file().string();
        // Up to two processes a round, one from before the stop and one from before the start,
        // both reaped at the end of it.
        std::vector<pid_t> holders;
        switch (plant) {
            case Plant::held_lock: holders.push_back(hold_lock_as(stranger, lock, other_identity)); break;
            case Plant::lock:
                vesk::testing::write_file(lock, other_identity);
                ASSERT_EQ(::chown(lock.c_str(), stranger, stranger), 0);
                break;
            case Plant::link:
                fs::create_symlink(victim, lock);
                // lchown changes the link itself; chown would follow it and give the victim to the
                // stranger.
                ASSERT_EQ(::lchown(lock.c_str(), stranger, stranger), 0);
                break;
            // A hard link shares the victim's owner and is a regular file, so neither gives it
            // away. What differs is the link count, 2 instead of 1.
            case Plant::hard_link: fs::create_hard_link(victim, lock); break;
            case Plant::fifo:
                // Opening a FIFO can block until someone opens its other end, so a plain open of
                // the lock could hang the start.
                ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
                ASSERT_EQ(::chown(lock.c_str(), stranger, stranger), 0);
                break;
        }
        // Every kind comes with a pid file that names the other program as well, so both files
        // point stop at the wrong process.
        vesk::testing::write_file(daemon.pid_file(), std::to_string(other) + "\n");
        ASSERT_EQ(::chown(daemon.pid_file().c_str(), stranger, stranger), 0);

        EXPECT_EQ(daemon.running_pid(), std::nullopt) << what;
        EXPECT_TRUE(daemon.stop()) << what;
        EXPECT_TRUE(process_alive(other)) << what << ": stop signalled another program";

        // Planted again for the start (the stop has replaced it).
        if (plant == Plant::held_lock) holders.push_back(hold_lock_as(stranger, lock, other_identity));
        ASSERT_TRUE(daemon.start()) << what;
        const auto pid = pid_in(daemon.pid_file());
        ASSERT_TRUE(pid.has_value()) << what;
        EXPECT_EQ(daemon.running_pid(), pid) << what;
        // lstat looks at the name itself, so a link left in place would show as a link and not as
        // the file behind it.
        struct stat st {};
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0) << what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
        EXPECT_EQ(st.st_uid, ::geteuid()) << what;
        // A count of 1 shows that the lock is a new file and no longer shares the victim's.
        EXPECT_EQ(st.st_nlink, 1u) << what;
        EXPECT_EQ(vesk::testing::read_file(victim), "precious\n") << what;

        EXPECT_TRUE(daemon.stop()) << what;
        EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }, 5s)) << what;
        EXPECT_TRUE(process_alive(other)) << what;
        for (const pid_t holder : holders) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
    }
    fs::remove(victim);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// Folders another user made first at the daemon's names in /tmp (before a
// boot's first start, say), empty or filled, stop neither a start nor a
// stop: each gives way to the daemon's own file.
TEST_F(DaemonTest, FoldersPlantedAtItsFilesGiveWay) {
    struct Case {
        const char* what;
        bool at_pid;
        bool at_lock;
    };
    const std::vector<Case> cases = {
        {"a folder at the pid file", true, false},
        {"a folder at the lock", false, true},
        {"folders at both", true, true},
    };
    for (const auto& c : cases) {
        // The flags print as 1 or 0, so the three rounds get "foldered10", "foldered01" and
        // "foldered11".
        TestDaemon daemon(fresh_name("foldered" + std::to_string(c.at_pid) + std::to_string(c.at_lock)));
        std::string planted;
        // Each wanted file adds two paths, a/b and c, below its own name. mkdir -p then makes a
        // folder that is neither empty nor flat, so removing one empty folder would not clear it.
        for (const auto& [wanted, file] :
             {std::pair{c.at_pid, daemon.pid_file()}, std::pair{c.at_lock, daemon.lock_file()}})
            if (wanted) planted += " '" + file.string() + "/a/b' '" + file.string() + "/c'";
        const auto made =
            vesk::testing::sh("setpriv --reuid=nobody --regid=nogroup --clear-groups mkdir -p" + planted);
        ASSERT_EQ(made.status, 0) << made.output;

        EXPECT_EQ(daemon.running_pid(), std::nullopt) << c.what;
        ASSERT_TRUE(daemon.start()) << c.what;
        // start can return false because a daemon already runs, so a failure is asked for
        // separately.
        EXPECT_FALSE(daemon.start_failed()) << c.what;
        const auto pid = pid_in(daemon.pid_file());
        ASSERT_TRUE(pid.has_value()) << c.what;
        EXPECT_EQ(daemon.running_pid(), pid) << c.what;
        for (const auto& file : {daemon.pid_file(), daemon.lock_file()}) {
            struct stat st {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.what << ": " << file;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what << ": " << file;
            // Owner 0 shows that the file was made by the daemon, run as root here, and not by
            // nobody.
            EXPECT_EQ(st.st_uid, 0u) << c.what << ": " << file;
        }
        EXPECT_TRUE(eventually([&] { return lines_of(runs_file(daemon.name())).size() == 1; }, 5s)) << c.what;
        EXPECT_TRUE(daemon.stop()) << c.what;
        EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }, 5s)) << c.what;
        EXPECT_FALSE(fs::exists(daemon.pid_file())) << c.what;
    }
}

TEST(DaemonName, UnfitNamesAreRefused) {
    // The name becomes part of a path in /tmp, and a slash in it would lead to another folder. The
    // constructor throws, so no process is started for these.
    for (const char* name : {"", ".", "..", "../etc/x", "eth0/x-vrrplistner", "a\nb"}) {
        EXPECT_THROW(TestDaemon{name}, std::invalid_argument) << name;
    }
    EXPECT_NO_THROW(TestDaemon{"eth0.10-vrrplistner"});
    EXPECT_NO_THROW(TestDaemon{"av-redir"});
}

TEST(DaemonCommandLine, TextsAndExitStatuses) {
    namespace d = library::helper::daemon;
    struct Case {
        std::vector<const char*> argv;
        std::string output;
        int status;
        // Whether the factory was called: a command line that is refused must not build a daemon
        // at all.
        bool built;
    };
    // The count of words is checked before the command, so "start now" gives the usage text and
    // not a start. The commands are matched by exact case, and an empty word is unknown, not
    // missing.
    const std::vector<Case> cases = {
        {{"/opt/control.setvesk/service/vesk_tolvar"},
         "usage: /opt/control.setvesk/service/vesk_tolvar start|stop|restart\n",
         2,
         false},
        {{"./scanredirect", "start", "now"}, "usage: ./scanredirect start|stop|restart\n", 2, false},
        {{"hapulse", "status"}, "Unknown command\n", 2, false},
        {{"hapulse", "Start"}, "Unknown command\n", 2, false},
        {{"hapulse", "START"}, "Unknown command\n", 2, false},
        {{"hapulse", ""}, "Unknown command\n", 2, false},
        {{"hapulse", "stop"}, "", 0, true},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        bool built = false;
        // No daemon runs under "frame_test", so the one accepted command, stop, has nothing to
        // end, prints nothing and returns 0.
        const int status = d::run_command_line(
            static_cast<int>(c.argv.size()), c.argv.data(),
            [&] {
                built = true;
                return std::make_unique<TestDaemon>("frame_test");
            },
            out);
        EXPECT_EQ(out.str(), c.output) << c.argv.size() << " words";
        EXPECT_EQ(status, c.status) << out.str();
        EXPECT_EQ(built, c.built) << out.str();
    }
    std::ostringstream out;
    d::print_usage(out, "./vrrpwatch", "interface start|stop|restart");
    EXPECT_EQ(out.str(), "usage: ./vrrpwatch interface start|stop|restart\n");
}

// The program's start says whether the daemon came up: folders planted by
// another user at its names stop nothing (0), a daemon already running is
// no failure (0), a lock that something else holds is (1).
TEST(DaemonCommandLine, TheStartsStatusSaysWhetherTheDaemonCameUp) {
    const auto program = (vesk::testing::build_dir() / "tests" / "daemon_fixture").string();
    const fs::path pid_file = "/tmp/fixture.pid";
    const fs::path lock_file = "/tmp/fixture.pid.lock";
    // Clears what an earlier run may have left. The stop comes before the removal, since without
    // its files a running daemon could no longer be found.
    vesk::testing::sh(program + " stop");
    // remove_all, because a folder with something in it may stand here.
    fs::remove_all(pid_file);
    fs::remove_all(lock_file);
    const auto made = vesk::testing::sh("setpriv --reuid=nobody --regid=nogroup --clear-groups mkdir -p '" +
                                        pid_file.string() + "/x' '" + lock_file.string() + "/y'");
    ASSERT_EQ(made.status, 0) << made.output;
    auto result = vesk::testing::sh(program + " start");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(fs::is_regular_file(pid_file));
    const auto first = pid_in(pid_file);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(process_alive(*first));
    result = vesk::testing::sh(program + " start 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("already running as process " + std::to_string(*first)), std::string::npos)
        << result.output;
    EXPECT_EQ(vesk::testing::sh(program + " stop").status, 0);

    // A lock of root's that a process holds and that names no daemon.
    const pid_t holder = hold_lock_as(0, lock_file.string(), "not a daemon\n");
    result = vesk::testing::sh(program + " start 2>&1");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("stays taken"), std::string::npos) << result.output;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The holder's death released the lock. The file and its odd text may remain, but they do not
    // block a start.
    result = vesk::testing::sh(program + " start");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(vesk::testing::sh(program + " stop").status, 0);
    fs::remove("/tmp/fixture.runs");
}

TEST(DaemonCommandLine, TheProgramPrintsOnStandardOutput) {
    const auto program = (vesk::testing::build_dir() / "tests" / "daemon_fixture").string();
    struct Case {
        std::string args;
        std::string output;
        int status;
    };
    const std::vector<Case> cases = {
        {"", "usage: " + program + " start|stop|restart\n", 2},
        {"start extra", "usage: " + program + " start|stop|restart\n", 2},
        {"reload", "Unknown command\n", 2},
        {"stop", "", 0},
    };
    for (const auto& c : cases) {
        // Standard error is dropped, so a text printed there by mistake would show as missing
        // output.
        const auto result = vesk::testing::sh(program + " " + c.args + " 2>/dev/null");
        EXPECT_EQ(result.output, c.output) << c.args;
        EXPECT_EQ(result.status, c.status) << c.args;
    }
}
