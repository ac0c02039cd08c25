// The block-page redirector's Redirector against the stand-in cloud (this
// test runs in a network namespace of its own): the user look-up, the posted
// incident record and the redirect target.

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <regex>

#include "reader_support.hpp"
#include "service/scanredirect.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using service::scanredirect::Redirector;
using json = service::scanredirect::json;
using platform::http_server::Request;
using vesk::testing::CannedReply;
using namespace scanredirect_test;

// Runs a Redirector against a fake cloud and a scratch folder, and checks both what it returns and
// which requests the cloud recorded. A test writes the service URL map, sets canned replies and
// then calls make(); the map has to be in place first because the constructor reads it, while the
// devices file and the replies may change between calls on one Redirector. A user look-up goes to
// the devices file and turns to the cloud when that file is missing. A full request posts an
// incident record and builds the redirect target from the id in the reply.
const std::string kSignedIn = R"({"status": true, "results": {"token": "new-token"}})";

// The multimap orders parameters by name, so they reach the request in key order, not in the order
// a test wrote them; a repeated name would be kept.
Request query(std::multimap<std::string, std::string> values) {
    Request request;
    request.method = "GET";
    request.path = "/";
    request.query.assign(values.begin(), values.end());
    return request;
}

// GoogleTest builds a new fixture for each test, so the cloud's replies and recorded requests
// start afresh. The folder on disk does not, which is why SetUp wipes it.
class RedirectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        lines = capture();
        folder = vesk::testing::sandbox_dir() / "scanredirect-redirector";
        // A devices file left by an earlier test would hide the missing-file case, which the cloud
        // look-up test depends on.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // The default map has no "user" entry, so a look-up without a devices file asks nothing of
        // the cloud unless a test adds one.
        write_urls(json{{"auth", cloud.url()}, {"log", cloud.url() + "/log"}, {"gate", "https://gate.test"}});
        vesk::testing::write_file(folder / "cloud_registration.json",
                                  R"({"client_id": "node-7", "client_secret": "s3cret-value"})");
        // The token in this reply is the one the tests later expect as "Bearer new-token" in the
        // Authorization header.
        cloud.on("POST", "/node", CannedReply{200, kSignedIn});
        ::setenv("TZ", "UTC-3", 1);
    }
    // TZ belongs to the whole process, so it must not outlast the test that set it.
    void TearDown() override { ::unsetenv("TZ"); }

    // Also records the path in settings, so it must run before make(). A Redirector that already
    // exists keeps the map it read.
    void write_urls(const json& urls) {
        settings.service_urls_file = (folder / "service_urls.json").string();
        vesk::testing::write_file(settings.service_urls_file, urls.dump());
    }
    std::unique_ptr<Redirector> make() {
        auto made = std::make_unique<Redirector>(io, settings, folder / "cloud_registration.json");
        made->devices_file = folder / "devices";
        // Pauses taken through this hook return at once, so the failing sign-in and the
        // unreachable cloud cost the tests no waiting time.
        made->cloud.sleep = [](library::system::settings::Seconds) {};
        return made;
    }
    // A test that never calls this leaves the file missing, which is a different case from an
    // empty file.
    void devices(const std::string& text) { vesk::testing::write_file(folder / "devices", text); }
    // The argument is JSON text pasted in as it stands, not a string value, so a caller can pass
    // an object, a list or a bare true, and must quote text itself.
    void answer_incident(const std::string& results) {
        cloud.on("POST", "/log/traffic", CannedReply{200, R"({"status": true, "results": )" + results + "}"});
    }
    // The cloud also records sign-ins and group look-ups, so counting all its requests would not
    // count incidents.
    std::vector<vesk::testing::RecordedRequest> posted() {
        std::vector<vesk::testing::RecordedRequest> found;
        for (auto& request : cloud.requests())
            if (request.path == "/log/traffic") found.push_back(request);
        return found;
    }

    boost::asio::io_context io;
    vesk::testing::FakeCloud cloud;
    library::system::settings::Settings settings;
    std::filesystem::path folder;
    std::shared_ptr<Lines> lines;
};

