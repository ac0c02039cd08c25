// The connector status reports of the maintenance object against the
// stand-in cloud, with the strongSwan status listing scripted through a
// recording `ipsec`, and the connector refresh entry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"
#include "tests/service/services_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using namespace services_test;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::read_file;

const fs::path kConnectors = "/etc/vesk/connector";
// Maps a network id of the connector records to its address or a list of addresses; SetUp writes
// the entries the tests use.
const fs::path kMapFile = "/tmp/VESK_CONFIG/connector_tunnel_ips";
const fs::path kUrlFile = "/etc/vesk/service_urls.json";
// A recognisable text, so that a test can also search the log for it and find that it was never
// written there.
constexpr const char* kToken = "tok-connector-7f3a";

// hq's IKE SA is still connecting while one of its children shows its
// networks; xhq and br are established.
const std::string kListing =
    "Security Associations (2 up, 1 connecting):\n"
    "     xhq_1_1_1[2]: ESTABLISHED 4 seconds ago, 10.98.0.1[10.98.0.1]...10.98.0.2[10.98.0.2]\n"
    "     xhq_1_1_1{2}:  INSTALLED, TUNNEL, reqid 2, ESP SPIs: c1_i c2_o\n"
    "     xhq_1_1_1{2}:   192.168.77.0/24 === 10.77.0.0/24\n"
    "      hq_1_1_1[1]: CONNECTING, 10.98.0.1[%any]...10.98.0.2[%any]\n"
    "      hq_1_2_1{4}:  INSTALLED, TUNNEL, reqid 4, ESP SPIs: c3_i c4_o\n"
    "      hq_1_2_1{4}:   192.168.10.0/24 192.168.99.0/24 === 10.50.0.0/24 10.60.0.2/32\n"
    "      br_1_1_1[7]: ESTABLISHED 1 second ago, 10.98.0.1[10.98.0.1]...10.98.0.3[10.98.0.3]\n"
    "      br_1_1_1{7}:   10.30.0.0/24 === 10.31.0.0/24\n";

// Folders of this program's own over /etc/vesk and /tmp/VESK_CONFIG, made
// once for the test thread (and the workers it starts): no other test meets
// the records, maps and settings written here, nor removes them.
void private_folders(const char* program) {
    // A static with an initialiser runs once, so later calls return at once, whatever name they
    // pass. A second run would lay another mount over the first.
    static const bool done = [program] {
        const fs::path own = fs::temp_directory_path() / (std::string(program) + "-" + std::to_string(::getpid()));
        // Both ends of a bind mount must exist before it is made, so the own folders and the
        // places they cover are created first. The pid in the name keeps two runs apart.
        fs::create_directories(own / "etc");
        fs::create_directories(own / "runtime");
        fs::create_directories("/etc/vesk");
        fs::create_directories("/tmp/VESK_CONFIG");
        vesk::testing::bind_privately_over(own / "etc", "/etc/vesk");
        vesk::testing::bind_privately_over(own / "runtime", "/tmp/VESK_CONFIG");
        return true;
    }();
    (void)done;
}

// With `nat` the entry is marked as translated and carries both ids; without it there is no NAT
// key at all. net("own", "natnet") therefore stands for "own", seen outside as "natnet".
json net(const json& id, std::optional<json> nat = std::nullopt) {
    json entry = {{"id", id}, {"nat_enabled", nat.has_value()}};
    if (nat) entry["nat_network_id"] = *nat;
    return entry;
}

// The smallest tunnel the report can work with: the id goes into the path, and phase2 holds the
// networks searched for in the listing.
json tunnel(int id, json locals, json remotes) {
    return {{"id", id}, {"phase2", {{"enabled", true}, {"local_networks", locals}, {"remote_networks", remotes}}}};
}

// The name is what the lines of the `ipsec` listing are matched with, and the site id goes into
// the report's path.
json connector(const std::string& name, json site, json tunnels) {
    return {{"name", name}, {"site_id", site}, {"tunnels", std::move(tunnels)}};
}

