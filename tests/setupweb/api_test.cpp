// The setup JSON API on a server of its own: the route table by method, the
// token guard, the envelope and its failure answers, sign-in, sign-out and
// the password change, cross-origin answers, hostile requests, and the
// uplinks' masquerade rules made when the API loads.

#include "setupweb/api.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "library/helper/product.hpp"
#include "platform/process.hpp"
#include "tests/setupweb/api_client.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

using namespace vesk::testing::setup_api;

// The fixture adds no state of its own to ServersTest, so every test below builds its own ApiNode
// and starts from that node's password and session files.
class SetupApi : public vesk::testing::ServersTest {};

// The eleven calls run in the order written and the checks read them back by index, so a call put
// in the middle shifts the expectations after it.
TEST_F(SetupApi, RoutesByMethodOpenAndGuarded) {
    ApiNode node;
    const auto [told, lines] = on_api(node, [](httplib::Client& client, Api&) {
        json out = json::array();
        for (const Call& c : std::vector<Call>{
                 {"GET", "/api/"},
                 {"PUT", "/api/auth", R"({"password": "first-secret"})"},
                 {"DELETE", "/api/password"},
                 {"GET", "/api/logout"},
                 {"GET", "/api/nothing"},
                 {"POST", "/api/auth", R"({"password": "wrong"})"},
                 {"GET", "/api/auth"},
                 {"POST", "/api/logout"},
                 {"GET", "/api/password"},
                 {"POST", "/api/password",
                  R"({"current_password": "first-secret", "new_password": "x1", "confirm_password": "x1"})"},
                 {"GET", "/api/auth", "", "", bearer("00000000000000000000000000000000")},
             }) {
            const json r = call(client, c);
            out.push_back(json{
                {"status", r["status"]}, {"body", r["body"]}, {"allow", r["headers"].value("Allow", "")}});
        }
        return out;
    });
    // The type is checked before the indexing: a script that failed then shows its answer in the
    // message instead of a JSON type error.
    ASSERT_TRUE(told.is_array()) << told.dump();
    const json welcome = json::parse(R"({"status": true, "messages": ["Welcome to Setup App API."]})");
    const std::string refusal = error_body("UnauthorizedAccess", "Sign-in required.");
    EXPECT_EQ(told[0]["status"], 200);
    EXPECT_EQ(told[0]["body"], welcome);
    EXPECT_EQ(told[1]["status"], 405);
    // The header is compared as one text, so the order of the methods counts too. The PUT carried
    // the right password and is still refused by its method alone.
    EXPECT_EQ(told[1]["allow"], "GET, HEAD, OPTIONS, POST");
    EXPECT_EQ(told[2]["status"], 405);
    EXPECT_EQ(told[3]["status"], 405);
    // The route has no GET, and so HEAD is missing from its list as well.
    EXPECT_EQ(told[3]["allow"], "OPTIONS, POST");
    EXPECT_EQ(told[4]["status"], 404);
    EXPECT_EQ(told[5]["status"], 401);
    EXPECT_EQ(told[5]["body"].dump(),
              error_body("UnauthorizedAccess", "Wrong credentials. Please check your password."));
    // Indexes 6 to 9 are guarded calls without a token and 10 has a token that was never issued.
    // The same answer for both tells a caller nothing about which tokens exist.
    for (int i = 6; i <= 10; ++i) {
        EXPECT_EQ(told[i]["status"], 401) << i;
        EXPECT_EQ(told[i]["body"].dump(), refusal) << i;
    }
    // The refused password is logged with the client's address; the guard
    // and the method refusals write nothing, and no handler ran.
    EXPECT_EQ(lines, (Lines{"132|setup|Sign-in | Login refused for client 127.0.0.1"}));
    // The change sent at index 9 named the right current password and a matching pair, so only the
    // guard kept it from being stored.
    EXPECT_FALSE(fs::exists(node.root / "setup_password"));
}

