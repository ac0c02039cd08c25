// The DHCP relay event parser: its line rule, and the listener between a
// socat that sends the relay's lines and a device-signal socket that records
// every connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "library/log/dhcrelay.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using library::log::dhcrelay::DhcrelayLogger;
using vesk::testing::log_lines;
using vesk::testing::sh;
using vesk::testing::write_file;

// The parser receives datagrams on this path, while the device-signal path below takes stream
// connections, one for each notice.
constexpr const char* kRelaySocket = "/tmp/dhcrelay_sock";
constexpr const char* kSignalSocket = "/var/run/vesk_sock";
constexpr const char* kErrors = "/var/log/VESK/dhcrelay_log/error.log";
constexpr const char* kInfo = "/var/log/VESK/dhcrelay_log/info.log";

// Polls every 20 ms and returns as soon as the condition holds. The condition runs once more after
// the deadline, so a change during the last sleep still counts. It may run many times, which
// matters for conditions with side effects such as new_errors().
template <typename Condition>
bool within(double seconds, Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// lstat does not follow links, and the type is checked as well as the existence, so a plain file
// left at the path does not pass for a listening socket.
bool is_socket(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

sockaddr_un address_of(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path stays terminated. A
    // longer path would be cut short without an error.
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
}

// The listener of the device-signal socket: the bytes of every connection,
// in the order they were accepted, each taken to its end before the next
// is accepted.
class SignalListener {
public:
    // The old path is unlinked first because bind fails on an existing name. Once the constructor
    // returns the socket is listening, so a notice sent before the thread reaches accept waits in
    // the queue.
    SignalListener() {
        ::unlink(kSignalSocket);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(kSignalSocket);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on the device-signal socket");
        // The thread starts last, when the descriptor is bound and the members it uses are all
        // constructed, including those declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag is set before the wake-up connection, so that serve() sees it
    // when accept returns, and the descriptor is closed only after the join, when no accept can
    // still be using it.
    ~SignalListener() {
        stop_ = true;
        // wakes the accept
        const int wake = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(kSignalSocket);
        ::connect(wake, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(wake);
        thread_.join();
        ::close(fd_);
        ::unlink(kSignalSocket);
    }

    // Returns a copy made under the lock, because serve() may append at the same time.
    std::vector<std::string> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // Gives up after ten seconds and returns whatever has arrived, so the caller's comparison
    // shows the notices that did come. The result may also hold more than the count asked for.
    std::vector<std::string> wait_for(std::size_t count) {
        within(10, [&] { return notices().size() >= count; });
        return notices();
    }

private:
    void serve() {
        while (!stop_) {
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            // The second check keeps the destructor's own connection out of the recorded notices.
            if (stop_) {
                ::close(connection);
                return;
            }
            std::string bytes;
            char buffer[512];
            // A notice has no end mark of its own; it ends when the sender closes the connection
            // and read returns 0. A notice split over several reads is joined here.
            for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;)
                bytes.append(buffer, static_cast<std::size_t>(n));
            ::close(connection);
            // The lock is taken only after the reading is done, so a slow sender does not block
            // notices().
            std::lock_guard lock(mutex_);
            notices_.push_back(bytes);
        }
    }

    int fd_ = -1;
    // Atomic because the destructor writes it on one thread while serve() reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> notices_;
};

// The parser under test runs in a forked child, so that it can be signalled and killed like the
// real process. The parent learns about it only through the sockets and the two log files.
class Dhcrelay : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        // Both logs grow across tests, so the counts taken here separate this test's lines from
        // earlier ones.
        seen_errors_ = log_lines(kErrors).size();
        seen_info_ = log_lines(kInfo).size();
    }
    void TearDown() override {
        // The check is essential: parser_ is -1 when no child was started, and kill with -1
        // signals every process the caller may signal. The waitpid reaps the child so that no
        // zombie stays behind.
        if (parser_ > 0) {
            ::kill(parser_, SIGKILL);
            ::waitpid(parser_, nullptr, 0);
        }
        ::unlink(kRelaySocket);
        fs::remove("/etc/vesk/log_settings.json");
        fs::remove_all("/tmp/dhcrelay_test");
    }

    // The path is cleared first, so that the wait at the end can only be met by the socket the new
    // child makes.
    void start_parser() {
        ::unlink(kRelaySocket);
        parser_ = ::fork();
        ASSERT_GE(parser_, 0);
        // The child stays in run(), which starts over after a failure, until TearDown kills it.
        if (parser_ == 0) {
            DhcrelayLogger parser;
            parser.run();
        }
        ASSERT_TRUE(within(10, [] { return is_socket(kRelaySocket); }));
    }

    // One datagram with these bytes, sent by socat; retried while the
    // listener is making its socket again after a failed cycle.
    void send(const std::string& bytes) {
        fs::create_directories("/tmp/dhcrelay_test");
        write_file("/tmp/dhcrelay_test/datagram", bytes);
        // socat fails while no socket is bound at the path, for instance between two cycles. The
        // loop ends at the first success, so a datagram is not sent twice.
        const bool sent = within(10, [] {
            return sh(std::string("socat -u OPEN:/tmp/dhcrelay_test/datagram UNIX-SENDTO:") + kRelaySocket)
                       .status == 0;
        });
        ASSERT_TRUE(sent);
    }

    // Moves the mark forward: each call returns only the lines added since the one before. A
    // caller that polls has to keep what it gets.
    std::vector<std::string> new_errors() {
        auto lines = log_lines(kErrors);
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen_errors_),
                                       lines.end());
        seen_errors_ = lines.size();
        return fresh;
    }
    // Unlike new_errors(), this leaves its mark alone and counts from the start of the test. The
    // result is the number of cycles begun: 1 after a normal start, 2 after one restart.
    std::size_t start_lines() {
        std::size_t count = 0;
        const auto lines = log_lines(kInfo);
        for (std::size_t i = seen_info_; i < lines.size(); ++i)
            if (lines[i] == "INFO | DhcrelayLogger.run: starting infinite dhcrelay logging process") ++count;
        return count;
    }

    pid_t parser_ = -1;
    std::size_t seen_errors_ = 0;
    std::size_t seen_info_ = 0;
};