// Scripts the three things a report depends on, which are the records in the connector folder, the
// network map and the `ipsec` listing, and records what reaches the cloud.
class ConnectorStatus : public ServicesTest {
protected:
    void SetUp() override {
        // Comes first, so that whatever the base fixture and the lines below write lands in the
        // private folders.
        private_folders("services-connectors");
        ServicesTest::SetUp();
        fs::remove_all(kConnectors);
        fs::create_directories(kConnectors);
        fs::create_directories(kMapFile.parent_path());
        // Each id has its purpose against kListing. "lan", "natnet" and the second address of
        // "grp" are shown by hq, "xlan" only by xhq, and "own" by no line. "grp" and "lan" are
        // lists and the others single texts, so both forms are read.
        write_file(kMapFile, json{{"lan", {"192.168.10.0/24"}},
                                  {"natnet", "192.168.99.0/24"},
                                  {"own", "10.200.0.0/24"},
                                  {"grp", {"10.60.0.1", "10.60.0.2"}},
                                  {"xlan", "192.168.77.0/24"}}
                                 .dump());
        // Read before the file is overwritten; unset means there was none, and TearDown then
        // removes the file.
        urls_before_ = fs::exists(kUrlFile) ? std::optional(read_file(kUrlFile)) : std::nullopt;
        write_file(kUrlFile, json{{"config", cloud_.url()}, {"log", cloud_.url()}}.dump());
        // The token the reports must carry in their Authorization header.
        kv("config").json_set("Cloud", ".", json{{"token", kToken}});
        // Puts a recording `ipsec` on the path that always prints kListing, so the tunnel states
        // are fixed and the number of calls can be checked.
        shim_.on_path({"ipsec"});
        shim_.answer("ipsec", "status", 0, kListing);
        // Success for the three sites as a default; a test replaces the reply where it needs
        // another one.
        for (const char* path : {"/sites/3", "/sites/4", "/sites/5"}) cloud_.on("PUT", path, CannedReply{200, "{}"});
    }
    void TearDown() override {
        fs::remove_all(kConnectors);
        fs::remove(kMapFile);
        if (urls_before_)
            write_file(kUrlFile, *urls_before_);
        else
            fs::remove(kUrlFile);
    }
    void store(const std::string& name, const std::string& text) { write_file(kConnectors / name, text); }

    // Each request as "METHOD path body".
    std::vector<std::string> sent() const {
        std::vector<std::string> lines;
        // One line per request in the order the cloud received them, so a single comparison checks
        // the number, the order and the contents.
        for (const auto& request : cloud_.requests()) lines.push_back(request.method + " " + request.path + " " + request.body);
        return lines;
    }
    // The entries of the report job alone, so errors of other parts do not count.
    std::vector<std::string> exception_lines() const {
        std::vector<std::string> found;
        for (const auto& line : error_lines())
            if (line.find("CONNECTOR_SEND_STATUS") != std::string::npos) found.push_back(line);
        return found;
    }

    FakeCloud cloud_;
    vesk::testing::Shim shim_;
    std::optional<std::string> urls_before_;
};

