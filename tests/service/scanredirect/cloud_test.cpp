// The redirector's cloud client against the stand-in cloud (this test runs
// in a network namespace of its own).

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "reader_support.hpp"
#include "service/scanredirect.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using service::scanredirect::CloudCommunication;
using service::scanredirect::RedisReader;
using json = service::scanredirect::json;
using vesk::testing::CannedReply;
using namespace scanredirect_test;
using namespace std::chrono_literals;

// The token differs from the "old-token" that tests preset, so a later Authorization header shows
// whether a sign-in took place.
const std::string kSignedIn = R"({"status": true, "results": {"token": "new-token"}})";

class CloudClient : public ::testing::Test {
protected:
    void SetUp() override {
        lines = capture();
        folder = vesk::testing::sandbox_dir() / "scanredirect-cloud";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        settings.service_urls_file = (folder / "service_urls.json").string();
        // The addresses must be on disk before `client` is called, because construction already
        // fails without an "auth" entry.
        vesk::testing::write_file(settings.service_urls_file,
                                  json{{"auth", cloud.url()}, {"log", cloud.url()}}.dump());
        registration = folder / "cloud_registration.json";
        vesk::testing::write_file(registration,
                                  R"({"client_id": "node-7", "client_secret": "s3cret-value"})");
    }

    // Each call builds a new client that holds no token, so a test that wants one sets it
    // afterwards.
    CloudCommunication client() { return CloudCommunication(reader, settings, registration); }

    std::vector<vesk::testing::RecordedRequest> on_path(const std::string& path) {
        std::vector<vesk::testing::RecordedRequest> found;
        for (auto& request : cloud.requests())
            if (request.path == path) found.push_back(request);
        return found;
    }

    // Covers the client secret and both tokens, so a leak shows whichever path a case took.
    void expect_secrets_unlogged() {
        for (const auto& line : lines->taken()) {
            EXPECT_EQ(line.find("s3cret-value"), std::string::npos) << line;
            EXPECT_EQ(line.find("new-token"), std::string::npos) << line;
            EXPECT_EQ(line.find("old-token"), std::string::npos) << line;
        }
    }

    vesk::testing::FakeCloud cloud;
    RedisReader reader{1};
    library::system::settings::Settings settings;
    std::filesystem::path folder;
    std::filesystem::path registration;
    std::shared_ptr<Lines> lines;
};