TEST_F(Dhcrelay, TheLastTokenOfALineMakesTheNotice) {
    DhcrelayLogger parser;
    struct Case {
        std::string line;
        std::optional<std::string> notice;
    };
    // The last token is split at '|'; the notice takes the last field, then the third from the
    // end. For "BOOTREPLY|A|B|C" these are C and A, and with five values after the word they are 5
    // and 3. No notice means the line is passed over, which differs from the failures further
    // down.
    const std::vector<Case> cases = {
        {"Dec 18 10:00:00 node dhcrelay: BOOTREPLY|A|B|C\n", "device add C A"},
        {"BOOTREPLY|192.168.1.10|-|02:00:00:aa:bb:cc", "device add 02:00:00:aa:bb:cc 192.168.1.10"},
        {"x\tBOOTREPLY|10.0.0.2|-|aa:bb \r\n", "device add aa:bb 10.0.0.2"},
        {"x\xc2\xa0"
         "BOOTREPLY|1|2|3",
         "device add 3 1"},                           // a no-break space parts tokens too
        {"BOOTREPLY|||", "device add  "},             // empty fields are taken as they are
        {"BOOTREPLY|A|B", "device add B BOOTREPLY"},  // three fields: the first is the IP
        {"xBOOTREPLYx|1|2|3|4|5", "device add 5 3"},  // the word anywhere in the token
        {"relay BOOTREPLY|A|B|C for", std::nullopt},  // only in an earlier token
        {"bootreply|A|B|C", std::nullopt},            // lower case
        {"Forwarded BOOTREPLY for 02:00:00:aa:bb:cc to 192.168.1.10", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parser.parse_message(c.line), c.notice) << c.line;
    }
    // These throw instead of being passed over: fewer than three fields, no token at all, or bytes
    // that are not UTF-8. In the last text the final token is well formed, so the whole line must
    // be decodable, not just the part that is used.
    for (const std::string failing : {"BOOTREPLY|A", "BOOTREPLY", "", "  \n", "\n", "\xff BOOTREPLY|A|B|C"}) {
        EXPECT_THROW(parser.parse_message(failing), std::invalid_argument) << failing;
    }
}

