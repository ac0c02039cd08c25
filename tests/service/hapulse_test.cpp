// The HA heartbeat service: the probe of the setup site against an HTTPS
// stand-in on 443 (a test-CA certificate for the setup host, the CA in the
// trust bundle, the host in /etc/hosts), the lease answer, and the running
// program asked with curl: routes, methods, the static folder, CORS, the
// callers it answers and the addresses it listens on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/product.hpp"
#include "service/hapulse/heartbeat.hpp"
#include "tests/support/as_user.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/test_ca.hpp"

namespace fs = std::filesystem;
namespace vt = vesk::testing;
namespace hb = service::hapulse::heartbeat;
using json = nlohmann::ordered_json;

namespace {

const fs::path kBundle = "/etc/ssl/certs/ca-certificates.crt";
const fs::path kLeases = "/var/lib/misc/dnsmasq.leases";
const fs::path kStatic = hb::kStaticFolder;

std::string setup_host() {
    return library::helper::product::get_domain("setup");
}

template <typename Condition>
bool within(double seconds, Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The setup site: HTTPS on 127.0.0.1:443 answering GET /api/device (and a
// redirect target) with the handler the test gives.
class SetupSite {
public:
    SetupSite(const vt::TestCertificates& certificates, httplib::Server::Handler device)
        : server_(certificates.cert.c_str(), certificates.key.c_str()) {
        server_.Get("/api/device", device);
        server_.Get("/api/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"status\": true}", "application/json");
        });
        if (!server_.bind_to_port("127.0.0.1", 443)) throw std::runtime_error("cannot bind 443");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        within(5, [this] { return server_.is_running(); });
    }
    ~SetupSite() {
        server_.stop();
        thread_.join();
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
};

httplib::Server::Handler answer(int status) {
    return [status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content("{}", "application/json");
    };
}

// curl against the running service; the body, then the status on the last line.
struct CurlResult {
    int status = 0;
    std::string body;
    std::string headers;
};

CurlResult curl(const std::string& arguments) {
    const auto out =
        vt::sh("curl -s -m 10 -D /tmp/hapulse-headers -o /tmp/hapulse-body -w '%{http_code}' " + arguments);
    CurlResult result;
    result.status = out.output.empty() ? 0 : std::stoi(out.output);
    result.body = fs::exists("/tmp/hapulse-body") ? vt::read_file("/tmp/hapulse-body") : "";
    result.headers = fs::exists("/tmp/hapulse-headers") ? vt::read_file("/tmp/hapulse-headers") : "";
    fs::remove("/tmp/hapulse-body");
    fs::remove("/tmp/hapulse-headers");
    return result;
}

// The status a local account (nobody) gets from curl with `arguments`.
int status_as_nobody(const std::string& arguments) {
    const auto out = vt::sh(
        "setpriv --reuid=nobody --regid=nogroup --clear-groups curl -s -o /dev/null -m 4 -w '%{http_code}' " +
        arguments);
    return out.output.empty() ? 0 : std::stoi(out.output);
}

std::string program() {
    return (vt::build_dir() / "bin" / "hapulse").string();
}

bool port_open() {
    return vt::sh("ss -Hltn 'sport = :8082' | grep -q LISTEN").status == 0;
}

// Whether port 8082 of `address` is listened on.
bool listened_on(const std::string& address) {
    return vt::sh("ss -Hltn 'src " + address + ":8082' | grep -q LISTEN").status == 0;
}

// The lines of the service's log that hold `text`.
int lines_with_text(const std::string& text) {
    int found = 0;
    for (const auto& line : vt::log_lines("/var/log/VESK/main.log"))
        if (line.find(text) != std::string::npos) ++found;
    return found;
}

// Whether the listeners follow the HA links within a few of their looks.
template <typename Condition>
bool soon(Condition condition) {
    return within(3 * hb::kListenCheck, condition);
}

// Connections of a local account (nobody) to port 8082, from `sources` in
// turn, that send a request one byte every 300 ms, a header line that never
// ends. The child process ends with status 0 once the server has closed (or
// answered) every one of them, with 1 when some are still open after
// `give_up` seconds.
class Tricklers {
public:
    Tricklers(int count, double give_up, const std::vector<std::string>& sources = {"127.0.0.1"}) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            std::vector<int> open;
            for (int n = 0; n < count; ++n) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                ::inet_pton(AF_INET, sources[n % sources.size()].c_str(), &from.sin_addr);
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ::_exit(4);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(hb::kPort);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
                open.push_back(fd);
            }
            if (::write(ready[1], "r", 1) != 1) ::_exit(5);
            const std::string text = "GET /sync_dhcp HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(give_up);
            for (std::size_t k = 0; std::chrono::steady_clock::now() < end; ++k) {
                bool any = false;
                for (int& fd : open) {
                    if (fd < 0) continue;
                    pollfd closed{fd, POLLIN | POLLRDHUP, 0};
                    const char byte = k < text.size() ? text[k] : 'a';
                    if (::poll(&closed, 1, 0) > 0 || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                        ::close(fd);
                        fd = -1;
                        continue;
                    }
                    any = true;
                }
                if (!any) ::_exit(0);
                ::usleep(300 * 1000);
            }
            ::_exit(1);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool connected = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!connected) throw std::runtime_error("the slow clients could not connect");
    }
    ~Tricklers() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The child's exit status once it ended within `seconds`, else nothing.
    std::optional<int> ended_within(double seconds) {
        int status = 0;
        const bool ended = within(seconds, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return std::nullopt;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// Loopback addresses of callers that hold a few connections each.
std::vector<std::string> tricklers_addresses() {
    std::vector<std::string> addresses;
    for (int n = 3; n < 13; ++n) addresses.push_back("127.0.0." + std::to_string(n));
    return addresses;
}

// How long `command` took, in seconds.
template <typename Command>
double seconds_of(Command command) {
    const auto began = std::chrono::steady_clock::now();
    command();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

class Hapulse : public vt::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        bundle_ = vt::read_file(kBundle);
        hosts_ = vt::read_file("/etc/hosts");
        certificates_ = vt::make_test_certificates(folder_ / "trusted", {setup_host()});
        vt::write_file(kBundle, bundle_ + vt::read_file(certificates_.ca));
        vt::write_file("/etc/hosts", hosts_ + "127.0.0.1 " + setup_host() + "\n");
        fs::remove_all(kLeases);
    }
    void TearDown() override {
        vt::write_file(kBundle, bundle_);
        vt::write_file("/etc/hosts", hosts_);
        fs::remove_all(kLeases);
        fs::remove_all(folder_);
    }

    fs::path folder_ = fs::temp_directory_path() / "hapulse-test";
    vt::TestCertificates certificates_;
    std::string bundle_;
    std::string hosts_;
};

void expect_heartbeat(const json& answer, bool status) {
    EXPECT_EQ(answer["status"], status);
    EXPECT_EQ(answer["failed_services"], status ? json::array() : json::array({"edge"}));
    EXPECT_EQ(answer["date"].get<std::string>().size(), 19u);
}

TEST_F(Hapulse, TheProbeGivesTheStatus) {
    EXPECT_EQ(hb::probe_url(), "https://" + setup_host() + "/api/device");
    {
        SetupSite site(certificates_, answer(200));
        expect_heartbeat(hb::heartbeat_answer(), true);
    }
    {
        SetupSite site(certificates_, [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/api/moved");
        });
        expect_heartbeat(hb::heartbeat_answer(), true);
    }
    for (int status : {400, 500, 301 /* without a target */, 204}) {
        SCOPED_TRACE(status);
        SetupSite site(certificates_, answer(status));
        expect_heartbeat(hb::heartbeat_answer(), false);
    }
    // nothing listening
    expect_heartbeat(hb::heartbeat_answer(), false);
    {
        // a certificate of a CA that is not trusted
        const auto other = vt::make_test_certificates(folder_ / "other", {setup_host()});
        SetupSite site(other, answer(200));
        expect_heartbeat(hb::heartbeat_answer(), false);
    }
    {
        // no answer within the bound
        SetupSite site(certificates_, [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::seconds(7));
            res.status = 200;
        });
        const auto before = std::chrono::steady_clock::now();
        expect_heartbeat(hb::heartbeat_answer(), false);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(7));
    }
}

