// dnsmasq: the two files rendered from the DNS configuration record (checked
// by dnsmasq itself, and answered by a real dnsmasq in the test's network
// namespace), the keys added to the caller's hosts map, the checks of the
// values that reach the files, and the service commands.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "library/helper/product.hpp"
#include "library/network/dnsmasq.hpp"
#include "tests/library/network/lansvc_support.hpp"

using library::network::dnsmasq::Dnsmasq;
using namespace lansvc_test;

namespace {

const fs::path kConf = "/etc/dnsmasq.conf";
const fs::path kHosts = "/etc/dnsmasq.hosts";

// The key and secret members hold texts found nowhere else in the record, so a match in a file or
// log line can only come from that member.
json tunnel(const std::string& name, const std::string& ip) {
    return {{"exists", true},
            {"id", 4},
            {"name", name},
            {"ip", ip},
            {"network", "10.8.0.0/24"},
            {"public_key", "PUBLIC-KEY-TEXT"},
            {"private_key", "PRIVATE-KEY-TEXT"},
            {"secret", "IPSEC-SHARED-SECRET"},
            {"key", "TUNNEL-KEY-TEXT"},
            {"client_private_key", "CLIENT-PRIVATE-KEY"}};
}

// Each kind of interface has one entry, so a missing directive points to one group. The name
// members become interface= lines; vpn_clients holds bare addresses, which become listen-address=
// lines.
json conf() {
    return {{"loopback_dns", "10.255.254.254"},
            {"vlans", {{{"name", "eth0.20"}, {"ip", "192.168.20.1"}}}},
            {"bridges", {{{"name", "br0"}, {"ip", "192.168.1.1"}}}},
            {"gre_bridges", {{{"name", "gre1"}, {"ip", "192.168.30.1"}}}},
            {"tunnels", {tunnel("wg0", "10.8.0.1")}},
            {"vpn_clients", {"10.9.0.1"}},
            {"dns_servers", {"1.1.1.1", "2606:4700:4700::1111"}},
            {"domain", "site.lan"}};
}

// Each binding is an object with the address as key and the name as value. The null and the empty
// string in gateway_list must give neither a hosts line nor an error. No hostname or setup_domain
// key is set here, so a test that finds one knows configure added it.
json hosts() {
    return {{"gateway_list", {"10.9.0.1", "10.8.0.1", nullptr, "", "192.168.1.1"}},
            {"hosts", {{{"192.168.1.50", "printer.site.lan"}}, {{"192.168.1.51", "nas"}}}},
            {"primary_ip", "203.0.113.5"}};
}

std::string setup_domain() {
    return library::helper::product::get_domain("setup");
}

int dnsmasq_test(const fs::path& conf_file) {
    return vt::sh("dnsmasq --test -C " + conf_file.string()).status;
}

// Both files start with a known line, so a test can tell an untouched file from a rewritten one.
// The members are built before SetUp runs, so mark covers the log of the whole test.
class Forwarder : public ::testing::Test {
protected:
    void SetUp() override {
        vt::write_file(kConf, "# before\n");
        vt::write_file(kHosts, "# before\n");
    }
    Services services;
    LogMark mark;
};

TEST_F(Forwarder, RendersFilesThatDnsmasqAcceptsAndAddsTheNamesToTheCallersMap) {
    json hosts_map = hosts();
    Dnsmasq::configure(conf(), hosts_map);
    EXPECT_EQ(hosts_map["hostname"], "node1");
    EXPECT_EQ(hosts_map["setup_domain"], setup_domain());
    EXPECT_EQ(services.lines(), std::vector<std::string>{});  // configure restarts nothing

    const auto check = vt::sh("dnsmasq --test -C " + kConf.string() + " --addn-hosts=" + kHosts.string());
    EXPECT_EQ(check.status, 0) << check.output << vt::read_file(kConf);
    const std::string text = vt::read_file(kConf);
    // The newlines around each text make it match a whole line: "interface=br0" inside a longer
    // name would not count. It also means none of these directives may be the first line of the
    // file.
    for (const char* line :
         {"\nserver=1.1.1.1\n", "\nserver=2606:4700:4700::1111\n", "\nlisten-address=10.255.254.254\n",
          "\ninterface=br0\n", "\ninterface=eth0.20\n", "\ninterface=gre1\n", "\ninterface=wg0\n",
          "\nlisten-address=10.9.0.1\n", "\ndomain=site.lan\n", "\naddn-hosts=/etc/dnsmasq.hosts\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    const std::string domain = setup_domain();
    // The whole text is compared, so order counts: gateways as the caller listed them, then the
    // primary address, then the bindings. A gateway line carries the setup domain and the host
    // name, the primary line the host name alone. Of five gateway entries three are left.
    EXPECT_EQ(vt::read_file(kHosts),
              "# The node's names and the site's host bindings, rewritten by the node's agent.\n"
              "10.9.0.1 " +
                  domain +
                  " node1\n"
                  "10.8.0.1 " +
                  domain +
                  " node1\n"
                  "192.168.1.1 " +
                  domain +
                  " node1\n"
                  "203.0.113.5 node1\n"
                  "192.168.1.50 printer.site.lan\n"
                  "192.168.1.51 nas\n\n");
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});
}

// A real dnsmasq, in the test's own network namespace, answers from the
// rendered files.
TEST_F(Forwarder, ARealDnsmasqAnswersFromTheRenderedHostsFile) {
    json hosts_map = hosts();
    Dnsmasq::configure(conf(), hosts_map);
    // With -k dnsmasq stays in the foreground, so pid is the server itself and the SIGTERM and
    // waitpid below reach it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("dnsmasq", "dnsmasq", "-k", "-C", kConf.c_str(), "-u", "root", "--pid-file=", nullptr);
        // Reached only if exec fails. _Exit ends the child at once, so it never goes on to run the
        // rest of the test as a second copy.
        std::_Exit(127);
    }
    std::string answer;
    // The server needs a moment before it answers, so the query is repeated until the expected
    // reply comes or ten seconds pass. The last reply is kept for the failure message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        answer = vt::sh("dig +short +time=1 +tries=1 @127.0.0.1 printer.site.lan").output;
        if (answer == "192.168.1.50\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // node1 stands on four lines of the hosts file, so the reply may hold several addresses; the
    // check below looks for one of them and not for an exact text.
    const std::string node = vt::sh("dig +short +time=1 +tries=1 @127.0.0.1 node1").output;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(answer, "192.168.1.50\n");
    EXPECT_NE(node.find("10.9.0.1"), std::string::npos) << node;
}

TEST_F(Forwarder, TheHostNameComesFromTheHostOrStaysAsTheCallerGaveIt) {
    struct Case {
        std::string what;
        int rc;
        std::string out;
        json given;  // the caller's hostname, null for none
        json expected;
    };
    // The command's output is trimmed: " \n" becomes empty and counts as no name, while "
    // edge-3\n" becomes edge-3 and replaces the caller's gw-7. A failing command leaves the
    // caller's value, or its absence, as it was.
    const std::vector<Case> cases = {
        {"only white space", 0, " \n", nullptr, nullptr},
        {"the command fails", 1, "", nullptr, nullptr},
        {"fails, caller's value kept", 1, "", "gw-7", "gw-7"},
        {"given by the host", 0, "  edge-3\n", "gw-7", "edge-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services.clear_script();
        services.script("hostname", "*", c.rc, c.out);
        json hosts_map = hosts();
        if (!c.given.is_null()) hosts_map["hostname"] = c.given;
        Dnsmasq::configure(conf(), hosts_map);
        // A missing key reads as null here, which is how the table writes "no name".
        EXPECT_EQ(hosts_map.value("hostname", json()), c.expected);
        EXPECT_EQ(hosts_map["setup_domain"], setup_domain());
        const std::string text = vt::read_file(kHosts);
        // Without a name the gateway line ends right after the domain, with no trailing blank.
        // With one, the name is looked for on the primary address's line.
        if (c.expected.is_null())
            EXPECT_NE(text.find("\n10.9.0.1 " + setup_domain() + "\n"), std::string::npos) << text;
        else
            EXPECT_NE(text.find("\n203.0.113.5 " + c.expected.get<std::string>() + "\n"), std::string::npos)
                << text;
    }
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});
}

