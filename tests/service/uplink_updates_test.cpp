// Uplink and PPPoE address updates against MariaDB, the key-value store and
// the stand-in cloud: the row, the PPPoE interface file, the PUTs with their
// headers and bodies byte for byte, the rebuild queued on the task queue, the
// counted waits between attempts, and hostile values that must reach nothing.

#include <algorithm>
#include <string>
#include <vector>

#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"
#include "platform/logging.hpp"
#include "platform/proctitle.hpp"
#include "platform/taskq/message.hpp"
#include "tests/service/services_fixture.hpp"
#include "tests/support/fake_cloud.hpp"

namespace services_test {
namespace {

using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::read_file;
using vesk::testing::redis;

// The number in a `.config` name is the interface's row id: eth1 is row 7, ppp0 is row 8. TearDown
// removes these four files, so a test that makes a file for another row has to remove it itself.
constexpr const char* kRegistration = "/etc/vesk/cloud_registration.json";
constexpr const char* kUrlFile = "/etc/vesk/service_urls.json";
constexpr const char* kWanFile = "/etc/vesk/7.config";
constexpr const char* kPppFile = "/etc/vesk/8.config";
// SetUp stores it in the `Cloud` document. The tests expect it in the Authorization header and
// search the log for it, where it must not turn up.
constexpr const char* kToken = "tok-secret-1";

// Throws from the one call it overrides, to show what update_wan leaves behind when it fails after
// the cloud has accepted the PUT: the row is stored and the rebuild queued, but the result is
// false and no interface file is written.
class FailingNetwork : public module::network::Network {
public:
    bool set_private_interface_configuration(const json&, const json&) override {
        throw std::runtime_error("facade failure");
    }
};

// The tests call update_wan and update_ppp directly, without a worker, and then compare what
// reached the database, the files, the cloud and the queue. Anything that replaces `services_` or
// `cloud_` has to go through start(), which keeps the two matched.
class Updates : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        write_file(kRegistration, R"({"client_id": "node-3", "client_secret": "s3cret"})");
        kv("config").json_set("Cloud", ".", json{{"token", kToken}});
        // Three starting points: eth1 has a row and a `wan` record, ppp0 has a row of type pppoe,
        // and eth9 has a row without addresses. Only eth1 gets a `wan` record below.
        mysql(
            "INSERT INTO network_interfaces (id, name, type, ip, gateway, network, netmask) VALUES "
            "(7, 'eth1', 'wan', '198.18.0.2', '198.18.0.1', '198.18.0.0/24', '255.255.255.0'), "
            "(8, 'ppp0', 'pppoe', '100.64.0.9', '100.64.0.1', '100.64.0.0/22', '255.255.252.0'), "
            "(9, 'eth9', 'wan', NULL, NULL, NULL, NULL)");
        kv("wan").json_set("7", ".", json{{"mark", 1}, {"name", "eth1"}});
        // The default answer, for tests that do not call start() themselves.
        start({CannedReply{200, R"({"results": {"name": "eth1", "ip": "192.0.2.77"}})"}});
    }
    void TearDown() override {
        // fs::remove does not throw for a file that is not there, so tests that never caused one
        // of them to be written need no special care.
        for (const char* file : {kRegistration, kUrlFile, kWanFile, kPppFile}) fs::remove(file);
        ServicesTest::TearDown();
    }

    // A new cloud answering `replies` in turn, and a new object that uses it.
    void start(std::vector<CannedReply> replies) {
        // The old object goes first, before the cloud it was set up to talk to is replaced.
        services_.reset();
        cloud_ = std::make_unique<FakeCloud>();
        // Both rows get the same replies. When the list runs out its last reply is repeated: a
        // single 500 is enough for the case with five refused PUTs.
        for (const char* path : {"/interfaces/private/7", "/interfaces/private/8"})
            cloud_->on("PUT", path, replies);
        // Written anew each time because every FakeCloud has its own address, and before
        // make_services() so that the new object finds the current one.
        write_file(kUrlFile, "{\"config\": \"" + cloud_->url() + "\"}");
        services_ = make_services();
        // Waits are noted down instead of slept, so a test can count them and five waits of 5
        // seconds cost no time.
        services_->wait_seconds = [this](double seconds) { waits_.push_back(seconds); };
        waits_.clear();
    }

