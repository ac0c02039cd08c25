// A refused Redis login tells the operator what to do: until the server has
// been restarted after the installation added the node's include, it refuses
// the agent's password, and the error names the password file and the
// restart. Against real Redis servers (Debian's configuration, run as the
// redis account as Debian runs it) in the test's own network namespace: one
// as a new node's server is before its restart (no include), one with the
// include.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/redis.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::testing::read_file;
using vesk::testing::sh;

constexpr int kBeforeRestart = 16379;
constexpr int kAfterRestart = 16380;
constexpr const char* kRefused = "WRONGPASS invalid username-password pair or user is disabled.";

std::string hint(const std::string& file) {
    return " (the server does not take the password in " + file +
           "; restart the Redis server once the installation has added its include)";
}

class RedisRefusal : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/redis-refusal-XXXXXX";
        root_ = ::mkdtemp(name);
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // Debian's configuration as the package has it, and as it is once the
        // installation has added the node's include.
        std::string debian;
        for (const auto& line : lines(read_file("/etc/redis/redis.conf")))
            if (line.find("vesk-redis.conf") == std::string::npos) debian += line + "\n";
        const std::string include =
            "include " + (vesk::testing::source_dir() / "deploy/redis/vesk-redis.conf").string() + "\n";
        start(kBeforeRestart, debian);
        start(kAfterRestart, debian + include);
    }
    void TearDown() override {
        for (const int port : {kBeforeRestart, kAfterRestart}) {
            const fs::path pid = root_ / std::to_string(port) / "redis.pid";
            if (fs::exists(pid)) ::kill(std::stoi(read_file(pid)), SIGKILL);
        }
        fs::remove_all(root_);
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        if (start < text.size()) out.push_back(text.substr(start));
        return out;
    }

    void start(int port, const std::string& conf) {
        const fs::path dir = root_ / std::to_string(port);
        fs::create_directories(dir);
        vesk::testing::write_file(dir / "redis.conf", conf);
        ASSERT_EQ(sh("chown -R redis:redis " + dir.string()).status, 0);
        const auto started = sh("setpriv --reuid=redis --regid=redis --init-groups redis-server " +
                                (dir / "redis.conf").string() + " --port " + std::to_string(port) +
                                " --daemonize yes --pidfile " + (dir / "redis.pid").string() + " --logfile " +
                                (dir / "redis.log").string() + " --dir " + dir.string() + " --save ''");
        ASSERT_EQ(started.status, 0) << started.output;
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            up = !sh("redis-cli -p " + std::to_string(port) + " ping").output.empty();
            if (!up) ::usleep(50'000);
        }
        ASSERT_TRUE(up) << read_file(dir / "redis.log");
    }

    fs::path root_;
};

// The error text of a PING through a pool of its own, in a child (the
// process's login is set once per process); "PONG" when let in.
std::string ping(int port, const std::optional<platform::redis::Login>& login,
                 const std::string& login_file) {
    return vesk::testing::run_in_child([&] {
        if (!login_file.empty()) platform::redis::use_login_file(platform::redis::kAgentUser, login_file);
        platform::redis::Pool pool(platform::redis::Endpoint{"127.0.0.1", port, 0, login});
        try {
            return pool.command({"PING"}).get<std::string>();
        } catch (const platform::redis::ConnectionError& error) {
            return std::string(error.what());
        }
    });
}

TEST_F(RedisRefusal, ARefusedLoginNamesThePasswordFileAndTheRestart) {
    const std::string agent_file = platform::redis::kAgentPasswordFile;
    const fs::path stale = root_ / "stale.password";
    vesk::testing::write_file(stale, "a-password-no-server-knows\n");
    struct Case {
        const char* name;
        int port;
        std::optional<platform::redis::Login> login;
        std::string login_file;
        std::string expected;
    };
    const auto refused = [](int port) {
        return "Error connecting to 127.0.0.1:" + std::to_string(port) + ": " + kRefused;
    };
    const std::vector<Case> cases = {
        // The installation made the password, the server runs without the
        // include until its restart.
        {"not restarted yet", kBeforeRestart, std::nullopt, "", refused(kBeforeRestart) + hint(agent_file)},
        {"restarted", kAfterRestart, std::nullopt, "", "PONG"},
        // A password file the server's ACL file was not made from.
        {"another password file", kAfterRestart, std::nullopt, stale.string(),
         refused(kAfterRestart) + hint(stale.string())},
        // A login the caller gave itself names no file: no hint.
        {"login given by the caller", kAfterRestart,
         platform::redis::Login{platform::redis::kAgentUser, "not-the-password"}, "", refused(kAfterRestart)},
    };
    for (const auto& c : cases) {
        const std::string told = ping(c.port, c.login, c.login_file);
        EXPECT_EQ(told, c.expected) << c.name;
        EXPECT_EQ(told.find("a-password-no-server-knows"), std::string::npos) << c.name;
    }
}

}  // namespace
