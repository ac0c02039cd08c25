/*
 * Tests the cloud client against a fake server, checking both what a call returns or throws and
 * which requests reached the server. The fixture writes the registration, the version and the
 * service URL file that points at that server, and scripts a good sign-in answer on POST /node. A
 * test then scripts its own replies, may store a token in the shared "Cloud" document, and sends
 * its requests. That document links the clients: one signs in and stores the token, and another
 * picks it up from there. Replies must be scripted before the request that needs them.
 */
#include "library/helper/api.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "library/database/kvlink.hpp"
#include "library/helper/product.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using library::helper::api::Call;
using library::helper::api::Cloud;
using library::helper::api::json;
using library::helper::api::RequestError;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::RecordedRequest;
using vesk::testing::write_file;

// The same text as the client_secret in the registration, so that the error test can look for it
// in messages.
constexpr const char* kSecret = "s3cret-value";
// The sign-in body is compared as text, so the key order and the spaces after colons and commas
// count.
constexpr const char* kSignIn = R"({"client_id": "node-client", "client_secret": "s3cret-value"})";

// The token is pasted in without escaping, so it must hold no quote or backslash.
std::string sign_in_answer(const std::string& token) {
    return R"({"status": true, "results": {"token": ")" + token + R"("}})";
}

// Reads through a connection of its own, so a test sees what was really stored and not the
// client's copy in memory.
json stored_token_document() {
    return library::database::kvlink::RedisClient("config").connection().json_get("Cloud");
}

// Writes at the root path, which replaces the whole document. Tests call it before the first
// request so that the client has a token and does not start by signing in.
void store_token(const std::string& token) {
    library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".",
                                                                           json{{"token", token}});
}

// Gives "METHOD path authorization" for each request, in order. The path comes without its query,
// and a request without the header leaves a trailing space, as in "POST /node ".
std::vector<std::string> request_lines(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> lines;
    for (const auto& r : requests) lines.push_back(r.method + " " + r.path + " " + r.header("Authorization"));
    return lines;
}

class CloudClient : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        registration_ = fs::temp_directory_path() / "cloud-client-registration.json";
        write_file(registration_, R"({"client_id": "node-client", "client_secret": "s3cret-value"})");
        // The blanks and the line break around the version are deliberate: the tests expect the OS
        // header to be exactly "2.4.1".
        write_file("/opt/control.setvesk/version", "  2.4.1\n");
        point_services_at(cloud_.url());
        // The default sign-in answer. A test that needs another calls on() again for the same
        // route, which takes this one's place.
        cloud_.on("POST", "/node", CannedReply{200, sign_in_answer("tok-new")});
    }
    // The file names the address of this test's own server, which goes away with the fixture, so
    // it must not outlive the test.
    void TearDown() override { fs::remove("/etc/vesk/service_urls.json"); }

    // Every service the calls use, at `base` (one with a trailing "/").
    static void point_services_at(const std::string& base) {
        // The service "user" is left out on purpose: the test of the product address depends on
        // its absence.
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::indented(
                       json{{"config", base + "/"}, {"device", base}, {"log", base}, {"auth", base}}, 4));
    }

    Cloud client() const { return Cloud(registration_); }

    // A file of the tests' own, handed to each client by path, so a test can delete it and write
    // it again while a client exists.
    fs::path registration_;
    FakeCloud cloud_;
};

TEST_F(CloudClient, HeadersAndBodyOfAnAuthenticatedRequest) {
    store_token("tok-1");
    cloud_.on("POST", "/sites/3", CannedReply{200, R"({"ok": true})"});
    cloud_.on("GET", "/nodes", CannedReply{200, R"([{"id": 1}, {"id": 2}])"});
    Cloud cloud = client();

    // The keys are out of alphabetical order, and the values include a non-ASCII letter and a
    // null, to pin down how the body is written.
    EXPECT_EQ(cloud.request({.service = "config",
                             .endpoint = "/sites/3",
                             .payload = json{{"b", 1}, {"a", "é"}, {"n", nullptr}},
                             .post = true}),
              json::parse(R"({"ok": true})"));
    EXPECT_EQ(cloud.request({.service = "config", .endpoint = "/nodes"}),
              json::parse(R"([{"id": 1}, {"id": 2}])"));

    const auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The keys keep the order they were given in, the "é" goes out as an ASCII escape, and the
    // null is sent, not dropped.
    EXPECT_EQ(requests[0].body, R"({"b": 1, "a": "\u00e9", "n": null})");
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("User-Agent"), "VESK-CONTROL");
        EXPECT_EQ(request.header("OS"), "2.4.1");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    }
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].path, "/nodes") << "the base address loses its trailing slash";
}