TEST_F(ConnectorStatus, OneSiteAndOneTunnelReportPerRecordFromOneListing) {
    store("1.config",
          connector("hq", 3,
                    {tunnel(11, {net("lan")}, {net("10.50.0.0/24")}),
                     // the NAT network is searched, not the local one
                     tunnel(12, {net("own", "natnet")}, {net("nowhere")}),
                     // not translated: its own id, not the NAT network
                     tunnel(13, {json{{"id", "own"}, {"nat_enabled", false}, {"nat_network_id", "natnet"}}},
                            {net("nowhere")}),
                     // only the first networks count
                     tunnel(14, {net("own"), net("lan")}, {net("10.99.0.0/24"), net("10.50.0.0/24")}),
                     // a network id written out is used unchanged
                     tunnel(15, {net("192.168.10.0/24")}, {net("nowhere")}),
                     tunnel(16, {net("nowhere")}, {net("unknown")}),          // neither resolves
                     tunnel(17, {net("xlan")}, {net("10.77.0.0/24")}),        // shown only by xhq
                     tunnel(18, {net("grp")}, {net("nowhere")}),              // one text of a list
                     tunnel(19, {net("10.30.0.0/24")}, {net("10.31.0.0/24")})})  // shown only by br
              .dump());
    // No tunnels, so this record gives a site report and nothing else.
    store("2.config", connector("br", 4, json::array()).dump());
    // The third tunnel lacks phase2: the first two are reported, then the
    // record is given up.
    store("3.config", connector("lab", 5,
                                {tunnel(31, {net("lan")}, {net("x")}), tunnel(32, {net("own")}, {net("x")}),
                                 json{{"id", 33}}, tunnel(34, {net("lan")}, {net("x")})})
                          .dump());
    // Two things that must be passed over: a name that does not end in .config, and a folder whose
    // name does. No request for site 9 may appear.
    store("4.config.bak", connector("old", 9, json::array()).dump());
    fs::create_directories(kConnectors / "5.config");

    // Only 200 counts as success. 201 and 204 are logged as failed updates, yet the tunnels of
    // these sites are still reported.
    cloud_.on("PUT", "/sites/3", CannedReply{201, "{}"});
    cloud_.on("PUT", "/sites/5", CannedReply{204, ""});
    cloud_.on("PUT", "/interfaces/private/tunnel/16", CannedReply{500, "{}"});
    for (int id : {11, 12, 13, 14, 15, 17, 18, 19, 31, 32, 34})
        cloud_.on("PUT", "/interfaces/private/tunnel/" + std::to_string(id), CannedReply{200, "{}"});

    auto services = make_services();
    services->send_connector_status();

    // Written with the program's own compact JSON, so that the spacing agrees with the body that
    // was sent.
    const auto tunnel_line = [](int id, int status, int site) {
        return "PUT /interfaces/private/tunnel/" + std::to_string(id) + " " +
               platform::json_text::compact(json{{"status", status}, {"site_id", site}});
    };
    // The site comes before its tunnels, and the records follow in the order of their names. A
    // site is up when an IKE SA of its own name is established, which hq lacks; its tunnels are
    // judged apart from that and can be up all the same.
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"(PUT /sites/3 {"status": 0})",  // xhq's established SA is not hq's
                          tunnel_line(11, 1, 3), tunnel_line(12, 1, 3), tunnel_line(13, 0, 3),
                          tunnel_line(14, 0, 3), tunnel_line(15, 1, 3), tunnel_line(16, 0, 3),
                          tunnel_line(17, 0, 3), tunnel_line(18, 1, 3), tunnel_line(19, 0, 3),
                          R"(PUT /sites/4 {"status": 1})",
                          // lab shows no line: every tunnel down
                          R"(PUT /sites/5 {"status": 0})", tunnel_line(31, 0, 5), tunnel_line(32, 0, 5)}));
    for (const auto& request : cloud_.requests()) {
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.header("User-Agent"), "VESK-CONTROL");
        EXPECT_EQ(request.header("OS"), library::helper::helper::Helper::get_version());
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    }
    // One call served all three records.
    EXPECT_EQ(shim_.lines("ipsec"), std::vector<std::string>{"ipsec status"});

    const auto info = info_lines();
    EXPECT_EQ(std::count(info.begin(), info.end(), "INFO | CONNECTOR_SEND_STATUS: site status updated"), 1);
    // Eleven tunnel reports were sent, nine for hq and two for lab, and number 16 was answered
    // with 500, which leaves ten.
    EXPECT_EQ(std::count(info.begin(), info.end(), "INFO | CONNECTOR_SEND_STATUS: tunnel status updated"), 10);
    const auto errors = error_lines();
    for (const char* line : {"ERROR | CONNECTOR_SEND_STATUS: site status update failed. Response code: 201",
                             "ERROR | CONNECTOR_SEND_STATUS: site status update failed. Response code: 204",
                             "ERROR | CONNECTOR_SEND_STATUS: tunnel status update failed. Response code: 500"})
        EXPECT_EQ(std::count(errors.begin(), errors.end(), line), 1) << line;
    EXPECT_EQ(lines_with("phase2"), 1);  // the one record given up
    // The token must not show up in the log, not even beside the failed requests.
    EXPECT_EQ(lines_with(kToken), 0);
}

// A site or tunnel id goes into the report's path only as a whole number:
// any other value would name another path of the cloud.
TEST_F(ConnectorStatus, IdsThatAreNoWholeNumbersReachNoPath) {
    // Path parts, a query, a sign, a leading zero, a fraction and values of other types. All must
    // be refused, including "-1" and "03", which a lenient number parser would take.
    const json bad_ids[] = {"3/../../nodes", "3?x=1", "-1", "03", 3.5, nullptr, true, json::array({3})};
    int file = 0;
    for (const json& id : bad_ids) {
        // Each bad id makes two files: a record with the bad site id, then a good one. The good
        // one shows that the bad record is skipped alone and the run goes on.
        store(std::to_string(++file) + ".config", connector("hq", id, json::array()).dump());
        store(std::to_string(++file) + ".config",
              connector("br", 4, {tunnel(11, {net("lan")}, {net("x")})}).dump());
    }
    // The first record's tunnels: a bad id skips that tunnel only.
    store(
        "0.config",
        connector("hq", 3,
                  {json{{"id", "11/../../nodes"}, {"phase2", tunnel(0, {net("lan")}, {net("x")})["phase2"]}},
                   tunnel(12, {net("lan")}, {net("x")})})
            .dump());
    cloud_.on("PUT", "/interfaces/private/tunnel/11", CannedReply{200, "{}"});
    cloud_.on("PUT", "/interfaces/private/tunnel/12", CannedReply{200, "{}"});
    auto services = make_services();
    services->send_connector_status();

    // From 0.config: the site is reported and its first tunnel skipped, while tunnel 12 is up
    // because "lan" is shown by hq.
    std::vector<std::string> expected = {R"(PUT /sites/3 {"status": 0})",
                                         R"(PUT /interfaces/private/tunnel/12 {"status": 1, "site_id": 3})"};
    // Every good record is the same, so the order in which the file names sort does not change the
    // expected list. Tunnel 11 is down here because br shows no line with "lan".
    for (std::size_t i = 0; i < std::size(bad_ids); ++i) {
        expected.push_back(R"(PUT /sites/4 {"status": 1})");
        expected.push_back(R"(PUT /interfaces/private/tunnel/11 {"status": 0, "site_id": 4})");
    }
    // Records in the order of their file names: 0, 1, 10, ..., 2, ...
    EXPECT_EQ(sent(), expected);
    const auto errors = error_lines();
    // One line per refused id: eight bad site ids and the one bad tunnel id make nine.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& line) {
                                return line.find("is no whole number") != std::string::npos;
                            }),
              static_cast<long>(std::size(bad_ids)) + 1);
}

