// Whose wrong sign-ins count where: the setup service behind its TLS front
// (nginx with the deployed site), reached by LAN clients straight and
// through the node's own squid (the file the rebuild renders, on its
// explicit port), in the sandbox's network. A client that sends someone
// else's address in X-Forwarded-For, or another one at each try, straight
// or through the proxy, turns away only itself: the browsers it named still
// sign in (its ten refusals stay within the budget of all clients
// together).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "tests/library/firewall/squid/squid_fixture.hpp"
#include "tests/setupweb/service_node.hpp"
#include "tests/support/test_ca.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::write_file;
using vesk::testing::setup_service::Internet;
using vesk::testing::setup_service::kInitial;
using vesk::testing::setup_service::ServiceNode;
using vesk::testing::setup_service::start_program;

constexpr const char* kDomain = "setvesk.test";
constexpr const char* kHost = "setup.setvesk.test";
// The node's LAN address, where the LAN's browsers find the site and the
// proxy; the LAN's clients on addresses of their own.
constexpr const char* kNode = "10.98.0.1";
constexpr const char* kBrowser = "10.98.0.5";
constexpr const char* kOtherBrowser = "10.98.0.6";
// The first of the addresses claimed one at each try (10.98.0.31 to .41).
constexpr const char* kClaimed = "10.98.0.31";
const std::vector<std::string> kAttackers = {"10.98.0.7", "10.98.0.8", "10.98.0.9"};
constexpr const char* kFolder = "/tmp/setup-front-clients";
constexpr const char* kSslDb = "/var/lib/squid/ssl_db";

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

