// Connections that never sign in cannot fill the node's Redis: with the
// node's static firewall rules in force (each of the four sets, as the
// firewall loads them), only root and a capped number of the proxy's
// connections reach the servers' ports, so the agent still gets in while
// nobody and proxy hold all they can. Runs in a network namespace of its own
// with a Redis server started from deploy/redis, the hostile side as the
// accounts that would hold the connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/redis.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::testing::sh;

constexpr int kPort = 6379;
// The server's client limit, kept small here so the test opens few
// sockets; the fault is the same at the server's default of 10000.
constexpr int kMaxClients = 400;
// What the proxy account may hold (the static rules' cap).
constexpr int kProxyCap = 128;

// Whether one connection made as the current account is a client of the
// server: it answers PING (with NOAUTH, as nothing signed in). A refused
// connection, a "max number of clients reached" or a closed one is not.
bool held(int fd, int source) {
    if (source > 0) {
        // Any account may send from any loopback address of 127/8.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 0x10000 + static_cast<uint32_t>(source));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    if (::write(fd, "PING\r\n", 6) != 6) return false;
    char reply[128];
    const ssize_t got = ::read(fd, reply, sizeof reply - 1);
    if (got <= 0) return false;
    return std::string(reply, static_cast<std::size_t>(got)).rfind("-NOAUTH", 0) == 0;
}

// A child that runs as `account`, opens `count` connections (from
// `sources` loopback addresses of its own in turn, or from 127.0.0.1 when 0)
// and keeps the ones the server took until it is let go.
class Holder {
public:
    Holder(const std::string& account, int count, int sources = 0) {
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            const rlimit files{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
            const passwd* user = ::getpwnam(account.c_str());
            if (user == nullptr || ::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(user->pw_gid, user->pw_gid, user->pw_gid) != 0 ||
                ::setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0)
                std::_Exit(120);
            int taken = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0) break;
                const timeval limit{10, 0};  // a server that never answers ends the attempt
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                if (held(fd, sources > 0 ? 1 + i % sources : 0))
                    ++taken;
                else
                    ::close(fd);
            }
            const std::string text = std::to_string(taken);
            (void)!::write(report[1], text.data(), text.size());
            ::close(report[1]);
            char none;
            (void)!::read(hold[0], &none, 1);  // until the parent lets go
            std::_Exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        release_ = hold[1];
        char buffer[32];
        const ssize_t got = ::read(report[0], buffer, sizeof buffer);
        ::close(report[0]);
        if (got > 0) taken_ = std::stoi(std::string(buffer, static_cast<std::size_t>(got)));
    }
    ~Holder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // How many of its connections the server took; -1 when the child failed.
    int taken() const { return taken_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int taken_ = -1;
};

// The agent's own way in: a pool of its own, signed in with its password.
std::string agent_ping() {
    try {
        platform::redis::Pool pool(platform::redis::Endpoint{"127.0.0.1", kPort, 0, std::nullopt});
        return pool.command({"PING"}).get<std::string>();
    } catch (const std::exception& error) {
        return error.what();
    }
}

class RedisGuard : public ::testing::Test {
protected:
    void SetUp() override {
        // This process moves into a network namespace of its own: the rules
        // and the server below touch nothing of the sandbox's network.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(sh("ip link set lo up").status, 0);
        const std::string sets =
            "grep -E '^create [a-z_]+ ' " +
            (vesk::testing::source_dir() / "templates/firewall/ipset.template").string() +
            " | ipset restore -!";
        ASSERT_EQ(sh(sets).status, 0);
        state_ = vesk::testing::sandbox_dir() / "redis-guard";
        fs::remove_all(state_);
        fs::create_directories(state_);
        const auto started = sh(
            "redis-server " + (vesk::testing::source_dir() / "deploy/redis/vesk-redis.conf").string() +
            " --port " + std::to_string(kPort) + " --daemonize yes --dir " + state_.string() + " --pidfile " +
            (state_ / "redis.pid").string() + " --logfile " + (state_ / "redis.log").string() +
            " --save '' --appendonly no --maxclients " + std::to_string(kMaxClients) + " 2>&1");
        ASSERT_EQ(started.status, 0) << started.output;
        for (int i = 0; i < 200 && agent_ping() != "PONG"; ++i) sh("sleep 0.05");
        ASSERT_EQ(agent_ping(), "PONG") << vesk::testing::read_file(state_ / "redis.log");
    }
    void TearDown() override { sh("kill $(cat " + (state_ / "redis.pid").string() + ") 2>/dev/null"); }

    fs::path state_;
};

TEST_F(RedisGuard, NeitherNobodyNorProxyCanFillTheServerUnderAnyStaticRuleSet) {
    for (const char* set : {"all", "basic", "noips", "no_proxy"}) {
        const std::string path =
            (vesk::testing::source_dir() / "scripts" / (std::string(set) + "_static_firewall_rules.rules"))
                .string();
        const auto loaded = sh("iptables-restore -w < " + path + " 2>&1");
        ASSERT_EQ(loaded.status, 0) << set << ": " << loaded.output;

        {
            const Holder nobody("nobody", kMaxClients + 50);
            EXPECT_EQ(nobody.taken(), 0) << set << ": nobody is no client of the node's Redis";
            EXPECT_EQ(agent_ping(), "PONG") << set << ": while nobody holds what it can";
        }
        {
            const Holder proxy("proxy", kMaxClients + 50);
            EXPECT_GT(proxy.taken(), 0) << set << ": the captive-portal check runs as proxy";
            EXPECT_LE(proxy.taken(), kProxyCap) << set;
            EXPECT_EQ(agent_ping(), "PONG") << set << ": while proxy holds what it can";
            const Holder clamav("clamav", 10);
            EXPECT_EQ(clamav.taken(), 0) << set;
        }
        // Both let go (once the server has closed their connections), the
        // proxy's check gets in again.
        EXPECT_TRUE(vesk::testing::eventually([] { return Holder("proxy", 1).taken() == 1; })) << set;
        {
            // The cap counts the account's connections whatever address
            // they come from.
            const Holder proxy("proxy", kMaxClients + 50, 80);
            EXPECT_GT(proxy.taken(), 0) << set;
            EXPECT_LE(proxy.taken(), kProxyCap) << set << ": from 80 loopback addresses";
            EXPECT_EQ(agent_ping(), "PONG") << set << ": while proxy holds what it can from 80 addresses";
        }
        EXPECT_TRUE(vesk::testing::eventually([] { return Holder("proxy", 1).taken() == 1; })) << set;
    }
}

}  // namespace