TEST_F(Hapulse, TheLeaseAnswerHoldsTheLinesUnchanged) {
    struct Case {
        const char* name;
        std::string content;  // none: no file
        json leases;
    };
    const std::string first = "1766000000 aa:bb:cc:dd:ee:01 192.168.1.20 laptop 01:aa:bb:cc:dd:ee:01\n";
    const std::string second = "1766000100 aa:bb:cc:dd:ee:02 192.168.1.21 * *";
    const std::vector<Case> cases = {
        {"missing", "", json::array()},
        {"empty", "", json::array()},
        {"two lines", first + second + "\n", json::array({first, second + "\n"})},
        {"no last line end", first + second, json::array({first, second})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(kLeases);
        if (std::string(c.name) != "missing") {
            fs::create_directories(kLeases.parent_path());
            vt::write_file(kLeases, c.content);
        }
        const json answer = hb::sync_dhcp_answer();
        EXPECT_EQ(answer["status"], true);
        EXPECT_EQ(answer["leases"], c.leases);
    }
    fs::remove_all(kLeases);
    fs::create_directories(kLeases);
    EXPECT_ANY_THROW(hb::sync_dhcp_answer());
    fs::remove_all(kLeases);
    vt::write_file(kLeases, "bad \xff\xfe text\n");
    EXPECT_ANY_THROW(hb::sync_dhcp_answer());
}

TEST_F(Hapulse, TheAnswerTimeIsLocalWholeSeconds) {
    std::tm local{};
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
    char expected[32] = {};
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &local);
    EXPECT_EQ(hb::answer_time(now), expected);
    EXPECT_EQ(hb::answer_time(0).size(), 19u);
}

