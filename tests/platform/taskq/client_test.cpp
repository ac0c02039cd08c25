// The client side of the task queue against the sandbox's Redis: what a send
// leaves on the broker and how a wait meets a result that lives one second.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/taskq/app.hpp"
#include "platform/taskq/broker.hpp"
#include "platform/taskq/message.hpp"
#include "tests/support/servers.hpp"

namespace {

using namespace platform::taskq;
using namespace std::chrono_literals;
using vesk::testing::kRedisPort;
using vesk::testing::redis;

class ClientTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        app.conf().broker_url = "redis://localhost/3";
        app.conf().result_backend = "redis://localhost/4";
        app.conf().result_expires = 1s;
    }
    App app{"client.test"};
};

TEST_F(ClientTest, SendPushesAProtocolTwoMessageOnTheQueueList) {
    SendOptions options;
    options.task_id = "id-1";
    options.countdown = 30;
    options.expires_in = 300;
    options.properties = {{"dependencies", {"x"}}};
    const auto before = Clock::now();
    EXPECT_EQ(app.send_task("area.action", {{"k", "v"}}, options).id(), "id-1");
    EXPECT_EQ(redis({"LLEN", "celery"}, kRedisPort, 3), "1");
    EXPECT_EQ(redis({"SMEMBERS", "_kombu.binding.celery"}, kRedisPort, 3), "celery\x06\x16\x06\x16" "celery");
    const Decoded d = decode(redis({"LINDEX", "celery", "0"}, kRedisPort, 3));
    EXPECT_EQ(d.message.task, "area.action");
    EXPECT_EQ(d.message.kwargs, json({{"k", "v"}}));
    ASSERT_TRUE(d.message.eta && d.message.expires);
    EXPECT_NEAR(std::chrono::duration<double>(*d.message.eta - before).count(), 30, 1);
    EXPECT_NEAR(std::chrono::duration<double>(*d.message.expires - before).count(), 300, 1);
    EXPECT_EQ(d.message.extra_properties, json({{"dependencies", {"x"}}}));
}

TEST_F(ClientTest, AWaitSeesAResultStoredBeforeOrWhileItWaits) {
    app.store_result("early", kSuccess, 1, nullptr);
    EXPECT_EQ(AsyncResult(app, "early").get(1), 1);

    // Stored many times over while waits begin: none may miss it, although
    // each result expires a second after it is stored.
    for (int i = 0; i < 20; ++i) {
        const std::string id = "late-" + std::to_string(i);
        auto storer = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
            app.store_result(id, kSuccess, i, nullptr);
        });
        EXPECT_EQ(AsyncResult(app, id).get(5), i);
        storer.get();
    }
    EXPECT_THROW(AsyncResult(app, "never").wait(0.2), TaskTimeout);
}

TEST_F(ClientTest, AStoredResultHasTheBackendFormAndExpiresAfterOneSecond) {
    app.store_result("id-2", kFailure, error_result("TaskException", "boom"), "TaskException: boom");
    const json meta = json::parse(redis({"GET", "celery-task-meta-id-2"}, kRedisPort, 4));
    EXPECT_EQ(meta["status"], "FAILURE");
    EXPECT_EQ(meta["result"]["exc_type"], "TaskException");
    EXPECT_EQ(meta["traceback"], "TaskException: boom");
    EXPECT_EQ(meta["task_id"], "id-2");
    const int pttl = std::stoi(redis({"PTTL", "celery-task-meta-id-2"}, kRedisPort, 4));
    EXPECT_GT(pttl, 0);
    EXPECT_LE(pttl, 1000);
    AsyncResult handle(app, "id-2");
    EXPECT_FALSE(handle.successful());
    EXPECT_THROW(handle.get(1), TaskFailed);
}

TEST(TaskqUrl, ReadsRedisUrls) {
    const auto e = parse_redis_url("redis://localhost/3");
    EXPECT_EQ(e.host, "localhost");
    EXPECT_EQ(e.port, 6379);
    EXPECT_EQ(e.db, 3);
    const auto f = parse_redis_url("redis://:pw@127.0.0.1:6378/1");
    EXPECT_EQ(f.host, "127.0.0.1");
    EXPECT_EQ(f.port, 6378);
    EXPECT_EQ(f.db, 1);
    // A URL's user and password are the connection's login (AUTH, as a
    // Celery peer signs in); without them the process's login is used.
    EXPECT_FALSE(e.login.has_value());
    ASSERT_TRUE(f.login.has_value());
    EXPECT_EQ(f.login->user, "");
    EXPECT_EQ(f.login->password, "pw");
    const auto g = parse_redis_url("redis://vesk:p%40ss%3Aw@localhost/3");
    ASSERT_TRUE(g.login.has_value());
    EXPECT_EQ(g.login->user, "vesk");
    EXPECT_EQ(g.login->password, "p@ss:w");
    EXPECT_EQ(g.host, "localhost");
    EXPECT_EQ(g.db, 3);
    EXPECT_THROW(parse_redis_url("amqp://x"), std::invalid_argument);
}

// A take records each message in the un-acknowledged table under the first
// "delivery_tag", "exchange" and "routing_key" members of its text, however
// like them other members are named (a send option is written before the
// transport's own properties).
TEST_F(ClientTest, ATakeRecordsEachMessageUnderItsFirstTagAndRoute) {
    struct Case {
        const char* name;
        json options;
        const char* exchange;
        const char* routing_key;
    };
    const std::vector<Case> cases = {
        {"plain", json::object(), "take.q", "take.q"},
        {"names that end alike", {{"my_delivery_tag", "wrong"}, {"myexchange", "no"}, {"our_routing_key", "no"}},
         "take.q", "take.q"},
        {"a send option named like a route", {{"exchange", "first"}, {"routing_key", "also first"}}, "first",
         "also first"},
    };
    BrokerLink broker(app.broker(), {"take.q"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskMessage m = build_message(app, "area.action", json::array(), json::object(), {}, Clock::now());
        m.routing_key = m.exchange = "take.q";
        m.extra_properties = c.options;
        m.delivery_tag = new_id();
        const std::string raw = encode(m);
        redis({"LPUSH", "take.q", raw}, kRedisPort, 3);
        ASSERT_EQ(broker.take(10, {}), std::vector<std::string>{raw});
        EXPECT_EQ(redis({"HGET", "unacked", m.delivery_tag}, kRedisPort, 3),
                  "[" + raw + ", \"" + c.exchange + "\", \"" + c.routing_key + "\"]");
        broker.acknowledge({m.delivery_tag});
        EXPECT_EQ(redis({"HEXISTS", "unacked", m.delivery_tag}, kRedisPort, 3), "0");
    }
}

}  // namespace