const char* kDevices = R"({"Users": {
  "10": [{"ip": "10.0.0.5", "mac": "aa:aa:aa:aa:aa:10"}],
  "2": [{"ip": "10.0.0.7", "mac": "aa:aa:aa:aa:aa:21"}, {"ip": "10.0.0.7", "mac": "aa:aa:aa:aa:aa:22"},
        {"ip": "10.0.0.5", "mac": "aa:aa:aa:aa:aa:02"}],
  "3": [{"ip": "10.0.1.1"}, {"ip": "10.0.1.2", "mac": null}, {"ip": "10.0.1.3", "mac": "null"},
        {"ip": "10.0.1.4", "mac": ""}, {"ip": 1}]
}})";

TEST_F(RedirectorTest, UserLookUpInTheDevicesFile) {
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> ip;
        json expected;
    };
    // No match is an object with both members null, not a bare null, so callers can read user_id
    // without testing first.
    const json none = json{{"user_id", nullptr}, {"mac", nullptr}};
    const std::vector<Case> cases = {
        {"first user in sorted order", kDevices, "10.0.0.5",
         json{{"user_id", "10"}, {"mac", "aa:aa:aa:aa:aa:10"}}},
        {"first record within a user", kDevices, "10.0.0.7",
         json{{"user_id", "2"}, {"mac", "aa:aa:aa:aa:aa:21"}}},
        {"mac absent", kDevices, "10.0.1.1", json{{"user_id", "3"}, {"mac", nullptr}}},
        {"mac null", kDevices, "10.0.1.2", json{{"user_id", "3"}, {"mac", nullptr}}},
        {"mac \"null\"", kDevices, "10.0.1.3", json{{"user_id", "3"}, {"mac", nullptr}}},
        {"mac empty", kDevices, "10.0.1.4", json{{"user_id", "3"}, {"mac", nullptr}}},
        {"no match", kDevices, "10.9.9.9", none},
        {"an address compared as text", kDevices, "1", none},
        {"no source", kDevices, std::nullopt, none},
        {"empty source", kDevices, "", none},
        {"an empty file", "", "10.0.0.5", none},
        {"an empty map", "{}", "10.0.0.5", none},
        {"no Users", R"({"Other": 1})", "10.0.0.5", none},
        {"false", "false", "10.0.0.5", none},
        {"true", "true", "10.0.0.5", none},
    };
    // One Redirector serves all the cases, so each rewritten file also has to replace whatever was
    // remembered from the one before.
    auto redirector = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices(c.file);
        EXPECT_EQ(redirector->get_user(c.ip), c.expected);
    }
    // An empty file or one without Users still counts as present: no case above may reach the
    // cloud, not even to sign in.
    EXPECT_TRUE(cloud.requests().empty());
    // Text that does not parse, or a list where a map or record is expected, throws. That differs
    // from "{}" or a bare true above, which simply name no user.
    for (const char* damaged :
         {"{\"Users\": ", "<html>", R"({"Users": [1]})", R"({"Users": {"1": {"ip": "x"}}})", "[1]"}) {
        SCOPED_TRACE(damaged);
        devices(damaged);
        EXPECT_ANY_THROW(redirector->get_user("10.0.0.5"));
    }
    std::filesystem::remove(folder / "devices");
    // A folder under the file's name exists but cannot be read as a file. That is an error, not
    // the missing-file case, which would give nulls here.
    std::filesystem::create_directories(folder / "devices");
    EXPECT_ANY_THROW(redirector->get_user("10.0.0.5"));
    std::filesystem::remove(folder / "devices");
}

