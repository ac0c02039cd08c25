// The named Redis lock against the sandbox's redis-server: contention across
// processes, the bounded wait, a holder past its expiry, a store that is down.

#include "platform/redis_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using platform::redis::Endpoint;
using platform::redis::Lock;
using platform::redis::Pool;
using vesk::testing::redis;

class RedisLock : public vesk::testing::ServersTest {
protected:
    // Built anew for each test, as the fixture is, so no test takes over another's connection.
    Pool pool{Endpoint{"localhost", vesk::testing::kRedisPort, 0}};
};

TEST_F(RedisLock, OneHolderAtATimeAndOnlyTheOwnerFreesIt) {
    // The third argument is the lock's lifetime in Redis, the fourth the longest wait in
    // acquire().
    Lock first(pool, "test_lock", 10s, 0ms);
    Lock second(pool, "test_lock", 10s, 200ms);
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(redis({"GET", "test_lock"}), first.token());
    // The remaining lifetime is in milliseconds: at most the 10000 asked for, and above 9000 as
    // long as under a second has passed.
    const auto pttl = std::stoll(redis({"PTTL", "test_lock"}));
    EXPECT_GT(pttl, 9000);
    EXPECT_LE(pttl, 10000);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.acquire());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    EXPECT_FALSE(second.held());
    EXPECT_FALSE(second.release());
    EXPECT_EQ(redis({"GET", "test_lock"}), first.token());

    EXPECT_TRUE(first.release());
    EXPECT_EQ(redis({"GET", "test_lock"}), "(nil)");
    EXPECT_TRUE(second.acquire());
    EXPECT_TRUE(second.release());
}

TEST_F(RedisLock, WaiterTakesTheLockWhenAnotherProcessFreesIt) {
    // The child reports through this pipe once it has tried to take the lock, so the parent cannot
    // get there first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Pool own{Endpoint{"localhost", vesk::testing::kRedisPort, 0}};
        Lock holder(own, "test_lock", 30s, 0ms);
        const char taken = holder.acquire() ? 'y' : 'n';
        [[maybe_unused]] auto n = ::write(ready[1], &taken, 1);
        // Longer than the impatient waiter's 100 ms and well within the patient one's 5 s. The 30
        // s lifetime outlasts both, so only the release can let the patient waiter in.
        std::this_thread::sleep_for(700ms);
        holder.release();
        std::_Exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'y');
    Lock impatient(pool, "test_lock", 30s, 100ms);
    EXPECT_FALSE(impatient.acquire());
    Lock patient(pool, "test_lock", 30s, 5s);
    EXPECT_TRUE(patient.acquire());
    EXPECT_TRUE(patient.release());
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(RedisLock, HolderPastItsExpiryLeavesTheNextHoldersLockAlone) {
    Lock late(pool, "test_lock", 100ms, 0ms);
    ASSERT_TRUE(late.acquire());
    // The first lock has expired by now and its key is gone. The late release must compare tokens,
    // or it would delete the next holder's key.
    std::this_thread::sleep_for(250ms);
    Lock next(pool, "test_lock", 10s, 0ms);
    ASSERT_TRUE(next.acquire());
    EXPECT_FALSE(late.release());
    EXPECT_FALSE(late.held());
    EXPECT_EQ(redis({"GET", "test_lock"}), next.token());
    EXPECT_TRUE(next.release());
}

TEST_F(RedisLock, StoreThatIsDownRaises) {
    Pool down{Endpoint{"127.0.0.1", 1, 0}};
    Lock lock(down, "test_lock", 1s, 100ms);
    // An exception, not false: a caller can tell a store it cannot reach from a lock that is
    // taken.
    EXPECT_THROW(lock.acquire(), platform::redis::ConnectionError);
    EXPECT_FALSE(lock.held());
}

}  // namespace
