// The block-page redirector as it runs on the node: the daemon program
// `scanredirect` and the foreground program `vesk-scanredirect`, asked with
// curl on 127.0.0.1:9999, against the stand-in cloud.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/scanredirect.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace fs = std::filesystem;
namespace vt = vesk::testing;
using json = nlohmann::ordered_json;
using vt::CannedReply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Base addresses of the cloud and the gate. RedirectorService::write_urls fills this file, so each
// test decides which servers the redirector talks to.
const fs::path kUrls = "/etc/vesk/service_urls.json";
const fs::path kRegistration = "/etc/vesk/cloud_registration.json";
const fs::path kDevices = "/tmp/VESK_CONFIG/devices";
const fs::path kPidFile = "/tmp/av-redir.pid";
// Reply to the sign-in at /node. The token sits under "results", the same envelope that answer()
// puts around the traffic reports.
const std::string kSignedIn = R"({"status": true, "results": {"token": "new-token"}})";
// The gate base from write_urls with the block page's path. The expected targets are built on it,
// with "?incident_id=..." added when the cloud gave a usable id.
const std::string kDenied = "http://gate.test/access-denied";

std::string daemon_program() {
    return (vt::build_dir() / "bin" / "scanredirect").string();
}

// Polls every 50 ms. The last check after the loop catches a condition that came true during the
// final sleep and gives even a zero limit one try. The limit is compared between calls, so a slow
// condition, such as one that runs curl, can end later than the limit.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// Looks at the kernel's socket table instead of connecting, so a probe takes no worker or queue
// place in the service under test. The status is that of grep, the last command of the pipe: 0
// when there is a listener.
bool serving() {
    return vt::sh("ss -Hltn 'sport = :9999' | grep -q LISTEN").status == 0;
}

// "<status> <redirect target>" of one GET.
std::string redirect_of(const std::string& query) {
    // Without a Location header curl prints an empty target, so an error reads "500 " or "414 "
    // with the space kept. The query stands inside single quotes of the shell command and must not
    // contain one. The 90 s limit is above the longest wait a test allows.
    return vt::sh("curl -s -m 90 -o /dev/null -w '%{http_code} %{redirect_url}' 'http://127.0.0.1:9999/" +
                  query + "'")
        .output;
}

// A file the test replaces, put back as it was afterwards.
class Kept {
public:
    // Reads the old text at construction, so the object must exist before anything writes to the
    // path.
    explicit Kept(fs::path path) : path_(std::move(path)) {
        if (fs::exists(path_)) text_ = vt::read_file(path_);
    }
    // A file that was absent before is removed again, not left behind empty, since "absent" and
    // "empty" may mean different things to the programs that read it.
    ~Kept() {
        if (text_)
            vt::write_file(path_, *text_);
        else
            fs::remove(path_);
    }

private:
    fs::path path_;
    // Unset when the file did not exist; an existing empty file is kept as an empty string.
    std::optional<std::string> text_;
};

// Runs the daemon against a scripted cloud. The Kept members are built before SetUp writes their
// files and destroyed after TearDown has stopped the daemon, so the old contents are saved in time
// and put back only when the daemon has been told to stop. A test scripts its replies first and
// then calls start().
class RedirectorService : public vt::ServersTest {
protected:
    // Leaves the daemon stopped, so that a test can change the replies or the settings before the
    // first request, or try the command line with nothing running.
    void SetUp() override {
        ServersTest::SetUp();
        fs::create_directories(kDevices.parent_path());
        write_urls(cloud.url());
        vt::write_file(kRegistration, R"({"client_id": "node-7", "client_secret": "s3cret-value"})");
        vt::write_file(kDevices, R"({"Users": {"7": [{"ip": "10.0.0.5", "mac": "aa:bb:cc:dd:ee:ff"}]}})");
        cloud.on("POST", "/node", CannedReply{200, kSignedIn});
        answer(R"({"incident_id": 17})");
    }
    // Runs after each test, also when the test has stopped the daemon itself, since a stop with
    // nothing running is harmless. Waiting for the port to close keeps the next test's serving()
    // from seeing the old listener.
    void TearDown() override {
        vt::sh(daemon_program() + " stop");
        within(5s, [] { return !serving(); });
    }

