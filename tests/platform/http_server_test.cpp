// The HTTP server's route groups: registration rules, wrappers, the request
// as handlers see it, methods per path and the body cap.

#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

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

namespace {

using Clock = std::chrono::steady_clock;

// Connections of a local account (nobody) to 127.0.0.1:`port`, `count` from
// each of `sources`, that send a request one byte every 200 ms and never end
// its header. The child process tells each answer the server gives (the
// status's first digit) on a pipe and keeps the other connections trickling
// until it is killed.
class Tricklers {
public:
    Tricklers(int port, const std::vector<std::string>& sources, int count) {
        int told[2];
        if (::pipe2(told, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(told[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            std::vector<int> open;
            for (const auto& source : sources)
                for (int n = 0; n < count; ++n) open.push_back(connected(source, port));
            if (::write(told[1], "r", 1) != 1) ::_exit(5);
            const std::string text = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            for (std::size_t k = 0;; ++k) {
                for (int& fd : open) {
                    if (fd < 0) continue;
                    pollfd ready{fd, POLLIN, 0};
                    if (::poll(&ready, 1, 0) > 0) {
                        char answer[64] = {};
                        const ssize_t got = ::recv(fd, answer, sizeof answer - 1, 0);
                        const char digit = got > 9 ? answer[9] : '0';
                        if (::write(told[1], &digit, 1) != 1) ::_exit(6);
                        ::close(fd);
                        fd = -1;
                        continue;
                    }
                    const char byte = k < text.size() ? text[k] : 'a';
                    ::send(fd, &byte, 1, MSG_NOSIGNAL);
                }
                ::usleep(200 * 1000);
            }
        }
        ::close(told[1]);
        told_ = told[0];
        char byte = 0;
        if (::read(told_, &byte, 1) != 1 || byte != 'r')
            throw std::runtime_error("the slow clients could not connect");
    }
    ~Tricklers() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (told_ >= 0) ::close(told_);
    }
    Tricklers(const Tricklers&) = delete;
    Tricklers& operator=(const Tricklers&) = delete;

    // The first digits of the answers told, once `wanted` have come or
    // `seconds` have passed.
    std::string answers(std::size_t wanted, double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (answers_.size() < wanted) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd ready{told_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
            char digit = 0;
            if (::read(told_, &digit, 1) != 1) break;
            answers_ += digit;
        }
        return answers_;
    }

    // A socket from `source` connected to 127.0.0.1:`port` (-1 when it cannot be).
    static int connected(const std::string& source, int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    pid_t pid_ = -1;
    int told_ = -1;
    std::string answers_;
};

// The status of a whole request sent from `source` (0: no answer within 5 s).
int status_from(const std::string& source, int port) {
    const int fd = Tricklers::connected(source, port);
    if (fd < 0) return -1;
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (answer.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

// Whether `check` holds within `seconds`, asked every 50 ms.
template <typename Check>
bool within(double seconds, Check check) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (check()) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class Limited : public ::testing::Test {
protected:
    void start(ConnectionLimits limits) {
        app_.get("/", [](const Request& r) { return Reply{200, r.remote_address, "text/plain"}; });
        app_.limit(std::move(limits));
        server_ = std::thread([this] { app_.listen("127.0.0.1", 0); });
        ASSERT_TRUE(app_.wait_until_ready(10));
    }
    void TearDown() override {
        app_.stop();
        if (server_.joinable()) server_.join();
    }

    App app_;
    std::thread server_;
};

TEST_F(Limited, SlowClientsOfOneAddressHoldAtMostItsShare) {
    ConnectionLimits limits;
    limits.request_deadline = 60;  // longer than the test: only the cap frees the workers
    limits.queue_limit = 8;
    limits.per_address_limit = 2;
    limits.threads = 3;
    start(limits);
    const int port = app_.port();
    {
        Tricklers slow(port, {"127.0.0.3"}, 6);
        // all but two of them are answered 503 at once, the two go on trickling
        EXPECT_EQ(slow.answers(4, 10), "5555");
        // another address is served, that one is turned away at once
        EXPECT_EQ(status_from("127.0.0.1", port), 200);
        EXPECT_EQ(status_from("127.0.0.4", port), 200);
        EXPECT_EQ(status_from("127.0.0.3", port), 503);
        EXPECT_EQ(slow.answers(5, 0), "5555");
    }
    // the slow ones gone, their address is served again
    EXPECT_TRUE(within(10, [&] { return status_from("127.0.0.3", port) == 200; }));
}

// One worker, held by a slow client whose address keeps three more waiting:
// with a fair line another address's request is served next, once the first
// slow one's deadline has passed, before the three (in the order they came
// it would wait for all four deadlines, longer than status_from waits).
TEST_F(Limited, AFairLineServesAnotherAddressBeforeTheRestOfOne) {
    ConnectionLimits limits;
    limits.request_deadline = 2;
    limits.queue_limit = 8;
    limits.per_address_limit = 4;
    limits.threads = 1;
    limits.fair_between_addresses = true;
    start(limits);
    const int port = app_.port();
    Tricklers slow(port, {"127.0.0.3"}, 4);
    EXPECT_EQ(status_from("127.0.0.4", port), 200);
    EXPECT_LE(slow.answers(4, 0).size(), 1u);
    // the rest of the slow ones are served in their turn
    EXPECT_EQ(slow.answers(4, 15).size(), 4u);
}

TEST_F(Limited, ReservedAddressesAreServedWhileOthersHoldEveryWorker) {
    ConnectionLimits limits;
    limits.request_deadline = 60;
    limits.queue_limit = 4;
    limits.per_address_limit = 2;
    limits.threads = 1;
    limits.reserved = [](const std::string& address) { return address == "127.0.0.2"; };
    start(limits);
    const int port = app_.port();
    // the worker and three places of the line held by two addresses
    Tricklers slow(port, {"127.0.0.3", "127.0.0.4"}, 2);
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(status_from("127.0.0.2", port), 200);
    EXPECT_EQ(slow.answers(1, 0), "");
}

// The status of a GET of "/" on `address`:`port`, -1 when nothing listens there.
int status_at(const std::string& address, int port) {
    httplib::Client client(address, port);
    client.set_connection_timeout(5, 0);
    const auto answer = client.Get("/");
    return answer ? answer->status : -1;
}

// A server listening on a set of addresses that is asked again while it
// serves: listeners follow the answer, an address that cannot be listened on
// is told once each time it begins to fail, and an answer that raises
// changes nothing.
TEST(ListenerSets, TheListenersFollowTheAddresses) {
    App app;
    app.get("/", [](const Request&) { return Reply{200, "here", "text/plain"}; });
    std::mutex mutex;
    // 192.0.2.1 lies on no interface.
    std::vector<std::string> wanted = {"127.0.0.1", "127.0.0.2", "192.0.2.1"};
    bool raise = false;
    int asked = 0;
    std::vector<std::string> told;
    ListenerSet listeners;
    listeners.addresses = [&] {
        std::lock_guard lock(mutex);
        ++asked;
        if (raise) throw std::runtime_error("cannot tell");
        return wanted;
    };
    listeners.recheck = 0.05;
    listeners.failed = [&](const std::string& address, const std::string& reason) {
        std::lock_guard lock(mutex);
        told.push_back(address + ": " + reason);
    };
    const auto change = [&](std::vector<std::string> next, bool raising) {
        std::lock_guard lock(mutex);
        wanted = std::move(next);
        raise = raising;
    };
    // Whether the addresses were asked a few more times.
    const auto asked_again = [&] {
        int before = 0;
        {
            std::lock_guard lock(mutex);
            before = asked;
        }
        return within(10, [&] {
            std::lock_guard lock(mutex);
            return asked >= before + 3;
        });
    };
    const auto told_now = [&] {
        std::lock_guard lock(mutex);
        return told;
    };
    std::thread server([&] { app.listen(0, listeners); });
    ASSERT_TRUE(app.wait_until_ready(10));
    const int port = app.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(status_at("127.0.0.1", port), 200);
    EXPECT_EQ(status_at("127.0.0.2", port), 200);  // the same port
    EXPECT_EQ(status_at("127.0.0.3", port), -1);
    ASSERT_TRUE(asked_again());
    EXPECT_EQ(told_now(), std::vector<std::string>{"192.0.2.1: Cannot assign requested address"});

    change({"127.0.0.1", "127.0.0.3"}, false);
    EXPECT_TRUE(within(10, [&] { return status_at("127.0.0.3", port) == 200; }));
    EXPECT_EQ(status_at("127.0.0.2", port), -1);

    change({}, true);
    ASSERT_TRUE(asked_again());
    EXPECT_EQ(status_at("127.0.0.3", port), 200);

    // Gone from the answer and back: told again.
    change({"127.0.0.1", "192.0.2.1"}, false);
    ASSERT_TRUE(asked_again());
    EXPECT_EQ(told_now().size(), 2u);
    EXPECT_EQ(status_at("127.0.0.3", port), -1);
    app.stop();
    server.join();

    // Nothing of the first answer can be listened on.
    App none;
    ListenerSet nowhere;
    nowhere.addresses = [] { return std::vector<std::string>{"192.0.2.1"}; };
    EXPECT_THROW(none.listen(0, nowhere), ListenError);
}

}  // namespace