// Every guarded route of the table answers the guard's refusal without a
// token, and no handler runs or logs; exactly five routes are open.
TEST_F(SetupApi, EveryGuardedRouteIsRefusedWithoutAToken) {
    ApiNode node;
    std::size_t open = 0;
    // Each open row adds one, since the negated flag is a bool. A new open route fails the count
    // until the number here is raised on purpose.
    for (const auto& row : setupweb::api::route_table()) open += !row.guarded;
    EXPECT_EQ(open, 5u);
    const auto [told, lines] = on_api(node, [](httplib::Client& client, Api&) {
        json out = json::array();
        // The calls are built from the table itself, so a new guarded route is tried without being
        // listed here. The token has the length and digits of a plausible one but was never
        // issued.
        for (const auto& row : setupweb::api::route_table())
            if (row.guarded)
                out.push_back(call(client, {row.method, "/api" + row.path, R"({"id": 1})", "application/json",
                                            bearer("0123456789abcdef0123456789abcdef")}));
        return out;
    });
    ASSERT_TRUE(told.is_array()) << told.dump();
    // Keeps the loop below from passing on a short or empty list. With the five open routes the
    // table has 23 rows, so adding a guarded route means raising this number.
    EXPECT_EQ(told.size(), 18u);
    for (const auto& answer : told) {
        EXPECT_EQ(answer["status"], 401);
        EXPECT_EQ(answer["body"].dump(), error_body("UnauthorizedAccess", "Sign-in required."));
    }
    EXPECT_EQ(lines, Lines{});
    // The programs a setup route may run; what processes of earlier tests
    // still note in the shared stub record is not this test's concern.
    std::vector<std::string> calls = vesk::testing::stub_calls();
    // Returning false keeps a call, so only those that start with a listed program stay. The space
    // ending each prefix matters: "ip " matches "ip addr" but not "iptables -S", which has an
    // entry of its own.
    std::erase_if(calls, [](const std::string& call) {
        for (const char* program :
             {"shutdown ", "ip ", "iptables ", "ifup ", "ifdown ", "pon ", "poff ", "pppd "})
            if (call.rfind(program, 0) == 0) return false;
        return true;
    });
    EXPECT_EQ(calls, std::vector<std::string>{});
}