TEST_F(RedirectorTest, AChangedDevicesFileIsReadAgain) {
    const auto file = folder / "devices";
    auto redirector = make();
    const auto user = [&] { return redirector->get_user("10.0.0.5")["user_id"]; };
    // Rewritten at once with other text of the same size.
    devices(R"({"Users": {"1": [{"ip": "10.0.0.5"}]}})");
    EXPECT_EQ(user(), "1");
    // Only one digit differs and the write follows at once, so neither the size nor a coarse
    // modification time is enough to notice the change.
    devices(R"({"Users": {"2": [{"ip": "10.0.0.5"}]}})");
    EXPECT_EQ(user(), "2");
    // A file left alone for a while is read once; its replacement is read.
    std::filesystem::last_write_time(file,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    // The time set a minute back makes the file look settled. Only the answers are checked here,
    // not how many reads they took.
    EXPECT_EQ(user(), "2");
    EXPECT_EQ(user(), "2");
    const auto replacement = folder / "devices.new";
    vesk::testing::write_file(replacement, R"({"Users": {"3": [{"ip": "10.0.0.5"}]}})");
    // The rename swaps in a different file in one step, with a recent modification time, so the
    // remembered "2" has to be dropped.
    std::filesystem::rename(replacement, file);
    EXPECT_EQ(user(), "3");
    // A record that cannot be read fails only the look-ups that reach it.
    devices(R"({"Users": {"1": [{"ip": "10.0.0.5"}], "2": ["x"], "3": [{"ip": "10.0.0.6"}]}})");
    // The walk stops at the first match: user "1" answers before the bad record of user "2" is
    // reached.
    EXPECT_EQ(user(), "1");
    // This address is held by user "3", behind the bad record, so the look-up throws before
    // finding it.
    EXPECT_ANY_THROW(redirector->get_user("10.0.0.6"));
    // An address nobody holds makes the walk pass every user, so it meets the bad record and
    // throws instead of giving nulls.
    EXPECT_ANY_THROW(redirector->get_user("10.0.0.9"));
}

// The runtime folder lies in /tmp, where another account may make it
// first: what `nobody` plants there names no user and holds no look-up.
TEST_F(RedirectorTest, APlantedDevicesFileIsNeverRead) {
    const std::filesystem::path planted = "/tmp/scanredirect-planted";
    // The command is wrapped in single quotes, so it must not contain one itself. runuser needs
    // the test to run as root.
    const auto as_nobody = [](const std::string& command) {
        return vesk::testing::sh("runuser -u nobody -- sh -c '" + command + "'").status;
    };
    // A file that names a user for the address, which nobody can read.
    const std::filesystem::path claim = "/tmp/scanredirect-claim";
    vesk::testing::write_file(claim,
                              R"({"Users": {"66": [{"ip": "10.0.0.5", "mac": "aa:aa:aa:aa:aa:66"}]}})");
    // Mode 0644 lets nobody copy the file. In the link case the target belongs to the test's own
    // account, so only the link and its folder show who planted it.
    std::filesystem::permissions(
        claim, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                   std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    const std::string devices = (planted / "devices").string();
    struct Case {
        const char* name;
        std::string plant;  // run as nobody
    };
    const std::vector<Case> cases = {
        {"a pipe in nobody's folder", "mkfifo " + devices},
        {"nobody's file in nobody's folder", "cp " + claim.string() + " " + devices},
        {"a link in nobody's folder", "ln -s " + claim.string() + " " + devices},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case plants under the same name, so what the last one left has to go before mkdir
        // can succeed.
        std::filesystem::remove_all(planted);
        ASSERT_EQ(as_nobody("mkdir -m 0755 " + planted.string()), 0);
        ASSERT_EQ(as_nobody(c.plant), 0);
        auto redirector = make();
        redirector->devices_file = devices;
        // Opening a pipe for reading blocks until a writer comes, so the look-up runs on its own
        // thread and the test can time it.
        auto look_up = std::async(std::launch::async, [&] {
            try {
                return redirector->get_user("10.0.0.5");
            } catch (const std::exception&) {
                // Turning the exception into a value lets a refusal and an answer be compared in
                // the same way below.
                return json("refused");
            }
        });
        const bool answered = look_up.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // A reader stuck on the pipe is let go, so that the test can end.
        if (!answered) vesk::testing::sh("echo > " + devices);
        EXPECT_TRUE(answered) << "the look-up waited on what was planted";
        // get() waits without limit; the write to the pipe above is what keeps it from hanging
        // after a timeout.
        const json user = look_up.get();
        // Either a refusal or a null user will do; user "66" from the claim file fails. The
        // refusal is tested first because a JSON string cannot be indexed by "user_id".
        EXPECT_TRUE(user == json("refused") || user["user_id"].is_null()) << user.dump();
    }
    // These paths lie outside the sandbox folder, so no SetUp would clear them.
    std::filesystem::remove_all(planted);
    std::filesystem::remove(claim);
}

TEST_F(RedirectorTest, UserLookUpFromTheCloudWhenTheFileIsMissing) {
    struct Case {
        const char* name;
        std::string body;
        json expected;
    };
    const json none = json{{"user_id", nullptr}, {"mac", nullptr}};
    const std::vector<Case> cases = {
        {"Users", R"({"status": true, "results": {"Users": {"4": [{"ip": "10.0.0.5", "mac": "m4"}]}}})",
         json{{"user_id", "4"}, {"mac", "m4"}}},
        {"no Users", R"({"status": true, "results": {"groups": []}})", none},
        {"Users not a map", R"({"status": true, "results": {"Users": [1]}})", none},
        {"a list", R"({"status": true, "results": [1]})", none},
        {"true", R"({"status": true, "results": true})", none},
    };
    // The "user" entry switches the cloud look-up on; the request then goes to that URL with
    // "/groups" added.
    write_urls(json{{"auth", cloud.url()},
                    {"log", cloud.url() + "/log"},
                    {"gate", "https://gate.test"},
                    {"user", cloud.url() + "/user"}});
    auto redirector = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both replies are set again after the clear, so each case sees its own body and only its
        // own requests.
        cloud.clear();
        cloud.on("POST", "/node", CannedReply{200, kSignedIn});
        cloud.on("GET", "/user/groups", CannedReply{200, c.body});
        EXPECT_EQ(redirector->get_user("10.0.0.5"), c.expected);
        const auto requests = cloud.requests();
        // Calling back() on an empty vector is undefined, so the test must stop here if nothing
        // was sent.
        ASSERT_FALSE(requests.empty());
        // The last request is examined because a sign-in may come before it.
        EXPECT_EQ(requests.back().path, "/user/groups");
        EXPECT_EQ(requests.back().params.find("extended")->second, "true");
        EXPECT_EQ(requests.back().header("Authorization"), "Bearer new-token");
    }
    // Without a user service in the map: nothing is asked.
    write_urls(json{{"auth", cloud.url()}, {"log", cloud.url() + "/log"}, {"gate", "https://gate.test"}});
    cloud.clear();
    // A new Redirector is needed for the changed map to count.
    EXPECT_EQ(make()->get_user("10.0.0.5"), none);
    EXPECT_TRUE(cloud.requests().empty());
}

// The record as posted, its time masked.
std::string masked_time(std::string body) {
    // The closing quote must follow the seconds directly, so a time with a fraction or a zone
    // stays unmasked and the exact comparison of the body fails.
    static const std::regex stamp(R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")");
    return std::regex_replace(body, stamp, R"("time":"T")");
}

TEST_F(RedirectorTest, ThePostedRecord) {
    devices(kDevices);
    answer_incident(R"({"incident_id": 17})");
    struct Case {
        std::string url;
        std::string protocol;
        int port;
    };
    auto redirector = make();
    for (const Case& c : {Case{"https://x.test/a", "https", 443}, Case{"HTTPS://x.test/a", "HTTPS", 80},
                          Case{"ftp://x.test/a", "ftp", 80}, Case{"http://x.test:443/a", "http", 80},
                          Case{"https://x.test:8080/a", "https", 443}, Case{"x.test/a", "x.test/a", 80}}) {
        SCOPED_TRACE(c.url);
        cloud.clear();
        answer_incident(R"({"incident_id": 17})");
        const std::time_t before = std::time(nullptr);
        EXPECT_EQ(
            redirector->incident(query({{"url", c.url}, {"virus", "Eicar-Test"}, {"source", "10.0.0.5"}})),
            json(17));
        const auto sent = posted();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer new-token");
        const json url = c.url;
        EXPECT_EQ(
            masked_time(sent[0].body),
            R"([{"origin":"av","type":"drop","action":"drop","identifier":"Eicar-Test","signature_id":null,)"
            R"("severity":2,"time":"T","protocol":)" +
                json(c.protocol).dump() +
                R"(,"source":{"device":{"mac":"aa:aa:aa:aa:aa:10","ip":"10.0.0.5","os":null,"name":null},)"
                R"("group":{"id":null,"name":null},"user":{"id":"10","name":null},"port":null},)"
                R"("destination":{"device":{"mac":null,"ip":null,"os":null,"name":null},)"
                R"("group":{"id":null,"name":null},"user":{"id":null,"name":null},"url":)" +
                url.dump() + R"(,"port":)" + std::to_string(c.port) +
                R"(},"decision":{"action":"drop","reason":"virus","type":null,"rule_id":null}}])");
        // Local time (TZ UTC-3: three hours ahead of UTC), whole seconds, no zone.
        const std::string time = json::parse(sent[0].body)[0]["time"];
        std::tm expected{};
        // Adding the offset by hand and formatting as UTC gives the expected local hour without
        // using TZ: 10:20 UTC becomes hour 13.
        const std::time_t shifted = before + 3 * 3600;
        gmtime_r(&shifted, &expected);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H", &expected);
        // The first 13 characters run from the year to the hour. Minutes and seconds are left out
        // because time passes between the two clock readings.
        EXPECT_EQ(time.substr(0, 13), text) << time;
    }
    // No virus and no source: nulls, and no look-up.
    cloud.clear();
    answer_incident(R"({"incident_id": 17})");
    redirector->incident(query({{"url", "http://x"}}));
    const json record = json::parse(posted().at(0).body)[0];
    EXPECT_EQ(record["identifier"], nullptr);
    EXPECT_EQ(record["source"]["device"],
              json::parse(R"({"mac": null, "ip": null, "os": null, "name": null})"));
    EXPECT_EQ(record["source"]["user"]["id"], nullptr);
}

TEST_F(RedirectorTest, TheRedirectTarget) {
    struct Case {
        const char* name;
        std::string results;
        std::string target;
    };
    const std::string denied = "https://gate.test/access-denied";
    // The query is added only when results is an object whose incident_id is not false, 0 or empty
    // text. A true id is written "True", and line breaks, colons and spaces are percent-encoded,
    // so an id cannot start a header line of its own.
    const std::vector<Case> cases = {
        {"17", R"({"incident_id": 17})", denied + "?incident_id=17"},
        {"text id", R"({"incident_id": "ab-17"})", denied + "?incident_id=ab-17"},
        {"true", R"({"incident_id": true})", denied + "?incident_id=True"},
        {"false", R"({"incident_id": false})", denied},
        {"0", R"({"incident_id": 0})", denied},
        {"empty text", R"({"incident_id": ""})", denied},
        {"none", R"({"other": 1})", denied},
        {"false results", "false", denied},
        {"true results", "true", denied},
        {"a list", R"([{"incident_id": 17}])", denied},
        {"a number", "17", denied},
        {"a header split", R"({"incident_id": "1\r\nSet-Cookie: x"})",
         denied + "?incident_id=1%0D%0ASet-Cookie%3A%20x"},
    };
    devices(kDevices);
    auto redirector = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.clear();
        cloud.on("POST", "/node", CannedReply{200, kSignedIn});
        answer_incident(c.results);
        EXPECT_EQ(redirector->handle_request(query({{"url", "http://x"}})), c.target);
    }
    // A refused sign-in, and a cloud that is not there.
    cloud.clear();
    cloud.on("POST", "/node", CannedReply{401, "{}"});
    // Built anew so that no token obtained during the cases above can stand in for the refused
    // sign-in.
    auto refused = make();
    EXPECT_EQ(refused->handle_request(query({{"url", "http://x"}})), denied);
    EXPECT_TRUE(posted().empty());
    write_urls(json{
        {"auth", "http://127.0.0.1:1"}, {"log", "http://127.0.0.1:1/log"}, {"gate", "https://gate.test"}});
    // Failing to post costs only the incident id; the visitor is still sent to the denied page.
    EXPECT_EQ(make()->handle_request(query({{"url", "http://x"}})), denied);
}

