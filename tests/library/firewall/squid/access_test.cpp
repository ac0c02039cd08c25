// What the rendered configuration lets a LAN client reach, asked of the real
// squid running it in the sandbox by a client in a network namespace: the
// node's own services (on every address it holds), its HA partner's and odd
// ports stay closed, the web and the node's own pages stay open.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "squid_fixture.hpp"

namespace squid_test {
namespace {

using vesk::testing::redis;

// The node between three links, each a veth pair to a network namespace of
// the test's own: the LAN with its clients, the HA link with the partner,
// and an uplink with a site on the internet. Addresses of this test only, so
// that connections another test leaves behind never hold its ports.
constexpr const char* kLan = "sqlan";
constexpr const char* kPartnerSide = "sqha";
constexpr const char* kInternet = "sqnet";
// The node's LAN gateway, and the two LAN clients: one signed in at the
// captive portal, one not.
constexpr const char* kGateway = "10.94.0.1";
constexpr const char* kClient = "10.94.0.2";
constexpr const char* kNewClient = "10.94.0.3";
// The LAN gateway the HA pair shares, as ucarp adds it to the LAN link of
// the node that holds it; listed in no record the proxy is given.
constexpr const char* kSharedGateway = "10.94.0.254";
// An IPv6 address of the node on the LAN link.
constexpr const char* kGateway6 = "fd94::1";
// The HA link: the node's end and the partner's.
constexpr const char* kLink = "10.94.1.1";
constexpr const char* kPartner = "10.94.1.2";
// The uplink's address as the inventory lists it, the address a renewed
// DHCP lease gave it since, and a site on the internet behind it.
constexpr const char* kUplink = "10.94.2.1";
constexpr const char* kRenewed = "10.94.2.7";
constexpr const char* kSite = "10.94.2.2";
constexpr const char* kSslDb = "/var/lib/squid/ssl_db";
constexpr const char* kFolder = "/tmp/squid-access";

// A plain HTTP server on one address and port that answers every GET, in
// the network namespace `netns` ("" for the node's own). Its listener
// takes the address even while connections of an earlier one linger.
class Page {
public:
    Page(const std::string& address, int port, const std::string& netns = "") {
        server_.Get(".*", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("page", "text/plain");
        });
        server_.set_socket_options([](int fd) {
            const int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        std::promise<bool> bound;
        auto result = bound.get_future();
        thread_ = std::thread([this, address, port, netns, &bound] {
            // The thread alone enters the namespace; its listener stays there.
            if (!netns.empty()) {
                const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
                const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
                if (fd >= 0) ::close(fd);
                if (!entered) {
                    bound.set_value(false);
                    return;
                }
            }
            const bool ok = server_.bind_to_port(address, port);
            bound.set_value(ok);
            if (ok) server_.listen_after_bind();
        });
        bound_ = result.get();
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
        remove_links();
        // Each side: its end of the link, its addresses, a route to the node.
        const auto link = [](const std::string& side, const std::string& node_end,
                             const std::vector<std::string>& node_addresses,
                             const std::vector<std::string>& side_addresses) {
            std::string command = "ip netns add " + side + " && ip link add " + node_end +
                                  " type veth peer name " + node_end + "p && ip link set " + node_end +
                                  "p netns " + side + " && ip link set " + node_end + " up";
            // IPv6 addresses without duplicate detection: usable at once.
            for (const auto& address : node_addresses)
                command += " && ip address add " + address + " dev " + node_end +
                           (address.find(':') != std::string::npos ? " nodad" : "");
            command +=
                " && ip netns exec " + side + " sh -c 'ip link set lo up && ip link set " + node_end + "p up";
            for (const auto& address : side_addresses)
                command += " && ip address add " + address + " dev " + node_end + "p";
            command += " && ip route add default dev " + node_end + "p' 2>&1";
            const auto made = sh(command);
            ASSERT_EQ(made.status, 0) << made.output;
        };
        link(kLan, "sqlan0", {std::string(kGateway) + "/24", std::string(kGateway6) + "/64"},
             {std::string(kClient) + "/24", std::string(kNewClient) + "/24"});
        link(kPartnerSide, "sqha0", {std::string(kLink) + "/24"}, {std::string(kPartner) + "/24"});
        link(kInternet, "sqwan0", {std::string(kUplink) + "/24", std::string(kRenewed) + "/24"},
             {std::string(kSite) + "/24"});
        // What ucarp's up script does on the node that becomes master.
        const auto shared = sh(std::string("ip address add ") + kSharedGateway + "/32 dev sqlan0 2>&1");
        ASSERT_EQ(shared.status, 0) << shared.output;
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
        remove_links();
        redis({"DEL", "s_logged_in_devices"}, vesk::testing::kRedisPort, 11);
        std::error_code ignored;
        fs::remove_all(kFolder, ignored);
        SquidTest::TearDown();
    }
    static void remove_links() {
        for (const char* side : {kLan, kPartnerSide, kInternet})
            sh(std::string("ip netns del ") + side + " 2>/dev/null");
        for (const char* end : {"sqlan0", "sqha0", "sqwan0"})
            sh(std::string("ip link del ") + end + " 2>/dev/null");
    }

    // The file the rebuild writes for a LAN behind kGateway, with the
    // inventory's own addresses of the node and its HA link, then squid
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
             {{"internal_networks", {{{"network", "10.94.0.0/24"}}}}, {"internal_gateways", {kGateway}}}},
            {"ha_links", {{{"name", "sqha0"}, {"ip", kLink}, {"pair_ip", kPartner}}}},
            {"local_addresses", {kGateway, kUplink, kLink}}});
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
        // Every address a case asks for has its name: one without would wait
        // for a name server there is none of.
        std::string hosts = "127.0.0.1 localhost\n127.0.0.2 other.localhost\n::1 ip6-localhost\n";
        for (const auto& [address, name] :
             std::vector<std::pair<const char*, const char*>>{{kGateway, "gateway"},
                                                              {kSharedGateway, "shared-gateway"},
                                                              {kGateway6, "gateway6"},
                                                              {kLink, "link"},
                                                              {kPartner, "partner"},
                                                              {kUplink, "uplink"},
                                                              {kRenewed, "renewed"},
                                                              {kSite, "site"}})
            hosts += std::string(address) + " " + name + ".test\n";
        write_file(folder + "/hosts", hosts);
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
    // The setup API, services of the node on its loopback, its gateway, its
    // uplink and the addresses only the system knows, and the pages it
    // serves; the partner's heartbeat service and its sign-in page; sites
    // outside on the TLS port, another TLS-like port, a mail port, the
    // heartbeat's port and the web. Redis listens on 127.0.0.1:6379 already,
    // [::1]:6379 is a stand-in on Redis's port.
    struct Listener {
        std::string address;
        int port;
        const char* netns;
    };
    std::vector<std::unique_ptr<Page>> pages;
    for (const auto& [address, port, netns] : std::vector<Listener>{{"127.0.0.1", 8081, ""},
                                                                    {"127.0.0.1", 80, ""},
                                                                    {"127.0.0.2", 80, ""},
                                                                    {"::1", 6379, ""},
                                                                    {kGateway, 80, ""},
                                                                    {kGateway, 443, ""},
                                                                    {kGateway, 8082, ""},
                                                                    {kGateway, 9999, ""},
                                                                    {kGateway6, 8082, ""},
                                                                    {kSharedGateway, 8082, ""},
                                                                    {kUplink, 80, ""},
                                                                    {kUplink, 8082, ""},
                                                                    {kRenewed, 8082, ""},
                                                                    {kRenewed, 6000, ""},
                                                                    {kLink, 8082, ""},
                                                                    {kPartner, 80, kPartnerSide},
                                                                    {kPartner, 8082, kPartnerSide},
                                                                    {kSite, 80, kInternet},
                                                                    {kSite, 443, kInternet},
                                                                    {kSite, 8443, kInternet},
                                                                    {kSite, 25, kInternet},
                                                                    {kSite, 8082, kInternet}}) {
        pages.push_back(std::make_unique<Page>(address, port, netns));
        ASSERT_TRUE(pages.back()->bound()) << address << ":" << port << " " << netns;
    }
    start_squid();
    redis({"SADD", "s_logged_in_devices", kClient}, vesk::testing::kRedisPort, 11);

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
    const std::string partner(kPartner);
    const std::string renewed(kRenewed);
    const std::vector<Case> cases = {
        {"the setup API by a tunnel", kClient, true, "127.0.0.1:8081", "403"},
        {"the setup API", kClient, false, "127.0.0.1:8081/api/password", "403"},
        {"the node's Redis by a tunnel", kClient, true, "127.0.0.1:6379", "403"},
        {"a page on the node's loopback", kClient, false, "127.0.0.1/", "403"},
        {"a service on another loopback address", kClient, false, "127.0.0.2/", "403"},
        {"Redis's port on the IPv6 loopback", kClient, false, "[::1]:6379/", "403"},
        {"a service of the node on its gateway address", kClient, false, gateway + ":8082/heartbeat", "403"},
        {"a tunnel to a service of the node", kClient, true, gateway + ":8082", "403"},
        {"a service on the node's IPv6 address", kClient, false, std::string("[") + kGateway6 + "]:8082/",
         "403"},
        {"a service on the shared gateway ucarp added", kClient, false,
         std::string(kSharedGateway) + ":8082/sync_dhcp", "403"},
        {"a tunnel to a port other than 443", kClient, true, site + ":8443", "403"},
        {"a port no web service uses", kClient, false, site + ":25/", "403"},
        {"the heartbeat's port on a host outside", kClient, false, site + ":8082/sync_dhcp", "403"},
        {"a page outside", kClient, false, site + "/", "200"},
        {"a tunnel to a site's TLS port", kClient, true, site + ":443", "200"},
        {"the node's sign-in page", kClient, false, gateway + "/login", "200"},
        {"the node's sign-in page, not signed in at the portal", kNewClient, false, gateway + "/login",
         "200"},
        {"the node's TLS site, not signed in at the portal", kNewClient, true, gateway + ":443", "200"},
        {"the block page", kClient, false, gateway + ":9999/", "200"},
        {"the lease list on the node's uplink address", kClient, false, uplink + ":8082/sync_dhcp", "403"},
        {"a tunnel to a service on the node's uplink address", kClient, true, uplink + ":8082", "403"},
        {"the node's sign-in page on its uplink address", kClient, false, uplink + "/login", "200"},
        {"the lease list on the uplink's renewed address", kClient, false, renewed + ":8082/sync_dhcp",
         "403"},
        {"a service on the uplink's renewed address", kClient, false, renewed + ":6000/", "403"},
        {"the lease list on the node's HA link address", kClient, false,
         std::string(kLink) + ":8082/sync_dhcp", "403"},
        {"the partner's lease list", kClient, false, partner + ":8082/sync_dhcp", "403"},
        {"the partner's heartbeat, not signed in at the portal", kNewClient, false,
         partner + ":8082/heartbeat", "403"},
        {"the partner's sign-in page", kClient, false, partner + "/login", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string command =
            std::string("ip netns exec ") + kLan + " curl -g -s -o /dev/null --max-time 10 --interface " +
            c.client + " --proxy http://" + kGateway + ":3128 " +
            (c.tunnel ? "-p -w '%{http_connect}' " : "-w '%{http_code}' ") + "http://" + c.target;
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