    // `data` may be an object, a text holding JSON, or something unusable. The event name is the
    // same for PPPoE tests; the method called decides which update runs.
    static json event(const json& data) {
        return {{"id", "ev-1"}, {"event", "network.wan_update"}, {"payload", {{"data", data}}}};
    }
    // Holds only what the current cloud received, since start() begins with a new one; the order
    // is that of arrival.
    std::vector<vesk::testing::RecordedRequest> puts() const {
        std::vector<vesk::testing::RecordedRequest> found;
        for (const auto& request : cloud_->requests())
            if (request.method == "PUT") found.push_back(request);
        return found;
    }
    // The records of the firewall rebuilds queued so far.
    static std::vector<json> rebuilds() {
        std::vector<json> found;
        // The queue is the list `celery` in database 3. LRANGE reads it without taking anything
        // out, so calling this twice gives the same records; a test with several cases deletes the
        // list between them.
        const std::string listing = redis({"LRANGE", "celery", "0", "-1"}, vesk::testing::kRedisPort, 3);
        std::size_t at = 0;
        while (at < listing.size()) {
            auto end = listing.find('\n', at);
            // The last message may have no newline after it. For "a\nb" the ends are 1 and 3, and
            // `at` goes 0, 2, 4, which is past the size and stops the loop. An empty listing never
            // enters it.
            if (end == std::string::npos) end = listing.size();
            const auto decoded = platform::taskq::decode(listing.substr(at, end - at));
            if (decoded.message.task == "firewall.rebuild") {
                // Checked here so that every test that looks at the queue also proves that a
                // rebuild is queued without an expiry time.
                EXPECT_FALSE(decoded.message.expires.has_value());
                found.push_back(decoded.message.kwargs);
            }
            at = end + 1;
        }
        return found;
    }
    static std::string row(int id) {
        // The members come in the order of the SELECT, so the expected texts must list ip,
        // gateway, network, netmask in that order; NULL columns show as null.
        return platform::json_text::compact(
            mysql("SELECT ip, gateway, network, netmask FROM network_interfaces WHERE id = " +
                  std::to_string(id))[0]);
    }
    int lines_holding_the_token() const { return lines_with(kToken); }

    std::unique_ptr<FakeCloud> cloud_;
    std::unique_ptr<Services> services_;
    std::vector<double> waits_;
};

