// The setup site behind its TLS front (nginx with the deployed site and a
// test CA), in a network namespace of the test's own: the site checks out,
// the client's address reaches the application in place of whatever
// X-Forwarded-For the client sent, the HA heartbeat's probe sees the site,
// LAN clients on many addresses of their own share one sign-in budget,
// and a browser (headless chromium) walks the pages: sign-in, password
// change, system facts, connection check, restart and shutdown, uplink
// edits and a close on links of the namespace, the logs, sign-out.
// The screenshots are kept in <build>/test-artifacts/setup-pages/.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>

#include <map>

#include "library/helper/product.hpp"
#include "library/helper/settings.hpp"
#include "platform/process.hpp"
#include "service/hapulse/heartbeat.hpp"
#include "tests/setupweb/service_node.hpp"
#include "tests/support/as_user.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/shim.hpp"
#include "tests/support/test_ca.hpp"

extern char** environ;

namespace {

using namespace vesk::testing::setup_service;
using json = nlohmann::ordered_json;
using platform::process::run_args;
using vesk::testing::source_dir;
using vesk::testing::TestCertificates;

constexpr const char* kDomain = "setvesk.test";
constexpr const char* kHost = "setup.setvesk.test";
constexpr const char* kNewPassword = "second-secret-2";

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// The files the service writes for uplinks, in the calling process's own
// mounts: ifupdown's folder (a copy) and state, the routing tables' names,
// the uplinks' init scripts, netplug's configuration, and /sys of this
// network namespace.
void private_uplink_files(const fs::path& root) {
    using library::helper::settings::Paths;
    vesk::testing::private_sysfs();
    vesk::testing::private_tmpfs("/run/network");
    const fs::path network = fs::path(Paths::System::interfaces).parent_path();
    fs::copy(network, root / "network", fs::copy_options::recursive);
    vesk::testing::bind_privately_over(root / "network", network);
    vesk::testing::private_tmpfs(std::string(Paths::System::iproute));
    vesk::testing::private_tmpfs(fs::path(Paths::Scripts::wan_init).parent_path());
    vesk::testing::private_tmpfs(fs::path(Paths::System::netplug).parent_path());
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

class SetupFront : public ::testing::Test {
protected:
    void SetUp() override {
        internet.serve();
        certs = vesk::testing::make_test_certificates(node.root / "certs", {kHost});
        // The deployed site, for the test's domain and certificate pair.
        std::string site =
            vesk::testing::read_file(vesk::testing::source_dir() / "deploy/nginx/vesk-setup-site.conf");
        site = std::regex_replace(site, std::regex("PRODUCT_DOMAIN"), kDomain);
        site = std::regex_replace(site, std::regex("/etc/vesk/setup/fullchain.pem"), certs.cert.string());
        site = std::regex_replace(site, std::regex("/etc/vesk/setup/privkey.pem"), certs.key.string());
        fs::create_directories(prefix);
        vesk::testing::write_file(prefix / "site.conf", site);
        vesk::testing::write_file(prefix / "nginx.conf",
                                  "daemon off;\nuser root;\npid " + (prefix / "nginx.pid").string() +
                                      ";\nerror_log " + (prefix / "error.log").string() +
                                      ";\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " +
                                      (prefix / "body").string() + ";\n  proxy_temp_path " +
                                      (prefix / "proxy").string() + ";\n  include " +
                                      (prefix / "site.conf").string() + ";\n}\n");
    }
    void TearDown() override {
        stop(service);
        stop(nginx);
        stop(redis);
    }

    // What uplink edits need in this namespace: a Redis of its own on the
    // usual port, and the service's files kept to itself (see start).
    void serve_uplinks() {
        fs::create_directories(node.root / "redis");
        redis =
            spawn({"redis-server", (vesk::testing::source_dir() / "deploy/redis/vesk-redis.conf").string(),
                   "--port", "6379", "--dir", (node.root / "redis").string(), "--logfile",
                   (node.root / "redis.log").string(), "--save", "", "--appendonly", "no"});
        ASSERT_TRUE(eventually([] {
            const auto now = listening();
            return std::find(now.begin(), now.end(), "127.0.0.1:6379") != now.end();
        })) << vesk::testing::read_file(node.root / "redis.log");
        own_uplink_files = true;
    }

    // The front and the service behind it.
    void start() {
        nginx = spawn({"nginx", "-e", (prefix / "error.log").string(), "-p", prefix.string(), "-c",
                       (prefix / "nginx.conf").string()});
        service = start_program(node, "vesk-setupweb", [this] {
            if (own_uplink_files) private_uplink_files(node.root);
            ::setenv("VESK_PRODUCT_DOMAIN", kDomain, 1);
        });
        ASSERT_TRUE(internet.wait_for([](int arrived, int) { return arrived >= 1; }));
        ASSERT_TRUE(eventually([] {
            const auto now = listening();
            return std::find(now.begin(), now.end(), "0.0.0.0:443") != now.end();
        })) << vesk::testing::read_file(prefix / "error.log");
    }

    std::string curl(const std::string& url, const std::string& forwarded) const {
        return run_args(
                   {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--cacert",
                    certs.ca.string(), "--resolve", std::string(kHost) + ":443:127.0.0.1", "--resolve",
                    std::string(kHost) + ":80:127.0.0.1", "-H", "X-Forwarded-For: " + forwarded, url},
                   30)
            .out;
    }

    ServiceNode node;
    Internet internet;
    vesk::testing::TestCertificates certs;
    fs::path prefix = node.root / "nginx";
    pid_t nginx = 0;
    pid_t service = 0;
    pid_t redis = 0;
    bool own_uplink_files = false;
};

TEST_F(SetupFront, TheSiteChecksOutAndSetsTheClientsAddress) {
    const auto checked = run_args({"nginx", "-t", "-e", (prefix / "error.log").string(), "-p",
                                   prefix.string(), "-c", (prefix / "nginx.conf").string()},
                                  30);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.err.find("test is successful"), std::string::npos) << checked.err;
    start();
    // The device route takes the first X-Forwarded-For value whole as the
    // client's address: through the front it is the client's own, whatever
    // the client claimed; straight to the service the claim would count.
    EXPECT_EQ(curl(std::string("https://") + kHost + "/api/device", "not-an-address"), "200");
    EXPECT_EQ(curl("http://127.0.0.1:8081/api/device", "not-an-address"), "400");
    EXPECT_EQ(curl(std::string("https://") + kHost + "/", "x"), "200");
    EXPECT_EQ(curl(std::string("http://") + kHost + "/", "x"), "301");

    // The HA heartbeat's probe of the setup site, trusting the test CA.
    const std::string told = vesk::testing::run_in_child([&] {
        vesk::testing::write_file(node.root / "hosts", std::string("127.0.0.1 ") + kHost + "\n");
        vesk::testing::bind_privately({{certs.ca.string(), "/etc/ssl/certs/ca-certificates.crt"},
                                       {(node.root / "hosts").string(), "/etc/hosts"}});
        library::helper::product::PRODUCT_DOMAIN = kDomain;
        library::helper::product::DEPLOY_PREFIX = "";
        return service::hapulse::heartbeat::heartbeat_answer().dump();
    });
    const json heartbeat = json::parse(told, nullptr, false);
    ASSERT_TRUE(heartbeat.is_object()) << told;
    EXPECT_EQ(heartbeat["status"], true);
    EXPECT_EQ(heartbeat["failed_services"], json::array());
}

// LAN clients in a namespace of their own, on a veth link to the node
// (10.97.0.1 and fe80::1): each request goes from the address it names,
// IPv6 link-local ones (fe80::1:N) or IPv4 ones (10.97.0.N) the client took
// on its side of the link. Gives one answer per request: "status",
// "retry_after", "body".
class LanClients {
public:
    static constexpr const char* kNodeV4 = "10.97.0.1";
    static constexpr const char* kNodeV6 = "fe80::1%sglan1";