// Follows one password and its sessions from the first sign-in to the last. The order matters: the
// refused changes need the first password still in force, and the later calls need the one
// accepted change behind them.
TEST_F(SetupApi, SignInPasswordChangeAndSignOut) {
    ApiNode node;
    const auto [told, lines] = on_api(node, [](httplib::Client& client, Api&) {
        json out = json::object();
        // Stores the answer under its key and returns a copy of it, as the lambda's return type is
        // plain auto. That is why a call below can be noted and its token read in one expression.
        auto note = [&](const std::string& key, const Call& c) { return out[key] = call(client, c); };
        // An empty body is answered as a missing password, while the "{}" of the next call reaches
        // the password check and is refused there as a wrong one.
        note("empty", {"POST", "/api/auth", ""});
        note("null", {"POST", "/api/auth", "{}"});
        note("plain", {"POST", "/api/auth", kInitial, "text/plain"});
        // The same body as in the "right" call below, which succeeds; only the content type
        // differs, so the refusal can come from nothing else.
        note("plain_json", {"POST", "/api/auth", R"({"password": "first-secret"})", "text/plain"});
        // The closing brace is left out, so the body ends after 27 bytes and the parser reports
        // byte 28, the place where it found the end. The expected log line below depends on that
        // length.
        note("cut", {"POST", "/api/auth", R"({"password": "first-secret")"});
        const std::string first = note(
            "right", {"POST", "/api/auth", R"({"password": "first-secret"})"})["body"]["results"]["token"];
        note("check_first", {"GET", "/api/auth", "", "", bearer(first)});
        // Signing in again ends the earlier session: from here on the first token is refused and
        // only the second is accepted.
        const std::string second = note(
            "again", {"POST", "/api/auth", R"({"password": "first-secret"})"})["body"]["results"]["token"];
        note("check_old", {"GET", "/api/auth", "", "", bearer(first)});
        note("check_new", {"GET", "/api/auth", "", "", bearer(second)});
        note("is_default", {"GET", "/api/password", "", "", bearer(second)});
        // Sends each change with the second token, so it can only be used after the second
        // sign-in. Nothing but the body, and if need be its type, varies.
        auto change = [&](const std::string& key, const std::string& body,
                          const std::string& type = "application/json") {
            note(key, {"POST", "/api/password", body, type, bearer(second)});
        };
        change("change_empty", "");
        change("change_none", "{}");
        change("change_blank",
               R"({"current_password": "first-secret", "new_password": "", "confirm_password": ""})");
        // Zero and false count as not given, just like an empty text, and are named as missing.
        // The 12 of "change_number" does count as given, so it gets past that check and fails for
        // not being a text.
        change("change_zero",
               R"({"current_password": "first-secret", "new_password": 0, "confirm_password": 0})");
        change("change_false",
               R"({"current_password": false, "new_password": "n", "confirm_password": "n"})");
        change("change_list", "[]");
        // The new password and its confirmation agree here, so the wrong current password is the
        // only reason left for a refusal.
        change(
            "change_wrong",
            R"({"current_password": "nope", "new_password": "n2-long-enough", "confirm_password": "n2-long-enough"})");
        change("change_mismatch",
               R"({"current_password": "first-secret", "new_password": "n2", "confirm_password": "n3"})");
        change("change_number",
               R"({"current_password": "first-secret", "new_password": 12, "confirm_password": 12})");
        change(
            "change",
            R"({"current_password": "first-secret", "new_password": "second-secret", "confirm_password": "second-secret"})");
        // The session outlives the password change: the token issued under the old password still
        // opens this guarded route.
        note("is_default_after", {"GET", "/api/password", "", "", bearer(second)});
        note("old_password", {"POST",
                              "/api/auth",
                              R"({"password": "first-secret"})",
                              "application/json",
                              {{"X-Forwarded-For", "10.1.1.1"}}});
        note("logout", {"POST", "/api/logout", "", "application/json", bearer(second)});
        note("after_logout", {"GET", "/api/auth", "", "", bearer(second)});
        const std::string third =
            note("new_password",
                 {"POST", "/api/auth", R"({"password": "second-secret"})"})["body"]["results"]["token"];
        // The tokens are handed out with the answers because the check of the log lines at the end
        // has to search for them.
        out["tokens"] = json::array({first, second, third});
        return out;
    });
    ASSERT_TRUE(told.is_object()) << told.dump();
    auto status = [&](const std::string& key) { return told[key]["status"].get<int>(); };
    // Bodies are compared as dumped text, so the order of the keys counts too, with status before
    // results.
    auto body = [&](const std::string& key) { return told[key]["body"].dump(); };

    EXPECT_EQ(status("empty"), 400);
    EXPECT_EQ(body("empty"), error_body("MissingParameter", "Password is missing."));
    EXPECT_EQ(status("null"), 401);
    for (const char* key : {"plain", "plain_json", "cut"}) {
        EXPECT_EQ(status(key), 400) << key;
        EXPECT_EQ(body(key), error_body("GeneralError", "Failed to login.")) << key;
    }
    EXPECT_EQ(status("right"), 200);
    // The token must be the only entry in the results; a further field would fail here.
    ASSERT_EQ(told["right"]["body"]["results"].size(), 1u);
    EXPECT_EQ(told["right"]["body"]["status"], true);
    EXPECT_EQ(status("check_first"), 200);
    EXPECT_EQ(body("check_first"), R"({"status":true})");
    EXPECT_EQ(status("check_old"), 401);
    EXPECT_EQ(status("check_new"), 200);
    EXPECT_EQ(body("is_default"), R"({"status":true,"results":{"is_default_password":true}})");
    // The refusal names what is missing.
    for (const auto& [key, names] : std::vector<std::pair<std::string, std::string>>{
             {"change_empty", "current_password, new_password, confirm_password"},
             {"change_none", "current_password, new_password, confirm_password"},
             {"change_blank", "new_password, confirm_password"},
             {"change_zero", "new_password, confirm_password"},
             {"change_false", "current_password"}}) {
        EXPECT_EQ(status(key), 400) << key;
        EXPECT_EQ(body(key),
                  error_body("MissingParameter", "Required parameters are missing: " + names + "."))
            << key;
    }
    // A list and a number get the same general answer. What was wrong with the body stands only in
    // the log lines expected below.
    EXPECT_EQ(body("change_list"), error_body("GeneralError", "Failed to update password."));
    EXPECT_EQ(body("change_number"), error_body("GeneralError", "Failed to update password."));
    // A wrong current password answers 403 and not 401, the status the guard gives to a caller who
    // is not signed in.
    EXPECT_EQ(status("change_wrong"), 403);
    EXPECT_EQ(body("change_wrong"), error_body("WrongPassword", "The current password is wrong."));
    EXPECT_EQ(status("change_mismatch"), 400);
    EXPECT_EQ(body("change_mismatch"),
              error_body("PasswordMismatch", "New password and confirmation do not match."));
    EXPECT_EQ(status("change"), 200);
    EXPECT_EQ(body("change"), R"({"status":true})");
    EXPECT_EQ(body("is_default_after"), R"({"status":true,"results":{"is_default_password":false}})");
    EXPECT_EQ(status("old_password"), 401);
    EXPECT_EQ(status("logout"), 200);
    EXPECT_EQ(body("logout"), R"({"status":true})");
    EXPECT_EQ(status("after_logout"), 401);
    EXPECT_EQ(status("new_password"), 200);

    // The whole log in order, sixteen lines. A body that can't be used writes a pair, first the
    // failure and then its cause. Missing fields, a wrong current password, a mismatch, token
    // checks and the accepted change write nothing.
    EXPECT_EQ(lines, (Lines{
                         "132|setup|Sign-in | Login refused for client 127.0.0.1",
                         "132|setup|API | Failed to login",
                         "131|setup|API | Exception: the body is not sent as JSON",
                         "132|setup|API | Failed to login",
                         "131|setup|API | Exception: the body is not sent as JSON",
                         "132|setup|API | Failed to login",
                         "131|setup|API | Exception: the body is not valid JSON (parse error 101 at byte 28)",
                         "134|setup|Sign-in | Login successful",
                         "134|setup|Sign-in | Login successful",
                         "132|setup|API | Failed to update password",
                         "131|setup|API | Exception: the body is not a JSON object",
                         "132|setup|API | Failed to update password",
                         "131|setup|API | Exception: the new password and its confirmation must be texts",
                         "132|setup|Sign-in | Login refused for client 10.1.1.1",
                         "134|setup|Sign-in | Logout successful",
                         "134|setup|Sign-in | Login successful",
                     }));
    // No password and no token reaches a line.
    std::vector<std::string> secrets = {"secret"};
    // The fragment "secret" is part of both the first and the second password, so one entry covers
    // both; the three tokens are searched for in full.
    for (const auto& token : told["tokens"]) secrets.push_back(token.get<std::string>());
    for (const auto& line : lines)
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Sign-ins are counted by the address the front added last: what the client
// puts before it does not make it a new client.
TEST_F(SetupApi, RepeatedRefusalsFromOneAddressAreTurnedAway) {
    ApiNode node;
    const auto [told, lines] = on_api(node, [](httplib::Client& client, Api&) {
        json out = json::array();
        auto from = [](int i) {
            return httplib::Headers{{"X-Forwarded-For", "198.51.100." + std::to_string(i) + ", 192.0.2.7"}};
        };
        for (int i = 0; i < 10; ++i)
            call(client, {"POST", "/api/auth", R"({"password": "guess"})", "application/json", from(i)});
        // The eleventh call has the right password and is still turned away, so the limit is
        // applied without regard to the password.
        out.push_back(call(
            client, {"POST", "/api/auth", R"({"password": "first-secret"})", "application/json", from(99)}));
        // Without the header the call counts for the loopback peer, which has no refusals yet, so
        // the same password is accepted at once.
        out.push_back(call(client, {"POST", "/api/auth", R"({"password": "first-secret"})"}));
        return out;
    });
    ASSERT_TRUE(told.is_array()) << told.dump();
    EXPECT_EQ(told[0]["status"], 429);
    EXPECT_EQ(told[0]["headers"]["Retry-After"], "60");
    EXPECT_EQ(told[0]["body"].dump(),
              error_body("TooManyRequests", "Too many refused sign-ins. Please try again later."));
    EXPECT_EQ(told[1]["status"], 200);
    // Ten refusals and one sign-in. The call answered with 429 adds no line, so repeated tries
    // past the limit don't fill the log.
    ASSERT_EQ(lines.size(), 11u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(lines[i], "132|setup|Sign-in | Login refused for client 192.0.2.7");
    EXPECT_EQ(lines[10], "134|setup|Sign-in | Login successful");
}

// Only an IP address counts as the client: 150 wrong sign-ins sent straight
// to the service with a 7,000-byte X-Forwarded-For count as its peer's, so
// the shared state stays small, the peer is turned away after ten and the
// signed-in session stands.
TEST_F(SetupApi, OnlyAnAddressCountsAsTheClient) {
    ApiNode node;
    const auto [told, lines] = on_api(node, [&](httplib::Client& client, Api&) {
        json out = json::object();
        // The sign-in has to come first: the guesses below count against the same peer address,
        // which is refused even with the right password once ten have failed.
        const std::string token = sign_in(client);
        const httplib::Headers long_claim = {{"X-Forwarded-For", "192.0.2.1, " + std::string(7000, 'x')}};
        std::map<int, int> statuses;
        for (int i = 0; i < 150; ++i)
            ++statuses[call(client, {"POST", "/api/auth", R"({"password": "guess"})", "application/json",
                                     long_claim})["status"]
                           .get<int>()];
        // With ten checked and the rest turned away, the 150 calls split into 10 and 140. A status
        // of another kind would make these two fall short.
        out["refused"] = statuses[401];
        out["turned_away"] = statuses[429];
        out["session_file_size"] = fs::file_size(node.root / "setup_session.json");
        out["still_signed_in"] = call(client, {"GET", "/api/auth", "", "", bearer(token)})["status"];
        // A valid address in the header is counted on its own, so it gets the 401 of a checked
        // password while the peer is still held off with 429.
        out["other_address"] = call(client, {"POST",
                                             "/api/auth",
                                             R"({"password": "guess"})",
                                             "application/json",
                                             {{"X-Forwarded-For", "198.51.100.7"}}})["status"];
        return out;
    });
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["refused"], 10);
    EXPECT_EQ(told["turned_away"], 140);
    // Even one stored copy of the 7,000-byte claim would break this bound, so it shows that the
    // text is not kept at all.
    EXPECT_LT(told["session_file_size"].get<std::size_t>(), 4096u);
    EXPECT_EQ(told["still_signed_in"], 200);
    EXPECT_EQ(told["other_address"], 401);
    for (const auto& line : lines) EXPECT_EQ(line.find("xxxx"), std::string::npos) << line;
}

// Runs `script` against the API served by `threads` threads at once on
// 127.0.0.1, in a child that entered `node`, given the server's port.
std::pair<json, Lines> on_threaded_api(const ApiNode& node, std::size_t threads,
                                       const std::function<json(int port)>& script) {
    std::string answer;
    const Lines lines = vesk::testing::syslog_lines(
        node,
        [&] {
            // The Api is built inside the callback so that it loads in the child that entered the
            // node, along with the server and its threads.
            Api api(node.utils_settings());
            platform::http_server::App app;
            app.mount(api.api, "/api");
            // Port 0 lets the system pick a free one. Binding comes before the server thread
            // starts, and the script learns the number from app.port().
            app.bind("127.0.0.1", 0, 128);
            std::thread server([&] {
                platform::http_server::App::ServeOptions options;
                options.threads = threads;
                app.serve_bound(options);
            });
            if (!app.wait_until_ready(10)) throw std::runtime_error("server did not start");
            const json told = script(app.port());
            // The thread works on the local app by reference, so it must be stopped and joined
            // before the callback returns and the app is destroyed.
            app.stop();
            server.join();
            return told.dump();
        },
        &answer);
    // Parsing without exceptions turns an empty or broken answer into a discarded value. That is
    // neither an array nor an object, so the caller's first ASSERT reports it.
    return {json::parse(answer, nullptr, false), lines};
}

// Many wrong sign-ins from one address at the same moment: the count is
// taken before the slow password check, so at most the allowed number are
// checked at all and the rest are turned away.
TEST_F(SetupApi, ParallelWrongSignInsAreTurnedAway) {
    ApiNode node;
    constexpr int kAttempts = 40;
    // As many server threads as clients, so that all forty requests can be in the handler
    // together. With fewer, some would wait their turn and the race would be weaker.
    const auto [statuses, lines] = on_threaded_api(node, kAttempts, [&](int port) {
        // Sized in advance because each client thread writes only its own slot; that needs no lock
        // as long as the vector never grows.
        std::vector<int> statuses(kAttempts);
        std::vector<std::thread> clients;
        for (int i = 0; i < kAttempts; ++i)
            clients.emplace_back([&, i] {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(60, 0);
                statuses[i] = call(client, {"POST", "/api/auth", R"({"password": "guess"})"})["status"];
            });
        // The statuses may be read only after every thread has been joined.
        for (auto& client : clients) client.join();
        return json(statuses);
    });
    ASSERT_TRUE(statuses.is_array()) << statuses.dump();
    std::map<int, int> counted;
    for (const json& status : statuses) ++counted[status.get<int>()];
    EXPECT_EQ(counted[401], 10) << statuses.dump();
    EXPECT_EQ(counted[429], kAttempts - 10) << statuses.dump();
    // Only the ten checked guesses write a line, and the thirty turned away write none.
    EXPECT_EQ(lines.size(), 10u);
}

// A POST that says nothing of a body (`curl -X POST`) is answered at once;
// the sign-out it asks for takes effect.
TEST_F(SetupApi, PostWithoutABodyIsAnsweredAtOnce) {
    ApiNode node;
    // With a single server thread, a request stuck waiting for a body would also hold up the
    // sign-in check that follows it.
    const auto [told, lines] = on_threaded_api(node, 1, [](int port) {
        json out = json::object();
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        const std::string token = sign_in(client);
        // Sent by hand: the client library always adds a length.
        const std::string request = "POST /api/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    token + "\r\nConnection: close\r\n\r\n";
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto started = std::chrono::steady_clock::now();
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            // If the server stays silent, read gives up after ten seconds. The test then fails on
            // its expectations instead of hanging.
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[4096];
            // Reads until the server closes the connection, which the request asked for with
            // "Connection: close", or until the time limit makes read fail.
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
        }
        ::close(fd);
        // The time runs from before the connect until the connection has ended, so an answer that
        // came at once but was followed by a long wait would fail too.
        out["prompt"] = std::chrono::steady_clock::now() - started < std::chrono::seconds(2);
        out["status_line"] = reply.substr(0, reply.find("\r\n"));
        const auto body = reply.find("\r\n\r\n");
        out["body"] = body == std::string::npos ? "" : reply.substr(body + 4);
        out["after"] = call(client, {"GET", "/api/auth", "", "", bearer(token)})["status"];
        return out;
    });
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["status_line"], "HTTP/1.1 200 OK") << told.dump();
    // This is the text as sent, with a space after the colon. The other tests compare bodies that
    // were parsed and dumped again without spaces.
    EXPECT_EQ(told["body"], R"({"status": true})");
    EXPECT_EQ(told["prompt"], true);
    EXPECT_EQ(told["after"], 401);
}