TEST_F(Updates, AnUplinkUpdateByTheCloudsAnswers) {
    struct Case {
        // Every refused PUT is followed by a wait, the fifth included: 500, 500, 200 gives two
        // waits, five 500s give five. A 200 queues the rebuild even if its body cannot be used;
        // without a 200 there is none.
        const char* what;
        std::vector<CannedReply> replies;
        bool network_fails;
        std::size_t puts;
        std::size_t waits;
        std::size_t rebuilds;
        bool result;
        bool file_written;
    };
    // The id 99 must not win: the file is expected under the row's id and with `"id": 7` in it,
    // while name and ip come from the answer.
    const std::string results = R"({"results": {"name": "eth1", "ip": "192.0.2.77", "id": 99}})";
    const std::vector<Case> cases = {
        {"500, 500, 200", {{500, "{}"}, {500, "{}"}, {200, results}}, false, 3, 2, 1, true, true},
        {"five 500s", {{500, "{}"}}, false, 5, 5, 0, false, false},
        {"200 with a body that is no JSON", {{200, "<html>"}}, false, 1, 0, 1, false, false},
        {"200 and a failing facade", {{200, results}}, true, 1, 0, 1, false, false},
        {"the stored addresses again", {{200, results}}, false, 1, 0, 1, true, true},
    };
    const std::string body =
        R"({"id": 7, "name": "eth1", "ip": "192.0.2.77", "network": "192.0.2.0/24", "netmask": "255.255.255.0", "gateway": "192.0.2.1"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file and the queue are cleared so that their checks speak for this case alone. The
        // row is not reset, so from the second case on the same addresses are written over
        // themselves.
        fs::remove(kWanFile);
        redis({"DEL", "celery"}, vesk::testing::kRedisPort, 3);
        start(c.replies);
        // Must come after start(), which makes a new object and would lose the replacement.
        if (c.network_fails) services_->new_network = [] { return std::make_unique<FailingNetwork>(); };
        // The error lines pile up over the cases; this marks where those of the current one begin.
        const auto errors_before = error_lines().size();
        json kwargs = event({{"interface", "eth1"},
                             {"ip", "192.0.2.77"},
                             {"netmask", "255.255.255.0"},
                             {"gateway", "192.0.2.1"}});
        EXPECT_EQ(services_->update_wan(kwargs), c.result);

        // Expected in every case, the refused ones too: storing the row does not depend on what
        // the cloud answers.
        EXPECT_EQ(
            row(7),
            R"({"ip": "192.0.2.77", "gateway": "192.0.2.1", "network": "192.0.2.0/24", "netmask": "255.255.255.0"})");
        const auto sent = puts();
        ASSERT_EQ(sent.size(), c.puts);
        for (const auto& request : sent) {
            EXPECT_EQ(request.path, "/interfaces/private/7");
            EXPECT_EQ(request.body, body);
            EXPECT_EQ(request.header("content-type"), "application/json");
            EXPECT_EQ(request.header("User-Agent"), "VESK-CONTROL");
            EXPECT_EQ(request.header("OS"), library::helper::helper::Helper::get_version());
            EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
        }
        EXPECT_EQ(waits_, std::vector<double>(c.waits, 5));
        const auto queued = rebuilds();
        ASSERT_EQ(queued.size(), c.rebuilds);
        for (const json& record : queued)
            EXPECT_EQ(platform::json_text::compact(record["payload"]["data"]),
                      R"({"internal": false, "proxy": true})");
        EXPECT_EQ(fs::exists(kWanFile), c.file_written);
        if (c.file_written) {
            EXPECT_EQ(read_file(kWanFile),
                      "{\n    \"id\": 7,\n    \"ip\": \"192.0.2.77\",\n    \"name\": \"eth1\"\n}");
        }
        if (c.puts == 5) {
            const auto errors = error_lines();
            const auto refusals =
                std::count(errors.begin() + static_cast<long>(errors_before), errors.end(),
                           "ERROR | WAN UPDATE: Failed to send wan update. Response code: 500");
            EXPECT_EQ(refusals, 5);
        }
        // The two cases where the cloud said 200 but its answer could not be applied: no JSON, and
        // the throwing facade. The first new error line has to name the update.
        if (!c.result && c.puts == 1) {
            const auto errors = error_lines();
            ASSERT_GT(errors.size(), errors_before);
            EXPECT_NE(errors[errors_before].find("WAN UPDATE"), std::string::npos) << errors[errors_before];
        }
        EXPECT_TRUE(logged("INFO | services.update_wan: eth1, 192.0.2.77, 255.255.255.0, 192.0.2.1"));
    }
    EXPECT_EQ(lines_holding_the_token(), 0);
}

TEST_F(Updates, TextDataAHostMaskAndARowWithoutAWanRecord) {
    // eth9 has a row but no `wan` record: its id comes from the table.
    json kwargs = event(R"({"interface": "eth9", "ip": "192.0.2.77", "netmask": "255.255.255.255"})");
    start({CannedReply{200, R"({"results": {}})"}});
    // Added after start(), because that call replaces the cloud and sets up only the paths of rows
    // 7 and 8.
    cloud_->on("PUT", "/interfaces/private/9", {CannedReply{200, R"({"results": {"name": "eth9"}})"}});
    EXPECT_TRUE(services_->update_wan(kwargs));
    // All 32 bits of the mask are set, so the network is the address itself with /32. The missing
    // gateway is stored as NULL and sent as null, not left out.
    EXPECT_EQ(
        row(9),
        R"({"ip": "192.0.2.77", "gateway": null, "network": "192.0.2.77/32", "netmask": "255.255.255.255"})");
    ASSERT_EQ(puts().size(), 1u);
    EXPECT_EQ(puts()[0].path, "/interfaces/private/9");
    EXPECT_EQ(
        puts()[0].body,
        R"({"id": 9, "name": "eth9", "ip": "192.0.2.77", "network": "192.0.2.77/32", "netmask": "255.255.255.255", "gateway": null})");
    // The id is the row's and the name the answer's. There is no ip because this answer has none;
    // the file is not filled up from the row.
    EXPECT_EQ(read_file("/etc/vesk/9.config"), "{\n    \"id\": 9,\n    \"name\": \"eth9\"\n}");
    fs::remove("/etc/vesk/9.config");
}

