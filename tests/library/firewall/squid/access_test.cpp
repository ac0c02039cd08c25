// What the rendered configuration lets a LAN client reach, asked of the real
// squid running it in the sandbox: the node's own services and odd ports
// stay closed, the web and the node's own pages stay open.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "squid_fixture.hpp"

namespace squid_test {
namespace {

using vesk::testing::redis;

// The node's LAN gateway and a site on the internet, both on loopback so
// that squid reaches them without a link of their own.
constexpr const char* kGateway = "10.98.0.1";
constexpr const char* kSite = "10.98.1.1";
// Another address of the node itself: an uplink's, as the inventory lists it.
constexpr const char* kUplink = "10.98.2.1";
constexpr const char* kSslDb = "/var/lib/squid/ssl_db";
constexpr const char* kFolder = "/tmp/squid-access";

// A plain HTTP server on one address and port that answers every GET.
class Page {
public:
    Page(const std::string& address, int port) {
        server_.Get(".*", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("page", "text/plain");
        });
        bound_ = server_.bind_to_port(address, port);
        if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Page() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    bool bound() const { return bound_; }

private:
    httplib::Server server_;
    std::thread thread_;
    bool bound_ = false;
};

class ProxyAccessTest : public SquidTest {
protected:
    void SetUp() override {
        SquidTest::SetUp();
        for (const char* address : {kGateway, kSite, kUplink})
            sh(std::string("ip addr add ") + address + "/32 dev lo");
        write_file(kPem, make_ca(30));
        // The store of the certificates squid makes for bumped sites.
        const auto made = sh(std::string("rm -rf ") + kSslDb + " && mkdir -p /var/lib/squid && " +
                             "/usr/lib/squid/security_file_certgen -c -s " + kSslDb +
                             " -M 4MB 2>&1 && chown -R " + "proxy:proxy " + kSslDb + " /var/log/squid");
        ASSERT_EQ(made.status, 0) << made.output;
        redis({"DEL", "s_logged_in_devices"}, vesk::testing::kRedisPort, 11);
        // The SSL-exemption helper squid starts reads this set.
        made_set_ = sh("ipset -q list -n noinspection").status != 0;
        if (made_set_) sh("ipset create noinspection hash:ip family inet");
    }
    void TearDown() override {
        if (made_set_) sh("ipset destroy noinspection");
        if (squid_ > 0) {
            ::kill(-squid_, SIGKILL);
            ::waitpid(squid_, nullptr, 0);
        }
        for (const char* address : {kGateway, kSite, kUplink})
            sh(std::string("ip addr del ") + address + "/32 dev lo");
        redis({"DEL", "s_logged_in_devices"}, vesk::testing::kRedisPort, 11);
        std::error_code ignored;
        fs::remove_all(kFolder, ignored);
        SquidTest::TearDown();
    }