TEST_F(CloudClient, WithoutAStoredTokenTheNodeSignsInFirstAndSharesTheToken) {
    cloud_.on("GET", "/devices", CannedReply{200, "[]"});
    Cloud cloud = client();
    EXPECT_EQ(cloud.request({.service = "device", .endpoint = "/devices?limit=0"}), json::array());

    const auto requests = cloud_.requests();
    // Exactly two requests: the sign-in, which carries no Authorization header, and then the call
    // itself with the token just received.
    EXPECT_EQ(request_lines(requests),
              (std::vector<std::string>{"POST /node ", "GET /devices Bearer tok-new"}));
    EXPECT_EQ(requests[0].body, kSignIn);
    EXPECT_EQ(requests[0].header("User-Agent"), "VESK-CONTROL");
    EXPECT_EQ(requests[0].header("OS"), "2.4.1");
    EXPECT_EQ(requests[1].params.find("limit")->second, "0");
    EXPECT_EQ(stored_token_document(), json::parse(R"({"token": "tok-new"})"));
    // The client's own copy must agree with the stored document checked above.
    EXPECT_EQ(cloud.node_token, "tok-new");
}

TEST_F(CloudClient, TokenDocumentServesASecondProcess) {
    cloud_.on("GET", "/nodes", CannedReply{200, "[]"});
    // The child is a real second process: it finds no token, signs in and stores the one it gets.
    // It must finish before the parent builds its client.
    const pid_t child = fork();
    if (child == 0) {
        int status = 1;
        try {
            Cloud cloud = client();
            status = cloud.request({.service = "config", .endpoint = "/nodes"}) == json::array() ? 0 : 1;
        } catch (...) {
        }
        // Leaves at once, without the parent's test clean-up. Together with the catch above, this
        // keeps the child from running on into the rest of the test; an exception leaves the
        // status at 1.
        _exit(status);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Forgets the requests of the child's run but keeps the scripted replies, so the list below
    // holds the parent's request alone.
    cloud_.clear();
    Cloud cloud = client();
    cloud.request({.service = "config", .endpoint = "/nodes"});
    EXPECT_EQ(request_lines(cloud_.requests()), std::vector<std::string>{"GET /nodes Bearer tok-new"})
        << "the second process uses the token the first one stored, without signing in";
}

TEST_F(CloudClient, RefusedTokenSignsInOnceAndRetriesOnce) {
    store_token("tok-old");
    // A list of replies is used up in order: the first attempt gets the 401, the retry gets the
    // 200.
    cloud_.on("GET", "/keys/tunnel", {CannedReply{401, "{}"}, CannedReply{200, R"({"ca.crt": "C"})"}});
    Cloud cloud = client();
    EXPECT_EQ(cloud.request({.service = "config", .endpoint = "/keys/tunnel"}),
              json::parse(R"({"ca.crt": "C"})"));
    EXPECT_EQ(request_lines(cloud_.requests()),
              (std::vector<std::string>{"GET /keys/tunnel Bearer tok-old", "POST /node ",
                                        "GET /keys/tunnel Bearer tok-new"}));
    EXPECT_EQ(stored_token_document(), json::parse(R"({"token": "tok-new"})"));

    cloud_.clear();
    // A single reply is repeated, so the retry is refused too. The client must then stop and raise
    // the 401 instead of signing in again.
    cloud_.on("GET", "/keys/common", CannedReply{401, "{}"});
    try {
        cloud.request({.service = "config", .endpoint = "/keys/common"});
        ADD_FAILURE() << "no error";
    } catch (const RequestError& error) {
        EXPECT_EQ(error.status(), 401);
    }
    EXPECT_EQ(request_lines(cloud_.requests()),
              (std::vector<std::string>{"GET /keys/common Bearer tok-new", "POST /node ",
                                        "GET /keys/common Bearer tok-new"}));
}

TEST_F(CloudClient, FailedSignInKeepsTheTokenAndTheRequestFails) {
    store_token("tok-old");
    cloud_.on("GET", "/nodes", CannedReply{401, "{}"});
    // Four ways for a sign-in to fail: refused outright, a 200 whose status is false, a 200
    // without a token, and a 200 that is not JSON. The HTTP status alone therefore does not prove
    // success.
    for (const auto& answer :
         {CannedReply{401, R"({"status": false})"}, CannedReply{200, R"({"status": false})"},
          CannedReply{200, R"({"status": true, "results": {}})"}, CannedReply{200, "no"}}) {
        cloud_.on("POST", "/node", answer);
        Cloud cloud = client();
        EXPECT_THROW(cloud.request({.service = "config", .endpoint = "/nodes"}), RequestError) << answer.body;
        EXPECT_EQ(cloud.node_token, "tok-old") << answer.body;
        EXPECT_EQ(stored_token_document(), json::parse(R"({"token": "tok-old"})")) << answer.body;
    }
}

TEST_F(CloudClient, EveryCallFormRaisesOneErrorNamingServiceEndpointAndStatus) {
    struct Form {
        const char* service;
        const char* endpoint;
        // The route to script on the server: the endpoint without its query, so "/devices?limit=0"
        // is answered under "/devices".
        const char* path;
        bool post;
    };
    const std::vector<Form> forms = {
        {"config", "/nodes", "/nodes", false},
        {"device", "/devices?limit=0", "/devices", false},
        {"log", "/connection", "/connection", true},
        {"config", "/keys/common", "/keys/common", false},
        {"config", "/firewall/whitelist", "/firewall/whitelist", false},
        {"config", "/interfaces/private/12/certificates", "/interfaces/private/12/certificates", false},
        {"config", "/keys/tunnel", "/keys/tunnel", false},
        {"log", "/event", "/event", true},
    };
    // Each reply is paired with the status the error must report. The last is a 200 with an HTML
    // page: an unreadable body is an error even when the status is good, and the error still says
    // 200.
    const std::vector<std::pair<CannedReply, long>> failures = {
        {{500, R"({"error": "boom"})"}, 500},
        {{404, "{}"}, 404},
        {{200, "<html>maintenance</html>", "text/html"}, 200},
    };
    store_token("tok-secret-1");
    auto check = [](Cloud& cloud, const Form& form, long status) {
        SCOPED_TRACE(std::string(form.service) + " " + form.endpoint + " " + std::to_string(status));
        try {
            cloud.request({.service = form.service,
                           .endpoint = form.endpoint,
                           .payload = json::array({json{{"name", "wan1"}}}),
                           .post = form.post});
            ADD_FAILURE() << "no error";
        } catch (const RequestError& error) {
            const std::string text = error.what();
            EXPECT_EQ(error.service(), form.service);
            EXPECT_EQ(error.endpoint(), form.endpoint);
            EXPECT_EQ(error.status(), status);
            EXPECT_NE(text.find(std::string("service ") + form.service), std::string::npos) << text;
            EXPECT_NE(text.find(std::string("endpoint ") + form.endpoint), std::string::npos) << text;
            // Status 0 stands for no HTTP answer at all and is written as "none" in the message.
            EXPECT_NE(text.find("status " + (status ? std::to_string(status) : "none")), std::string::npos)
                << text;
            // The message may end up in logs, so neither the secret nor the token may appear in
            // it.
            for (const char* hidden : {kSecret, "tok-secret-1", "Bearer"})
                EXPECT_EQ(text.find(hidden), std::string::npos) << text;
        }
    };
    for (const auto& [reply, status] : failures) {
        Cloud cloud = client();
        for (const auto& form : forms) {
            cloud_.on(form.post ? "POST" : "GET", form.path, reply);
            check(cloud, form, status);
        }
    }

    // Starting a server and destroying it at the end of the block yields a port that was just
    // free, so connecting to it should be refused.
    int closed_port;
    {
        FakeCloud gone;
        closed_port = gone.port();
    }
    point_services_at("http://127.0.0.1:" + std::to_string(closed_port));
    Cloud unreachable = client();
    for (const auto& form : forms) check(unreachable, form, 0);
}

TEST_F(CloudClient, ServerThatNeverAnswersTimesOut) {
    store_token("tok-1");
    // The last value delays the answer by 1000 ms, well past the client's limit of 200 ms set
    // below.
    cloud_.on("GET", "/nodes", CannedReply{200, "[]", "application/json", 1000});
    cloud_.on("POST", "/heartbeat", CannedReply{200, "{}", "application/json", 1000});
    Cloud cloud = client();
    cloud.options.timeout = std::chrono::milliseconds(200);
    try {
        cloud.request({.service = "config", .endpoint = "/nodes"});
        ADD_FAILURE() << "no error";
    } catch (const RequestError& error) {
        EXPECT_EQ(error.status(), 0);
    }
    // A call with a full URL and no service reports the same time-out by returning false, where
    // the service form throws.
    EXPECT_EQ(
        cloud.request({.endpoint = cloud_.url() + "/heartbeat", .payload = json{{"a", 1}}, .post = true}),
        json(false));
}

TEST_F(CloudClient, FullUrlPostIsFalseOnlyWhenNotDelivered) {
    store_token("tok-1");
    cloud_.on("POST", "/refused", CannedReply{500, "{}"});
    cloud_.on("POST", "/accepted", CannedReply{200, R"({"saved": 1})"});
    cloud_.on("POST", "/accepted-plain", CannedReply{200, "OK", "text/plain"});
    // The body here is itself the JSON value false, yet the result must differ from false, or a
    // delivered post would look like a failed one.
    cloud_.on("POST", "/accepted-false", CannedReply{200, "false"});
    cloud_.on("POST", "/accepted-empty", CannedReply{204, ""});
    Cloud cloud = client();
    auto post = [&](const std::string& path) {
        return cloud.request({.endpoint = cloud_.url() + path, .payload = json{{"n", 1}}, .post = true});
    };
    EXPECT_EQ(post("/refused"), json(false));
    EXPECT_EQ(post("/accepted"), json::parse(R"({"saved": 1})"));
    for (const char* path : {"/accepted-plain", "/accepted-false", "/accepted-empty"})
        EXPECT_NE(post(path), json(false)) << path;
    EXPECT_EQ(
        cloud.request({.endpoint = "http://127.0.0.1:1/heartbeat", .payload = json{{"n", 1}}, .post = true}),
        json(false));
}

TEST_F(CloudClient, ServiceMissingFromTheUrlFileGoesToTheProductAddress) {
    store_token("tok-1");
    Cloud cloud = client();
    try {
        cloud.request({.service = "user", .endpoint = "/groups"});
        ADD_FAILURE() << "no error";
    } catch (const RequestError& error) {
        // The address can be seen only in the error text, so this test needs the call to fail.
        EXPECT_NE(std::string(error.what()).find(library::helper::product::get_domain("user")),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST(CloudPayload, FixpayloadtypeIsAJsonRoundTrip) {
    // Integer keys become strings. The map is sorted by number, so "-1" comes before "5".
    EXPECT_EQ(Cloud::fixpayloadtype(std::map<int, json>{{5, "five"}, {-1, json{{"é", 1.5}}}}),
              json::parse(R"({"-1": {"é": 1.5}, "5": "five"})"));
    const json payload = json::parse(R"({"status": 1, "site_id": 7, "list": [1, "a", null, true]})");
    EXPECT_EQ(Cloud::fixpayloadtype(payload), payload);
    // JSON has no form for NaN, so it must be refused; the JSON library by itself would write
    // null.
    EXPECT_ANY_THROW(Cloud::fixpayloadtype(json{{"x", std::numeric_limits<double>::quiet_NaN()}}));
}

}  // namespace

// A node that is not registered yet can build a client (and every object that
// holds one); the first request fails with MissingCredentials before anything
// is sent, and succeeds once the registration is there.
TEST_F(CloudClient, RegistrationIsReadWhenARequestFirstNeedsIt) {
    fs::remove(registration_);
    store_token("tok-1");
    cloud_.on("GET", "/nodes", CannedReply{200, R"([1])"});
    Cloud unregistered = client();
    EXPECT_THROW(unregistered.request({.service = "config", .endpoint = "/nodes"}),
                 library::helper::api::MissingCredentials);
    // Nothing is sent even though a token is stored: the registration is required all the same.
    EXPECT_TRUE(cloud_.requests().empty());

    write_file(registration_, R"({"client_id": "node-client", "client_secret": "s3cret-value"})");
    // The same client object succeeds now, so the earlier failure to read the file was not
    // remembered.
    EXPECT_EQ(unregistered.request({.service = "config", .endpoint = "/nodes"}), json::parse("[1]"));
    EXPECT_EQ(unregistered.id(), "node-client");
}

namespace {

TEST_F(CloudClient, AFilePartIsSentAsAMultipartForm) {
    store_token("tok-1");
    cloud_.on("POST", "/traffic", {CannedReply{401, "{}"}, CannedReply{200, R"({"status": true})"}});
    Cloud cloud = client();
    // The length is given because the data holds a zero byte, where a C string would end. The 13
    // bytes run through the "--"; a line break followed by "--" is how a multipart delimiter
    // begins, so the content tests that it arrives unchanged.
    const std::string bytes("\x1f\x8b\0binary\r\n--x", 13);
    EXPECT_EQ(cloud.request({.service = "log",
                             .endpoint = "/traffic?type=http",
                             .files = library::helper::api::FilePart{"files", "a\"b\r\n.gz", bytes,
                                                                     "application/octet-stream"},
                             .timeout = std::pair{std::chrono::milliseconds(3000), std::chrono::milliseconds(120000)},
                             .post = true}),
              json::parse(R"({"status": true})"));

    // Leaves out the sign-in that happens between the two uploads.
    std::vector<RecordedRequest> uploads;
    for (const auto& r : cloud_.requests())
        if (r.path == "/traffic") uploads.push_back(r);
    ASSERT_EQ(uploads.size(), 2u) << "a 401 signs in and sends the same form again";
    for (const auto& r : uploads) {
        // Tests for a prefix, since the boundary after it is not fixed here.
        EXPECT_EQ(r.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << r.header("Content-Type");
        ASSERT_EQ(r.files.size(), 1u);
        EXPECT_EQ(r.files[0].name, "files");
        EXPECT_EQ(r.files[0].content, bytes);
        EXPECT_EQ(r.files[0].content_type, "application/octet-stream");
        // The quote and the line break are escaped, so the name cannot end
        // the header early.
        EXPECT_EQ(r.files[0].filename, "a%22b%0D%0A.gz");
    }
    EXPECT_EQ(uploads[1].header("Authorization"), "Bearer tok-new");
}

// The answer takes 2000 ms. The first call's two limits, 1000 and 300 ms, add up to less than
// that, so it fails with status 0. The second call sets no limit and must wait the answer out,
// which needs the client's default to be longer than two seconds.
TEST_F(CloudClient, APerCallTimeoutBoundsTheExchange) {
    store_token("tok-1");
    cloud_.on("POST", "/slow", CannedReply{200, R"({"ok": true})", "application/json", 2000});
    Cloud cloud = client();
    try {
        cloud.request({.service = "log",
                       .endpoint = "/slow",
                       .payload = json{{"a", 1}},
                       .timeout = std::pair{std::chrono::milliseconds(1000), std::chrono::milliseconds(300)},
                       .post = true});
        ADD_FAILURE() << "the answer came after the time-out";
    } catch (const RequestError& error) {
        EXPECT_EQ(error.status(), 0);
    }
    // Without one, the client's options apply.
    EXPECT_EQ(cloud.request({.service = "log", .endpoint = "/slow", .payload = json{{"a", 1}}, .post = true}),
              json::parse(R"({"ok": true})"));
}

}  // namespace