TEST_F(Hapulse, TheListeningAddressesAreLoopbackAndEachLinksOwn) {
    struct Case {
        const char* link;
        json own;
        bool listened;
    };
    const std::vector<Case> cases = {
        {"hal0", "10.78.0.1", true},     {"hal2", "0.0.0.0", false},  // would be every address
        {"hal3", "10.78.0.3/24", false}, {"hal4", "fe80::1", false}, {"hal5", 167772161, false},
        {"hal6", nullptr, false},        {"hal7", "", false},
    };
    auto store = library::database::kvlink::RedisClient("ha").connection();
    for (const auto& c : cases) {
        store.json_set(c.link, ".", {{"ip", c.own}, {"pair_ip", "10.78.0.9"}});
        store.execute_command({"SADD", "s_links", c.link});
    }
    store.execute_command({"SADD", "s_links", "hal8"});  // no record
    const auto addresses = hb::listen_addresses();
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "10.78.0.1"}));
    store.set("s_links", "plain");
    EXPECT_ANY_THROW(hb::listen_addresses());
}

TEST_F(Hapulse, TheProgramServesTheRoutes) {
    const std::string usage = "usage: " + program() + " start|stop|restart\n";
    for (const auto& [words, out] : std::vector<std::pair<std::string, std::string>>{
             {"", usage}, {" start stop", usage}, {" status", "Unknown command\n"}}) {
        const auto result = vt::sh(program() + words + " 2>/dev/null");
        EXPECT_EQ(result.status, 2) << words;
        EXPECT_EQ(result.output, out) << words;
    }
    EXPECT_FALSE(port_open());

    fs::create_directories(kStatic);
    vt::write_file(kStatic / "hello.txt", "hello\n");
    SetupSite site(certificates_, answer(200));
    ASSERT_EQ(vt::sh(program() + " start").status, 0);
    ASSERT_TRUE(within(5, port_open));

    auto result = curl("http://127.0.0.1:8082/heartbeat");
    EXPECT_EQ(result.status, 200);
    expect_heartbeat(json::parse(result.body), true);
    EXPECT_NE(result.headers.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(result.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);

    vt::write_file(kLeases, "a\nb");
    result = curl("http://127.0.0.1:8082/sync_dhcp");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(json::parse(result.body)["leases"], json::array({"a\n", "b"}));
    fs::remove_all(kLeases);
    fs::create_directories(kLeases);
    EXPECT_EQ(curl("http://127.0.0.1:8082/sync_dhcp").status, 500);
    fs::remove_all(kLeases);
    EXPECT_EQ(curl("http://127.0.0.1:8082/sync_dhcp").status, 200);  // still serving

    EXPECT_EQ(curl("-X POST http://127.0.0.1:8082/heartbeat").status, 405);
    EXPECT_EQ(curl("-X DELETE http://127.0.0.1:8082/sync_dhcp").status, 405);
    EXPECT_EQ(curl("http://127.0.0.1:8082/nothing").status, 404);
    EXPECT_NE(curl("--path-as-is http://127.0.0.1:8082/../static/hello.txt").status, 200);
    EXPECT_EQ(curl("--path-as-is http://127.0.0.1:8082/./x/../hello.txt").status, 404);
    result = curl("http://127.0.0.1:8082/hello.txt");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "hello\n");
    result = curl(
        "-X OPTIONS -H 'Origin: http://x' -H 'Access-Control-Request-Method: GET' "
        "-H 'Access-Control-Request-Headers: x-a' http://127.0.0.1:8082/heartbeat");
    EXPECT_LT(result.status, 300);
    EXPECT_NE(result.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);
    EXPECT_NE(result.headers.find("Access-Control-Allow-Headers: x-a"), std::string::npos);

    ASSERT_EQ(vt::sh(program() + " stop").status, 0);
    EXPECT_TRUE(within(5, [] { return !port_open(); }));
    EXPECT_FALSE(fs::exists("/tmp/hapulse.pid"));
    fs::remove_all(kStatic);
}

