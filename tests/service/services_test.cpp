// The maintenance object on the sandbox's servers: built on a node without
// the cloud, its service URL file or its registration; the IPS recovery by
// the failure marker; the cloud endpoints by tag and the communication
// record; device events turned into registry calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/helper/product.hpp"
#include "library/system/settings.hpp"
#include "platform/json_text.hpp"
#include "tests/service/services_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_ca.hpp"

namespace services_test {
namespace {

using vesk::testing::read_file;

constexpr const char* kRegistration = "/etc/vesk/cloud_registration.json";
constexpr const char* kUrlFile = "/etc/vesk/service_urls.json";
// Kept in one constant because tests both write it to the registration and search request bodies,
// records and logs for it.
constexpr const char* kSecret = "s3cret-of-node";

// --- construction

class Construction : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        // Both files are removed before and after each test, since a test here may create either
        // one and a leftover would hide the case of a missing file.
        fs::remove(kRegistration);
        fs::remove(kUrlFile);
    }
    void TearDown() override {
        fs::remove(kRegistration);
        fs::remove(kUrlFile);
    }
    // The cloud's settings service over HTTPS on 443, trusted by this test's
    // thread alone: its host name and authority reach the resolver and the
    // trust store through private mounts, never through the shared files.
    std::unique_ptr<vesk::testing::FakeCloud> settings_service() {
        // Asked from the same product helper as the expected endpoint URLs, so the certificate,
        // the hosts entry and the listening server all carry one name.
        const std::string host =
            library::helper::product::get_domain(library::system::settings::Settings::settings_service);
        const fs::path folder = vesk::testing::sandbox_dir() / "services-test";
        const auto certificates = vesk::testing::make_test_certificates(folder / "ca", {host});
        // The existing entries are kept and one is added, so names that resolved before still do.
        // Both files must be complete before they are mounted over the originals, because the
        // originals are read to build them.
        write_file(folder / "hosts", read_file("/etc/hosts") + "127.0.0.1 " + host + "\n");
        write_file(folder / "bundle", read_file(kBundle) + read_file(certificates.ca));
        vesk::testing::bind_privately_over(folder / "hosts", "/etc/hosts");
        vesk::testing::bind_privately_over(folder / "bundle", kBundle);
        auto cloud = std::make_unique<vesk::testing::FakeCloud>(certificates.cert.string(),
                                                                certificates.key.string(), 443);
        // The map sits two levels down, under results and service_urls; the test expects
        // service_urls() to return just that inner object, with its key order and the trailing
        // slash of the log address unchanged.
        cloud->on("GET", "/",
                  {{200, R"({"status": true, "results": {"service_urls": {"log": "https://log.example/",)"
                         R"( "config": "https://config.example"}}})"}});
        // The caller must keep the returned object for as long as the service has to answer.
        return cloud;
    }

    static constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
};

TEST_F(Construction, ANodeWithoutCloudUrlsOrRegistrationIsBuiltAndTheMapArrivesAtFirstUse) {
    // Writing at the root path replaces the whole document from SetUp, so site_id and node_id are
    // absent rather than 2 and 3, and both optionals stay empty.
    kv("config").json_set("credential", ".", json{{"sdn_id", 1}});
    auto services = make_services();
    EXPECT_FALSE(services->node_id);
    EXPECT_FALSE(services->site_id);
    EXPECT_EQ(services->get_endpoints("id"), "");
    EXPECT_EQ(services->get_endpoints("key"), "");
    // The raw string is two quote characters, the compact form of an empty JSON string: the field
    // is present and empty, not null.
    EXPECT_EQ(platform::json_text::compact(services->get_cloud_comm_settings()["client_id"]), R"("")");
    // None of the reads above may have created the URL file as a side effect.
    EXPECT_FALSE(fs::exists(kUrlFile));

    // Without the registration the map cannot be fetched; the next use tries again.
    EXPECT_ANY_THROW(services->service_urls());
    // Written only after the failed attempt, on the same object, which shows that a failure is not
    // remembered.
    write_file(kRegistration, std::string(R"({"client_id": "node-3", "client_secret": ")") + kSecret + "\"}");
    auto cloud = settings_service();
    EXPECT_EQ(platform::json_text::compact(services->service_urls()),
              R"({"log": "https://log.example/", "config": "https://config.example"})");
    // One request for the whole test so far. The size is asserted, not just expected, because the
    // next line indexes the list.
    ASSERT_EQ(cloud->requests().size(), 1u);
    EXPECT_EQ(cloud->requests()[0].params.find("client_id")->second, "node-3");

    // Kept once read: neither the file nor the cloud is asked again.
    cloud.reset();
    // With the server gone and the file removed, the next answer can only come from the map the
    // object holds. The registration file stays, since the id and the key are still looked up
    // below.
    fs::remove(kUrlFile);
    EXPECT_EQ(services->service_urls()["config"], "https://config.example");
    EXPECT_EQ(services->get_endpoints("id"), "node-3");
    EXPECT_EQ(services->get_endpoints("key"), kSecret);
}

TEST_F(Construction, TheIdsComeFromTheCredentialDocument) {
    auto services = make_services();
    EXPECT_EQ(services->site_id, 2);
    EXPECT_EQ(services->node_id, 3);
}

// --- IPS recovery

TEST_F(ServicesTest, SignatureRecoveryRunsOnlyWhileTheMarkerHoldsOne) {
    struct Case {
        const char* what;
        const char* value;  // nullptr: no key
        std::vector<std::string> calls;
        bool raises;
    };
    // The marker is read as a number, not compared as text: "01" counts as 1, while "0" and "2"
    // start nothing. An empty value is treated like a missing key, but a word that is no number
    // raises.
    const std::vector<Case> cases = {
        {"missing", nullptr, {}, false},
        {"empty", "", {}, false},
        {"1", "1", {"rebuild_signatures recovery"}, false},
        {"01", "01", {"rebuild_signatures recovery"}, false},
        {"0", "0", {}, false},
        {"2", "2", {}, false},
        {"a word", "abc", {}, true},
    };
    auto services = make_services();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One object serves all the cases, so the record is emptied before each to keep calls of
        // the previous case out of the comparison.
        gardal_->calls.clear();
        // Only a null pointer deletes the key. The empty string is a valid pointer and is stored,
        // which keeps the "missing" and "empty" cases distinct.
        if (c.value)
            vesk::testing::redis({"SET", "IPS_UPDATE_FAILED", c.value}, vesk::testing::kRedisPort, 1);
        else
            vesk::testing::redis({"DEL", "IPS_UPDATE_FAILED"}, vesk::testing::kRedisPort, 1);
        if (c.raises)
            EXPECT_ANY_THROW(services->recover_gardal_signatures());
        else
            EXPECT_NO_THROW(services->recover_gardal_signatures());
        // Checked for the raising case as well: its expected list is empty, so the error must come
        // before any rebuild is requested.
        EXPECT_EQ(gardal_->calls, c.calls);
        // The marker is the IPS library's to clear.
        EXPECT_EQ(vesk::testing::redis({"GET", "IPS_UPDATE_FAILED"}, vesk::testing::kRedisPort, 1),
                  c.value ? c.value : "(nil)");
    }
    // The last case left the record empty and the marker holding a word, so exactly one plain
    // rebuild here also shows that this call does not depend on the marker.
    services->rebuild_gardal();
    EXPECT_EQ(gardal_->calls, std::vector<std::string>{"rebuild"});
}

TEST_F(ServicesTest, TheRealFacadeWithoutTheFlagRebuildsNothing) {
    // Built directly instead of through make_services, so the facade is the one the constructor
    // installs.
    Services services;
    ASSERT_NE(services.gardal, nullptr);
    // The key has to be gone before the call, because here a recovery would reach the real facade
    // instead of a recorder.
    vesk::testing::redis({"DEL", "IPS_UPDATE_FAILED"}, vesk::testing::kRedisPort, 1);
    EXPECT_NO_THROW(services.recover_gardal_signatures());
    EXPECT_EQ(vesk::testing::redis({"GET", "IPS_UPDATE_FAILED"}, vesk::testing::kRedisPort, 1), "(nil)");
}

// --- node health

TEST_F(ServicesTest, EachMonitorRunPostsItsOwnHeartbeat) {
    vesk::testing::FakeCloud cloud;
    cloud.on("POST", "/heartbeat", vesk::testing::CannedReply{200, "{}"});
    cloud.on("POST", "/diagnostics", vesk::testing::CannedReply{200, "{}"});
    write_file(kRegistration, std::string(R"({"client_id": "node-3", "client_secret": ")") + kSecret + "\"}");
    // The fake cloud's own address is stored as the log service, which is where both posts are
    // sent.
    write_file(kUrlFile, "{\"log\": \"" + cloud.url() + "\"}");
    kv("config").json_set("Cloud", ".", json{{"token", "tok-1"}});
    auto services = make_services();
    services->heartbeat();
    // A heartbeat asked for before any monitor run sends nothing; the posts counted below come
    // from the two runs that follow.
    EXPECT_TRUE(cloud.requests().empty());
    services->monitor();
    services->monitor();
    int heartbeats = 0;
    // Requests are counted by path, since a run may also post diagnostics. The total number of
    // requests is deliberately not fixed.
    for (const auto& request : cloud.requests()) {
        heartbeats += request.path == "/heartbeat";
        EXPECT_EQ(request.body.find(kSecret), std::string::npos);
    }
    EXPECT_EQ(heartbeats, 2);
    // This test uses the plain fixture, whose shown part does not remove these files, so it cleans
    // up itself. The checks above are EXPECTs, which let a failing test still get here.
    fs::remove(kRegistration);
    fs::remove(kUrlFile);
}

// --- cloud endpoints

class Endpoints : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        write_file(kRegistration,
                   std::string(R"({"client_id": "node-3", "client_secret": ")") + kSecret + "\"}");
        // The entries cover the shapes a lookup must handle: one trailing slash, two, none, and a
        // value that is a number.
        write_file(kUrlFile, R"({"auth": "https://auth.example/", "log": "https://log.example//",)"
                             R"( "config": "https://config.example", "device": 7})");
    }
    void TearDown() override {
        fs::remove(kRegistration);
        fs::remove(kUrlFile);
    }
};

TEST_F(Endpoints, EachTagAnswersItsItemAndEveryOtherTagNothing) {
    const std::string product_user = library::helper::product::get_url("user");
    const std::string product_captive = library::helper::product::get_url("captive");
    const std::string product_device = library::helper::product::get_url("device");
    // Trailing slashes are all dropped, so the log address loses both of its own. User and captive
    // have no entry in the file and device has one that is not text; all three fall back to the
    // product's URL. Tags match exactly: another case, a space before or after, an empty tag or no
    // tag gives an empty string.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"auth", "https://auth.example"},
        {"config", "https://config.example"},
        {"user", product_user},
        {"captive", product_captive},
        {"device", product_device},  // an entry that is no text
        {"log", "https://log.example"},
        {"id", "node-3"},
        {"key", kSecret},
        {std::nullopt, ""},
        {"", ""},
        {"Auth", ""},
        {"KEY", ""},
        {" auth", ""},
        {"auth ", ""},
        {"gate", ""},
    };
    auto services = make_services();
    for (const auto& [tag, expected] : cases) {
        SCOPED_TRACE(tag ? "\"" + *tag + "\"" : "none");
        EXPECT_EQ(services->get_endpoints(tag), expected);
    }
    // Read at each call.
    write_file(kUrlFile, R"({"auth": "https://other-auth.example"})");
    EXPECT_EQ(services->get_endpoints("auth"), "https://other-auth.example");
    // The registration is replaced under the living object, and the new id must show at once. This
    // differs from service_urls(), which keeps its map after the first successful read.
    write_file(kRegistration, R"({"client_id": "node-4", "client_secret": "x"})");
    EXPECT_EQ(services->get_endpoints("id"), "node-4");
}

TEST_F(Endpoints, TheCommunicationRecordHasFiveFieldsAndNoSecret) {
    auto services = make_services();
    const json record = services->get_cloud_comm_settings();
    EXPECT_EQ(platform::json_text::compact(record),
              R"({"client_id": "node-3", "log": "https://log.example", "config": "https://config.example", )"
              R"("user": ")" +
                  library::helper::product::get_url("user") + R"(", "auth": "https://auth.example/node"})");
    EXPECT_EQ(record.dump().find(kSecret), std::string::npos);