// Unlike a bad id, a file that is no JSON stops the whole run. Record 1 has been sent by then,
// since records are read and reported one by one, and record 3 is not reached.
TEST_F(ConnectorStatus, ARecordThatDoesNotParseEndsTheRun) {
    store("1.config", connector("hq", 3, json::array()).dump());
    store("2.config", "{\"name\": \"br\", ");
    store("3.config", connector("br", 4, json::array()).dump());
    auto services = make_services();
    services->send_connector_status();
    EXPECT_EQ(sent(), std::vector<std::string>{R"(PUT /sites/3 {"status": 0})"});
    EXPECT_EQ(exception_lines().size(), 1u);

    // Whole again: every record is reported.
    store("2.config", connector("br", 4, json::array()).dump());
    // Drops the requests of the first run, so the count below is the second run's: three records
    // without tunnels, one site report each.
    cloud_.clear();
    services->send_connector_status();
    EXPECT_EQ(sent().size(), 3u);
}

TEST_F(ConnectorStatus, AHungRequestEndsOnlyItsConnectorsReports) {
    store("1.config", connector("hq", 3, {tunnel(11, {net("lan")}, {net("x")})}).dump());
    store("2.config", connector("br", 4, json::array()).dump());
    // The reply comes after 3 s, while the report gives up after 500 ms. The cloud has received
    // the request by then, so it still appears in sent().
    cloud_.on("PUT", "/sites/3", CannedReply{200, "{}", "application/json", 3000});
    auto services = make_services();
    services->connector_report_timeout = std::chrono::milliseconds(500);
    services->send_connector_status();
    // The tunnel of hq is not reported after its site request timed out, but br is reported as
    // usual.
    EXPECT_EQ(sent(), (std::vector<std::string>{R"(PUT /sites/3 {"status": 0})", R"(PUT /sites/4 {"status": 1})"}));
    EXPECT_EQ(exception_lines().size(), 1u);
}

// Three runs with nothing to send: an empty folder, no folder at all, and a network map that
// cannot be read. Only the last one counts as an error.
TEST_F(ConnectorStatus, NoFolderOrNoRecordSendsNothing) {
    auto services = make_services();
    services->send_connector_status();  // an empty folder
    fs::remove_all(kConnectors);
    services->send_connector_status();
    EXPECT_EQ(sent(), std::vector<std::string>{});
    EXPECT_EQ(error_lines(), std::vector<std::string>{});
    // The empty folder still cost one listing; the missing folder was noticed before `ipsec` was
    // asked.
    EXPECT_EQ(shim_.lines("ipsec").size(), 1u);  // no listing without a folder

    // A map that does not parse ends the run with one entry.
    write_file(kMapFile, "{\"lan\": ");
    fs::create_directories(kConnectors);
    // A good record that would be reported if the map could be read, so the silence below comes
    // from the map alone.
    store("1.config", connector("hq", 3, json::array()).dump());
    services->send_connector_status();
    EXPECT_EQ(sent(), std::vector<std::string>{});
    EXPECT_EQ(exception_lines().size(), 1u);
}

TEST_F(ConnectorStatus, TheRefreshEntryAnswersFalseAfterItsExceptionLine) {
    auto services = make_services();
    // Without "payload" the entry fails inside, which must show as false and one log line, not as
    // an exception reaching the caller.
    json without_payload = {{"id", "e-1"}};
    EXPECT_FALSE(services->connector_tunnel_update(without_payload));
    EXPECT_EQ(lines_with("CONNECTOR_UPDATE"), 1);

    fs::remove_all(kConnectors);
    // An empty update with no connector folder present is no failure: the answer is true, and the
    // count of log lines stays at the one from the first call.
    json kwargs = {{"id", "e-2"}, {"payload", {{"data", json::object()}}}};
    EXPECT_TRUE(services->connector_tunnel_update(kwargs));
    // The caller's id is still in place after the call.
    EXPECT_EQ(kwargs["id"], "e-2");
    EXPECT_EQ(lines_with("CONNECTOR_UPDATE"), 1);
}

}  // namespace