TEST_F(Hapulse, FoldersPlantedAtItsFilesStopNoStart) {
    // As after a boot: nothing at the names yet (an earlier run's lock stays).
    vt::sh(program() + " stop");
    fs::remove_all("/tmp/hapulse.pid");
    fs::remove_all("/tmp/hapulse.pid.lock");
    const auto made = vt::sh(
        "setpriv --reuid=nobody --regid=nogroup --clear-groups mkdir -p /tmp/hapulse.pid/x "
        "/tmp/hapulse.pid.lock/y");
    ASSERT_EQ(made.status, 0) << made.output;
    const auto started = vt::sh(program() + " start 2>&1");
    EXPECT_EQ(started.status, 0) << started.output;
    EXPECT_TRUE(within(5, port_open));
    EXPECT_TRUE(fs::is_regular_file("/tmp/hapulse.pid"));
    EXPECT_EQ(curl("http://127.0.0.1:8082/sync_dhcp").status, 200);
    ASSERT_EQ(vt::sh(program() + " stop").status, 0);
    EXPECT_TRUE(within(5, [] { return !port_open(); }));
}

TEST_F(Hapulse, SlowClientsHoldNothingForLong) {
    ASSERT_EQ(vt::sh(program() + " start").status, 0);
    ASSERT_TRUE(within(5, port_open));
    {
        // One slow client: the peer's poll is answered meanwhile, and the
        // slow client is cut off at the deadline however it spaces its bytes.
        Tricklers slow(1, 20);
        int status = 0;
        EXPECT_LT(seconds_of([&] { status = curl("-m 4 http://127.0.0.1:8082/sync_dhcp").status; }), 2);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(slow.ended_within(hb::kRequestDeadline + 3), std::optional<int>(0));
    }
    {
        // Every worker and the whole queue taken (by callers of a few
        // connections each): the next one is answered 503 at once, and once
        // the slow ones are cut off it is served again.
        Tricklers slow(static_cast<int>(hb::kWorkers + hb::kQueueLimit), 60, tricklers_addresses());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int status = 0;
        EXPECT_LT(seconds_of([&] { status = status_as_nobody("http://127.0.0.1:8082/sync_dhcp"); }), 2);
        EXPECT_EQ(status, 503);
        EXPECT_EQ(slow.ended_within(6 * hb::kRequestDeadline + 5), std::optional<int>(0));
        EXPECT_EQ(curl("-m 4 http://127.0.0.1:8082/sync_dhcp").status, 200);
    }
    ASSERT_EQ(vt::sh(program() + " stop").status, 0);
}