TEST_F(Updates, PppoeUpdates) {
    struct Case {
        const char* what;
        json data;
        const char* existing_file;  // nullptr: none
        const char* row;
        const char* file;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"with a network, other members kept",
         {{"interface", "ppp0"},
          {"ppp_local", "100.64.1.5"},
          {"ppp_remote", "10.0.0.1/32"},
          {"network", "100.64.0.0/22"}},
         R"({"zeta": 1, "name": "ppp0", "ip": "100.64.0.9", "alpha": [1, 2]})",
         R"({"ip": "100.64.1.5", "gateway": "10.0.0.1", "network": "100.64.0.0/22", "netmask": "255.255.252.0"})",
         "{\n    \"alpha\": [\n        1,\n        2\n    ],\n    \"gateway\": \"10.0.0.1\",\n    \"ip\": "
         "\"100.64.1.5\",\n"
         "    \"name\": \"ppp0\",\n    \"netmask\": \"255.255.252.0\",\n    \"network\": \"100.64.0.0/22\",\n"
         "    \"zeta\": 1\n}",
         R"(INFO | Services.update_pppoe_information: {"zeta": 1, "name": "ppp0", "ip": "100.64.1.5", "alpha": [1, 2], "network": "100.64.0.0/22", "netmask": "255.255.252.0", "gateway": "10.0.0.1"} set to /etc/vesk/8.config file.)"},
        {"without a network",
         {{"interface", "ppp0"}, {"ppp_local", "100.64.1.6"}, {"ppp_remote", "10.0.0.2"}},
         R"({"network": "100.64.0.0/22", "netmask": "255.255.252.0"})",
         R"({"ip": "100.64.1.6", "gateway": "10.0.0.2", "network": "100.64.0.0/22", "netmask": "255.255.252.0"})",
         "{\n    \"gateway\": \"10.0.0.2\",\n    \"ip\": \"100.64.1.6\",\n    \"netmask\": "
         "\"255.255.252.0\",\n"
         "    \"network\": \"100.64.0.0/22\"\n}",
         nullptr},
        {"no file yet: written from the row",
         {{"interface", "ppp0"},
          {"ppp_local", "100.64.1.7"},
          {"ppp_remote", "10.0.0.3"},
          {"network", "100.64.0.0/22"}},
         nullptr,
         R"({"ip": "100.64.1.7", "gateway": "10.0.0.3", "network": "100.64.0.0/22", "netmask": "255.255.252.0"})",
         "{\n    \"gateway\": \"10.0.0.3\",\n    \"group\": null,\n    \"id\": 8,\n    \"ip\": "
         "\"100.64.1.7\",\n"
         "    \"mac\": null,\n    \"name\": \"ppp0\",\n    \"netmask\": \"255.255.252.0\",\n"
         "    \"network\": \"100.64.0.0/22\",\n    \"static\": null,\n    \"type\": \"pppoe\",\n    "
         "\"version\": null\n}",
         "INFO | Services.update_pppoe_information: Setting interface config by interface id: 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        redis({"DEL", "celery"}, vesk::testing::kRedisPort, 3);
        fs::remove(kPppFile);
        if (c.existing_file) write_file(kPppFile, c.existing_file);
        // The answer's body is not read.
        start({CannedReply{500, "{}"}, CannedReply{200, "no json"}});
        json kwargs = event(c.data);
        EXPECT_TRUE(services_->update_ppp(kwargs));
        EXPECT_EQ(row(8), c.row);
        EXPECT_EQ(read_file(kPppFile), c.file);
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << info_lines().back();
        }
        const auto sent = puts();
        ASSERT_EQ(sent.size(), 2u);
        const json stored = json::parse(row(8));
        // The PUT sends null for network and netmask even when the event named a network and the
        // row holds both. Address and gateway are the stored ones, so a remote given with /32 goes
        // out without it.
        EXPECT_EQ(sent[1].body, R"({"id": 8, "name": "ppp0", "ip": ")" + stored["ip"].get<std::string>() +
                                    R"(", "network": null, "netmask": null, "gateway": ")" +
                                    stored["gateway"].get<std::string>() + "\"}");
        EXPECT_EQ(sent[1].body, sent[0].body);
        EXPECT_EQ(sent[1].header("Authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(rebuilds().size(), 1u);
        // With braces this is a single wait of 5 seconds, for the one refused PUT, not five waits.
        EXPECT_EQ(waits_, std::vector<double>{5});
        EXPECT_TRUE(logged("INFO | PPP UPDATE: Failed to send ppp update. Retrying in 5 seconds"));
    }
}