TEST_F(CloudClient, SignInAnswers) {
    // `logged` holds only the beginnings of lines, as the tail of an exception line may vary. The
    // number of lines must still match exactly.
    struct Case {
        const char* name;
        CannedReply reply;
        bool signed_in;
        std::vector<std::string> logged;  // line beginnings, in order
    };
    // A 400, 401 or 408 logs a fixed line and then the body. A 200 is judged by whether its status
    // counts as true: 1 does, while empty text does not. A 200 that lacks the status, the token or
    // the messages it needs ends as a logged exception, not as a crash. In the 201 case the body
    // is logged with its token masked.
    const std::vector<Case> cases = {
        {"401",
         {401, R"({"messages": "no"})"},
         false,
         {"Cloud Atuhentication Failed", R"({"messages":"no"})"}},
        {"400", {400, "{}"}, false, {"Cloud Atuhentication Failed", "{}"}},
        {"408", {408, "[]"}, false, {"Cloud Atuhentication Failed", "[]"}},
        {"200 true", {200, kSignedIn}, true, {"RENEWED CLOUD TOKKEN SUCCESSFULLY"}},
        {"200 status 1",
         {200, R"({"status": 1, "results": {"token": "new-token"}})"},
         true,
         {"RENEWED CLOUD TOKKEN SUCCESSFULLY"}},
        {"200 false",
         {200, R"({"status": false, "messages": "bad node"})"},
         false,
         {"UNKNOWN CLOUD ERROR:: bad node"}},
        {"200 false, messages a list",
         {200, R"({"status": "", "messages": ["a"]})"},
         false,
         {R"(UNKNOWN CLOUD ERROR:: ["a"])"}},
        {"200 no status", {200, "{}"}, false, {"Exception encountered handling cloud auth request: "}},
        {"200 no token",
         {200, R"({"status": true, "results": {}})"},
         false,
         {"Exception encountered handling cloud auth request: "}},
        {"200 false, no messages",
         {200, R"({"status": false})"},
         false,
         {"Exception encountered handling cloud auth request: "}},
        {"201 JSON",
         {201, R"({"created": 1, "token": "new-token"})"},
         false,
         {R"(Cloud Response: {"created":1,"token":"********"})"}},
        {"403 JSON", {403, "{}"}, false, {}},
        {"403 not JSON", {403, "<html>"}, false, {"Exception encountered handling cloud auth request: "}},
        {"200 not UTF-8",
         {200, "{\"status\": true, \"results\": {\"token\": \"\xff\"}}"},
         false,
         {"Exception encountered handling cloud auth request: "}},
        {"200 deeply nested",
         {200, std::string(10000, '[') + std::string(10000, ']')},
         false,
         {"Exception encountered handling cloud auth request: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture and a cleared cloud keep the lines, replies and requests of one case out
        // of the counts of the next.
        lines = capture();
        cloud.clear();
        cloud.on("POST", "/node", c.reply);
        auto node = client();
        node.token = "old-token";
        EXPECT_EQ(node.authenticate_node(), c.signed_in);
        // The preset token shows that a failed sign-in leaves the held token alone; only a
        // successful one replaces it.
        EXPECT_EQ(node.token, c.signed_in ? "new-token" : "old-token");
        const auto logged = lines->taken();
        ASSERT_EQ(logged.size(), c.logged.size()) << testing::PrintToString(logged);
        for (std::size_t i = 0; i < logged.size(); ++i)
            EXPECT_EQ(logged[i].rfind(c.logged[i], 0), 0u) << logged[i];
        const auto sent = on_path("/node");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(json::parse(sent[0].body),
                  json::parse(R"({"client_id": "node-7", "client_secret": "s3cret-value"})"));
        EXPECT_EQ(sent[0].header("content-type"), "application/json");
        EXPECT_EQ(sent[0].header("User-Agent"), "VESK-CONTROL");
        // Signing in carries no bearer token even though the client holds one at this point.
        EXPECT_EQ(sent[0].header("Authorization"), "");
        EXPECT_EQ(sent[0].header("OS"), "");
        expect_secrets_unlogged();
    }
}

TEST_F(CloudClient, AMissingIdOrFileIsSentAsNull) {
    vesk::testing::write_file(registration, R"({"client_secret": "s3cret-value"})");
    // The refusal only serves to end the call. What matters is that a request goes out at all,
    // with null for whatever could not be read.
    cloud.on("POST", "/node", CannedReply{401, "{}"});
    EXPECT_FALSE(client().authenticate_node());
    // With the whole file gone both values become null, and the call still returns false instead
    // of throwing.
    std::filesystem::remove(registration);
    EXPECT_FALSE(client().authenticate_node());
    const auto sent = on_path("/node");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::parse(sent[0].body),
              json::parse(R"({"client_id": null, "client_secret": "s3cret-value"})"));
    EXPECT_EQ(json::parse(sent[1].body), json::parse(R"({"client_id": null, "client_secret": null})"));
}

TEST_F(CloudClient, NoAuthEntryFailsConstruction) {
    // Only "log" is left in the file, so the exception can be traced to the missing "auth" entry.
    vesk::testing::write_file(settings.service_urls_file, R"({"log": "http://127.0.0.1:1"})");
    EXPECT_THROW(client(), std::runtime_error);
}

TEST_F(CloudClient, RequestAnswers) {
    // `result` has two kinds of failure. json(false) means that the call failed and was dealt
    // with, while nullopt means that the cloud answered in JSON with a status the client has no
    // rule for, such as 403 or 500. `requests` and `sign_ins` count separately what reached each
    // path.
    struct Case {
        const char* name;
        bool with_token;
        std::vector<CannedReply> replies;  // to the request, in turn
        CannedReply sign_in;
        std::optional<json> result;
        std::size_t requests;
        std::size_t sign_ins;
        std::vector<std::string> logged;
    };
    // In "401 then sign-in" the first request is refused, one sign-in follows, and the repeat
    // delivers [1]: two requests, one sign-in. "401 every time" lists one reply for two requests,
    // so the last reply repeats, and the second refusal ends the call without another sign-in.
    // When the sign-in itself fails, its two log lines come first and those of the refused request
    // follow. The spellings of the log lines differ between the path with a token and the one
    // without, and they are compared literally, so they must stay as they are.
    const std::vector<Case> cases = {
        {"200 object",
         true,
         {{200, R"({"results": {"a": [1]}})"}},
         {200, kSignedIn},
         json{{"a", {1}}},
         1,
         0,
         {}},
        {"200 false", true, {{200, R"({"results": false})"}}, {200, kSignedIn}, json(false), 1, 0, {}},
        {"200 null", true, {{200, R"({"results": null})"}}, {200, kSignedIn}, json(nullptr), 1, 0, {}},
        {"200 text", true, {{200, R"({"results": "ok"})"}}, {200, kSignedIn}, json("ok"), 1, 0, {}},
        {"200 no results",
         true,
         {{200, "{}"}},
         {200, kSignedIn},
         json(false),
         1,
         0,
         {"Exception encountered handling cloud communicaition request: "}},
        {"no token: sign-in first",
         false,
         {{200, R"({"results": 5})"}},
         {200, kSignedIn},
         json(5),
         1,
         1,
         {"RENEWED CLOUD TOKKEN SUCCESSFULLY"}},
        {"no token: sign-in fails",
         false,
         {{200, R"({"results": 5})"}},
         {401, "{}"},
         json(false),
         0,
         1,
         {"Cloud Atuhentication Failed", "{}",
          "Authentication failure encountered during cloud communication request"}},
        {"no token: 200 no results",
         false,
         {{200, "{}"}},
         {200, kSignedIn},
         json(false),
         1,
         1,
         {"RENEWED CLOUD TOKKEN SUCCESSFULLY",
          "Exception encountered handling cloud communication request: "}},
        {"no token: 400",
         false,
         {{400, "{}"}},
         {200, kSignedIn},
         json(false),
         1,
         1,
         {"RENEWED CLOUD TOKKEN SUCCESSFULLY", "Cloud Authentication Failed", "{}"}},
        {"401 then sign-in",
         true,
         {{401, "{}"}, {200, R"({"results": [1]})"}},
         {200, kSignedIn},
         json{1},
         2,
         1,
         {"RENEWED CLOUD TOKKEN SUCCESSFULLY"}},
        {"401, sign-in fails",
         true,
         {{401, R"({"x": 1})"}},
         {401, "{}"},
         json(false),
         1,
         1,
         {"Cloud Atuhentication Failed", "{}", "Cloud Atuhentication Failed", R"({"x":1})"}},
        {"401 every time",
         true,
         {{401, "{}"}},
         {200, kSignedIn},
         json(false),
         2,
         1,
         {"RENEWED CLOUD TOKKEN SUCCESSFULLY", "Cloud Atuhentication Failed", "{}"}},
        {"400",
         true,
         {{400, R"({"password": "p"})"}},
         {200, kSignedIn},
         json(false),
         1,
         0,
         {"Cloud Atuhentication Failed", R"({"password":"********"})"}},
        {"408",
         true,
         {{408, "{}"}},
         {200, kSignedIn},
         json(false),
         1,
         0,
         {"Cloud Atuhentication Failed", "{}"}},
        {"403 JSON", true, {{403, "{}"}}, {200, kSignedIn}, std::nullopt, 1, 0, {}},
        {"404 JSON", true, {{404, "[]"}}, {200, kSignedIn}, std::nullopt, 1, 0, {}},
        {"500 JSON", true, {{500, "1"}}, {200, kSignedIn}, std::nullopt, 1, 0, {}},
        {"201 JSON", true, {{201, "{}"}}, {200, kSignedIn}, std::nullopt, 1, 0, {}},
        {"500 empty",
         true,
         {{500, ""}},
         {200, kSignedIn},
         json(false),
         1,
         0,
         {"Exception encountered handling cloud communicaition request: "}},
        {"201 not JSON",
         true,
         {{201, "created"}},
         {200, kSignedIn},
         json(false),
         1,
         0,
         {"Exception encountered handling cloud communicaition request: "}},
        {"200 not UTF-8",
         true,
         {{200, "{\"results\": \"\xc3\x28\"}"}},
         {200, kSignedIn},
         json(false),
         1,
         0,
         {"Exception encountered handling cloud communicaition request: "}},
        {"200 of 50 MiB",
         true,
         {{200, "{\"results\": \"" + std::string(50 << 20, 'a') + "\"}"}},
         {200, kSignedIn},
         json(std::string(50 << 20, 'a')),
         1,
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines = capture();
        cloud.clear();
        cloud.on("POST", "/traffic", c.replies);
        cloud.on("POST", "/node", c.sign_in);
        auto node = client();
        // Without this the client has no token and must sign in before its first request.
        if (c.with_token) node.token = "old-token";
        // The last argument makes this a POST; left out, the call is a GET. The payload holds a
        // letter outside ASCII to show that it survives the trip.
        const auto result = node.communicate(cloud.url() + "/traffic", json{{"url", "http://x/ä"}}, true);
        EXPECT_EQ(result, c.result);
        const auto requests = on_path("/traffic");
        EXPECT_EQ(requests.size(), c.requests);
        EXPECT_EQ(on_path("/node").size(), c.sign_ins);
        const auto logged = lines->taken();
        // The count is asserted before the loop, which would otherwise read past the end of the
        // expected lines.
        ASSERT_EQ(logged.size(), c.logged.size()) << testing::PrintToString(logged);
        for (std::size_t i = 0; i < logged.size(); ++i)
            EXPECT_EQ(logged[i].rfind(c.logged[i], 0), 0u) << logged[i];
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // Only the first request of a client that began with a token carries the old one. A
            // second request, or any request after an initial sign-in, must carry the new token.
            const bool renewed = i > 0 || !c.with_token;
            EXPECT_EQ(requests[i].header("Authorization"), renewed ? "Bearer new-token" : "Bearer old-token");
            EXPECT_EQ(requests[i].header("content-type"), "application/json");
            EXPECT_EQ(requests[i].header("User-Agent"), "VESK-CONTROL");
            EXPECT_EQ(requests[i].header("OS"), "");
            EXPECT_EQ(json::parse(requests[i].body), json({{"url", "http://x/ä"}}));
        }
        expect_secrets_unlogged();
    }
}

TEST_F(CloudClient, PayloadsWithoutJsonTextAndGetWithoutBody) {
    cloud.on("GET", "/q", CannedReply{200, R"({"results": 1})"});
    auto node = client();
    node.token = "old-token";
    // A null payload means no body at all, not the text "null".
    EXPECT_EQ(node.communicate(cloud.url() + "/q", nullptr), json(1));
    ASSERT_EQ(on_path("/q").size(), 1u);
    EXPECT_EQ(on_path("/q")[0].body, "");
    // The byte 0xff cannot be written as JSON text, so the call fails before anything is sent. The
    // count of two at the end of the test confirms it: only the null payload and the deep one
    // arrived.
    EXPECT_EQ(node.communicate(cloud.url() + "/q", json("bad \xff text")), json(false));
    EXPECT_EQ(lines->count("Exception encountered handling cloud communicaition request: "), 1u);
    // Written out level by level on the stack: the sanitizers' larger frames
    // hold fewer levels in the same stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kDepth = 1000;
#else
    constexpr int kDepth = 10000;
#endif
    json deep = json::array();
    // Each pass wraps the value in one more array. Moving it hands the nest on instead of copying
    // all its levels again.
    for (int i = 0; i < kDepth; ++i) deep = json::array({std::move(deep)});
    EXPECT_EQ(node.communicate(cloud.url() + "/q", deep), json(1));
    EXPECT_EQ(on_path("/q").size(), 2u);
}

TEST_F(CloudClient, EnteringTakesNothingFromAReaderThatIsNotOpen) {
    auto node = client();
    bool entered = false;
    // The address comparison shows that the function receives this very client and not a copy.
    node.enter([&](CloudCommunication& self) { entered = &self == &node; });
    EXPECT_TRUE(entered);
    // The closed reader yields no token, which is logged once but does not keep the function from
    // running.
    EXPECT_EQ(node.token, "");
    EXPECT_EQ(lines->count("Exception reteiving node_token: "), 1u);
    const auto raised = std::make_exception_ptr(std::runtime_error("inside"));
    // The same exception must come back, so an error raised inside is neither swallowed nor
    // replaced on the way out.
    EXPECT_EQ(node.leave(raised), raised);
}

// A fake clock that the back-off waits move on.
struct FakeTime {
    // Starts at the real time but then moves only when a wait is asked for, so the back-off can be
    // checked without waiting.
    CloudCommunication::Clock::time_point at = CloudCommunication::Clock::now();
    std::vector<double> waits;
};

TEST_F(CloudClient, RefusedConnectionsRetryWithBackOffAndEndWithinTheBound) {
    auto node = client();
    node.token = "old-token";
    // Both functions share ownership of the clock. `node` was declared earlier and so is destroyed
    // later, and its functions must not be left with a dangling clock.
    auto time = std::make_shared<FakeTime>();
    node.now = [time] { return time->at; };
    node.sleep = [time](library::system::settings::Seconds wait) {
        time->waits.push_back(wait.count());
        // Without this step the bound would never come nearer on the fake clock, and the retries
        // would have nothing to end them.
        time->at += std::chrono::duration_cast<CloudCommunication::Clock::duration>(wait);
    };
    const auto began = time->at;
    // Nothing listens on port 1.
    EXPECT_EQ(node.communicate("http://127.0.0.1:1/traffic", json::object(), true), json(false));
    // The one line stands for the whole call; the attempts in between log nothing of this kind.
    EXPECT_EQ(lines->count("Exception encountered handling cloud communicaition request: "), 1u);
    // 0, 6, 12 and 24 s: the 48 s wait would pass the 60 s bound.
    EXPECT_EQ(time->waits, (std::vector<double>{0, 6, 12, 24}));
    // The waits add up to 42 s on the fake clock. A further 48 s would make 90 s, past the bound.
    EXPECT_LT(time->at - began, 60s);
}

TEST_F(CloudClient, ASilentCloudTimesOutPerAttempt) {
    // The reply is held back for 21 s, one second longer than an attempt may take, so the client
    // has to give up before it arrives.
    cloud.on("POST", "/traffic", CannedReply{200, R"({"results": 1})", "application/json", 21000});
    auto node = client();
    node.token = "old-token";
    // The back-off takes no real time here, so the time measured below belongs to the attempt
    // alone.
    node.sleep = [](library::system::settings::Seconds) {};
    // The call's clock runs three times as fast as the real one: the first
    // attempt ends at its own 20 s time-out, and by then the bound has passed.
    const auto began = std::chrono::steady_clock::now();
    // After the 20 s of the first attempt this clock has moved by 60 s, which uses up the bound
    // and rules out a second attempt.
    node.now = [began] { return began + (std::chrono::steady_clock::now() - began) * 3; };
    EXPECT_EQ(node.communicate(cloud.url() + "/traffic", json::object(), true), json(false));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(lines->count("Exception encountered handling cloud communicaition request: "), 1u);
    EXPECT_EQ(on_path("/traffic").size(), 1u);
    // At least 19 s shows that the attempt used its full time-out. Less than 21 s shows that the
    // client neither waited for the late reply nor tried again.
    EXPECT_GE(took, 19s);
    EXPECT_LT(took, 21s);
}

}  // namespace