    // "auth" is the bare base and "log" has a /log suffix, which is why sign-ins arrive at /node
    // and reports at /log/traffic. The gate is never contacted: curl only prints the redirect
    // target and does not follow it.
    void write_urls(const std::string& base) {
        vt::write_file(kUrls,
                       json{{"auth", base}, {"log", base + "/log"}, {"gate", "http://gate.test"}}.dump());
    }
    // `results` is pasted in as JSON text, not as a string value, so a test can also send `false`
    // or `[17]` where an object is expected. `delay_ms` holds the reply back, which keeps the
    // redirector busy for a known time.
    void answer(const std::string& results, int delay_ms = 0) {
        cloud.on("POST", "/log/traffic",
                 CannedReply{200, R"({"status": true, "results": )" + results + "}", "application/json",
                             delay_ms});
    }
    // The command's success and the open port are checked separately, since the port may open a
    // little after the command has returned.
    void start() {
        ASSERT_EQ(vt::sh(daemon_program() + " start").status, 0);
        ASSERT_TRUE(within(5s, serving));
    }
    // The traffic reports alone, without the sign-ins at /node, in the order the cloud holds them:
    // at(0) is the first report and back() the latest.
    std::vector<vt::RecordedRequest> posted() {
        std::vector<vt::RecordedRequest> found;
        for (auto& request : cloud.requests())
            if (request.path == "/log/traffic") found.push_back(request);
        return found;
    }

    Kept urls_{kUrls};
    Kept registration_{kRegistration};
    Kept devices_{kDevices};
    vt::FakeCloud cloud;
};

// No file gives nullopt, while a file whose text does not begin with a number makes std::stoi
// throw and fails the test.
std::optional<int> pid_in_file() {
    if (!fs::exists(kPidFile)) return std::nullopt;
    return std::stoi(vt::read_file(kPidFile));
}

bool listens(int pid) {
    // The comma after the number ends the match: without it, pid 12 would also be found in
    // "pid=123,".
    return vt::sh("ss -Hltnp 'sport = :9999' | grep -q 'pid=" + std::to_string(pid) + ",'").status == 0;
}

TEST_F(RedirectorService, TheDaemonCommandLine) {
    const std::string usage = "usage: " + daemon_program() + " start|stop|restart\n";
    // A wrong number of words prints the usage, and one unknown word prints "Unknown command"; the
    // capitals show that commands are compared exactly. Standard error is dropped, so the texts
    // must come on standard output.
    for (const auto& [words, out] :
         std::vector<std::pair<std::string, std::string>>{{"", usage},
                                                          {" start stop", usage},
                                                          {" Start", "Unknown command\n"},
                                                          {" START", "Unknown command\n"}}) {
        SCOPED_TRACE(words);
        const auto result = vt::sh(daemon_program() + words + " 2>/dev/null");
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, out);
    }
    // None of the refused command lines may have started the service.
    EXPECT_FALSE(serving());

    start();
    const auto first = pid_in_file();
    ASSERT_TRUE(first.has_value());
    // Ties the pid file to the process that really holds the port, not just to some number in a
    // file.
    EXPECT_TRUE(listens(*first));
    EXPECT_EQ(redirect_of("?url=http://x"), "302 " + kDenied + "?incident_id=17");

    EXPECT_EQ(vt::sh(daemon_program() + " restart").status, 0);
    ASSERT_TRUE(within(5s, serving));
    const auto second = pid_in_file();
    ASSERT_TRUE(second.has_value());
    // A restart must bring a new process: the pid changes, the old one no longer listens and the
    // new one does.
    EXPECT_NE(*second, *first);
    EXPECT_FALSE(listens(*first));
    EXPECT_TRUE(listens(*second));

    EXPECT_EQ(vt::sh(daemon_program() + " stop").status, 0);
    EXPECT_TRUE(within(5s, [] { return !serving(); }));
    EXPECT_FALSE(fs::exists(kPidFile));
    // A stop with nothing running still ends with status 0.
    EXPECT_EQ(vt::sh(daemon_program() + " stop").status, 0);
}