    LanClients() {
        clean();
        std::string made =
            std::string("set -e; ip netns add ") + namespace_ +
            "; ip link add sglan0 type veth peer name sglan1; ip link set sglan1 netns " + namespace_ +
            "; ip addr add 10.97.0.1/24 dev sglan0; ip addr add fe80::1/64 dev sglan0 nodad"
            "; ip link set sglan0 up; ip netns exec " +
            namespace_ +
            " sh -c 'set -e; ip link set lo up; ip link set sglan1 up; i=2; while [ $i -le 99 ]; do"
            " ip addr add 10.97.0.$i/24 dev sglan1; ip addr add fe80::1:$i/64 dev sglan1 nodad;"
            " i=$((i + 1)); done'";
        const auto run = run_args({"sh", "-c", made}, 60);
        if (run.status != 0) throw std::runtime_error("cannot make the LAN: " + run.err);
    }
    ~LanClients() { clean(); }

    static std::string v6(int n) { return "fe80::1:" + std::to_string(n) + "%sglan1"; }
    static std::string v4(int n) { return "10.97.0." + std::to_string(n); }
    static std::string node_of(const std::string& source) {
        return source.find(':') != std::string::npos ? kNodeV6 : kNodeV4;
    }
    // A sign-in with `password` from `source`.
    static json sign_in(const std::string& source, const std::string& password) {
        return {{"source", source},
                {"to", node_of(source)},
                {"path", "/api/auth"},
                {"body", {{"password", password}}}};
    }

