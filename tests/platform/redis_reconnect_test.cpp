// The agent's pools and subscriber after the server dropped a connection,
// against two private Redis servers with the node's settings (deploy/redis)
// in this test's network namespace: one as deployed, whose connections are
// dropped with CLIENT KILL, one that closes a connection idle 1 s. The next
// command through a pool, and the next subscription of a subscriber that
// holds no channel, get a new connection without an error. And with a clock
// of the test's own: no connection idle 20 s is used again.

#include "platform/redis.hpp"
#include "platform/redis_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::redis;
using vesk::testing::eventually;
using vesk::testing::redis;
using vesk::testing::sh;
using Words = std::vector<std::string>;

// The server as deployed (idle connections closed after 30 s), and one that
// closes them after 1 s.
constexpr int kDeployed = 6391;
constexpr int kQuick = 6392;

fs::path state_of(int port) {
    return vesk::testing::sandbox_dir() / ("redis-reconnect-" + std::to_string(port));
}

void start_server(int port, const std::string& extra) {
    const fs::path state = state_of(port);
    fs::remove_all(state);
    fs::create_directories(state);
    const auto started =
        sh("redis-server " + (vesk::testing::source_dir() / "deploy/redis/vesk-redis.conf").string() +
           " --port " + std::to_string(port) + " --daemonize yes --dir " + state.string() + " --pidfile " +
           (state / "redis.pid").string() + " --logfile " + (state / "redis.log").string() +
           " --save '' --appendonly no " + extra + " 2>&1");
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(eventually([&] {
        try {
            return redis({"PING"}, port) == "PONG";
        } catch (const std::exception&) {
            return false;
        }
    })) << vesk::testing::read_file(state / "redis.log");
}

Endpoint at(int port) {
    return {"127.0.0.1", port, 0, std::nullopt};
}

// The ids the server lists among its clients (of `type`: "normal", "pubsub").
std::vector<long long> client_ids(int port, const std::string& type = "") {
    const std::string list =
        type.empty() ? redis({"CLIENT", "LIST"}, port) : redis({"CLIENT", "LIST", "TYPE", type}, port);
    std::vector<long long> ids;
    const std::regex id(R"((?:^|\n)id=(\d+) )");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), id); it != std::sregex_iterator(); ++it)
        ids.push_back(std::stoll((*it)[1].str()));
    return ids;
}

bool listed(int port, long long id) {
    const auto ids = client_ids(port);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// How the server drops one client.
struct Drop {
    const char* what;
    int port;
    bool kill;  // CLIENT KILL, else the server's idle time-out
};
const Drop kDrops[] = {{"killed", kDeployed, true}, {"idle 1 s", kQuick, false}};

// Drops the client `id` and waits until the server no longer lists it.
void drop(const Drop& how, long long id) {
    if (how.kill) {
        ASSERT_EQ(redis({"CLIENT", "KILL", "ID", std::to_string(id)}, how.port), "1");
    }
    ASSERT_TRUE(eventually([&] { return !listed(how.port, id); }, 20s)) << id << " is still a client";
}

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    Clock clock() {
        return [this] { return now; };
    }
};

// The reply of one asynchronous command, the loop run until it is in.
json async_command(boost::asio::io_context& io, AsyncPool& pool, Words words) {
    std::optional<std::pair<std::exception_ptr, json>> got;
    pool.command(std::move(words), [&](std::exception_ptr error, json reply) { got.emplace(error, reply); });
    io.restart();
    while (!got)
        if (io.run_one_for(10s) == 0) throw std::runtime_error("no reply within 10 s");
    if (got->first) std::rethrow_exception(got->first);
    return got->second;
}

