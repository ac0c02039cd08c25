// The setup service on its pre-forking server, in a network namespace of the
// test's own: the installed program on 127.0.0.1:8081 only, one worker of 32
// requests at a time, the self-check of each worker, replacement of a worker
// that dies or stops giving signs of life, the graceful stop, the options
// the server applies, and the development server on every address.

#include "setupweb/appserve.hpp"

#include <gtest/gtest.h>

#include "library/helper/helper.hpp"
#include "tests/setupweb/service_node.hpp"
#include "tests/support/in_child.hpp"

namespace {

using namespace vesk::testing::setup_service;
using json = nlohmann::ordered_json;
using platform::prefork::Hook;
using platform::prefork::Settings;
using setupweb::appserve::Options;
using setupweb::appserve::SetupApp;

// Waits for `pid` to end; its exit status, or -signal; -1000 when it did not
// end within `limit`.
int ended(pid_t pid, std::chrono::milliseconds limit = 20s) {
    int status = 0;
    const bool gone = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!gone) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::vector<std::string> server_log() {
    return vesk::testing::log_lines("/var/log/setup-server.log");
}

// The service's own database: the tests that share the test database run
// beside this one.
constexpr const char* kServeDatabase = "vesk_setup_serve";

class SetupService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { own_database(kServeDatabase); }
    static void TearDownTestSuite() { drop_database(kServeDatabase); }
    void SetUp() override {
        fs::remove("/var/log/setup-server.log");
        node.use_database(kServeDatabase);
        internet.serve();
    }
    void TearDown() override {
        internet.release();
        // This test's own processes only: its children and theirs.
        for (const auto& child : workers_of(::getpid())) {
            for (const auto& grandchild : workers_of(child.pid)) ::kill(grandchild.pid, SIGKILL);
            ::kill(child.pid, SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    ServiceNode node;
    Internet internet;
};

TEST_F(SetupService, OneWorkerOnLoopbackServesThirtyTwoAtOnceAndStopsGracefully) {
    const pid_t master = start_program(node, "vesk-setupweb");
    // The worker's self-check: one check of the public address service.
    ASSERT_TRUE(internet.wait_for([](int arrived, int) { return arrived == 1; }));
    EXPECT_EQ(listening(), (std::vector<std::string>{"127.0.0.1:18090", "127.0.0.1:8081"}));
    const auto workers = workers_of(master);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(workers[0].name, "setupweb");
    for (const auto& p : processes()) {
        if (p.pid == master) {
            EXPECT_EQ(p.name, "setupweb");
        }
    }

    // 32 checks at once reach the service; the 33rd waits for a free one.
    internet.hold();
    std::vector<std::thread> clients;
    std::vector<int> statuses(33, 0);
    for (int i = 0; i < 33; ++i)
        clients.emplace_back([i, &statuses] {
            httplib::Client client("127.0.0.1", 8081);
            client.set_read_timeout(60, 0);
            statuses[i] = status_of(client.Get("/api/connection/initial"));
        });
    EXPECT_TRUE(internet.wait_for([](int, int in_progress) { return in_progress == 32; }, 4s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(internet.in_progress(), 32);
    EXPECT_EQ(internet.arrived(), 1 + 32);
    internet.release();
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses, std::vector<int>(33, 200));
    EXPECT_EQ(internet.arrived(), 1 + 33);

    // TERM: the request in progress is answered before the service ends.
    internet.hold();
    int last = 0;
    std::thread running([&last] {
        httplib::Client client("127.0.0.1", 8081);
        client.set_read_timeout(60, 0);
        last = status_of(client.Get("/api/connection/initial"));
    });
    ASSERT_TRUE(internet.wait_for([](int, int in_progress) { return in_progress == 1; }, 4s));
    ::kill(master, SIGTERM);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(::waitpid(master, nullptr, WNOHANG), 0);  // still running
    internet.release();
    running.join();
    EXPECT_EQ(last, 200);
    EXPECT_EQ(ended(master), 0);
    EXPECT_EQ(listening(), std::vector<std::string>{"127.0.0.1:18090"});

    // The server's own log, at debug level, with the eleven settings.
    const auto lines = server_log();
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    for (const char* setting :
         {"  proc_name: setupweb", "  bind: 127.0.0.1:8081", "  worker_class: threads", "  workers: 1",
          "  worker_connections: 32", "  timeout: 90", "  graceful_timeout: 90", "  backlog: 128",
          "  loglevel: debug", "  errorlog: /var/log/setup-server.log", "  post_fork: set"})
        EXPECT_NE(text.find("[DEBUG] " + std::string(setting) + "\n"), std::string::npos) << setting;
    EXPECT_NE(text.find("[INFO] Serving on http://127.0.0.1:8081 (master " + std::to_string(master) + ")"),
              std::string::npos);
    EXPECT_NE(text.find("[INFO] Stopping on signal TERM"), std::string::npos);
    EXPECT_NE(text.find("[INFO] Server stopped"), std::string::npos);
}

// A worker that dies, and one that stops (no sign of life for the time-out),
// are replaced; each new worker sends one self-check.
TEST_F(SetupService, AWorkerThatDiesOrHangsIsReplaced) {
    internet.release();
    const pid_t master = ::fork();
    ASSERT_GE(master, 0);
    if (master == 0) {
        int code = 0;
        try {
            node.enter();
            library::helper::helper::ServiceSettings::what_is_my_ip_url = Internet::url();
            setupweb::setupweb::Setupweb application(vesk::testing::source_dir() / "templates");
            Options options = setupweb::appserve::start_options();
            for (auto& [key, value] : options) {
                if (key == "timeout") value = json(2);
                if (key == "graceful_timeout") value = json(2);
            }
            SetupApp server(application.app, options);
            server.run();
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    ASSERT_TRUE(internet.wait_for([](int arrived, int) { return arrived == 1; }));
    ASSERT_TRUE(eventually([&] { return workers_of(master).size() == 1; }));
    const pid_t first = workers_of(master)[0].pid;

    ::kill(first, SIGKILL);
    ASSERT_TRUE(internet.wait_for([](int arrived, int) { return arrived == 2; }));
    ASSERT_TRUE(eventually([&] {
        const auto now = workers_of(master);
        return now.size() == 1 && now[0].pid != first;
    }));
    const pid_t second = workers_of(master)[0].pid;

    ::kill(second, SIGSTOP);
    // The master notices the silence after 2 s; the wait beyond that only
    // leaves room for a machine busy with the other tests.
    ASSERT_TRUE(internet.wait_for([](int arrived, int) { return arrived == 3; }, 45s));
    ASSERT_TRUE(eventually([&] {
        const auto now = workers_of(master);
        return now.size() == 1 && now[0].pid != second;
    }));
    EXPECT_EQ(::kill(second, 0), -1);  // gone
    // The new worker serves.
    httplib::Client client("127.0.0.1", 8081);
    EXPECT_EQ(status_of(client.Get("/api/")), 200);
    EXPECT_EQ(internet.arrived(), 3);

    ::kill(master, SIGTERM);
    EXPECT_EQ(ended(master), 0);
    std::string text;
    for (const auto& l : server_log()) text += l + "\n";
    EXPECT_NE(text.find("[CRITICAL] Worker " + std::to_string(second) +
                        " gave no sign of life for 2 s: killing it"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Worker " + std::to_string(first) + " was ended by signal 9"), std::string::npos);
}

// A worker killed in the middle of a query is replaced by one that has
// connections of its own (the master's are never shared), and that finds
// the session and the sign-in refusals the dead one left.
TEST_F(SetupService, AWorkerKilledMidQueryLeavesTheNextOneWhole) {
    internet.release();
    const pid_t master = start_program(node, "vesk-setupweb");
    ASSERT_TRUE(internet.wait_for([](int arrived, int) { return arrived == 1; }));
    ASSERT_TRUE(eventually([&] { return workers_of(master).size() == 1; }));
    const pid_t first = workers_of(master)[0].pid;

    httplib::Client client("127.0.0.1", 8081);
    client.set_read_timeout(30, 0);
    const auto signed_in = client.Post("/api/auth", json{{"password", kInitial}}.dump(), "application/json");
    ASSERT_TRUE(signed_in && signed_in->status == 200);
    const std::string token = json::parse(signed_in->body)["results"]["token"];
    const httplib::Headers from_guesser = {{"X-Forwarded-For", "192.0.2.50"}};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(
            status_of(client.Post("/api/auth", from_guesser, R"({"password": "guess"})", "application/json")),
            401);
    EXPECT_EQ(status_of(client.Get("/api/device")), 200);

    // The device table held by another session: the worker's query waits
    // until the lock ends, and the worker is killed meanwhile.
    std::thread holder([this] {
        platform::process::run_args({"env", "MYSQL_PWD=" + node.database_setting("password"), "mariadb",
                                     "--socket=/run/mysqld/mysqld.sock", "-u", node.database_setting("user"),
                                     node.database_setting("database"), "-e",
                                     "LOCK TABLES `device` WRITE; SELECT SLEEP(3); UNLOCK TABLES"},
                                    30);
    });
    std::this_thread::sleep_for(1s);
    int waiting = 0;
    std::thread asking([&waiting] {
        httplib::Client asker("127.0.0.1", 8081);
        asker.set_read_timeout(30, 0);
        waiting = status_of(asker.Get("/api/device"));
    });
    std::this_thread::sleep_for(1s);
    ::kill(first, SIGKILL);
    asking.join();
    holder.join();
    EXPECT_EQ(waiting, -1);
    ASSERT_TRUE(internet.wait_for([](int arrived, int) { return arrived == 2; }));
    ASSERT_TRUE(eventually([&] {
        const auto now = workers_of(master);
        return now.size() == 1 && now[0].pid != first;
    }));

    for (int i = 0; i < 3; ++i) {
        const auto device = client.Get("/api/device");
        ASSERT_TRUE(device) << i;
        EXPECT_EQ(device->status, 200) << i << " " << device->body;
        EXPECT_EQ(json::parse(device->body, nullptr, false).value("status", false), true) << device->body;
    }
    EXPECT_EQ(status_of(client.Get("/api/auth", {{"Authorization", "Bearer " + token}})), 200);
    EXPECT_EQ(
        status_of(client.Post("/api/auth", from_guesser, R"({"password": "guess"})", "application/json")),
        429);
    ::kill(master, SIGTERM);
    EXPECT_EQ(ended(master), 0);
}

TEST_F(SetupService, TheDevelopmentServerListensOnEveryAddress) {
    const pid_t server = start_program(node, "vesk-setupweb-dev");
    ASSERT_TRUE(eventually([] {
        const auto now = listening();
        return std::find(now.begin(), now.end(), "0.0.0.0:8081") != now.end();
    }));
    httplib::Client client("127.0.0.1", 8081);
    const auto home = client.Get("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200);
    EXPECT_EQ(status_of(client.Get("/api/")), 200);
    // Debug mode keeps an error's text out of the answer.
    const auto missing = client.Get("/_nuxt/no-such-asset.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
    EXPECT_EQ(missing->body, R"({"error": "Internal Server Error"})");
    // No worker, no self-check.
    EXPECT_EQ(workers_of(server).size(), 0u);
    EXPECT_EQ(internet.arrived(), 0);
    ::kill(server, SIGTERM);
    ended(server);
}

// What load_config applies: keys that name a setting as they are, with a
// value; everything else is dropped without a word.
TEST(SetupAppOptions, OnlyKnownKeysWithValuesApply) {
    platform::http_server::App app;
    const Settings defaults;
    struct Case {
        const char* what;
        std::optional<Options> options;
        std::function<void(const Settings&)> check;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, [&](const Settings& s) { EXPECT_EQ(s.workers, defaults.workers); }},
        {"empty", Options{}, [&](const Settings& s) { EXPECT_EQ(s.bind, defaults.bind); }},
        {"capital letter", Options{{"Workers", json(4)}},
         [&](const Settings& s) { EXPECT_EQ(s.workers, defaults.workers); }},
        {"null value", Options{{"workers", json(nullptr)}, {"timeout", json(7)}},
         [&](const Settings& s) {
             EXPECT_EQ(s.workers, defaults.workers);
             EXPECT_EQ(s.timeout, 7);
         }},
        {"unknown key", Options{{"accesslog", json("/tmp/a")}, {"backlog", json(64)}},
         [&](const Settings& s) { EXPECT_EQ(s.backlog, 64); }},
        {"the service's eleven", setupweb::appserve::start_options(),
         [](const Settings& s) {
             EXPECT_EQ(s.proc_name, "setupweb");
             EXPECT_EQ(s.bind, "127.0.0.1:8081");
             EXPECT_EQ(s.worker_class, "threads");
             EXPECT_EQ(s.workers, 1);
             EXPECT_EQ(s.worker_connections, 32);
             EXPECT_EQ(s.timeout, 90);
             EXPECT_EQ(s.graceful_timeout, 90);
             EXPECT_EQ(s.backlog, 128);
             EXPECT_EQ(s.loglevel, "debug");
             EXPECT_EQ(s.errorlog, "/var/log/setup-server.log");
             EXPECT_TRUE(static_cast<bool>(s.post_fork));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetupApp server(app, c.options);
        c.check(server.cfg());
        EXPECT_EQ(&server.load(), &app);
    }
    EXPECT_EQ(setupweb::appserve::start_options().size(), 11u);
    // A value the server cannot take is refused, naming the setting.
    EXPECT_THROW(SetupApp(app, Options{{"workers", json("many")}}), std::invalid_argument);
}

// A worker that fails before it serves stops the server with an error,
// instead of being started again and again.
TEST(SetupAppOptions, AWorkerThatCannotStartStopsTheServer) {
    const fs::path log = fs::temp_directory_path() / ("setup-start-" + std::to_string(::getpid()) + ".log");
    const std::string told = vesk::testing::run_in_child([&] {
        platform::http_server::App app;
        int hooks = 0;
        SetupApp server(
            app, Options{{"bind", json("127.0.0.1:18091")},
                         {"errorlog", json(log.string())},
                         {"post_fork", Hook([&hooks](platform::prefork::Master&, platform::prefork::Worker&) {
                              ++hooks;
                              throw std::runtime_error("no hook today");
                          })}});
        try {
            server.run();
        } catch (const std::runtime_error& error) {
            return std::string("raised: ") + error.what();
        }
        return std::string("returned");
    });
    EXPECT_EQ(told.rfind("raised: a worker could not start", 0), 0u) << told;
    std::string text;
    for (const auto& l : vesk::testing::log_lines(log)) text += l + "\n";
    fs::remove(log);
    EXPECT_NE(text.find(" could not start: no hook today"), std::string::npos) << text;
    EXPECT_NE(text.find("[ERROR] Worker "), std::string::npos) << text;
}

}  // namespace