// Five calls, read back by index: a plain request and a preflight from each of two origins, then a
// refused sign-in from the setup site.
TEST_F(SetupApi, CrossOriginOnlyForTheSetupSite) {
    ApiNode node;
    const std::string site = "https://" + library::helper::product::get_domain("setup");
    const auto [told, lines] = on_api(
        node,
        [&](httplib::Client& client, Api&) {
            json out = json::array();
            out.push_back(call(client, {"GET", "/api/", "", "", {{"Origin", site}}}));
            // The foreign origin still gets its 200. Only the allowing header is left out, and
            // without it a browser keeps the answer from the page that asked.
            out.push_back(call(client, {"GET", "/api/", "", "", {{"Origin", "https://evil.example"}}}));
            out.push_back(
                call(client, {"OPTIONS",
                              "/api/auth",
                              "",
                              "",
                              {{"Origin", site},
                               {"Access-Control-Request-Method", "POST"},
                               {"Access-Control-Request-Headers", "authorization, content-type"}}}));
            out.push_back(call(
                client, {"OPTIONS",
                         "/api/auth",
                         "",
                         "",
                         {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}}}));
            // The refusal must carry the header as well, or the setup site's own page could not
            // read why the sign-in failed.
            out.push_back(call(client, {"POST", "/api/auth", "{}", "application/json", {{"Origin", site}}}));
            return out;
        },
        true);
    ASSERT_TRUE(told.is_array()) << told.dump();
    EXPECT_EQ(told[0]["headers"]["Access-Control-Allow-Origin"], site);
    // Tells caches that the answer depends on the Origin header, so one stored for the setup site
    // is not handed to another.
    EXPECT_EQ(told[0]["headers"]["Vary"], "Origin");
    EXPECT_FALSE(told[1]["headers"].contains("Access-Control-Allow-Origin"));
    EXPECT_EQ(told[1]["status"], 200);
    EXPECT_EQ(told[2]["status"], 204);
    EXPECT_EQ(told[2]["headers"]["Access-Control-Allow-Origin"], site);
    EXPECT_EQ(told[2]["headers"]["Allow"], "GET, HEAD, OPTIONS, POST");
    EXPECT_TRUE(told[2]["headers"].contains("Access-Control-Allow-Methods"));
    EXPECT_EQ(told[3]["status"], 204);
    EXPECT_FALSE(told[3]["headers"].contains("Access-Control-Allow-Origin"));
    EXPECT_FALSE(told[3]["headers"].contains("Access-Control-Allow-Methods"));
    EXPECT_EQ(told[4]["status"], 401);
    EXPECT_EQ(told[4]["headers"]["Access-Control-Allow-Origin"], site);
}