json async_sequence(boost::asio::io_context& io, AsyncPool& pool, std::vector<Words> commands) {
    std::optional<std::pair<std::exception_ptr, json>> got;
    pool.sequence(std::move(commands),
                  [&](std::exception_ptr error, json reply) { got.emplace(error, reply); });
    io.restart();
    while (!got)
        if (io.run_one_for(10s) == 0) throw std::runtime_error("no reply within 10 s");
    if (got->first) std::rethrow_exception(got->first);
    return got->second;
}

class RedisReconnect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_server(kDeployed, "");
        start_server(kQuick, "--timeout 1");
    }
    static void TearDownTestSuite() {
        for (int port : {kDeployed, kQuick})
            sh("kill $(cat " + (state_of(port) / "redis.pid").string() + ")");
    }
};

// Each way of running commands through the blocking pool, as the client id
// of the connection it ran on.
struct Use {
    const char* what;
    std::function<long long(Pool&)> client_id;
};
const std::vector<Use> kUses = {
    {"command",
     [](Pool& pool) {
         return pool.command({"CLIENT", "ID"}).get<long long>();
     }},
    {"pipeline",
     [](Pool& pool) {
         return pool.pipeline({{"PING"}, {"CLIENT", "ID"}}).at(1).get<long long>();
     }},
    {"transaction",
     [](Pool& pool) {
         return pool.transaction({{"CLIENT", "ID"}}).at(0).get<long long>();
     }},
};

// Each case runs on its own, so that one failing does not hide the others.
TEST_F(RedisReconnect, APoolReplacesAConnectionTheServerDropped) {
    const auto check = [](const Drop& how, const Use& use) {
        SCOPED_TRACE(std::string(how.what) + ", then a " + use.what);
        Pool pool(at(how.port));
        const long long first = pool.command({"CLIENT", "ID"}).get<long long>();
        ASSERT_NO_FATAL_FAILURE(drop(how, first));
        long long second = 0;
        ASSERT_NO_THROW(second = use.client_id(pool));
        EXPECT_NE(second, first);
        EXPECT_EQ(pool.idle_connections(), 1u);
    };
    for (const Drop& how : kDrops)
        for (const Use& use : kUses) check(how, use);
}

TEST_F(RedisReconnect, TheAsynchronousPoolReplacesAConnectionTheServerDropped) {
    const auto check = [](const Drop& how, bool in_sequence) {
        SCOPED_TRACE(std::string(how.what) + (in_sequence ? ", then a sequence" : ", then a command"));
        boost::asio::io_context io;
        AsyncPool pool(io, at(how.port), 1, 4);
        pool.open();
        const long long first = async_command(io, pool, {"CLIENT", "ID"}).get<long long>();
        // The loop does not run meanwhile: the close is first seen when the
        // connection would be handed out.
        ASSERT_NO_FATAL_FAILURE(drop(how, first));
        json second;
        ASSERT_NO_THROW(second = in_sequence ? async_sequence(io, pool, {{"PING"}, {"CLIENT", "ID"}}).at(1)
                                             : async_command(io, pool, {"CLIENT", "ID"}));
        EXPECT_NE(second.get<long long>(), first);
        EXPECT_EQ(pool.size(), 1u);
    };
    for (const Drop& how : kDrops)
        for (const bool in_sequence : {false, true}) check(how, in_sequence);
}

// A subscriber that let go of its last channel is an ordinary client again,
// which the server drops when it stays idle: its next subscription works
// and hears what is published.
TEST_F(RedisReconnect, ASubscriberWithoutChannelsSubscribesAgainAfterTheServerDroppedIt) {
    const auto check = [](const Drop& how) {
        SCOPED_TRACE(how.what);
        Subscriber subscriber(at(how.port));
        subscriber.subscribe({"first"});
        const auto subscribers = client_ids(how.port, "pubsub");
        ASSERT_EQ(subscribers.size(), 1u);
        EXPECT_EQ(redis({"PUBLISH", "first", "1"}, how.port), "1");
        const auto heard = subscriber.next(5s);
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->data, "1");
        subscriber.unsubscribe({"first"});
        ASSERT_NO_FATAL_FAILURE(drop(how, subscribers[0]));
        ASSERT_NO_THROW(subscriber.subscribe({"second"}));
        EXPECT_EQ(redis({"PUBLISH", "second", "2"}, how.port), "1");
        std::optional<Subscriber::Message> message;
        ASSERT_NO_THROW(message = subscriber.next(5s));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->channel, "second");
        EXPECT_EQ(message->data, "2");
    };
    for (const Drop& how : kDrops) check(how);
}