TEST_F(Updates, RefusedValuesReachNothing) {
    struct Case {
        const char* what;
        bool ppp;
        json data;
    };
    const json wan = {
        {"interface", "eth1"}, {"ip", "192.0.2.77"}, {"netmask", "255.255.255.0"}, {"gateway", "192.0.2.1"}};
    const json ppp = {{"interface", "ppp0"},
                      {"ppp_local", "100.64.1.5"},
                      {"ppp_remote", "10.0.0.1"},
                      {"network", "100.64.0.0/22"}};
    // Takes the map by value, so each case differs from the good one in a single member. A null
    // value stays in the map as null; the key is not removed.
    const auto with = [](json data, const char* key, const json& value) {
        data[key] = value;
        return data;
    };
    const std::vector<Case> cases = {
        {"a newline in the name", false, with(wan, "interface", "eth1\nup")},
        {"a name like an option", false, with(wan, "interface", "-x")},
        {"a command after the address", false, with(wan, "ip", "1.2.3.4;reboot")},
        {"a newline after the gateway", false, with(wan, "gateway", "192.0.2.1\n")},
        {"a netmask with a hole", false, with(wan, "netmask", "255.0.255.0")},
        {"no address", false, with(wan, "ip", nullptr)},
        {"no ppp_remote", true, with(ppp, "ppp_remote", nullptr)},
        {"a remote like an option", true, with(ppp, "ppp_remote", "-x")},
        {"a local address with a command", true, with(ppp, "ppp_local", "1.2.3.4;reboot")},
        {"a network with a command", true, with(ppp, "network", "10.0.0.0/8;reboot")},
        {"a network with host bits", true, with(ppp, "network", "100.64.0.1/22")},
        {"data that is no map", false, json::array({1})},
        {"data text that is no JSON", false, "{"},
    };
    const std::string wan_row = row(7), ppp_row = row(8);
    // Gives the PPPoE cases a file they could spoil; it is compared after the loop.
    write_file(kPppFile, R"({"ip": "100.64.0.9"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = error_lines().size();
        json kwargs = event(c.data);
        EXPECT_FALSE(c.ppp ? services_->update_ppp(kwargs) : services_->update_wan(kwargs));
        const auto errors = error_lines();
        // Exactly one line per refusal, and the method answers false instead of throwing.
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_EQ(errors.back().rfind(
                      c.ppp ? "ERROR | services.update_ppp: Error occured while updating ppp. Err: "
                            : "ERROR | services.update_wan: Error occured while updating wan. Err: ",
                      0),
                  0u)
            << errors.back();
    }
    // One check after the loop covers all cases, as nothing in between puts a row, a file or the
    // cloud back.
    EXPECT_EQ(row(7), wan_row);
    EXPECT_EQ(row(8), ppp_row);
    EXPECT_EQ(read_file(kPppFile), R"({"ip": "100.64.0.9"})");
    EXPECT_TRUE(puts().empty());
    EXPECT_TRUE(waits_.empty());

    // An id that names no file is refused before the row is written.
    mysql("INSERT INTO network_interfaces (id, name, type) VALUES (12, 'eth2', 'wan')");
    // The key of the `wan` record is taken as the id, although the table has 12 for this name. Put
    // into the path of an interface file, "../7" would lead out of /etc/vesk.
    kv("wan").json_set("../7", ".", json{{"name", "eth2"}});
    json kwargs = event(with(wan, "interface", "eth2"));
    EXPECT_FALSE(services_->update_wan(kwargs));
    EXPECT_EQ(row(12), R"({"ip": null, "gateway": null, "network": null, "netmask": null})");
    EXPECT_TRUE(puts().empty());
    EXPECT_TRUE(rebuilds().empty());
}