TEST_F(SetupApi, HostileRequests) {
    ApiNode node;
    const auto [told, lines] = on_api(node, [](httplib::Client& client, Api&) {
        json out = json::object();
        // A mebibyte of text and 16 bytes of JSON around it make 1,048,592 bytes. The answer is
        // 413, not the general failure of a body that was read and found bad.
        const std::string huge = R"({"password": ")" + std::string(1 << 20, 'h') + R"("})";
        out["huge"] = call(client, {"POST", "/api/auth", huge});
        // The bytes ff and fe never occur in UTF-8, so the parser refuses the text before there is
        // a password to check.
        out["bad_utf8"] = call(client, {"POST", "/api/auth", "{\"password\": \"hunter2\xff\xfe\"}"});
        // Well-formed JSON, refused for its depth of 10,000. The "nested_ok" call below, with 60
        // lists inside one object, still parses and ends as a wrong password.
        out["deep"] = call(client, {"POST", "/api/auth", std::string(10000, '[') + std::string(10000, ']')});
        std::string deep_field = R"({"password": )" + std::string(10000, '{');
        out["deep_open"] = call(client, {"POST", "/api/auth", deep_field});
        out["nested_ok"] = call(
            client, {"POST", "/api/auth",
                     R"({"password": )" + std::string(60, '[') + "\"hunter2\"" + std::string(60, ']') + "}"});
        // The escape is valid JSON and puts a zero byte right after the correct password. The 401
        // shows that the comparison doesn't stop at that byte, as a C string comparison would.
        out["nul"] = call(client, {"POST", "/api/auth", R"({"password": "first-secret\u0000hunter2"})"});
        // Valid by JSON's grammar but beyond the range of a double, so it fails while parsing and
        // never counts as a wrong password.
        out["number"] = call(client, {"POST", "/api/auth", R"({"password": 1e999})"});
        // A password that is an object is refused as wrong, with 401, and not as a malformed body.
        out["fields"] = call(
            client, {"POST", "/api/auth", R"({"hunter2": "hunter2", "password": {"hunter2": ["hunter2"]}})"});
        out["not_json"] =
            call(client, {"POST", "/api/auth", "password=hunter2", "application/x-www-form-urlencoded"});
        // The object is complete, but the text after it makes the whole body invalid.
        out["trailing"] = call(client, {"POST", "/api/auth", R"({"password": "hunter2"} hunter2)"});
        return out;
    });
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["huge"]["status"], 413);
    const std::string general = error_body("GeneralError", "Failed to login.");
    for (const char* key : {"bad_utf8", "deep", "deep_open", "not_json", "trailing"}) {
        EXPECT_EQ(told[key]["status"], 400) << key;
        EXPECT_EQ(told[key]["body"].dump(), general) << key;
    }
    for (const char* key : {"nested_ok", "nul", "fields"}) EXPECT_EQ(told[key]["status"], 401) << key;
    EXPECT_EQ(told["number"]["status"], 400);
    // Parser messages can quote the input around the error, so this also guards the logged cause
    // of a failure, which may give no more than the error's number and position.
    for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    // One refusal line or two failure lines per request that reached a handler.
    EXPECT_FALSE(lines.empty());
}

