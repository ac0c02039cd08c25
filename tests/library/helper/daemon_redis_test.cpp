// A daemon whose body uses a Redis pool that the starting process had used
// before (as the watchdog's program does): the pool's reset in the daemon
// must not take the daemon's single-instance lock with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "library/helper/daemon.hpp"
#include "platform/redis.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::helper::daemon::Daemon;

platform::redis::Pool& shared_pool() {
    static platform::redis::Pool pool({"127.0.0.1", vesk::testing::kRedisPort, 0});
    return pool;
}

fs::path pinged_file(const std::string& name) {
    return fs::path("/tmp") / (name + ".pinged");
}

class RedisDaemon : public Daemon {
public:
    using Daemon::Daemon;
    void run() override {
        const auto reply = shared_pool().command({"PING"});
        std::ofstream(pinged_file(name())) << reply.get<std::string>() << "\n";
        for (;;) ::pause();
    }
};

TEST(DaemonWithRedis, APoolTheStarterUsedKeepsTheDaemonsLockInTheDaemon) {
    const std::string name = "redis_daemon_lock";
    fs::remove(pinged_file(name));
    // The starter's connection gets descriptor 3: the number a daemon's
    // first own file gets once the inherited ones are closed. (Whatever the
    // test was given there moves out of the way, still open.)
    if (::fcntl(3, F_GETFD) >= 0) {
        ASSERT_GE(::fcntl(3, F_DUPFD_CLOEXEC, 100), 100);
        ::close(3);
    }
    const int lowest = ::dup(0);
    ::close(lowest);
    ASSERT_EQ(lowest, 3) << "descriptors 0 to 2 are not all open";
    ASSERT_EQ(shared_pool().command({"PING"}), "PONG");
    ASSERT_EQ(shared_pool().idle_connections(), 1u);

    RedisDaemon first(name);
    first.set_stop_grace(2s);
    ASSERT_TRUE(first.start());
    const auto pid = first.running_pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(vesk::testing::eventually([&] { return fs::exists(pinged_file(name)); }, 10s));

    // The lock still stands: a second start finds the daemon running, and
    // stop ends that very process.
    RedisDaemon second(name);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.running_pid(), pid);
    EXPECT_TRUE(second.stop());
    EXPECT_TRUE(vesk::testing::eventually([&] { return ::kill(*pid, 0) != 0; }, 10s));
    EXPECT_FALSE(first.running_pid().has_value());
    fs::remove(pinged_file(name));
}

}  // namespace