void stop(pid_t pid, bool group = false) {
    if (pid <= 0) return;
    ::kill(group ? -pid : pid, SIGTERM);
    int status = 0;
    if (!vesk::testing::setup_service::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                                  std::chrono::seconds(30))) {
        ::kill(group ? -pid : pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

class SetupFrontClients : public squid_test::SquidTest {
protected:
    void SetUp() override {
        SquidTest::SetUp();
        for (const auto& address : addresses()) sh("ip addr add " + address + "/32 dev lo");
        const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
        fs::remove_all(kFolder);
        fs::create_directories(kFolder);
        fs::permissions(kFolder, everyone);
        node.emplace();
        internet.serve();
        // The site's certificate from a test CA, and the proxy's own CA: the
        // clients trust both.
        certs = vesk::testing::make_test_certificates(node->root / "certs", {kHost});
        const std::string proxy_ca = squid_test::make_ca(30);
        write_file(squid_test::kPem, proxy_ca);
        write_file(std::string(kFolder) + "/site-ca.pem", read_file(certs.ca));
        write_file(std::string(kFolder) + "/clients-ca.pem",
                   read_file(certs.ca) + proxy_ca.substr(0, proxy_ca.find("-----BEGIN PRIVATE KEY")));
        const auto made = sh(std::string("rm -rf ") + kSslDb + " && mkdir -p /var/lib/squid && " +
                             "/usr/lib/squid/security_file_certgen -c -s " + kSslDb +
                             " -M 4MB 2>&1 && chown -R proxy:proxy " + kSslDb + " /var/log/squid");
        ASSERT_EQ(made.status, 0) << made.output;
        made_set_ = sh("ipset -q list -n noinspection").status != 0;
        if (made_set_) sh("ipset create noinspection hash:ip family inet");
    }
    void TearDown() override {
        stop(service);
        stop(nginx);
        stop(squid, true);
        if (made_set_) sh("ipset destroy noinspection");
        for (const auto& address : addresses()) sh("ip addr del " + address + "/32 dev lo");
        std::error_code ignored;
        fs::remove_all(kFolder, ignored);
        node.reset();
        SquidTest::TearDown();
    }

    static std::vector<std::string> addresses() {
        std::vector<std::string> all = {kNode, kBrowser, kOtherBrowser, kClaimed};
        all.insert(all.end(), kAttackers.begin(), kAttackers.end());
        return all;
    }

    // The file the rebuild writes for a LAN behind kNode, run by squid in
    // the foreground. Only the SSL-exemption helper is a stand-in that has
    // everyone inspected, and names come from a hosts file of the test's own
    // (the setup name is the node's LAN address).
    void start_squid() {
        library::firewall::squid::Squid rendered;
        rendered.antivirus_state = false;
        rendered.generate_configuration(squid_test::json{
            {"networks",
             {{"internal_networks", {{{"network", "10.98.0.0/24"}}}}, {"internal_gateways", {kNode}}}},
            {"local_addresses", {kNode}}});
        const std::string folder(kFolder);
        write_file(folder + "/ssl-users",
                   "#!/bin/sh\nwhile read channel rest; do echo \"$channel OK\"; done\n");
        fs::permissions(folder + "/ssl-users", fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
        std::string text = read_file(squid_test::kConf);
        const std::string helper =
            std::string("/opt/control.setvesk/bin/") + library::firewall::squid::Squid::ssl_helper_name;
        const auto at = text.find(helper);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, helper.size(), folder + "/ssl-users");
        write_file(folder + "/hosts", "127.0.0.1 localhost\n" + std::string(kNode) + " " + kHost + "\n");
        write_file(folder + "/squid.conf",
                   text + "dns_nameservers 127.0.0.1\nhosts_file " + folder + "/hosts\n");
        squid = ::fork();
        if (squid == 0) {
            ::setpgid(0, 0);
            ::execlp("squid", "squid", "-N", "-f", (folder + "/squid.conf").c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(squid_test::wait_for(
            [] {
                return sh(std::string("curl -s -o /dev/null --max-time 1 http://") + kNode + ":3128/")
                           .status == 0;
            },
            std::chrono::seconds(30)))
            << sh("cat /var/log/squid/cache.log").output;
    }

    // nginx with the deployed site for the test's domain and certificate
    // pair, and the setup service behind it.
    void start_front() {
        const fs::path prefix = node->root / "nginx";
        std::string site = read_file(vesk::testing::source_dir() / "deploy/nginx/vesk-setup-site.conf");
        site = std::regex_replace(site, std::regex("PRODUCT_DOMAIN"), kDomain);
        site = std::regex_replace(site, std::regex("/etc/vesk/setup/fullchain.pem"), certs.cert.string());
        site = std::regex_replace(site, std::regex("/etc/vesk/setup/privkey.pem"), certs.key.string());
        // On the node's address only: the test network is shared with other
        // tests, and what they listen on elsewhere is none of this test's.
        site = std::regex_replace(site, std::regex("listen \\[::\\]:(443|80)( ssl)?;"), "");
        site =
            std::regex_replace(site, std::regex("listen (443|80)"), std::string("listen ") + kNode + ":$1");
        ASSERT_EQ(site.find("listen 443"), std::string::npos) << site;
        ASSERT_NE(site.find(std::string("listen ") + kNode + ":443 ssl;"), std::string::npos) << site;
        fs::create_directories(prefix);
        write_file(prefix / "site.conf", site);
        write_file(prefix / "nginx.conf", "daemon off;\nuser root;\npid " + (prefix / "nginx.pid").string() +
                                              ";\nerror_log " + (prefix / "error.log").string() +
                                              ";\nevents {}\nhttp {\n  access_log off;\n" +
                                              "  client_body_temp_path " + (prefix / "body").string() +
                                              ";\n  proxy_temp_path " + (prefix / "proxy").string() +
                                              ";\n  include " + (prefix / "site.conf").string() + ";\n}\n");
        nginx = spawn({"nginx", "-e", (prefix / "error.log").string(), "-p", prefix.string(), "-c",
                       (prefix / "nginx.conf").string()});
        start_service();
    }

    // The setup service, with no sign-in counted yet; ready once the site
    // answers through the front.
    void start_service() {
        stop(service);
        service = 0;
        std::error_code ignored;
        fs::remove(node->etc / "setup_session.json", ignored);
        service = start_program(*node, "vesk-setupweb", [] { ::setenv("VESK_PRODUCT_DOMAIN", kDomain, 1); });
        ASSERT_TRUE(squid_test::wait_for(
            [] {
                return sh(std::string("curl -s -o /dev/null -w '%{http_code}' --max-time 2 --cacert ") +
                          kFolder + "/site-ca.pem --resolve " + kHost + ":443:" + kNode + " https://" +
                          kHost + "/")
                           .output == "200";
            },
            std::chrono::seconds(60)))
            << read_file(node->root / "nginx/error.log") << "\nlistening:\n"
            << sh("ss -Hltnp").output;
    }

    // The status of a sign-in with `password` by the LAN client on `client`
    // (run as nobody), straight to the site or through the proxy, with
    // `claim` as its X-Forwarded-For when given.
    static std::string sign_in(const std::string& client, bool proxied, const std::string& claim,
                               const std::string& password) {
        std::string command = "runuser -u nobody -- curl -s -o /dev/null -w '%{http_code}' --max-time 20 " +
                              std::string("--interface ") + client + " --cacert " + kFolder +
                              "/clients-ca.pem ";
        command += proxied ? std::string("--proxy http://") + kNode + ":3128 "
                           : std::string("--resolve ") + kHost + ":443:" + kNode + " ";
        if (!claim.empty()) command += "-H 'X-Forwarded-For: " + claim + "' ";
        command += "-H 'Content-Type: application/json' -d '{\"password\": \"" + password + "\"}' https://" +
                   kHost + "/api/auth";
        return sh(command).output;
    }

    std::optional<ServiceNode> node;
    Internet internet;
    vesk::testing::TestCertificates certs;
    pid_t nginx = 0;
    pid_t service = 0;
    pid_t squid = 0;
    bool made_set_ = false;
};

// Squid adds X-Forwarded-For only to what it fetches itself: a CONNECT
// tunnel (every TLS request through the explicit proxy port) carries the
// client's own bytes, from the node's address, so what the client put there
// reaches the site as it was sent.
TEST_F(SetupFrontClients, WrongSignInsTurnAwayTheirOwnClientOnly) {
    ASSERT_NO_FATAL_FAILURE(start_squid());
    ASSERT_NO_FATAL_FAILURE(start_front());
    // Both ways in work.
    EXPECT_EQ(sign_in(kBrowser, false, "", kInitial), "200");
    EXPECT_EQ(sign_in(kOtherBrowser, true, "", kInitial), "200");
    struct Case {
        const char* what;
        bool proxied;
        std::string claim;  // its X-Forwarded-For: none, an address, or "each" (another at each try)
    };
    const std::vector<Case> cases = {
        {"straight to the site, claiming to be the browser", false, kBrowser},
        {"straight to the site, claiming to be the node", false, kNode},
        {"straight to the site, claiming another address at each try", false, "each"},
        {"through the proxy, claiming to be the browser", true, kBrowser},
        {"through the proxy, claiming to be another browser", true, kOtherBrowser},
        {"through the proxy, claiming another address at each try", true, "each"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string& attacker = kAttackers[i % kAttackers.size()];
        SCOPED_TRACE(std::string(c.what) + " from " + attacker);
        ASSERT_NO_FATAL_FAILURE(start_service());
        const auto claim = [&](int attempt) {
            return c.claim == "each" ? "10.98.0." + std::to_string(30 + attempt) : c.claim;
        };
        for (int attempt = 1; attempt <= 10; ++attempt)
            ASSERT_EQ(sign_in(attacker, c.proxied, claim(attempt), "wrong-guess"), "401") << attempt;
        // The attacker is turned away, even with the right password and
        // whatever it claims.
        EXPECT_EQ(sign_in(attacker, c.proxied, claim(11), kInitial), "429");
        // The browsers it claimed to be still sign in.
        EXPECT_EQ(sign_in(kBrowser, false, "", kInitial), "200");
        EXPECT_EQ(sign_in(kOtherBrowser, false, "", kInitial), "200");
        EXPECT_EQ(sign_in(kClaimed, false, "", kInitial), "200");
    }
}

}  // namespace