    // The file the rebuild writes for a LAN behind kGateway, then squid
    // running it in the foreground. Only the SSL-exemption helper is a
    // stand-in that inspects everyone (the real one reads its address set
    // over netlink, which the proxy account squid runs its helpers as may
    // not do in the sandbox), and names come from the test's own hosts
    // file. The access rules are the rendered ones.
    void start_squid() {
        Squid squid;
        squid.antivirus_state = false;
        squid.generate_configuration(json{
            {"networks",
             {{"internal_networks", {{{"network", "10.98.0.0/24"}}}}, {"internal_gateways", {kGateway}}}},
            {"local_addresses", {kGateway, kUplink}}});
        const std::string folder(kFolder);
        const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::permissions(folder, everyone);
        write_file(folder + "/ssl-users",
                   "#!/bin/sh\nwhile read channel rest; do echo \"$channel OK\"; done\n");
        fs::permissions(folder + "/ssl-users", everyone);
        std::string text = read_file(kConf);
        const std::string helper = std::string("/opt/control.setvesk/bin/") + Squid::ssl_helper_name;
        const auto at = text.find(helper);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, helper.size(), folder + "/ssl-users");
        // The sandbox has no name server: squid's reverse look-ups for the
        // domain lists are answered from a hosts file of the test's own.
        write_file(folder + "/hosts", "127.0.0.1 localhost\n" + std::string(kGateway) + " gateway.test\n" +
                                          kSite + " site.test\n" + kUplink + " uplink.test\n");
        write_file(folder + "/squid.conf",
                   text + "dns_nameservers 127.0.0.1\nhosts_file " + folder + "/hosts\n");
        squid_ = ::fork();
        if (squid_ == 0) {
            ::setpgid(0, 0);
            ::execlp("squid", "squid", "-N", "-f", (folder + "/squid.conf").c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(wait_for(
            [] { return sh("curl -s -o /dev/null --max-time 1 http://127.0.0.1:3128/").status == 0; },
            std::chrono::seconds(30)))
            << sh("cat /var/log/squid/cache.log").output;
    }

    pid_t squid_ = -1;
    bool made_set_ = false;
};

TEST_F(ProxyAccessTest, NoClientReachesTheNodesServicesOrOddPortsThroughTheProxy) {
    // The setup API, a node service on the gateway, and the pages it serves;
    // sites outside on the TLS port, another TLS-like port and a mail port.
    // Redis listens on 127.0.0.1:6379 already.
    std::vector<std::unique_ptr<Page>> pages;
    for (const auto& [address, port] : std::vector<std::pair<std::string, int>>{{"127.0.0.1", 8081},
                                                                                {kGateway, 80},
                                                                                {kGateway, 443},
                                                                                {kGateway, 8082},
                                                                                {kGateway, 9999},
                                                                                {kUplink, 80},
                                                                                {kUplink, 8082},
                                                                                {kSite, 443},
                                                                                {kSite, 8443},
                                                                                {kSite, 25}}) {
        pages.push_back(std::make_unique<Page>(address, port));
        ASSERT_TRUE(pages.back()->bound()) << address << ":" << port;
    }
    start_squid();
    // 127.0.0.1 has signed in at the captive portal, 127.0.0.2 has not.
    redis({"SADD", "s_logged_in_devices", "127.0.0.1"}, vesk::testing::kRedisPort, 11);

    struct Case {
        const char* what;
        const char* client;
        bool tunnel;  // CONNECT to the target, else a GET of it through the proxy
        std::string target;
        const char* status;
    };
    const std::string gateway(kGateway);
    const std::string site(kSite);
    const std::string uplink(kUplink);
    const std::vector<Case> cases = {
        {"the setup API by a tunnel", "127.0.0.1", true, "127.0.0.1:8081", "403"},
        {"the setup API", "127.0.0.1", false, "127.0.0.1:8081/api/password", "403"},
        {"the node's Redis by a tunnel", "127.0.0.1", true, "127.0.0.1:6379", "403"},
        {"a service of the node on its gateway address", "127.0.0.1", false, gateway + ":8082/heartbeat",
         "403"},
        {"a tunnel to a service of the node", "127.0.0.1", true, gateway + ":8082", "403"},
        {"a tunnel to a port other than 443", "127.0.0.1", true, site + ":8443", "403"},
        {"a port no web service uses", "127.0.0.1", false, site + ":25/", "403"},
        {"a tunnel to a site's TLS port", "127.0.0.1", true, site + ":443", "200"},
        {"the node's sign-in page", "127.0.0.1", false, gateway + "/login", "200"},
        {"the node's sign-in page, not signed in at the portal", "127.0.0.2", false, gateway + "/login",
         "200"},
        {"the node's TLS site, not signed in at the portal", "127.0.0.2", true, gateway + ":443", "200"},
        {"the block page", "127.0.0.1", false, gateway + ":9999/", "200"},
        {"the lease list on the node's uplink address", "127.0.0.1", false, uplink + ":8082/sync_dhcp",
         "403"},
        {"a tunnel to a service on the node's uplink address", "127.0.0.1", true, uplink + ":8082", "403"},
        {"the node's sign-in page on its uplink address", "127.0.0.1", false, uplink + "/login", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string command = std::string("curl -s -o /dev/null --max-time 10 --interface ") +
                                    c.client + " --proxy http://127.0.0.1:3128 " +
                                    (c.tunnel ? "-p -w '%{http_connect}' " : "-w '%{http_code}' ") +
                                    "http://" + c.target;
        EXPECT_EQ(sh(command).output, c.status) << command;
    }
}

// The cache manager lists every client's current requests: no local
// account reads it, asked of squid's own port or through it as a proxy.
TEST_F(ProxyAccessTest, NoLocalAccountReadsTheCacheManager) {
    start_squid();
    // The status line's code of a raw request to the proxy port.
    const auto status_of = [](const std::string& account, const std::string& request) {
        const std::string script =
            "import socket\n"
            "s=socket.create_connection((\"127.0.0.1\",3128),10)\n"
            "s.sendall(b\"" +
            request +
            "\\r\\nHost: localhost\\r\\n\\r\\n\")\n"
            "print(s.recv(64).split()[1].decode())\n";
        vesk::testing::write_file(std::string(kFolder) + "/ask.py", script);
        return sh("runuser -u " + account + " -- python3 " + kFolder + "/ask.py").output;
    };
    for (const char* account : {"nobody", "proxy", "root"})
        for (const char* request :
             {"GET cache_object://localhost/active_requests HTTP/1.0",
              "GET /squid-internal-mgr/info HTTP/1.0",
              "GET http://localhost:3128/squid-internal-mgr/active_requests HTTP/1.0"}) {
            SCOPED_TRACE(std::string(account) + " " + request);
            EXPECT_EQ(status_of(account, request), "403\n");
        }
}

}  // namespace
}  // namespace squid_test