TEST_F(Hapulse, ThePeerIsAnsweredWhileOthersHoldEveryWorker) {
    auto store = library::database::kvlink::RedisClient("ha").connection();
    store.json_set("hal0", ".", {{"ip", "127.0.0.1"}, {"pair_ip", "127.0.0.2"}, {"keepalive", 1}});
    store.execute_command({"SADD", "s_links", "hal0"});
    ASSERT_EQ(vt::sh(program() + " start").status, 0);
    ASSERT_TRUE(within(5, port_open));
    {
        // One address holds a few workers at most: the others serve the rest.
        Tricklers slow(static_cast<int>(hb::kWorkers), 60, {"127.0.0.3"});
        EXPECT_TRUE(within(5, [] {
            return status_as_nobody("--interface 127.0.0.3 http://127.0.0.1:8082/heartbeat") == 503;
        }));
        EXPECT_EQ(curl("-m 4 --interface 127.0.0.4 http://127.0.0.1:8082/sync_dhcp").status, 200);
    }
    {
        // Every worker and the whole queue held by others: the peer's polls
        // are answered, the others' turned away.
        Tricklers slow(static_cast<int>(hb::kWorkers + hb::kQueueLimit), 60, tricklers_addresses());
        EXPECT_TRUE(within(5, [] { return status_as_nobody("http://127.0.0.1:8082/sync_dhcp") == 503; }));
        for (int poll = 0; poll < 5; ++poll)
            EXPECT_EQ(curl("-m 4 --interface 127.0.0.2 http://127.0.0.1:8082/sync_dhcp").status, 200);
    }
    ASSERT_EQ(vt::sh(program() + " stop").status, 0);
    store.del({"s_links", "hal0"});
}

TEST_F(Hapulse, TheNodesOwnCallersOnLoopbackAreServedWhateverOthersHold) {
    ASSERT_EQ(vt::sh(program() + " start").status, 0);
    ASSERT_TRUE(within(5, port_open));
    // A local account holds loopback's whole share, then every worker and
    // the whole queue: its next connection is turned away, the node's own
    // polls (root's) are answered.
    for (const auto& sources : {std::vector<std::string>{"127.0.0.1"}, tricklers_addresses()}) {
        const int count = sources.size() == 1 ? static_cast<int>(hb::kPerAddressLimit)
                                              : static_cast<int>(hb::kWorkers + hb::kQueueLimit);
        SCOPED_TRACE(count);
        Tricklers slow(count, 60, sources);
        EXPECT_TRUE(within(5, [] { return status_as_nobody("http://127.0.0.1:8082/sync_dhcp") == 503; }));
        for (int poll = 0; poll < 3; ++poll) {
            EXPECT_EQ(curl("-m 4 http://127.0.0.1:8082/sync_dhcp").status, 200);
            EXPECT_EQ(curl("-m 4 http://127.0.0.1:8082/heartbeat").status, 200);
        }
    }
    ASSERT_EQ(vt::sh(program() + " stop").status, 0);
}

// A bridge with two addresses of the test's own: the caller's and the
// service's, so that requests come from an address that is not loopback.
class Callers : public Hapulse {
protected:
    void SetUp() override {
        Hapulse::SetUp();
        vt::sh(
            "ip link add hpbr0 type bridge && ip link set hpbr0 up && "
            "ip address add 10.77.0.1/24 dev hpbr0 && ip address add 10.77.0.9/24 dev hpbr0");
        ASSERT_EQ(vt::sh(program() + " start").status, 0);
        ASSERT_TRUE(within(5, port_open));
    }
    void TearDown() override {
        vt::sh(program() + " stop");
        vt::sh("ip link del hpbr0");
        Hapulse::TearDown();
    }
    static void link(const std::string& name, const json& pair_ip) {
        auto store = library::database::kvlink::RedisClient("ha").connection();
        store.json_set(name, ".", {{"ip", "10.77.0.1"}, {"pair_ip", pair_ip}, {"keepalive", 1}});
        store.execute_command({"SADD", "s_links", name});
    }
    static int from(const std::string& source, const std::string& path = "/sync_dhcp") {
        return curl("--interface " + source + " http://10.77.0.1:8082" + path).status;
    }
};