TEST_F(Updates, AnUnknownUplinkAndAnEventWithoutData) {
    // Neither a `wan` record nor a row knows eth5. That gives a warning and no error line, and the
    // gateway missing from the event is logged as None.
    json kwargs = event({{"interface", "eth5"}, {"ip", "192.0.2.77"}, {"netmask", "255.255.255.0"}});
    EXPECT_FALSE(services_->update_wan(kwargs));
    EXPECT_EQ(
        error_lines(),
        std::vector<std::string>{
            "WARNING | Update WAN Information: No id found for wan eth5. Aborting information update."});
    EXPECT_TRUE(logged("INFO | services.update_wan: eth5, 192.0.2.77, 255.255.255.0, None"));
    json ppp = event({{"interface", "ppp5"}, {"ppp_remote", "10.0.0.1"}});
    EXPECT_FALSE(services_->update_ppp(ppp));
    json no_data = {{"id", "ev-2"}, {"payload", json::object()}};
    EXPECT_FALSE(services_->update_wan(no_data));
    EXPECT_TRUE(puts().empty());
}

TEST_F(Updates, ASilentCloudRunsIntoTheTimeOutFiveTimes) {
    // The reply is held back for 2500 ms against a time-out of half a second, so each of the five
    // attempts gives up before it arrives.
    start({CannedReply{200, "{}", "application/json", 2500}});
    services_->update_timeout = 0.5;
    json kwargs = event({{"interface", "eth1"}, {"ip", "192.0.2.77"}, {"netmask", "255.255.255.0"}});
    EXPECT_FALSE(services_->update_wan(kwargs));
    EXPECT_EQ(waits_, std::vector<double>(5, 5));
    // No attempt got a 200, so no rebuild is queued, just as after five refusals.
    EXPECT_TRUE(rebuilds().empty());
    int failures = 0;
    for (const auto& line : error_lines()) failures += line.rfind("ERROR | WAN UPDATE: ", 0) == 0;
    EXPECT_EQ(failures, 5);
    EXPECT_EQ(lines_holding_the_token(), 0);
}

TEST_F(Updates, TheProcessShowsTheWorkersNameAsItsTitle) {
    platform::logging::set_process_name("ForkPoolWorker-7");
    json kwargs = event({{"interface", "eth1"}, {"ip", "192.0.2.77"}, {"netmask", "255.255.255.0"}});
    EXPECT_TRUE(services_->update_wan(kwargs));
    EXPECT_EQ(platform::proctitle::current_title(), "ForkPoolWorker-7");
    // Only the remote address is given: a missing ppp_local or network does not stop the update,
    // while a null ppp_remote is refused.
    json ppp = event({{"interface", "ppp0"}, {"ppp_remote", "10.0.0.1"}});
    // The name changes between the two calls, so the second check cannot pass on the title that
    // update_wan left behind.
    platform::logging::set_process_name("ForkPoolWorker-8");
    EXPECT_TRUE(services_->update_ppp(ppp));
    EXPECT_EQ(platform::proctitle::current_title(), "ForkPoolWorker-8");
    // The name belongs to the whole process and would otherwise carry over into tests that run
    // after this one.
    platform::logging::set_process_name("MainProcess");
}

}  // namespace
}  // namespace services_test