    json send(const TestCertificates& certs, const json& requests, bool parallel = false) const {
        std::vector<std::string> argv = {"ip",
                                         "netns",
                                         "exec",
                                         namespace_,
                                         "python3",
                                         (source_dir() / "tests/setupweb/lan_client.py").string(),
                                         certs.ca.string(),
                                         kHost,
                                         requests.dump()};
        if (parallel) argv.push_back("parallel");
        const auto run = run_args(argv, 120);
        const json told = json::parse(run.out, nullptr, false);
        if (!told.is_array()) throw std::runtime_error("the LAN client failed: " + run.out + run.err);
        return told;
    }

private:
    // Named namespaces are the whole sandbox's: this process's own name.
    const std::string namespace_ = "setupfrontlan" + std::to_string(::getpid());
    void clean() const {
        run_args({"sh", "-c",
                  std::string("ip netns del ") + namespace_ + " 2>/dev/null; ip link del sglan0 2>/dev/null"},
                 30);
    }
};

std::map<int, int> statuses_of(const json& answers) {
    std::map<int, int> counted;
    for (const json& answer : answers) ++counted[answer["status"].get<int>()];
    return counted;
}

// Wrong sign-ins have one budget over all clients on top of each address's:
// a LAN client that takes a new address for each try, IPv6 link-local or
// IPv4, one after another or many at once, gets 30 refusals in all, then
// every client is turned away until the next turn (at most a minute after
// the last refusal), the right password too. A wrong current password on a
// password change counts as a wrong sign-in; the session that sent it and
// any other signed-in page stand.
TEST_F(SetupFront, WrongSignInsFromEveryNewAddressShareOneBudget) {
    const LanClients lan;
    start();
    // The operator signs in from the LAN.
    const json signed_in = lan.send(certs, json::array({LanClients::sign_in(LanClients::v4(2), kInitial)}));
    ASSERT_EQ(signed_in[0]["status"], 200) << signed_in.dump();
    const std::string token = signed_in[0]["body"]["results"]["token"];

    // Ten wrong current passwords from that session's address, then the
    // address is turned away like after ten wrong sign-ins.
    json changes = json::array();
    for (int i = 0; i < 11; ++i)
        changes.push_back({{"source", LanClients::v4(2)},
                           {"to", LanClients::kNodeV4},
                           {"path", "/api/password"},
                           {"token", token},
                           {"body",
                            {{"current_password", "guess-" + std::to_string(i)},
                             {"new_password", "chosen-by-the-guesser"},
                             {"confirm_password", "chosen-by-the-guesser"}}}});
    changes.push_back(LanClients::sign_in(LanClients::v4(2), kInitial));
    const json changed = lan.send(certs, changes);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(changed[i]["status"], 403) << i << changed.dump();
    EXPECT_EQ(changed[10]["status"], 429) << changed.dump();
    EXPECT_EQ(changed[11]["status"], 429) << changed.dump();

    // A new IPv6 link-local address for each of 15 wrong sign-ins: each is
    // refused (25 in all so far).
    json one_by_one = json::array();
    for (int n = 10; n < 25; ++n) one_by_one.push_back(LanClients::sign_in(LanClients::v6(n), "wrong-guess"));
    const json refused = lan.send(certs, one_by_one);
    EXPECT_EQ(statuses_of(refused), (std::map<int, int>{{401, 15}})) << refused.dump();

    // 12 IPv4 addresses, 3 wrong sign-ins each, all at once: 5 more are
    // checked and refused, the others turned away.
    json at_once = json::array();
    for (int n = 30; n < 42; ++n)
        for (int i = 0; i < 3; ++i) at_once.push_back(LanClients::sign_in(LanClients::v4(n), "wrong-guess"));
    const json burst = lan.send(certs, at_once, true);
    EXPECT_EQ(statuses_of(burst), (std::map<int, int>{{401, 5}, {429, 31}})) << burst.dump();

    // Past the budget every new address is turned away, with the right
    // password too, and told to come back within the minute.
    const json after = lan.send(certs, json::array({LanClients::sign_in(LanClients::v6(50), "wrong-guess"),
                                                    LanClients::sign_in(LanClients::v6(51), kInitial),
                                                    LanClients::sign_in(LanClients::v4(52), kInitial)}));
    for (const json& answer : after) {
        EXPECT_EQ(answer["status"], 429) << after.dump();
        ASSERT_TRUE(answer["retry_after"].is_string()) << after.dump();
        const int wait = std::stoi(answer["retry_after"].get<std::string>());
        EXPECT_GE(wait, 1);
        EXPECT_LE(wait, 60);
    }
    // The operator's session stands.
    const json still = lan.send(certs, json::array({{{"source", LanClients::v4(2)},
                                                     {"to", LanClients::kNodeV4},
                                                     {"method", "GET"},
                                                     {"path", "/api/auth"},
                                                     {"token", token}}}));
    EXPECT_EQ(still[0]["status"], 200) << still.dump();
}

// A child that runs as `account`, opens `count` connections to the setup
// service on 127.0.0.1:8081, each sending the start of a request and no
// more (a slow client), and holds the ones it got until it is let go.
class SlowClients {
public:
    SlowClients(const char* account, int count) {
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            if (!vesk::testing::become(account)) std::_Exit(120);
            int taken = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(8081);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::write(fd, "GET / HTTP/1.1\r\nHost: x\r\n", 25) == 25)
                    ++taken;
                else if (fd >= 0)
                    ::close(fd);
            }
            const std::string text = std::to_string(taken);
            (void)!::write(report[1], text.data(), text.size());
            ::close(report[1]);
            char none;
            (void)!::read(hold[0], &none, 1);
            std::_Exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        release_ = hold[1];
        char buffer[32];
        const ssize_t got = ::read(report[0], buffer, sizeof buffer);
        ::close(report[0]);
        if (got > 0) taken_ = std::stoi(std::string(buffer, static_cast<std::size_t>(got)));
    }
    ~SlowClients() {
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    // Connections it holds; -1 when the child failed.
    int taken() const { return taken_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int taken_ = -1;
};

// Only nginx's account (www-data, as Debian runs nginx's workers) and root
// reach the setup service, with each of the four static rule sets in force:
// nobody gets no connection to it, so neither holds its workers nor names a
// browser in X-Forwarded-For, and the site's pages through nginx still
// work while nobody tries.
TEST_F(SetupFront, OnlyNginxAndRootReachTheServiceUnderEveryStaticRuleSet) {
    struct Rules {
        Rules() {
            const auto sets = run_args(
                {"sh", "-c",
                 "grep -E '^create [a-z_]+ ' " +
                     (source_dir() / "templates/firewall/ipset.template").string() + " | ipset restore -!"},
                30);
            if (sets.status != 0) throw std::runtime_error("cannot make the address sets: " + sets.err);
        }
        ~Rules() {
            run_args({"sh", "-c",
                      "for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done; "
                      "iptables -P INPUT ACCEPT; iptables -P FORWARD ACCEPT; ipset destroy"},
                     30);
        }
    } rules;
    // nginx as it is deployed: its workers as www-data, which reaches its
    // temporary folders below the node's.
    std::string conf = vesk::testing::read_file(prefix / "nginx.conf");
    conf = std::regex_replace(conf, std::regex("user root;"), "user www-data;");
    vesk::testing::write_file(prefix / "nginx.conf", conf);
    fs::permissions(node.root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    start();
    const std::string site = std::string("https://") + kHost + "/";
    ASSERT_EQ(curl(site, "x"), "200");
    for (const char* set : {"all", "basic", "noips", "no_proxy"}) {
        SCOPED_TRACE(set);
        const auto loaded = run_args(
            {"sh", "-c",
             "iptables-restore -w < " +
                 (source_dir() / "scripts" / (std::string(set) + "_static_firewall_rules.rules")).string()},
            30);
        ASSERT_EQ(loaded.status, 0) << loaded.err;
        {
            const SlowClients nobody("nobody", 120);
            EXPECT_EQ(nobody.taken(), 0);
            EXPECT_EQ(curl(site, "x"), "200");
            EXPECT_EQ(curl(site + "api/device", "x"), "200");
        }
        EXPECT_EQ(SlowClients("proxy", 1).taken(), 0);
        // Root still reaches the service itself.
        EXPECT_EQ(curl("http://127.0.0.1:8081/api/", "x"), "200");
    }
}

// The walk edits uplink rows: a database of its own keeps them.
constexpr const char* kWalkDatabase = "vesk_setup_walk";

void run_ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = run_args(argv, 10);
    if (run.status != 0) throw std::runtime_error("ip failed: " + run.err);
}

TEST_F(SetupFront, ABrowserWalksThePages) {
    // The Uplinks page's rows: a static uplink on stap9 and a DHCP uplink on
    // sdhc1, which holds the address its lease gave, as a DHCP client leaves
    // it (the row keeps none). Both are veth links with their peers up. A
    // third row, with a long id, name and address and no link, is there for
    // the table's width on a phone.
    own_database(
        kWalkDatabase,
        "INSERT INTO network_interfaces (id, name, type, `static`, ip, network, gateway, data) VALUES "
        "(71, 'stap9', 'wan', 'true', '10.71.0.2', '10.71.0.0/24', '10.71.0.1', "
        "'{\"mtu\": 1500, \"routing_mark\": 7}'), "
        "(72, 'sdhc1', 'wan', 'false', NULL, NULL, NULL, '{\"mtu\": 1500, \"routing_mark\": 8}'), "
        "(1024, 'enp3s0.1000', 'wan', 'true', '203.0.113.250', '203.0.113.248/29', '203.0.113.249', "
        "'{\"mtu\": 1500, \"routing_mark\": 9}')");
    node.use_database(kWalkDatabase);
    for (const char* link : {"stap9", "sdhc1"}) {
        run_ip({"link", "add", link, "type", "veth", "peer", "name", std::string(link) + "p"});
        run_ip({"link", "set", std::string(link) + "p", "up"});
    }
    run_ip({"link", "set", "sdhc1", "up"});
    run_ip({"-4", "addr", "add", "10.72.0.5/24", "broadcast", "10.72.0.255", "dev", "sdhc1", "label", "sdhc1",
            "valid_lft", "3600", "preferred_lft", "3600"});
    serve_uplinks();
    // Restart and shutdown are recorded only. The first bring-up of stap9
    // (the row's save) waits until the walk has looked at the page and
    // lets it go; later ones run at once.
    const fs::path hold = node.root / "hold";
    fs::create_directories(hold);
    vesk::testing::Shim shim;
    shim.on_path({"shutdown", "ifup"});
    shim.answer("shutdown", "*", 0);
    shim.run_instead(
        "ifup", "stap9",
        ": > " + (hold / "held").string() + "; i=0; while [ ! -e " + (hold / "release").string() +
            " ] && [ $i -lt 450 ]; do sleep 0.1; i=$((i + 1)); done; exec \"$SHIM_REAL\" \"$@\"");
    start();
    const fs::path home = node.root / "home";
    const std::string nssdb = "sql:" + (home / ".pki/nssdb").string();
    fs::create_directories(home / ".pki/nssdb");
    ASSERT_EQ(run_args({"certutil", "-d", nssdb, "-N", "--empty-password"}, 30).status, 0);
    ASSERT_EQ(
        run_args({"certutil", "-d", nssdb, "-A", "-n", "vesk-test-ca", "-t", "C,,", "-i", certs.ca.string()},
                 30)
            .status,
        0);
    const fs::path shots = vesk::testing::build_dir() / "test-artifacts/setup-pages";
    fs::remove_all(shots);
    const std::string script =
        (vesk::testing::source_dir() / "tests/setupweb/browser/setup_pages.py").string();
    const std::string base = std::string("https://") + kHost;

    const auto walked = run_args({"/usr/bin/python3", script, "walk", base, home.string(), shots.string(),
                                  kInitial, kNewPassword, hold.string()},
                                 300);
    drop_database(kWalkDatabase);
    const json out = json::parse(walked.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << walked.out << walked.err;
    EXPECT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["refused_sign_in"], "Wrong credentials. Please check your password.");
    EXPECT_EQ(out["asked_to_change"], true);
    EXPECT_EQ(out["password_change_bearer"], json::array({true}));
    EXPECT_EQ(out["system_information"], json::parse(R"(["hostname", "version", "uptime"])"));
    // The public address service answers; the node has no cloud credentials.
    EXPECT_EQ(out["connection"], json::parse(R"(["true", "false"])"));
    // The System page reads as words and units: no JSON text, the uptime in
    // words, a bar for each share.
    ASSERT_TRUE(out["usage_rows"].is_array()) << out.dump();
    EXPECT_GE(out["usage_rows"].size(), 4u);
    for (const auto& row : out["usage_rows"]) {
        const std::string text = row;
        EXPECT_EQ(text.find_first_of("{\""), std::string::npos) << text;
        EXPECT_EQ(text.find("undefined"), std::string::npos) << text;
    }
    const std::string joined = out["usage_rows"].dump();
    for (const char* part : {"CPU: ", "Memory: ", "Load: ", "Disk /: ", " % ", "iB used", "inodes"})
        EXPECT_NE(joined.find(part), std::string::npos) << part << " in " << joined;
    EXPECT_TRUE(std::regex_search(out["uptime_text"].get<std::string>(), std::regex(R"(\d+ minutes?$)")))
        << out["uptime_text"];
    EXPECT_GE(out["usage_bars"].get<int>(), 3);

    // A mistyped current password keeps the page signed in, and its answer
    // shows on a narrow screen too.
    EXPECT_EQ(out["wrong_current_password"],
              json({{"1280", "The current password is wrong."}, {"375", "The current password is wrong."}}));
    EXPECT_EQ(out["password_error_in_view"], json({{"1280", true}, {"375", true}}));
    EXPECT_EQ(out["still_signed_in"], 200);

    // Restart and Shut down: dismissed, nothing sent and the buttons stay;
    // confirmed, sent once, said, and both buttons held.
    const json power = out["power"];
    for (const auto& [name, said] :
         {std::pair<std::string, std::string>{
              "restart", "The node is restarting: this page answers again once it is back."},
          {"shutdown", "The node is shutting down: this page stops answering."}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(power[name]["dismissed"],
                  json::parse(R"({"disabled": [false, false], "message_kept": true})"));
        EXPECT_EQ(power[name]["message"], said);
        EXPECT_EQ(power[name]["disabled"], json::parse("[true, true]"));
        EXPECT_EQ(power[name]["sent"], 1);
    }
    EXPECT_EQ(shim.lines("shutdown"), (std::vector<std::string>{"shutdown -r now", "shutdown -h now"}));

    // The Uplinks page: the DHCP uplink with the address its link holds;
    // Edit and Close on each uplink's row; Edit fills the form from it.
    EXPECT_EQ(out["table"], json::parse(R"([["71", "stap9", "wan", "10.71.0.2", "DOWN"],
        ["72", "sdhc1", "wan", "10.72.0.5", "UP"], ["1024", "enp3s0.1000", "wan", "203.0.113.250", "-"]])"));
    EXPECT_EQ(out["row_actions"],
              json::parse(R"([["Edit", "Close"], ["Edit", "Close"], ["Edit", "Close"]])"));
    // Every column and button of the table lies inside its card, on a
    // phone too.
    const json fits = json::parse(R"({"outside": [], "scrolls": false})");
    EXPECT_EQ(out["table_fits"], json({{"1280", fits}, {"375", fits}}));
    EXPECT_EQ(out["row_edit_form"], json::parse(R"({"kind": "manual", "interface": "stap9", "id": "71",
        "ip": "10.71.0.2", "network": "10.71.0.0/24", "gateway": "10.71.0.1", "vlan": ""})"));
    // While the save runs every button of the forms and the table is held;
    // once it is answered the table is read again and they are back.
    EXPECT_EQ(out["while_saving"]["disabled"],
              json::parse("[true, true, true, true, true, true, true, true]"))
        << out["while_saving"];
    EXPECT_EQ(out["while_saving"]["text"], "Saving... (an uplink can take a few minutes to come up)");
    EXPECT_EQ(out["row_edit_answer"], "Saved.");
    EXPECT_EQ(out["table_read_again"], true);
    EXPECT_EQ(out["after_saving"]["disabled"],
              json::parse("[false, false, false, false, false, false, false, false]"));
    // (Its link comes up on its own time: its state is not looked at.)
    const auto row_of = [](const json& cells) { return json(cells.begin(), cells.begin() + 4); };
    EXPECT_EQ(row_of(out["after_saving"]["table"][0]), json::parse(R"(["71", "stap9", "wan", "10.71.0.2"])"));

    // A gateway outside the network: dismissed, nothing is saved; confirmed
    // (asked again by the second save), the same edit is sent again with
    // confirm_gateway and saved.
    const std::string outside =
        "The gateway 10.99.0.1 is outside the network 10.71.0.0/24. Save it only if the provider gives an "
        "on-link gateway.";
    EXPECT_EQ(out["gateway_dismissed"],
              json({{"answer", outside},
                    {"class", "error"},
                    {"stored", "10.71.0.1"},
                    {"disabled", json::parse("[false, false, false, false, false, false, false, false]")}}));
    EXPECT_EQ(out["gateway_confirmed"], json({{"answer", "Saved."}, {"stored", "10.99.0.1"}}));
    const json edit = {{"id", 71},          {"interface", "stap9"},      {"vlan_id", nullptr},
                       {"ip", "10.71.0.2"}, {"network", "10.71.0.0/24"}, {"gateway", "10.71.0.1"}};
    json outside_edit = edit;
    outside_edit["gateway"] = "10.99.0.1";
    json confirmed_edit = outside_edit;
    confirmed_edit["confirm_gateway"] = true;
    EXPECT_EQ(out["manual_edits"], json::array({edit, outside_edit, outside_edit, confirmed_edit}));

    // Close by a typed id: dismissed, nothing is sent; confirmed, closed.
    EXPECT_EQ(out["close_dismissed"]["result"], "");
    EXPECT_EQ(out["close_dismissed"]["table"].size(), 3u);
    EXPECT_EQ(out["close_confirmed"]["result"], "Closed.");
    ASSERT_EQ(out["close_confirmed"]["table"].size(), 2u);
    EXPECT_EQ(row_of(out["close_confirmed"]["table"][0]),
              json::parse(R"(["71", "stap9", "wan", "10.71.0.2"])"));
    EXPECT_EQ(out["closes"], json::parse(R"([{"id": 72}])"));
    // Refused closes say why, as closes; the red line goes with the next
    // action that succeeds.
    EXPECT_EQ(out["close_refused"],
              json::parse(R"({"999": {"result": "No uplink with id 999.", "class": "error"},
                  "abc": {"result": "Not closed: the interface id \"abc\" is no row id.", "class": "error"}})"));
    EXPECT_EQ(out["saved_after_refusal"], json::parse(R"({"answer": "Saved.", "close_result": ""})"));
    // The connection check's button is held while the check runs.
    EXPECT_EQ(out["check_held"], json::parse(R"(["held", "let go"])"));

    // Every question the pages asked, with the answer the walk gave.
    json dialogs = json::array();
    for (const auto& [message, accepted] :
         std::vector<std::pair<std::string, bool>>{{"Restart the node?", false},
                                                   {"Restart the node?", true},
                                                   {"Shut the node down?", false},
                                                   {"Shut the node down?", true},
                                                   {outside, false},
                                                   {outside, true},
                                                   {"Close the uplink with id 72?", false},
                                                   {"Close the uplink with id 72?", true},
                                                   {"Close the uplink with id 999?", true},
                                                   {"Close the uplink with id abc?", true},
                                                   {outside, true}})
        dialogs.push_back(
            {{"type", "confirm"}, {"message", message}, {"accepted", accepted}, {"expected", true}});
    EXPECT_EQ(out["dialogs"], dialogs);

    // A refused value is answered with the check's own words.
    EXPECT_EQ(out["dhcp_edit_answer"], R"(Not saved: the interface "no such interface" is no name.)");
    EXPECT_EQ(out["dhcp_edit_bearer"], json::array({true}));
    EXPECT_EQ(out["logs_loaded"], true);
    EXPECT_EQ(out["site_log_signs_in"], true);
    EXPECT_EQ(out["old_token_status"], 401);
    EXPECT_EQ(out["refused_after_sign_out"], true);
    for (const char* shot : {"1-sign-in-refused.png", "2-password-change.png", "3-system-and-connections.png",
                             "4-dhcp-edit.png", "5-logs.png", "6-signed-out.png"})
        EXPECT_GT(fs::file_size(shots / shot), 1000u) << shot;
    for (const char* state :
         {"system", "password-refused", "restart", "shutdown", "uplinks", "edit-running", "edit-saved",
          "gateway-dismissed", "gateway-confirmed", "close-dismissed", "close-confirmed", "close-refused"})
        for (const char* width : {"1280", "375"}) {
            const fs::path shot = shots / (std::string(state) + "-" + width + ".png");
            EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000u) << shot;
        }
    // The new password is the one in force.
    EXPECT_TRUE(fs::exists(node.etc / "setup_password"));

    // Without the CA the browser refuses the site.
    const fs::path bare = node.root / "bare-home";
    fs::create_directories(bare);
    const auto refused = run_args({"/usr/bin/python3", script, "refused", base, bare.string()}, 120);
    const json no_ca = json::parse(refused.out, nullptr, false);
    ASSERT_TRUE(no_ca.is_object()) << refused.out << refused.err;
    EXPECT_EQ(no_ca["errorText"], "net::ERR_CERT_AUTHORITY_INVALID");
}

}  // namespace