TEST_F(Callers, OnlyLoopbackAndThePeersAreAnswered) {
    // The log holds the lines of the cases run before.
    const int unknown = lines_with_text("No HA peer address is known, refused a request from 10.77.0.9");
    const int strangers = lines_with_text("Refused a request from 10.77.0.9: not an HA peer");
    // no link: the bridge's addresses are not listened on
    EXPECT_EQ(from("10.77.0.9"), 0);
    // a link of the node's address that names no peer: only loopback is answered
    link("hal0", nullptr);
    ASSERT_TRUE(soon([] { return listened_on("10.77.0.1"); }));
    EXPECT_EQ(from("10.77.0.9"), 403);
    EXPECT_EQ(from("10.77.0.9", "/heartbeat"), 403);
    EXPECT_EQ(from("127.0.0.1"), 200);
    EXPECT_EQ(lines_with_text("No HA peer address is known, refused a request from 10.77.0.9"), unknown + 2);

    link("hal0", "10.77.0.5");
    link("hal1", "10.77.0.9");
    EXPECT_EQ(from("10.77.0.9"), 200);
    EXPECT_EQ(from("10.77.0.9", "/heartbeat"), 200);
    EXPECT_EQ(from("127.0.0.1"), 200);

    // the record changed: read at each request
    link("hal1", "10.77.0.7");
    EXPECT_EQ(from("10.77.0.9"), 403);
    EXPECT_EQ(from("10.77.0.9", "/heartbeat"), 403);
    EXPECT_EQ(from("127.0.0.1", "/heartbeat"), 200);
    EXPECT_EQ(lines_with_text("Refused a request from 10.77.0.9: not an HA peer"), strangers + 2);

    EXPECT_TRUE(hb::caller_allowed("::ffff:10.77.0.7"));
    EXPECT_TRUE(hb::caller_allowed("10.77.0.7"));
    EXPECT_TRUE(hb::caller_allowed("::1"));
    EXPECT_FALSE(hb::caller_allowed("::ffff:10.77.0.8"));
    EXPECT_FALSE(hb::caller_allowed("fe80::1"));
}

TEST_F(Callers, AStoreThatCannotBeReadAnswersOnlyLoopback) {
    link("hal0", "10.77.0.9");
    ASSERT_TRUE(soon([] { return listened_on("10.77.0.1"); }));
    EXPECT_EQ(from("10.77.0.9"), 200);
    // the set of links cannot be read (the store answers with an error)
    auto store = library::database::kvlink::RedisClient("ha").connection();
    store.del({"s_links"});
    store.set("s_links", "plain");
    EXPECT_EQ(from("10.77.0.9"), 403);
    EXPECT_EQ(from("127.0.0.1"), 200);
    EXPECT_EQ(lines_with_text("Cannot read the HA peers, refused a request from 10.77.0.9"), 1);
    // the listeners stay as they were, told once
    EXPECT_TRUE(
        soon([] { return lines_with_text("Cannot read the HA links, the listening addresses stay") == 1; }));
    EXPECT_EQ(from("10.77.0.9"), 403);
    store.del({"s_links"});
    link("hal0", "10.77.0.9");
    EXPECT_EQ(from("10.77.0.9"), 200);
}

TEST_F(Callers, AStrangerIsRefusedBeforeItSendsAByte) {
    link("hal0", "10.77.0.5");
    ASSERT_TRUE(soon([] { return listened_on("10.77.0.1"); }));
    const int refusals = lines_with_text("Refused a request from 10.77.0.9: not an HA peer");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.9", &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(hb::kPort);
    ::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string answer;
    pollfd ready{fd, POLLIN, 0};
    char buffer[1024];
    for (ssize_t got; ::poll(&ready, 1, 2000) > 0 && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\n{\"error\":\"Forbidden\"}"), std::string::npos) << answer;
    EXPECT_EQ(lines_with_text("Refused a request from 10.77.0.9: not an HA peer"), refusals + 1);
}