// The masquerade rules of the uplinks, in the sandbox's network.
std::string nat_rules() {
    // The exit status is not looked at: a failed listing reads as no rules, which the expected
    // counts of one would catch.
    return platform::process::run_args({"iptables", "-t", "nat", "-S", "POSTROUTING"}, 30).out;
}

// Moves on by one character after each hit, so overlapping hits count: "aa" is found twice in
// "aaa". The fragment must not be empty, as that would match at every position.
std::size_t count(const std::string& text, const std::string& fragment) {
    std::size_t found = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++found;
    return found;
}

TEST_F(SetupApi, LoadingAddsOneMasqueradeRulePerUplink) {
    // Two usable uplinks, one wan and one pppoe; two wan names that must not reach iptables, one
    // reading as an option and one holding a semicolon; and a lan interface, which gets no rule.
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (name, type) VALUES ('upa0', 'wan'), ('pppa0', 'pppoe'), "
        "('-x', 'wan'), ('eth0;x', 'wan'), ('lana0', 'lan')");
    ApiNode node;
    {
        // Both load one after the other on the same rows. The second must find the rules of the
        // first and add none, so the counts below stay at one.
        Api first(node.utils_settings());
        Api second(node.utils_settings());
    }
    const std::string rules = nat_rules();
    // The newline ends the fragment so that only a rule with nothing after the target counts.
    EXPECT_EQ(count(rules, "-A POSTROUTING -o upa0 -j MASQUERADE\n"), 1u) << rules;
    EXPECT_EQ(count(rules, "-A POSTROUTING -o pppa0 -j MASQUERADE\n"), 1u) << rules;
    EXPECT_EQ(count(rules, "-x"), 0u) << rules;
    EXPECT_EQ(count(rules, "eth0;x"), 0u) << rules;
    EXPECT_EQ(count(rules, "lana0"), 0u) << rules;
    // The rules outlast the Api objects, as the counts above were taken after both were gone, so
    // the test removes its own. One delete per name is enough with one rule each.
    for (const char* name : {"upa0", "pppa0"})
        platform::process::run_args(
            {"iptables", "-t", "nat", "-D", "POSTROUTING", "-o", name, "-j", "MASQUERADE"}, 30);

    vesk::testing::Shim shim;
    shim.on_path({"iptables"});
    // Status 1 for the check means that the rule is not there, which leads the Api on to add it;
    // the next answer makes that adding fail.
    shim.answer("iptables", "-t nat -C *", 1);
    shim.answer("iptables", "-t nat -A *", 4, "", "iptables: Resource problem");
    EXPECT_THROW(Api failing(node.utils_settings()), std::runtime_error);
    // Loading stops at the first rule that can't be added: upa0 is checked and tried once, and
    // pppa0 is never reached.
    EXPECT_EQ(shim.lines("iptables"),
              (std::vector<std::string>{"iptables -t nat -C POSTROUTING -o upa0 -j MASQUERADE",
                                        "iptables -t nat -A POSTROUTING -o upa0 -j MASQUERADE"}));
}

}  // namespace