TEST_F(Dhcrelay, EachReplyIsANoticeOnAConnectionOfItsOwn) {
    // The listener comes first so that the very first notice finds someone to connect to.
    SignalListener listener;
    start_parser();
    // Four lines in one datagram yield three notices, because the request line's last token does
    // not hold the word.
    send(
        "Dec 18 10:00:01 node dhcrelay: BOOTREPLY|10.0.0.1|-|02:00:00:00:00:01\n"
        "Dec 18 10:00:01 node dhcrelay: Forwarded BOOTREQUEST for 02:00:00:00:00:09\n"
        "BOOTREPLY|10.0.0.2|-|02:00:00:00:00:02\n"
        "BOOTREPLY|10.0.0.3|-|02:00:00:00:00:03");  // the last line needs no newline
    send("BOOTREPLY|10.0.0.4|-|02:00:00:00:00:04");
    send("BOOTREPLY|10.0.0.4|-|02:00:00:00:00:04");  // the same again: a notice again
    EXPECT_EQ(listener.wait_for(5), (std::vector<std::string>{
                                        "device add 02:00:00:00:00:01 10.0.0.1",
                                        "device add 02:00:00:00:00:02 10.0.0.2",
                                        "device add 02:00:00:00:00:03 10.0.0.3",
                                        "device add 02:00:00:00:00:04 10.0.0.4",
                                        "device add 02:00:00:00:00:04 10.0.0.4",
                                    }));
    // an empty datagram changes nothing
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const sockaddr_un address = address_of(kRelaySocket);
    // An empty line makes parse_message throw, so an empty datagram must not be treated as one.
    // That no error was logged and only one cycle began is checked after the next real line has
    // gone through.
    EXPECT_EQ(::sendto(sender, "", 0, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(sender);
    send("BOOTREPLY|10.0.0.5|-|02:00:00:00:00:05\n");
    EXPECT_EQ(listener.wait_for(6).back(), "device add 02:00:00:00:00:05 10.0.0.5");
    EXPECT_EQ(new_errors(), std::vector<std::string>{});
    EXPECT_EQ(start_lines(), 1u);
}

// A line that fails ends the cycle: the rest of its datagram is lost, the
// failure is logged and the listener starts over on a fresh socket.
TEST_F(Dhcrelay, AFailingLineStartsTheListenerOver) {
    SignalListener listener;
    start_parser();
    // The empty middle line has no token and throws. The first line's notice has already gone out
    // by then; the third line is never reached.
    send("BOOTREPLY|10.0.1.1|-|02:00:00:00:01:01\n\nBOOTREPLY|10.0.1.2|-|02:00:00:00:01:02\n");
    // Waiting for the second start keeps the next datagram from being queued on the old socket,
    // where it would be lost with the failed cycle.
    ASSERT_TRUE(within(10, [&] { return start_lines() == 2; }));
    send("BOOTREPLY|short\nBOOTREPLY|10.0.1.3|-|02:00:00:00:01:03\n");
    ASSERT_TRUE(within(10, [&] { return start_lines() == 3; }));
    send("BOOTREPLY|10.0.1.4|-|02:00:00:00:01:04\n");
    // Only the lines ahead of a failure, or in a datagram without one, give notices: addresses
    // ending in 1.2 and 1.3 are absent.
    EXPECT_EQ(listener.wait_for(2), (std::vector<std::string>{"device add 02:00:00:00:01:01 10.0.1.1",
                                                              "device add 02:00:00:00:01:04 10.0.1.4"}));
    const auto errors = new_errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("DhcrelayLogger.run: {\"definer\": \"DhcrelayLogger.run\""), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("holds no token"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("fewer than three fields"), std::string::npos) << errors[1];
}

TEST_F(Dhcrelay, WithoutAListenerTheNoticeIsLoggedAndDropped) {
    start_parser();
    send("BOOTREPLY|10.0.2.1|-|02:00:00:00:02:01\n");
    // Gathered across polls, because each new_errors() call hands its lines out only once.
    std::vector<std::string> errors;
    ASSERT_TRUE(within(10, [&] {
        const auto fresh = new_errors();
        errors.insert(errors.end(), fresh.begin(), fresh.end());
        return !errors.empty();
    }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("ERROR | DhcrelayLogger.send_vesk_signal: {\"definer\": "
                              "\"DhcrelayLogger.send_vesk_signal\"",
                              0),
              0u)
        << errors[0];
    // The listener appears only now. The expected list holds just the second notice, so the first
    // was dropped and not kept for a later attempt.
    SignalListener listener;
    send("BOOTREPLY|10.0.2.2|-|02:00:00:00:02:02\n");
    EXPECT_EQ(listener.wait_for(1), std::vector<std::string>{"device add 02:00:00:00:02:02 10.0.2.2"});
    EXPECT_EQ(start_lines(), 1u);  // the same cycle went on
}

TEST_F(Dhcrelay, AStaleSocketIsReplacedAndSigintOnlyStartsOver) {
    // A plain file takes the socket's place. The child is forked by hand here because
    // start_parser() would unlink the file and hide the case.
    write_file(kRelaySocket, "left by an earlier run");
    parser_ = ::fork();
    ASSERT_GE(parser_, 0);
    if (parser_ == 0) {
        DhcrelayLogger parser;
        parser.run();
    }
    ASSERT_TRUE(within(10, [] { return is_socket(kRelaySocket); }));
    struct stat st {};
    ASSERT_EQ(::lstat(kRelaySocket, &st), 0);
    // The mask strips the file type bits and leaves the permissions: only the owner may read or
    // write the socket.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ::kill(parser_, SIGINT);
    ASSERT_TRUE(within(10, [&] { return start_lines() == 2; }));
    // With WNOHANG, waitpid returns 0 for a child that exists but has not ended; it would return
    // the pid if the signal had ended it.
    EXPECT_EQ(::waitpid(parser_, nullptr, WNOHANG), 0);  // still running
    SignalListener listener;
    send("BOOTREPLY|10.0.3.1|-|02:00:00:00:03:01\n");
    EXPECT_EQ(listener.wait_for(1), std::vector<std::string>{"device add 02:00:00:00:03:01 10.0.3.1"});
    EXPECT_EQ(new_errors(), std::vector<std::string>{});  // the interrupt is not logged
}

// socat as the device-signal listener sees the notice bytes as they are.
TEST_F(Dhcrelay, TheNoticeCarriesNoNewline) {
    fs::create_directories("/tmp/dhcrelay_test");
    ::unlink(kSignalSocket);
    // The fork option makes socat serve more than one connection. The shell puts it in the
    // background and prints its pid, which is read from the output below to stop it.
    const auto listener = sh(std::string("socat -u UNIX-LISTEN:") + kSignalSocket +
                             ",fork OPEN:/tmp/dhcrelay_test/notices,creat,append >/dev/null 2>&1 & echo $!");
    ASSERT_TRUE(within(10, [] { return is_socket(kSignalSocket); }));
    start_parser();
    send("BOOTREPLY|10.0.4.1|-|02:00:00:00:04:01\n");
    // The whole file is compared, so one extra byte at the end, such as a newline, would fail.
    EXPECT_TRUE(within(10, [] {
        return fs::exists("/tmp/dhcrelay_test/notices") &&
               vesk::testing::read_file("/tmp/dhcrelay_test/notices") ==
                   "device add 02:00:00:00:04:01 10.0.4.1";
    })) << vesk::testing::read_file("/tmp/dhcrelay_test/notices");
    ::kill(std::stoi(listener.output), SIGTERM);
    ::unlink(kSignalSocket);
}

// The relay's own log line, through rsyslog and the node's rule for it
// (deploy/rsyslog), arrives as a notice; broadcast replies do not.
TEST_F(Dhcrelay, TheRsyslogRuleTurnsRelayLinesIntoNotices) {
    const fs::path rule = vesk::testing::source_dir() / "deploy/rsyslog/vesk-dhcrelay.conf";
    // With -N1 rsyslogd only checks the configuration and exits, so a syntax error in the rule is
    // reported here and not as a missing notice later.
    const auto checked = sh("rsyslogd -N1 -f " + rule.string());
    ASSERT_EQ(checked.status, 0) << checked.output;

    const fs::path folder = "/tmp/dhcrelay_test/rsyslog";
    fs::create_directories(folder);
    // A minimal configuration around the real rule: messages come in through a socket in the
    // test's folder, and the system's own log socket is left alone.
    write_file(folder / "rsyslog.conf", "global(workDirectory=\"" + folder.string() +
                                            "\")\n"
                                            "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                                            "input(type=\"imuxsock\" Socket=\"" +
                                            (folder / "log").string() +
                                            "\")\n"
                                            "include(file=\"" +
                                            rule.string() + "\")\n");
    SignalListener listener;
    start_parser();
    const auto daemon = sh("rsyslogd -n -f " + (folder / "rsyslog.conf").string() + " -i " +
                           (folder / "pid").string() + " >" + (folder / "out").string() + " 2>&1 & echo $!");
    // The daemon runs in the background, so logger has to wait until its input socket exists.
    ASSERT_TRUE(within(10, [&] { return is_socket((folder / "log").c_str()); }))
        << vesk::testing::read_file(folder / "out");
    // The tag becomes the program name in the log line. The single quotes matter: without them the
    // shell would end the command at the ';' in one of the messages.
    const auto logger = [&](const std::string& tag, const std::string& message) {
        const auto sent = sh("logger -u " + (folder / "log").string() + " -t " + tag + " '" + message + "'");
        EXPECT_EQ(sent.status, 0) << sent.output;
    };
    // Only the last of the five lines may become a notice. The first is a request, the second goes
    // to the broadcast address, the third has text after its address, and the fourth carries
    // another tag.
    logger("dhcrelay", "Forwarded BOOTREQUEST for 02:00:00:00:05:01 to 10.0.5.254");
    logger("dhcrelay", "Forwarded BOOTREPLY for 02:00:00:00:05:01 to 255.255.255.255");
    logger("dhcrelay", "Forwarded BOOTREPLY for 02:00:00:00:05:01 to 10.0.5.1;reboot");
    logger("other", "Forwarded BOOTREPLY for 02:00:00:00:05:09 to 10.0.5.9");
    logger("dhcrelay", "Forwarded BOOTREPLY for 02:00:00:00:05:02 to 10.0.5.2");
    EXPECT_EQ(listener.wait_for(1), std::vector<std::string>{"device add 02:00:00:00:05:02 10.0.5.2"});
    // Leaves time for a further notice to arrive, since wait_for(1) returns as soon as there is
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(listener.notices().size(), 1u);
    EXPECT_EQ(new_errors(), std::vector<std::string>{});
    ::kill(std::stoi(daemon.output), SIGTERM);
    // rsyslogd removes its pid file as it ends: the test's folder goes only
    // after that, or the two removals would race.
    EXPECT_TRUE(within(10, [&] { return !fs::exists(folder / "pid"); }));
}

}  // namespace