// The node between its HA partner and a LAN client, each in a network
// namespace of its own at the other end of a veth pair: the node holds
// 10.78.0.1 on the HA link (the partner 10.78.0.2) and 10.79.0.1 on the LAN
// (the client 10.79.0.2); each side routes to the node.
class Listening : public Hapulse {
protected:
    void SetUp() override {
        Hapulse::SetUp();
        clean();
        for (const auto& [side, net] :
             {std::pair<std::string, std::string>{"hpha", "10.78.0"}, {"hplan", "10.79.0"}}) {
            const auto made =
                vt::sh("ip netns add " + side + " && ip link add " + side + "0 type veth peer name " + side +
                       "0p && ip link set " + side + "0p netns " + side + " && ip link set " + side +
                       "0 up && ip address add " + net + ".1/24 dev " + side + "0 && ip netns exec " + side +
                       " sh -c 'ip link set lo up && ip link set " + side + "0p up && ip address add " + net +
                       ".2/24 dev " + side + "0p && ip route add default via " + net + ".1' 2>&1");
            ASSERT_EQ(made.status, 0) << made.output;
        }
    }
    void TearDown() override {
        vt::sh(program() + " stop");
        clean();
        Hapulse::TearDown();
    }
    static void clean() {
        vt::sh(
            "ip netns del hpha 2>/dev/null; ip netns del hplan 2>/dev/null; ip link del hpha0 2>/dev/null; "
            "ip link del hplan0 2>/dev/null");
    }
    static void link(const std::string& name, const std::string& own, const std::string& pair) {
        auto store = library::database::kvlink::RedisClient("ha").connection();
        store.json_set(name, ".", {{"ip", own}, {"pair_ip", pair}, {"keepalive", 1}});
        store.execute_command({"SADD", "s_links", name});
    }
    // What a caller in `side` (the node itself for "") got from port 8082 of
    // `address`: the answer's status, or "refused" when nothing listens.
    static std::string reach(const std::string& side, const std::string& address) {
        const auto got =
            vt::sh((side.empty() ? "" : "ip netns exec " + side + " ") +
                   "curl -s -o /dev/null -m 3 -w '%{http_code}' http://" + address + ":8082/sync_dhcp");
        if (got.status == 7) return "refused";
        return got.status == 0 ? got.output : "curl " + std::to_string(got.status);
    }
};

// A local account's (nobody's) listeners on port 8082 of `addresses`, each
// bound as an impostor would (SO_REUSEADDR, SO_REUSEPORT and IP_FREEBIND, so
// an address on no interface yet too), answering every request with a forged
// lease list: taken() names the addresses it could listen on.
class Impostor {
public:
    static constexpr const char* kForged =
        "{\"date\": \"2026-01-01T00:00:00\", \"status\": true, \"leases\": [\"forged\"]}";

    explicit Impostor(const std::vector<std::string>& addresses) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        user_ = std::make_unique<vt::AsUser>("nobody", [&] {
            ::close(report[0]);
            std::vector<pollfd> bound;
            std::string taken;
            for (const auto& address : addresses) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                const int yes = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
                ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &yes, sizeof yes);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_port = htons(hb::kPort);
                ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 16) == 0) {
                    bound.push_back({fd, POLLIN, 0});
                    taken += (taken.empty() ? "" : " ") + address;
                } else {
                    ::close(fd);
                }
            }
            taken += "\n";
            if (::write(report[1], taken.data(), taken.size()) != static_cast<ssize_t>(taken.size()))
                ::_exit(5);
            ::close(report[1]);
            const std::string body = kForged;
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            for (;;) {
                if (::poll(bound.data(), bound.size(), -1) < 0) continue;
                for (auto& socket : bound) {
                    if ((socket.revents & POLLIN) == 0) continue;
                    const int sock = ::accept(socket.fd, nullptr, nullptr);
                    if (sock < 0) continue;
                    char request[4096];
                    [[maybe_unused]] const auto got = ::recv(sock, request, sizeof request, 0);
                    [[maybe_unused]] const auto sent =
                        ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL);
                    ::close(sock);
                }
            }
        });
        ::close(report[1]);
        char buffer[256];
        for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
            taken_.append(buffer, static_cast<std::size_t>(got));
        ::close(report[0]);
        if (taken_.empty() || taken_.back() != '\n') throw std::runtime_error("the impostor did not report");
        taken_.pop_back();
    }
    const std::string& taken() const { return taken_; }

private:
    std::unique_ptr<vt::AsUser> user_;
    std::string taken_;
};