// The service URLs are read when the Redirector is built: a later change
// reaches only a Redirector built after it.
TEST_F(RedirectorTest, TheServiceUrlsAreReadOnce) {
    devices(kDevices);
    answer_incident(R"({"incident_id": 17})");
    auto redirector = make();
    // Both the log and the gate URL change, so a second reading would show in the posted path as
    // well as in the target.
    write_urls(json{{"auth", cloud.url()}, {"log", cloud.url() + "/other"}, {"gate", "https://new.test"}});
    EXPECT_EQ(redirector->handle_request(query({{"url", "http://x"}})),
              "https://gate.test/access-denied?incident_id=17");
    // posted() counts only /log/traffic, so one entry proves that the incident went to the old log
    // URL.
    EXPECT_EQ(posted().size(), 1u);
    cloud.on("POST", "/other/traffic",
             CannedReply{200, R"({"status": true, "results": {"incident_id": 18}})"});
    EXPECT_EQ(make()->handle_request(query({{"url", "http://x"}})),
              "https://new.test/access-denied?incident_id=18");
}

TEST_F(RedirectorTest, FailuresThatEndTheRequest) {
    devices(kDevices);
    answer_incident(R"({"incident_id": 17})");
    // The url parameter is required, and its absence is found before anything is posted.
    EXPECT_ANY_THROW(make()->handle_request(query({{"virus", "v"}})));
    EXPECT_TRUE(posted().empty());
    // No gate: the incident is posted, then the request fails.
    write_urls(json{{"auth", cloud.url()}, {"log", cloud.url() + "/log"}});
    EXPECT_ANY_THROW(make()->handle_request(query({{"url", "http://x"}})));
    EXPECT_EQ(posted().size(), 1u);
    write_urls(json{{"auth", cloud.url()}, {"gate", "https://gate.test"}});
    // A missing log entry ends the request, unlike a log service that is merely unreachable, which
    // still gives the denied page.
    EXPECT_ANY_THROW(make()->handle_request(query({{"url", "http://x"}})));
    write_urls(json{{"log", cloud.url()}, {"gate", "https://gate.test"}});
    // Without an auth entry the Redirector cannot even be built, so no request is needed to see
    // the failure.
    EXPECT_ANY_THROW(make());
}

