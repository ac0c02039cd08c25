/*
 * Exercises platform::http::send and query_escape against servers started inside the test itself.
 * Most tests give a FakeCloud a canned reply, send one Request to it, then check both the response
 * handed back and the request the server recorded. An HTTP status, even 404, comes back as a
 * response, while a missing answer, a refused certificate or an endless redirect is thrown as
 * TransportError. The redirect test needs answers that depend on the path and a log of what
 * arrived, so Redirector wraps an httplib server for it.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using platform::http::Request;
using platform::http::TransportError;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;

TEST(HttpSend, MethodHeadersAndBodyAsGiven) {
    FakeCloud cloud;
    cloud.on("PUT", "/things/7", CannedReply{202, R"({"done": true})"});
    Request request;
    request.method = "PUT";
    // The reply is registered for the path alone, so the match must ignore ?x=1, which turns up
    // separately in seen.params.
    request.url = cloud.url() + "/things/7?x=1";
    request.headers = {{"content-type", "application/json"}, {"X-First", "1"}, {"Authorization", "Bearer t"}};
    request.body = R"({"a": 1})";
    const auto response = platform::http::send(request);

    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(response.body, R"({"done": true})");
    const auto seen = cloud.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.body, R"({"a": 1})");
    // The request gave this name in lower case, so the check passes only if the lookup ignores
    // case, as HTTP field names require.
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Authorization"), "Bearer t");
    // Some clients add "Expect: 100-continue" to requests with a body and then wait for an interim
    // answer; the empty result shows that none was sent.
    EXPECT_EQ(seen.header("Expect"), "");
    EXPECT_EQ(seen.params.find("x")->second, "1");
}

TEST(HttpSend, EveryStatusIsAnAnswerAndGetSendsNoBody) {
    FakeCloud cloud;
    cloud.on("GET", "/missing", CannedReply{404, "no"});
    // No method is set, so getting the reply registered for GET also shows the default. The body
    // "no" tells the canned 404 from one a server gives for an unknown path.
    Request request;
    request.url = cloud.url() + "/missing";
    const auto response = platform::http::send(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "no");
    EXPECT_EQ(cloud.requests().at(0).body, "");
}

TEST(HttpSend, NoAnswerIsATransportError) {
    FakeCloud slow;
    // The reply is held back 800 ms against a timeout of 200 ms, so the client has to give up
    // first.
    slow.on("GET", "/slow", CannedReply{200, "{}", "application/json", 800});
    Request late;
    late.url = slow.url() + "/slow";
    late.timeout = std::chrono::milliseconds(200);
    EXPECT_THROW(platform::http::send(late), TransportError);

    int closed_port;
    {
        // The port is read while the server lives and used after the block has destroyed it, which
        // leaves a valid number with no listener behind it.
        FakeCloud gone;
        closed_port = gone.port();
    }
    Request refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    EXPECT_THROW(platform::http::send(refused), TransportError);

    Request other_scheme;
    // A client that understood file URLs would answer with the content of a local file; the scheme
    // has to be refused instead.
    other_scheme.url = "file:///etc/passwd";
    EXPECT_THROW(platform::http::send(other_scheme), TransportError);
}

TEST(HttpSend, CertificatesAreAlwaysVerified) {
    const auto folder = std::filesystem::temp_directory_path() / "http-test-ca";
    const auto good = vesk::testing::make_test_certificates(folder / "good", {"127.0.0.1"});
    const auto other_host = vesk::testing::make_test_certificates(folder / "other", {"elsewhere.example"});

    FakeCloud cloud(good.cert.string(), good.key.string());
    cloud.on("GET", "/", CannedReply{200, "ok"});
    Request request;
    request.url = cloud.url() + "/";
    // The same server is asked twice and ca_file is the one difference, so this failure comes from
    // the unknown authority and not from the connection.
    EXPECT_THROW(platform::http::send(request), TransportError) << "an authority the system does not trust";
    request.ca_file = good.ca.string();
    EXPECT_EQ(platform::http::send(request).body, "ok");

    FakeCloud misnamed(other_host.cert.string(), other_host.key.string());
    Request wrong_name;
    wrong_name.url = misnamed.url() + "/";
    // The right authority is given here, which leaves the name as the reason to refuse: the
    // certificate is for elsewhere.example, the URL says 127.0.0.1.
    wrong_name.ca_file = other_host.ca.string();
    EXPECT_THROW(platform::http::send(wrong_name), TransportError) << "a certificate for another host";
}

// A server of two addresses: /final answers with the method and body it
// got; the others redirect with their status to the address in `to`.
class Redirector {
public:
    explicit Redirector(std::map<std::string, std::pair<int, std::string>> to) : to_(std::move(to)) {
        const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            // httplib may run handlers on several worker threads, and the test thread reads seen_
            // as well, so both sides take the mutex.
            std::lock_guard<std::mutex> hold(mutex_);
            // Recorded before the branch, so requests that are answered with a redirect are logged
            // too.
            seen_.push_back(req.method + " " + req.path + " " + req.body);
            if (req.path == "/final") {
                res.set_content(req.method + ":" + req.body, "text/plain");
                return;
            }
            // For a path that is not in the map at() throws, so such a request gets no redirect.
            const auto& [status, location] = to_.at(req.path);
            res.status = status;
            res.set_header("Location", location);
        };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        // Binding comes before the thread starts, so port_ is known once the constructor returns.
        // The loop after it waits until the server accepts requests.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Redirector() {
        // stop() makes listen_after_bind return, which lets join() finish; destroying a thread
        // that is still joinable would end the program.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }

private:
    std::map<std::string, std::pair<int, std::string>> to_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST(HttpSend, SameOriginRedirectsOnly) {
    // Its map is empty because it should never be asked. It comes first since its URL goes into
    // the other server's map.
    Redirector other({});
    Redirector server({{"/keep", {307, "/final"}},
                       {"/to-get", {302, "/final"}},
                       {"/loop", {307, "/loop"}},
                       {"/away", {307, other.url() + "/final"}},
                       {"/other-port", {308, "http://127.0.0.1:9/final"}}});
    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    // 307 repeats the POST with its body, so /final answers "POST:secret"; 302 turns it into a GET
    // without one, hence "GET:". Another port is another origin, so for the last two rows the
    // redirect itself is the response, and nothing has to listen on port 9.
    const std::vector<Case> cases = {
        {"/keep", 200, "POST:secret"},
        {"/to-get", 200, "GET:"},
        {"/away", 307, ""},
        {"/other-port", 308, ""},
    };
    for (const auto& c : cases) {
        Request request;
        request.method = "POST";
        request.url = server.url() + c.path;
        request.body = "secret";
        request.follow_redirects = true;
        request.same_origin_redirects_only = true;
        const auto response = platform::http::send(request);
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
    }
    EXPECT_TRUE(other.seen().empty()) << "nothing went to another server";
    Request looping;
    looping.url = server.url() + "/loop";
    // With /loop pointing at itself the client must stop after some number of hops and throw, or
    // this call would never return.
    looping.follow_redirects = looping.same_origin_redirects_only = true;
    EXPECT_THROW(platform::http::send(looping), TransportError);
}

TEST(HttpQueryEscape, ReservedCharactersEscaped) {
    EXPECT_EQ(platform::http::query_escape("node-1_a.b~"), "node-1_a.b~");
    // Escaping works on UTF-8 bytes with upper-case hex: é is C3 A9 and becomes %C3%A9. A space
    // becomes %20, not a plus sign.
    EXPECT_EQ(platform::http::query_escape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