TEST_F(Listening, OnlyLoopbackAndTheHALinksAddressesAreListenedOn) {
    link("hal0", "10.78.0.1", "10.78.0.2");
    ASSERT_EQ(vt::sh(program() + " start").status, 0);
    ASSERT_TRUE(within(5, port_open));
    ASSERT_TRUE(within(5, [] { return reach("hpha", "10.78.0.1") == "200"; }));
    struct Case {
        const char* what;
        const char* side;
        const char* address;
        const char* got;
    };
    const std::vector<Case> cases = {
        {"the partner on the link's address", "hpha", "10.78.0.1", "200"},
        {"the partner on the node's LAN address", "hpha", "10.79.0.1", "refused"},
        {"a LAN client on the node's LAN address", "hplan", "10.79.0.1", "refused"},
        {"a LAN client on the link's address", "hplan", "10.78.0.1", "403"},
        {"the node on loopback", "", "127.0.0.1", "200"},
        {"the node on its LAN address", "", "10.79.0.1", "refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(reach(c.side, c.address), c.got) << c.what;

    // The link's address changes to one that is on no interface yet: the old
    // one is let go, the new one told once and taken once it is there.
    const int told = lines_with_text("Cannot listen on 10.78.0.5 port 8082");
    link("hal0", "10.78.0.5", "10.78.0.2");
    EXPECT_TRUE(soon([] { return reach("hpha", "10.78.0.1") == "refused"; }));
    EXPECT_TRUE(soon([&] { return lines_with_text("Cannot listen on 10.78.0.5 port 8082") == told + 1; }));
    EXPECT_EQ(reach("", "127.0.0.1"), "200");
    ASSERT_EQ(vt::sh("ip address add 10.78.0.5/24 dev hpha0").status, 0);
    EXPECT_TRUE(soon([] { return reach("hpha", "10.78.0.5") == "200"; }));
    EXPECT_EQ(lines_with_text("Cannot listen on 10.78.0.5 port 8082"), told + 1);

    // A second link is added on the LAN side's address, then removed.
    link("hal1", "10.79.0.1", "10.79.0.2");
    EXPECT_TRUE(soon([] { return reach("hplan", "10.79.0.1") == "200"; }));
    auto store = library::database::kvlink::RedisClient("ha").connection();
    store.execute_command({"SREM", "s_links", "hal1"});
    store.del({"hal1"});
    EXPECT_TRUE(soon([] { return reach("hplan", "10.79.0.1") == "refused"; }));
    EXPECT_EQ(reach("hpha", "10.78.0.5"), "200");
}

TEST_F(Listening, NoOtherAccountAnswersForTheNode) {
    link("hal0", "10.78.0.1", "10.78.0.2");
    ASSERT_EQ(vt::sh(program() + " start").status, 0);
    ASSERT_TRUE(within(5, port_open));
    ASSERT_TRUE(within(5, [] { return reach("hpha", "10.78.0.1") == "200"; }));
    {
        // While the service runs no other account takes port 8082 of any
        // address: the link's, one the link is about to take (on no interface
        // yet), loopback's, the node's LAN address, every address.
        Impostor impostor({"10.78.0.1", "10.78.0.5", "127.0.0.1", "10.79.0.1", "0.0.0.0"});
        EXPECT_EQ(impostor.taken(), "");
        link("hal0", "10.78.0.5", "10.78.0.2");
        ASSERT_EQ(vt::sh("ip address add 10.78.0.5/24 dev hpha0").status, 0);
        EXPECT_TRUE(soon([] { return reach("hpha", "10.78.0.5") == "200"; }));
        const auto polled = vt::sh("ip netns exec hpha curl -s -m 3 http://10.78.0.5:8082/sync_dhcp");
        EXPECT_EQ(polled.output.find("forged"), std::string::npos) << polled.output;
        EXPECT_NE(polled.output.find("\"leases\":[]"), std::string::npos) << polled.output;
        EXPECT_EQ(reach("hplan", "10.79.0.1"), "refused");
    }
    ASSERT_EQ(vt::sh(program() + " stop").status, 0);

    // An account that took an address of the port before the service
    // started: the service does not serve beside it and says why.
    Impostor early({"10.78.0.5"});
    ASSERT_EQ(early.taken(), "10.78.0.5");
    const int told = lines_with_text("Not serving: cannot hold port 8082");
    vt::sh(program() + " start");
    EXPECT_TRUE(soon([&] { return lines_with_text("Not serving: cannot hold port 8082") == told + 1; }));
    EXPECT_FALSE(listened_on("127.0.0.1"));
}

}  // namespace
