// The HTTP server's route groups: registration rules, wrappers, the request
// as handlers see it, methods per path and the body cap.

#include "platform/http_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace platform::http_server;
using json = nlohmann::ordered_json;

TEST(RouteGroup, NamesAndPathsAndWrapperOrder) {
    RouteGroup group("g");
    std::vector<std::string> order;
    auto mark = [&order](const std::string& label) -> Wrapper {
        return [&order, label](const std::string& name, Handler inner) -> Handler {
            return [&order, label, name, inner](const Request& request) {
                order.push_back(label + ":" + name);
                return inner(request);
            };
        };
    };
    group.add({"GET", "/a", "a", [](const Request&) { return Reply{}; }}, {mark("inner"), mark("outer")});
    EXPECT_THROW(group.add({"POST", "/b", "a", [](const Request&) { return Reply{}; }}),
                 std::invalid_argument);
    EXPECT_THROW(group.add({"POST", "b", "b", [](const Request&) { return Reply{}; }}),
                 std::invalid_argument);
    ASSERT_EQ(group.routes().size(), 1u);
    group.routes()[0].handler(Request{});
    EXPECT_EQ(order, (std::vector<std::string>{"outer:a", "inner:a"}));
}

struct Served {
    App app;
    std::thread thread;

    explicit Served(const RouteGroup& group) {
        app.mount(group, "/g");
        app.get("/plain", [](const Request&) { return Reply{200, "plain", "text/plain"}; });
        app.enable_cors();
        thread = std::thread([this] { app.listen("127.0.0.1", 0); });
        app.wait_until_ready(10);
    }
    ~Served() {
        app.stop();
        thread.join();
    }
};

TEST(MountedRoutes, RequestMethodsAndBodyCap) {
    RouteGroup group("g");
    std::atomic<int> runs{0};
    group.add({"GET", "/", "root", [](const Request&) { return json_reply(json{{"root", true}}); }});
    group.add({"POST", "/echo", "echo", [&runs](const Request& request) {
                   ++runs;
                   json query = json::array();
                   for (const auto& [name, value] : request.query) query.push_back(name + "=" + value);
                   Reply reply = json_reply(json{{"size", request.body.size()},
                                                 {"query", query},
                                                 {"multi", request.header_values("x-multi")},
                                                 {"peer", request.remote_address}},
                                            201);
                   reply.headers.emplace_back("X-Seen", "yes");
                   return reply;
               }});
    group.add({"GET", "/fail", "fail", [](const Request&) -> Reply { throw std::runtime_error("boom"); }});
    Served served(group);
    httplib::Client client("127.0.0.1", served.app.port());

    auto root = client.Get("/g/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->body, R"({"root": true})");
    EXPECT_EQ(root->get_header_value("Access-Control-Allow-Origin"), "*");
    auto head = client.Head("/g/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());

    httplib::Headers headers = {{"X-Multi", "one"}, {"X-Multi", "two"}};
    auto echo = client.Post("/g/echo?a=1&b=x%20y", headers, "hello", "text/plain");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 201);
    EXPECT_EQ(echo->get_header_value("X-Seen"), "yes");
    const json seen = json::parse(echo->body);
    EXPECT_EQ(seen["size"], 5);
    EXPECT_EQ(seen["query"], json::parse(R"(["a=1", "b=x y"])"));
    EXPECT_EQ(seen["multi"], json::parse(R"(["one", "two"])"));
    EXPECT_EQ(seen["peer"], "127.0.0.1");

    auto wrong = client.Put("/g/echo", "x", "text/plain");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 405);
    EXPECT_EQ(wrong->get_header_value("Allow"), "OPTIONS, POST");
    auto get_on_post = client.Get("/g/echo");
    ASSERT_TRUE(get_on_post);
    EXPECT_EQ(get_on_post->status, 405);

    const int before = runs;
    auto at_cap = client.Post("/g/echo", std::string(kBodyCap, 'x'), "text/plain");
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(at_cap->status, 201);
    auto over_cap = client.Post("/g/echo", std::string(kBodyCap + 1, 'x'), "text/plain");
    ASSERT_TRUE(over_cap);
    EXPECT_EQ(over_cap->status, 413);
    EXPECT_EQ(runs, before + 1);

    auto failed = client.Get("/g/fail");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    auto plain = client.Get("/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "plain");
    auto missing = client.Get("/g/none");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

}  // namespace

namespace {

// A server bound in this process first and served afterwards, as a
// pre-forking master and its worker do.
TEST(BoundServer, QueueLengthThreadsSignsOfLifeAndPathsBelow) {
    App app;
    RouteGroup group("files");
    std::mutex mutex;
    std::condition_variable changed;
    int in_progress = 0;
    int most = 0;
    bool held = true;
    group.add({"GET", "/files/<path:name>", "file", [](const Request& r) {
                   return Reply{200, r.path, "text/plain"};
               }});
    group.add({"GET", "/slow", "slow", [&](const Request&) {
                   std::unique_lock lock(mutex);
                   most = std::max(most, ++in_progress);
                   changed.notify_all();
                   changed.wait_for(lock, std::chrono::seconds(20), [&] { return !held; });
                   --in_progress;
                   return Reply{200, "done", "text/plain"};
               }});
    app.mount(group, "");
    app.bind("127.0.0.1", 0, 77);
    ASSERT_GT(app.port(), 0);
    // The queue length shows in the listening socket's Send-Q.
    const std::string port = std::to_string(app.port());
    FILE* ss = ::popen(("ss -Hltn 'sport = :" + port + "'").c_str(), "r");
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, ss), nullptr);
    ::pclose(ss);
    std::istringstream words(line);
    std::string state, recv, send;
    words >> state >> recv >> send;
    EXPECT_EQ(send, "77");

    std::atomic<int> signs{0};
    App::ServeOptions options;
    options.threads = 3;
    options.on_alive = [&signs] { ++signs; };
    options.idle_interval = 0.05;
    std::thread server([&] { app.serve_bound(options); });
    ASSERT_TRUE(app.wait_until_ready(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(signs.load(), 2);  // idle turns of the accepting loop

    httplib::Client client("127.0.0.1", app.port());
    const auto below = client.Get("/files/a/b.txt");
    ASSERT_TRUE(below);
    EXPECT_EQ(below->status, 200);
    EXPECT_EQ(below->body, "/files/a/b.txt");
    EXPECT_EQ(client.Get("/files")->status, 404);

    std::vector<std::thread> clients;
    std::vector<int> statuses(4, 0);
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", app.port());
            c.set_read_timeout(30, 0);
            const auto r = c.Get("/slow");
            statuses[i] = r ? r->status : -1;
        });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return in_progress == 3; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(in_progress, 3);  // the fourth waits for a free thread
        held = false;
        changed.notify_all();
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses, std::vector<int>(4, 200));
    EXPECT_EQ(most, 3);
    app.stop();
    server.join();
}

}  // namespace