    // An auth address that is empty gives "/node"; no registration, an empty id.
    write_file(kUrlFile, R"({"auth": ""})");
    fs::remove(kRegistration);
    // An empty auth entry is still text, so it does not fall back to a product URL as a number
    // does.
    const json bare = services->get_cloud_comm_settings();
    EXPECT_EQ(bare["auth"], "/node");
    EXPECT_EQ(bare["client_id"], "");
    // The record keeps its shape when sources are missing: fields turn empty or fall back, but
    // none is left out.
    EXPECT_EQ(bare.size(), 5u);
    EXPECT_EQ(lines_with(kSecret), 0);
}

// --- device events

json event_record(const std::string& task, const json& payload) {
    // The task name goes under the outer "event" key, while the word add or remove sits inside the
    // payload's data. Tests can therefore set the two against each other. Each inner pair starts
    // with a string, which makes the braces an object and not an array.
    return {{"id", "ev-1"}, {"event", task}, {"payload", payload}, {"created_at", "now"}};
}

TEST_F(ServicesTest, DeviceEventsBecomeRegistryCallsByTheirEventWord) {
    // The "other" field is there to be dropped: it must not appear among the registry arguments.
    const json add = {{"event", "add"}, {"mac", "02:00:00:00:00:0a"}, {"ip", "10.0.0.5"},
                      {"name", "cam"},  {"public_key", nullptr},      {"user_id", 12},
                      {"other", 1}};
    // The address appears in the log lines for a removal but is not passed to the registry, as
    // remove_call shows.
    const json remove = {{"event", "remove"}, {"mac", "02:00:00:00:00:0b"}, {"ip", "10.0.0.6"}};
    struct Case {
        const char* what;
        std::string task;
        json payload;
        std::string operation;  // "" for none
        json call;              // the arguments besides `parent`
        DeviceEventOutcome outcome;
        std::vector<std::string> lines;  // info lines after "Handling device event"
    };
    // The keys stand in the order the handler must produce, because the comparison is on text. The
    // ids 2 and 3 come from the credential document written in SetUp, not from the event.
    const json upsert_call = {{"mac", "02:00:00:00:00:0a"},
                              {"ip", "10.0.0.5"},
                              {"name", "cam"},
                              {"rebuild", true},
                              {"site_id", 2},
                              {"node_id", 3},
                              {"is_device_request", true},
                              {"public_key", nullptr},
                              {"user_id", 12}};
    const json remove_call = {{"mac", "02:00:00:00:00:0b"},
                              {"rebuild", true},
                              {"site_id", 2},
                              {"node_id", 3},
                              {"is_device_request", true}};
    const std::string info = "INFO | handle_device_event: ";
    // The word inside the data decides and the task name does not: "add" on device.remove still
    // upserts. The task counts only when that word is missing, and then device.remove removes
    // while device.upsert does nothing. Words are case-sensitive. Data may be a map or JSON text
    // of one; no data, or text such as "[1]" that parses to a list, fails. In the log lines a
    // missing address prints as None, but a missing name prints as nothing, which leaves the
    // trailing space. The force flag is passed on when the event carries it.
    const std::vector<Case> cases = {
        {"add on device.remove",
         "device.remove",
         {{"data", add}},
         "upsert",
         upsert_call,
         DeviceEventOutcome::done,
         {info + "Event information: add 02:00:00:00:00:0a 10.0.0.5 cam",
          info + "Added device: 02:00:00:00:00:0a 10.0.0.5 cam"}},
        {"remove as JSON text on device.upsert",
         "device.upsert",
         {{"data", remove.dump()}},
         "remove",
         remove_call,
         DeviceEventOutcome::done,
         {info + "Event information: remove 02:00:00:00:00:0b 10.0.0.6 ",
          info + "Removed device: 02:00:00:00:00:0b 10.0.0.6 "}},
        {"add with only a MAC",
         "device.upsert",
         {{"data", {{"event", "add"}, {"mac", "02:00:00:00:00:0c"}, {"name", ""}}}},
         "upsert",
         {{"mac", "02:00:00:00:00:0c"},
          {"ip", nullptr},
          {"name", ""},
          {"rebuild", true},
          {"site_id", 2},
          {"node_id", 3},
          {"is_device_request", true},
          {"public_key", nullptr},
          {"user_id", nullptr}},
         DeviceEventOutcome::done,
         {info + "Event information: add 02:00:00:00:00:0c None ",
          info + "Added device: 02:00:00:00:00:0c None "}},
        {"wrong case",
         "device.upsert",
         {{"data", {{"event", "Add"}, {"mac", "02:00:00:00:00:0a"}}}},
         "",
         nullptr,
         DeviceEventOutcome::no_action,
         {info + "Event information: Add 02:00:00:00:00:0a None "}},
        {"REMOVE",
         "device.remove",
         {{"data", {{"event", "REMOVE"}, {"mac", "02:00:00:00:00:0a"}}}},
         "",
         nullptr,
         DeviceEventOutcome::no_action,
         {info + "Event information: REMOVE 02:00:00:00:00:0a None "}},
        {"a controller's removal",
         "device.remove",
         {{"data", {{"mac", "02:00:00:00:00:0b"}, {"force", true}}}},
         "remove",
         {{"mac", "02:00:00:00:00:0b"},
          {"rebuild", true},
          {"site_id", 2},
          {"node_id", 3},
          {"is_device_request", true},
          {"force", true}},
         DeviceEventOutcome::done,
         {info + "Event information: None 02:00:00:00:00:0b None ",
          info + "Removed device: 02:00:00:00:00:0b None "}},
        {"no event word on device.upsert",
         "device.upsert",
         {{"data", {{"mac", "02:00:00:00:00:0b"}, {"force", true}}}},
         "",
         nullptr,
         DeviceEventOutcome::no_action,
         {info + "Event information: None 02:00:00:00:00:0b None "}},
        {"no data", "device.upsert", {{"success", true}}, "", nullptr, DeviceEventOutcome::failed, {}},
        {"data that is no map",
         "device.upsert",
         {{"data", "[1]"}},
         "",
         nullptr,
         DeviceEventOutcome::failed,
         {}},
    };
    auto services = make_services();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry_->calls.clear();
        // An index into the lines of this test, so each case can be checked against its own output
        // although one log collects them all.
        const auto before = info_lines().size();
        json kwargs = event_record(c.task, c.payload);
        // Copied before the call, so the parent argument is compared with the event as it was
        // sent, even if the handler changes its input.
        const json original = kwargs;
        EXPECT_EQ(services->handle_device_event(kwargs), c.outcome);

        if (c.operation.empty()) {
            EXPECT_TRUE(registry_->calls.empty());
        } else {
            // Stops the test when the count is wrong, because the lines below index the first
            // call.
            ASSERT_EQ(registry_->calls.size(), 1u);
            EXPECT_EQ(registry_->calls[0].first, c.operation);
            // A copy, so that removing the parent leaves the record itself intact. The parent is
            // checked first and on its own since it repeats the whole event.
            json call = registry_->calls[0].second;
            EXPECT_EQ(call["parent"], original);
            call.erase("parent");
            EXPECT_EQ(platform::json_text::compact(call), platform::json_text::compact(c.call));
        }
        auto lines = info_lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        ASSERT_FALSE(lines.empty());
        // Finding the text at position 0 means the line starts with it. The printed arguments
        // after the brace are not checked, and the line is then dropped so that the rest can be
        // compared in full.
        EXPECT_EQ(lines[0].rfind(info + "Handling device event. kwargs: {", 0), 0u) << lines[0];
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.lines);
    }
    const auto errors = error_lines();
    // Two of the cases end in failure, the one without data and the one whose data is a list, and
    // each logs one error. The cases that take no action log none.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& line : errors)
        EXPECT_EQ(
            line.rfind("ERROR | handle_device_event: Error occured while handling device event. Err: ", 0),
            0u)
            << line;
}