TEST_F(RedirectorService, RedirectsAndRoutes) {
    start();
    struct Case {
        const char* name;
        std::string results;
        std::string expected;
    };
    // Just a non-empty, non-zero id is added to the target. Zero, an empty string, a missing key
    // and results that are no object all give the plain page. In the last case the JSON escapes
    // decode to a real CR and LF, which must come out as %0D%0A, with the colon as %3A and the
    // space as %20.
    for (const Case& c :
         {Case{"17", R"({"incident_id": 17})", "302 " + kDenied + "?incident_id=17"},
          Case{"0", R"({"incident_id": 0})", "302 " + kDenied},
          Case{"empty", R"({"incident_id": ""})", "302 " + kDenied}, Case{"none", R"({})", "302 " + kDenied},
          Case{"false", "false", "302 " + kDenied}, Case{"a list", "[17]", "302 " + kDenied},
          Case{"a header split", R"({"incident_id": "1\r\nSet-Cookie: x"})",
               "302 " + kDenied + "?incident_id=1%0D%0ASet-Cookie%3A%20x"}}) {
        SCOPED_TRACE(c.name);
        answer(c.results);
        EXPECT_EQ(redirect_of("?url=https://x.test/a&virus=Eicar&source=10.0.0.5"), c.expected);
    }
    // Report 0 belongs to the first case. The user and MAC address come from the devices file
    // through the source address, and port 443 follows from the https scheme, as the URL names no
    // port.
    const json record = json::parse(posted().at(0).body).at(0);
    EXPECT_EQ(record["source"]["user"]["id"], "7");
    EXPECT_EQ(record["source"]["device"]["mac"], "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(record["destination"]["port"], 443);

    // The reply of the loop's last case is still in place, so this request gets the id with the
    // line break in it. Here the raw header text is read, not curl's view of it.
    const auto headers = vt::sh("curl -s -D - -o /dev/null 'http://127.0.0.1:9999/?url=http://x'").output;
    EXPECT_NE(headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Location: " + kDenied + "?incident_id=1%0D%0ASet-Cookie%3A%20x\r\n"),
              std::string::npos)
        << headers;
    // The leading newline matters: the encoded text "Set-Cookie%3A" does occur inside the Location
    // value, but no header line may begin with it.
    EXPECT_EQ(headers.find("\nSet-Cookie"), std::string::npos) << headers;

    // Hostile values reach the cloud as JSON text and never split a header.
    cloud.clear();
    // The count starts anew with the clear, so the four requests of the loop below are the four
    // reports counted after it. The replies are scripted again for them.
    cloud.on("POST", "/node", CannedReply{200, kSignedIn});
    answer(R"({"incident_id": 17})");
    // The server reads request lines of up to 8 KiB.
    const std::string big(7 * 1024, 'A');
    // In turn: an encoded line break with a header after it, quotes and brackets that would close
    // a JSON string, bytes that are no valid UTF-8, and a value of 7168 bytes, just short enough
    // for the request line.
    for (const std::string& hostile :
         {std::string("a%0D%0ALocation:%20http://evil.test"), std::string("%22%7D%5D%2C%22x%22%3A%22"),
          std::string("ab%FF%FE%C3"), big}) {
        SCOPED_TRACE(hostile.substr(0, 40));
        // The big value goes into `url` alone. Three copies would make 21 KiB and pass the 8 KiB
        // limit, so the request would be refused before the part under test.
        const std::string others = hostile.size() > 1024 ? std::string("v") : hostile;
        const auto answer_headers =
            vt::sh("curl -s -D - -o /dev/null 'http://127.0.0.1:9999/?url=" + hostile + "&virus=" + others +
                   "&source=" + others + "'")
                .output;
        // rfind with position 0 looks at the start only, so this is a test for a prefix.
        EXPECT_EQ(answer_headers.rfind("HTTP/1.1 302", 0), 0u) << answer_headers.substr(0, 300);
        EXPECT_EQ(answer_headers.find("evil.test"), std::string::npos);
        const json body = json::parse(posted().back().body);
        ASSERT_EQ(body.size(), 1u);
        // The short values were sent as `url` and `virus` alike, so both fields must come out
        // equally long, however undecodable bytes are written. The big value must keep all of its
        // 7168 bytes.
        EXPECT_EQ(body[0]["destination"]["url"].get<std::string>().size(),
                  hostile.size() > 1024 ? hostile.size() : body[0]["identifier"].get<std::string>().size());
    }
    EXPECT_EQ(posted().size(), 4u);
    // A longer request line is refused (414) before it is handled.
    EXPECT_EQ(redirect_of("?url=" + std::string(64 * 1024, 'A')), "414 ");
    // Still four: the refused request was not reported to the cloud.
    EXPECT_EQ(posted().size(), 4u);

    // Errors the handling does not catch end in 500; the service goes on.
    EXPECT_EQ(redirect_of("?virus=Eicar"), "500 ");
    // JSON cut off in the middle makes the lookup of the source fail. After the file is whole
    // again the next request succeeds without a restart, so the service does not hold on to the
    // broken state.
    vt::write_file(kDevices, "{\"Users\": ");
    EXPECT_EQ(redirect_of("?url=http://x&source=10.0.0.5"), "500 ");
    vt::write_file(kDevices, "{}");
    answer(R"({"incident_id": 17})");
    EXPECT_EQ(redirect_of("?url=http://x&source=10.0.0.5"), "302 " + kDenied + "?incident_id=17");

    // Only GET / is routed.
    EXPECT_EQ(vt::sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9999/other?url=x").output,
              "404");
    // A wrong path gives 404, while the right path with a wrong method gives 405.
    EXPECT_EQ(vt::sh("curl -s -o /dev/null -w '%{http_code}' -X POST 'http://127.0.0.1:9999/?url=x'").output,
              "405");
}

TEST_F(RedirectorService, RequestsAreServedOneAfterTheOther) {
    start();
    // Signing in happens with the first request. Doing it here leaves only the delayed reports in
    // the time measured below.
    EXPECT_EQ(redirect_of("?url=http://x"), "302 " + kDenied + "?incident_id=17");  // signed in
    answer(R"({"incident_id": 17})", 1500);
    const auto began = Clock::now();
    // Two requests at the same moment, each held 1.5 s at the cloud. One after the other they need
    // at least 3 s; side by side they would be done after about 1.5 s.
    const auto both = vt::sh(
        "for i in 1 2; do curl -s -m 30 -o /dev/null -w '%{http_code}\\n' "
        "'http://127.0.0.1:9999/?url=http://x' & "
        "done; wait");
    const auto took = Clock::now() - began;
    EXPECT_EQ(both.output, "302\n302\n");
    EXPECT_GE(took, 3s);
}

TEST_F(RedirectorService, ARefusedSignInAndACloudThatIsNotThere) {
    cloud.on("POST", "/node", CannedReply{401, "{}"});
    start();
    EXPECT_EQ(redirect_of("?url=http://x"), "302 " + kDenied);
    // Without a token no report is sent, yet the browser still got its redirect, only without an
    // incident id.
    EXPECT_TRUE(posted().empty());
    vt::sh(daemon_program() + " stop");
    ASSERT_TRUE(within(5s, [] { return !serving(); }));

    // Nothing is expected to listen on port 1, so the sign-in itself fails. The daemon is stopped
    // before the change and started after it, so that it begins with the new addresses.
    write_urls("http://127.0.0.1:1");
    start();
    const auto began = Clock::now();
    EXPECT_EQ(redirect_of("?url=http://x"), "302 " + kDenied);
    // The bound lies below curl's own 90 s limit, so an answer that comes too late is measured
    // here and not cut off by curl.
    EXPECT_LE(Clock::now() - began, 65s);
}

// The daemon's log lines reach the system log as the bare message (a child
// of the test with a private /dev/log starts the daemon).
TEST_F(RedirectorService, TheDaemonLogsToTheSystemLog) {
    // A refused sign-in is the simplest way to make the service log something.
    cloud.on("POST", "/node", CannedReply{401, "{}"});
    const std::string socket = (vt::sandbox_dir() / "scanredirect-log.sock").string();
    // The child only gathers text, the redirect first and then one log line per line; the checks
    // are made on the returned text in the test process.
    const auto seen = vt::run_in_child([&] {
        vt::SyslogCapture capture(socket);
        vt::sh(daemon_program() + " start");
        within(5s, serving);
        const std::string target = redirect_of("?url=http://x");
        // The stop comes after the message has arrived, so the daemon is not ended before its last
        // expected line is out.
        capture.wait_for("Authentication failure encountered during cloud communication request");
        vt::sh(daemon_program() + " stop");
        std::string text = target + "\n";
        for (const auto& line : capture.lines()) text += line + "\n";
        return text;
    });
    EXPECT_EQ(seen.rfind("302 " + kDenied + "\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("av-redir: Cloud Atuhentication Failed"), std::string::npos) << seen;
    EXPECT_NE(seen.find("av-redir: Authentication failure encountered during cloud communication request"),
              std::string::npos)
        << seen;
    // The bare message carries no level name.
    EXPECT_EQ(seen.find("ERROR"), std::string::npos) << seen;
}

// The foreground program: the same service, its log lines (the bare message)
// on standard error.
TEST_F(RedirectorService, TheForegroundProgramLogsToStandardError) {
    cloud.on("POST", "/node", CannedReply{401, "{}"});
    const fs::path errors = vt::sandbox_dir() / "vesk-scanredirect.err";
    // A plain fork and exec, since the program stays in the foreground and its pid is needed for
    // the signal. Standard error is turned to the file before the exec and stays so in the new
    // program.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string program = (vt::build_dir() / "bin" / "vesk-scanredirect").string();
        freopen(errors.c_str(), "w", stderr);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit leaves without running the test's destructors
        // in the child, which would otherwise put files back that the parent still uses.
        _exit(127);
    }
    ASSERT_TRUE(within(5s, serving));
    EXPECT_EQ(redirect_of("?url=http://x"), "302 " + kDenied);
    kill(pid, SIGTERM);
    // Waits for the process to end before the file is read, so that all it wrote is there.
    waitpid(pid, nullptr, 0);
    const std::string text = vt::read_file(errors);
    // Must be the very first line, which also shows that no time or level stands before the
    // message.
    EXPECT_EQ(text.rfind("Cloud Atuhentication Failed\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n{}\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nAuthentication failure encountered during cloud communication request\n"),
              std::string::npos)
        << text;
}

// Browsers as a LAN host runs them (here as nobody): the script's output.
std::string browsers(const std::string& script) {
    // The script goes through a file, so its many quotes need no second quoting for the shell. It
    // must be readable by others, because bash opens it as nobody.
    const fs::path file = vt::sandbox_dir() / "redirector-browsers.sh";
    vt::write_file(file, script);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return vt::sh("setpriv --reuid=nobody --regid=nogroup --clear-groups bash " + file.string()).output;
}

TEST_F(RedirectorService, ABrowserThatLeftIsNotWaitedFor) {
    start();
    EXPECT_EQ(redirect_of("?url=http://x"), "302 " + kDenied + "?incident_id=17");  // signed in
    answer(R"({"incident_id": 17})", 2000);
    // Taken after the signed-in request, so that the difference at the end counts only the reports
    // of the script below.
    const auto before = posted().size();
    // One request is served (2 s at the cloud) while three browsers give up
    // waiting behind it and a fourth waits on.
    const auto began = Clock::now();
    // The first request is served from 0 to about 2 s. Three more start at 0.3 s and give up at
    // about 0.8 s, and the last starts at about 0.9 s and is served next, so all is done after
    // about 4 s.
    const std::string out = browsers(
        "u='http://127.0.0.1:9999/?url=http://x'\n"
        "curl -s -m 30 -o /dev/null -w 'first %{http_code}\\n' \"$u\" &\n"
        "sleep 0.3\n"
        "for i in 1 2 3; do curl -s -m 0.5 -o /dev/null \"$u\" & done\n"
        "sleep 0.6\n"
        "curl -s -m 30 -o /dev/null -w 'last %{http_code}\\n' \"$u\"\n"
        "wait\n");
    const auto took = Clock::now() - began;
    EXPECT_NE(out.find("first 302\n"), std::string::npos) << out;
    EXPECT_NE(out.find("last 302\n"), std::string::npos) << out;
    // Serving the three that left would add 2 s each and bring the total to about 10 s, well past
    // this bound.
    EXPECT_LT(took, 6500ms);
    // The first and the last browser alone were reported; the three that left never reached the
    // cloud.
    EXPECT_EQ(posted().size() - before, 2u);
}

// Slow browsers of a LAN host (here nobody): `count` connections from each
// of `sources` to the block page's port, each sending its request a byte a
// second and never ending it, until the object goes.
class SlowClients {
public:
    // Forks a child that opens the connections and returns when all of them stand, so a test can
    // start measuring at once. Throws if the child could not connect.
    SlowClients(const std::vector<std::string>& sources, int count) {
        // The child writes one byte here when it is ready. If it exits early, its end closes and
        // the parent's read returns 0, so the parent does not wait forever.
        int told[2];
        if (::pipe2(told, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(told[0]);
            // The order is fixed: groups first, user last, because after giving up the root user
            // the process may no longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            std::vector<int> open;
            for (const auto& source : sources)
                for (int n = 0; n < count; ++n) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in from{};
                    from.sin_family = AF_INET;
                    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(service::scanredirect::redirector_port);
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                        ::_exit(4);
                    open.push_back(fd);
                }
            if (::write(told[1], "r", 1) != 1) ::_exit(5);
            // The blank line that ends the headers is missing on purpose. After this text each
            // connection gets an 'a' every second, so the X-Slow header grows and the request is
            // never complete.
            const std::string text = "GET /?url=http://slow HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            for (std::size_t k = 0;; ++k) {
                for (const int fd : open) {
                    const char byte = k < text.size() ? text[k] : 'a';
                    ::send(fd, &byte, 1, MSG_NOSIGNAL);
                }
                ::sleep(1);
            }
        }
        ::close(told[1]);
        char byte = 0;
        // Blocks until the byte or the end of the pipe. The parent has closed its own writing end
        // just before; otherwise the end would never be seen.
        const bool ready = ::read(told[0], &byte, 1) == 1 && byte == 'r';
        ::close(told[0]);
        if (!ready) throw std::runtime_error("the slow clients could not connect");
    }
    // SIGKILL closes the child's connections with it, and the wait leaves no zombie behind.
    ~SlowClients() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and wait for the same pid a second time.
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

private:
    pid_t pid_ = -1;
};

// Slow connections of one host, then of two, as many as each may hold: a
// browser of another address still gets its block page within about one
// request deadline, the time one slow connection may hold a worker.
TEST_F(RedirectorService, SlowClientsOfOneOrTwoHostsHoldNoOtherBrowserLong) {
    start();
    EXPECT_EQ(redirect_of("?url=http://x"), "302 " + kDenied + "?incident_id=17");  // signed in
    const auto deadline = std::chrono::duration<double>(service::scanredirect::redirector_request_deadline);
    // First one host, then two. The second round uses new addresses, so connections left over from
    // the first cannot count against their limits.
    for (const auto& sources :
         std::vector<std::vector<std::string>>{{"127.0.0.3"}, {"127.0.0.4", "127.0.0.5"}}) {
        SCOPED_TRACE(sources.size());
        SlowClients slow(sources, static_cast<int>(service::scanredirect::redirector_per_address_limit));
        const auto began = Clock::now();
        const std::string got = vt::sh(
                                    "curl -s -m 90 --interface 127.0.0.2 -o /dev/null -w '%{http_code}' "
                                    "'http://127.0.0.1:9999/?url=http://x'")
                                    .output;
        const auto took = Clock::now() - began;
        EXPECT_EQ(got, "302");
        // Half a deadline is left for the request itself; waiting out two deadlines in a row would
        // fail.
        EXPECT_LT(took, 1.5 * deadline) << std::chrono::duration<double>(took).count() << " s";
    }
}

TEST_F(RedirectorService, AFullQueueIsAnsweredAtOnce) {
    start();
    EXPECT_EQ(redirect_of("?url=http://x"), "302 " + kDenied + "?incident_id=17");  // signed in
    // Long enough that the service is still full when the extra request comes.
    answer(R"({"incident_id": 17})", 3000);
    // Every worker taken (one request at the cloud, the others waiting for
    // it) and the whole queue waiting, by hosts of a few connections each,
    // fewer than one host may hold: the next gets 503 at once.
    const std::size_t held =
        service::scanredirect::redirector_workers + service::scanredirect::redirector_queue_limit;
    const std::string count = std::to_string(held);
    const std::string out = browsers(
        "u='http://127.0.0.1:9999/?url=http://x'\n"
        "for i in $(seq " +
        count +
        "); do\n"
        "  curl -s -m 30 -o /dev/null --interface 127.0.0.$((i % 7 + 2)) \"$u\" &\n"
        "done\n"
        // Until all are connected (at most 5 s), not a fixed pause.
        "for n in $(seq 100); do\n"
        "  [ \"$(ss -Htn state established '( dport = :9999 )' | wc -l)\" -ge " +
        count +
        " ] && break\n"
        "  sleep 0.05\n"
        "done\n"
        "curl -s -m 5 -o /dev/null -w '%{http_code} %{time_total}' \"$u\"\n"
        "kill $(jobs -p) 2>/dev/null\n");
    // Checked with ASSERT because the next line reads a number after these four characters.
    ASSERT_EQ(out.rfind("503 ", 0), 0u) << out;
    // Far below the 3 s the cloud holds its reply, so the 503 did not wait for a worker.
    EXPECT_LT(std::stod(out.substr(4)), 1.0) << out;
    // The browsers that were sent away or left are not served; the service
    // answers again once the one it serves is done.
    answer(R"({"incident_id": 17})");
    // Each try gives up after 2 s and is repeated, since the service may still be busy with the
    // held request at first.
    EXPECT_TRUE(within(10s, [] {
        return vt::sh("curl -s -m 2 -o /dev/null -w '%{http_code}' 'http://127.0.0.1:9999/?url=http://x'")
                   .output == "302";
    }));
}

}  // namespace