// Tunnel keys and the IPsec secret travel in the record; neither file nor
// log line shows them.
TEST_F(Forwarder, KeysAndSecretsOfTunnelsAreNeverWritten) {
    json hosts_map = hosts();
    json configuration = conf();
    configuration["tunnels"].push_back(
        tunnel("wg1\nserver=9.9.9.9", "10.8.1.1"));  // also logged when left out
    Dnsmasq::configure(configuration, hosts_map);
    // Files and log lines are joined into one text, so a single search per secret covers all three
    // places.
    std::string everything = vt::read_file(kConf) + vt::read_file(kHosts);
    for (const auto& line : mark.lines()) everything += line + "\n";
    for (const char* secret :
         {"PRIVATE-KEY-TEXT", "IPSEC-SHARED-SECRET", "TUNNEL-KEY-TEXT", "CLIENT-PRIVATE-KEY"})
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

// A value with a line break would add a directive (dhcp-script= runs as
// root); each one that fails its check is left out with an error line.
TEST_F(Forwarder, HostileValuesAreLeftOutAndTheRestStillWorks) {
    struct Case {
        std::string what;
        std::function<void(json& conf, json& hosts)> change;
        std::string forbidden;  // must not appear in either file
    };
    // Each case spoils one value of an otherwise valid pair of records. The forbidden text is
    // taken from the spoiled entry and occurs nowhere in the valid data, so a match means that
    // entry got through.
    const std::vector<Case> cases = {
        {"upstream with a newline",
         [](json& c, json&) { c["dns_servers"].push_back("8.8.8.8\ndhcp-script=/tmp/x"); }, "dhcp-script"},
        {"upstream with a blank", [](json& c, json&) { c["dns_servers"].push_back("8.8.8.8 9.9.9.9"); },
         "9.9.9.9"},
        {"domain with a newline", [](json& c, json&) { c["domain"] = "lan\nconf-file=/tmp/x"; }, "conf-file"},
        {"domain with a blank", [](json& c, json&) { c["domain"] = "my lan"; }, "my lan"},
        {"interface name with a newline",
         [](json& c, json&) {
             c["bridges"].push_back({{"name", "br9\nuser=root"}});
         },
         "user=root"},
        {"interface name with a leading dash",
         [](json& c, json&) {
             // A bare "-x" might match unrelated text, so the search is for the name directly
             // after an equals sign.
             c["vlans"].push_back({{"name", "-x"}});
         },
         "=-x"},
        {"loopback with a newline", [](json& c, json&) { c["loopback_dns"] = "10.0.0.1\nport=0"; }, "port=0"},
        {"binding name with a newline",
         [](json&, json& h) {
             h["hosts"].push_back({{"10.0.0.5", "evil\n10.0.0.6 bank.example"}});
         },
         "bank.example"},
        {"binding name with a blank",
         [](json&, json& h) {
             h["hosts"].push_back({{"10.0.0.5", "a b"}});
         },
         "a b"},
        {"binding address with a blank",
         [](json&, json& h) {
             // The bad part is the address, yet the name is what must be missing: the binding is
             // dropped as a whole.
             h["hosts"].push_back({{"10.0.0.5 x", "fine"}});
         },
         "fine"},
        {"binding address that is no address",
         [](json&, json& h) {
             h["hosts"].push_back({{"ten", "fine"}});
         },
         "fine"},
        {"gateway with a newline",
         [](json&, json& h) { h["gateway_list"].push_back("10.0.0.7\n10.0.0.8 x"); }, "10.0.0.8"},
        {"primary address with a blank", [](json&, json& h) { h["primary_ip"] = "10.0.0.9 evil"; }, "evil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json configuration = conf();
        json hosts_map = hosts();
        c.change(configuration, hosts_map);
        // A mark of its own for each case, so that the count of one error line below is not raised
        // by earlier cases.
        LogMark here;
        Dnsmasq::configure(configuration, hosts_map);
        const std::string written = vt::read_file(kConf) + vt::read_file(kHosts);
        EXPECT_EQ(written.find(c.forbidden), std::string::npos) << written;
        EXPECT_EQ(dnsmasq_test(kConf), 0);
        EXPECT_NE(written.find("192.168.1.50 printer.site.lan\n"), std::string::npos);
        const auto lines = here.lines();
        // This has to stop the test on failure, because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind("ERROR | dnsmasq.configure: ", 0), 0u) << lines[0];
    }
}

TEST_F(Forwarder, NothingIsWrittenUnlessBothFilesRendered) {
    // A value that has no JSON text (not UTF-8) fails before any file.
    json configuration = conf();
    configuration["domain"] = std::string("bad\xff");
    json hosts_map = hosts();
    EXPECT_ANY_THROW(Dnsmasq::configure(configuration, hosts_map));
    EXPECT_EQ(vt::read_file(kConf), "# before\n");
    EXPECT_EQ(vt::read_file(kHosts), "# before\n");

    // Here the configuration is valid and only the second file's template is missing.
    // /etc/dnsmasq.conf must still be untouched, which holds only if both texts are rendered
    // before either file is written.
    HiddenTemplate hidden("dnsmasq.hosts.template");
    hosts_map = hosts();
    EXPECT_ANY_THROW(Dnsmasq::configure(conf(), hosts_map));
    EXPECT_EQ(vt::read_file(kConf), "# before\n");
    EXPECT_EQ(vt::read_file(kHosts), "# before\n");
    EXPECT_EQ(services.lines(), std::vector<std::string>{});
}

TEST_F(Forwarder, SwitchesRunOneCommandAndLogTheErrorTextOnFailure) {
    struct Case {
        std::string verb;
        std::function<bool()> call;
    };
    const std::vector<Case> cases = {{"start", Dnsmasq::start},
                                     {"stop", Dnsmasq::stop},
                                     {"restart", Dnsmasq::restart},
                                     {"reload", Dnsmasq::reload}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        services.clear_script();
        services.clear_calls();
        LogMark here;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(services.lines(), std::vector<std::string>{"service dnsmasq " + c.verb});
        EXPECT_EQ(here.lines(), std::vector<std::string>{});
        // The newline at the end of the error text is trimmed: "failed: stop\n" is logged as
        // "ERROR | dnsmasq.stop: failed: stop".
        services.script("service", "dnsmasq " + c.verb, 1, "", "failed: " + c.verb + "\n");
        EXPECT_FALSE(c.call());
        EXPECT_EQ(here.lines(),
                  std::vector<std::string>{"ERROR | dnsmasq." + c.verb + ": failed: " + c.verb});
    }
    // The status text (an empty one is still a text), or false.
    services.clear_script();
    // The output "\n" is trimmed to an empty text. That is still a successful answer and must not
    // compare equal to false.
    services.script("service", "dnsmasq status", 0, "\n");
    EXPECT_EQ(Dnsmasq::info(), library::network::dnsmasq::Status(std::string()));
    services.clear_script();
    // A non-zero exit gives false, and the error is logged under dnsmasq.status, the verb of the
    // command, not under info.
    services.script("service", "dnsmasq status", 3, "", "inactive\n");
    LogMark here;
    EXPECT_EQ(Dnsmasq::info(), library::network::dnsmasq::Status(false));
    EXPECT_EQ(here.lines(), std::vector<std::string>{"ERROR | dnsmasq.status: inactive"});
}

}  // namespace