TEST_F(RedisReconnect, APoolNeverUsesAConnectionIdle20SecondsAgain) {
    for (const Use& use : kUses) {
        SCOPED_TRACE(use.what);
        ManualClock time;
        Pool pool(at(kDeployed), time.clock());
        const long long first = use.client_id(pool);
        // Idle time counts from the last use.
        for (int i = 0; i < 3; ++i) {
            time.now += 19999ms;
            EXPECT_EQ(use.client_id(pool), first) << i;
        }
        time.now += 20s;
        const long long second = use.client_id(pool);
        EXPECT_NE(second, first);
        EXPECT_EQ(pool.idle_connections(), 1u);
        // The old connection is closed, not left open.
        EXPECT_TRUE(eventually([&] { return !listed(kDeployed, first); }));
    }
}

TEST_F(RedisReconnect, TheAsynchronousPoolNeverUsesAConnectionIdle20SecondsAgain) {
    for (const bool in_sequence : {false, true}) {
        SCOPED_TRACE(in_sequence ? "sequence" : "command");
        ManualClock time;
        boost::asio::io_context io;
        AsyncPool pool(io, at(kDeployed), 1, 4, time.clock());
        pool.open();
        const auto client_id = [&] {
            return (in_sequence ? async_sequence(io, pool, {{"PING"}, {"CLIENT", "ID"}}).at(1)
                                : async_command(io, pool, {"CLIENT", "ID"}))
                .get<long long>();
        };
        // The connection opened with the pool counts as idle from then on.
        time.now += 19999ms;
        const long long first = client_id();
        for (int i = 0; i < 3; ++i) {
            time.now += 19999ms;
            EXPECT_EQ(client_id(), first) << i;
        }
        time.now += 20s;
        const long long second = client_id();
        EXPECT_NE(second, first);
        EXPECT_EQ(pool.size(), 1u);
        EXPECT_TRUE(eventually([&] { return !listed(kDeployed, first); }));
    }
}

// Holding channels, a subscriber keeps its connection however long it
// waits (the server drops no subscriber for idleness); holding none, it
// opens a new one once the old one sat idle 20 s.
TEST_F(RedisReconnect, ASubscriberWithoutChannelsNeverUsesAConnectionIdle20SecondsAgain) {
    ManualClock time;
    Subscriber subscriber(at(kDeployed), time.clock());
    const auto subscriber_id = [&] {
        const auto ids = client_ids(kDeployed, "pubsub");
        return ids.size() == 1 ? ids[0] : -1;
    };
    subscriber.subscribe({"a"});
    const long long first = subscriber_id();
    ASSERT_GT(first, 0);
    time.now += 1h;
    subscriber.subscribe({"b"});
    EXPECT_EQ(subscriber_id(), first);
    subscriber.unsubscribe({});
    time.now += 19999ms;
    subscriber.subscribe({"c"});
    EXPECT_EQ(subscriber_id(), first);
    subscriber.unsubscribe({"c"});
    time.now += 20s;
    subscriber.subscribe({"d"});
    const long long second = subscriber_id();
    EXPECT_NE(second, first);
    EXPECT_GT(second, 0);
    EXPECT_TRUE(eventually([&] { return !listed(kDeployed, first); }));
    EXPECT_EQ(redis({"PUBLISH", "d", "x"}, kDeployed), "1");
    const auto message = subscriber.next(5s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, "x");
}

}  // namespace