TEST_F(ServicesTest, ARaisingOrRefusingRegistryFailsTheEvent) {
    auto services = make_services();
    // The same event is sent three times below, so only the registry's behaviour differs between
    // the calls.
    json kwargs = event_record("device.upsert", {{"data", {{"event", "add"}, {"mac", "02:00:00:00:00:0a"}}}});

    registry_->raise = true;
    EXPECT_EQ(services->handle_device_event(kwargs), DeviceEventOutcome::failed);
    // A throw leaves the handler before the success line is written, and the exception's own text
    // ends up in the error line.
    EXPECT_EQ(lines_with("Added device: "), 0);
    EXPECT_EQ(
        error_lines(),
        std::vector<std::string>{
            "ERROR | handle_device_event: Error occured while handling device event. Err: registry failure"});

    registry_->raise = false;
    // Both false and null count as a refusal, although the registry returned normally.
    for (const json& answer : {json(false), json()}) {
        registry_->answer = answer;
        EXPECT_EQ(services->handle_device_event(kwargs), DeviceEventOutcome::failed) << answer;
    }
    // One line for each refused call and none for the raising one: the line is written once the
    // registry returns, whatever it answered. The outcome, not this line, tells whether the device
    // was accepted.
    EXPECT_EQ(lines_with("Added device: "), 2);
    // One raising call and two refused ones; the recorder notes a call before it throws, and no
    // failure leads to a retry.
    EXPECT_EQ(registry_->calls.size(), 3u);
}

}  // namespace
}  // namespace services_test