TEST_F(RedirectorTest, HostileQueriesGiveABodyThatParses) {
    devices(kDevices);
    const std::string big(64 * 1024, 'A');
    struct Case {
        const char* name;
        std::string value;
    };
    auto redirector = make();
    for (const Case& c : {Case{"CR LF", "a\r\nX-Injected: 1"}, Case{"quotes", "\"}],\"x\":\"'"},
                          Case{"64 KiB", big}, Case{"invalid UTF-8", "ab\xff\xfe\xc3"}}) {
        SCOPED_TRACE(c.name);
        cloud.clear();
        cloud.on("POST", "/node", CannedReply{200, kSignedIn});
        answer_incident(R"({"incident_id": 5})");
        // The same value fills all three parameters, so it passes through the user look-up too,
        // where it matches no address.
        EXPECT_EQ(
            redirector->handle_request(query({{"url", c.value}, {"virus", c.value}, {"source", c.value}})),
            "https://gate.test/access-denied?incident_id=5");
        const auto sent = posted();
        ASSERT_EQ(sent.size(), 1u);
        const json body = json::parse(sent[0].body);
        ASSERT_TRUE(body.is_array());
        ASSERT_EQ(body.size(), 1u);
        const std::string url = body[0]["destination"]["url"];
        // The name is a plain char pointer; making one side a std::string compares the text, not
        // the addresses.
        if (c.name == std::string("invalid UTF-8"))
            EXPECT_EQ(url, "ab\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
        else
            EXPECT_EQ(url, c.value);
        // The virus name gets the same repair as the URL: each of the bytes ff, fe and c3 becomes
        // one U+FFFD, written ef bf bd.
        EXPECT_EQ(body[0]["identifier"], body[0]["destination"]["url"]);
    }
}

}  // namespace
