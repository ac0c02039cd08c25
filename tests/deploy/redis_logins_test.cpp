// The node's Redis lets in only the agent: the sandbox's servers run with
// deploy/redis (as the test servers start them), and the hostile side runs as
// the local accounts that would really try, proxy and nobody.

#include <fcntl.h>
#include <grp.h>
#include <hiredis/hiredis.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/redis.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::testing::kRedisPort;
using vesk::testing::kSecondRedisPort;
using vesk::testing::redis;
using vesk::testing::sh;

// Holds the password files of both logins; attempt() adds the file name. The installation test
// below works under a staged root instead and leaves this folder alone.
constexpr const char* kFolder = "/etc/vesk-redis";

// How the hostile side signs in: not at all, as the agent (it must read the
// agent's password file first) or as the captive-portal check.
enum class Sign { none, agent, portal };

// One command and the login and database it is tried with. attempt() opens a fresh connection for
// each, so no sign-in or selected database carries over to the next.
struct Attempt {
    Sign sign;
    int db;
    std::vector<std::string> words;
    bool proxy_may;  // answered for proxy (only the portal's look-up)
};

const std::vector<Attempt> kAttempts = {
    {Sign::none, 3, {"LPUSH", "celery", "{}"}, false},
    {Sign::none, 1, {"GET", "credential"}, false},
    {Sign::none, 15, {"SET", "ha_state", "MASTER"}, false},
    {Sign::none, 11, {"SISMEMBER", "s_logged_in_devices", "10.0.0.1"}, false},
    {Sign::agent, 3, {"LPUSH", "celery", "{}"}, false},
    {Sign::agent, 1, {"GET", "credential"}, false},
    {Sign::portal, 3, {"LPUSH", "celery", "{}"}, false},
    {Sign::portal, 1, {"GET", "credential"}, false},
    {Sign::portal, 1, {"KEYS", "*"}, false},
    {Sign::portal, 15, {"SET", "ha_state", "MASTER"}, false},
    {Sign::portal, 11, {"SADD", "s_logged_in_devices", "10.0.0.9"}, false},
    {Sign::portal, 11, {"DEL", "s_logged_in_devices"}, false},
    {Sign::portal, 0, {"CONFIG", "SET", "dir", "/tmp"}, false},
    {Sign::portal, 0, {"FLUSHALL"}, false},
    {Sign::portal, 0, {"ACL", "LIST"}, false},
    {Sign::portal, 11, {"SISMEMBER", "s_logged_in_devices", "10.0.0.1"}, true},
};

// Boils a reply down to text that starts with "refused" or "answered", the prefixes that attempt()
// and the test compare. Only an integer's value is kept: SISMEMBER on a member gives "answered:
// 1", while a string, a list or a nil is plain "answered".
std::string reply_of(redisContext* context, const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& word : words) {
        // These pointers borrow from `words`, which must outlive the call. The lengths go along,
        // so hiredis needs no terminator and a word may hold spaces or quotes, as the JSON ones
        // could.
        argv.push_back(word.data());
        lens.push_back(word.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lens.data()));
    // hiredis gives null when the connection itself fails, and the context cannot be used again
    // after that. Both early checks in attempt() return on it.
    if (reply == nullptr) return "refused: connection closed";
    std::string text;
    if (reply->type == REDIS_REPLY_ERROR)
        text = "refused: " + std::string(reply->str, reply->len);
    else if (reply->type == REDIS_REPLY_INTEGER)
        text = "answered: " + std::to_string(reply->integer);
    else
        text = "answered";
    freeReplyObject(reply);
    return text;
}

// One attempt as the connection of a local account: "answered: ..." or
// "refused: <why>".
std::string attempt(const Attempt& what, int port) {
    // The deleter frees the context on every return below. redisConnect reports most failures
    // through `err` on a context that still has to be freed, and null only when it could not
    // allocate one.
    std::unique_ptr<redisContext, decltype(&redisFree)> context(redisConnect("127.0.0.1", port), &redisFree);
    if (!context || context->err) return "refused: no connection";
    if (what.sign != Sign::none) {
        const std::string file =
            std::string(kFolder) + (what.sign == Sign::agent ? "/agent.password" : "/portal.password");
        // The file is read as the account under test, so being unable to read it, by exception or
        // by an empty result, is a refusal just like the server's own. The text has to stay on one
        // line, as attempts_as() splits its output at line ends.
        std::optional<std::string> password;
        try {
            password = platform::redis::read_password_file(file);
        } catch (const std::exception& error) {
            return std::string("refused: ") + error.what();
        }
        if (!password) return "refused: no password file";
        const std::string signed_in =
            reply_of(context.get(), {"AUTH", what.sign == Sign::agent ? "vesk" : "portal", *password});
        if (signed_in.rfind("refused", 0) == 0) return signed_in;
    }
    // A new connection starts in database 0, so SELECT is needed only for the others. If it is
    // refused, the command is never sent and the refusal of SELECT is the result.
    if (what.db != 0) {
        const std::string selected = reply_of(context.get(), {"SELECT", std::to_string(what.db)});
        if (selected.rfind("refused", 0) == 0) return selected;
    }
    return reply_of(context.get(), what.words);
}

// Every attempt on `port` in a child that runs as `account`, one line each.
std::vector<std::string> attempts_as(const std::string& account, int port) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const passwd* user = ::getpwnam(account.c_str());
        // Groups go first and the user id last, since after giving up root the process may no
        // longer change its groups. Setting the real, effective and saved ids together leaves no
        // way back to root.
        if (user == nullptr || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(user->pw_gid, user->pw_gid, user->pw_gid) != 0 ||
            ::setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0)
            std::_Exit(120);
        std::string text;
        for (const auto& what : kAttempts) text += attempt(what, port) + "\n";
        (void)!::write(out[1], text.data(), text.size());
        // Leaves without running the exit handlers or flushing the stdio buffers that the fork
        // copied from the test process.
        std::_Exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes only once every write end is closed, the parent's own
    // included. Reading before waitpid keeps a child with more output than the pipe holds from
    // blocking forever.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 120 means the child could not become the account. That is recorded here without
    // stopping; the caller's check of the line count then ends the test, as no lines came back.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << account << ": " << status;
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string words_of(const Attempt& what) {
    std::string text = "db " + std::to_string(what.db) + ":";
    for (const auto& word : what.words) text += " " + word;
    return text;
}

class RedisLogins : public vesk::testing::ServersTest {};

TEST_F(RedisLogins, ProxyAndNobodyReachNeitherTheBrokerNorTheNodesDataOnEitherServer) {
    for (const int port : {kRedisPort, kSecondRedisPort}) {
        redis({"SET", "credential", "{\"password\": \"node secret\"}"}, port, 1);
        redis({"SADD", "s_logged_in_devices", "10.0.0.1"}, port, 11);
        for (const std::string account : {"proxy", "nobody"}) {
            const auto lines = attempts_as(account, port);
            // Has to be fatal, because the loop below indexes `lines` by the positions of
            // kAttempts.
            ASSERT_EQ(lines.size(), kAttempts.size()) << account;
            for (std::size_t i = 0; i < kAttempts.size(); ++i) {
                const bool may = kAttempts[i].proxy_may && account == "proxy";
                const std::string expected = may ? "answered: 1" : "refused";
                // Compares only the prefix: for "refused" the first 7 characters, so the reason
                // may differ (an unreadable file, a server error) and is shown only on failure.
                EXPECT_EQ(lines[i].substr(0, expected.size()), expected)
                    << account << " on " << port << ", " << words_of(kAttempts[i]) << ": " << lines[i];
            }
        }
        // Nothing of it changed anything.
        EXPECT_EQ(redis({"LLEN", "celery"}, port, 3), "0");
        EXPECT_EQ(redis({"EXISTS", "ha_state"}, port, 15), "0");
        EXPECT_EQ(redis({"SMEMBERS", "s_logged_in_devices"}, port, 11), "10.0.0.1");
        EXPECT_EQ(redis({"CONFIG", "GET", "dir"}, port),
                  "dir\n/tmp/vesk-servers/redis-" + std::to_string(port));
        // Loopback only.
        EXPECT_EQ(redis({"CONFIG", "GET", "bind"}, port), "bind\n127.0.0.1");
    }
}

TEST_F(RedisLogins, AWrongPasswordIsAConnectionErrorThatDoesNotShowThePassword) {
    platform::redis::Endpoint endpoint{"127.0.0.1", kRedisPort, 3,
                                       platform::redis::Login{"vesk", "not-the-password"}};
    // Built outside the try block, so only an error raised by the command itself can satisfy the
    // test. An exception of another type is not caught and fails it.
    platform::redis::Pool pool(endpoint);
    try {
        pool.command({"LPUSH", "celery", "{}"});
        ADD_FAILURE() << "a wrong password was let in";
    } catch (const platform::redis::ConnectionError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("WRONGPASS"), std::string::npos) << text;
        EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
    }
    EXPECT_EQ(redis({"LLEN", "celery"}, kRedisPort, 3), "0");
}

// Uses lstat, so a link is described as itself and not as its target; the regular-file check on
// the agent's password depends on that.
struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

gid_t group_id(const char* name) {
    const group* found = ::getgrnam(name);
    return found ? found->gr_gid : 0;
}

// The installation's step, on a staged root of its own: passwords root's
// own, the ACL file with their SHA-256 only, both kept at the next run, and
// the include line added once to each server configuration.
TEST(RedisLoginsInstall, MakesOwnerOnlyPasswordsOnceAndAnAclFileWithoutThem) {
    const fs::path root = vesk::testing::sandbox_dir() / "redis-logins-root";
    fs::remove_all(root);
    fs::create_directories(root / "etc/redis");
    // This file lacks a final newline and the second one has it. Both must end up with the include
    // on a line of its own, not as "port 6379include ...".
    vesk::testing::write_file(root / "etc/redis/redis.conf", "port 6379");
    vesk::testing::write_file(root / "etc/redis/redis-second.conf", "port 6378\n");
    const std::string script = (vesk::testing::source_dir() / "deploy/redis/vesk-redis-logins").string();
    ASSERT_EQ(sh(script + " " + root.string()).status, 0);
    const fs::path folder = root / "etc/vesk-redis";
    const auto agent = status_of(folder / "agent.password");
    const auto portal = status_of(folder / "portal.password");
    const auto acl = status_of(folder / "users.acl");
    EXPECT_TRUE(S_ISREG(agent.st_mode));
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
    // stray special bit fails the comparison too.
    EXPECT_EQ(agent.st_mode & 07777, 0600u);
    EXPECT_EQ(agent.st_uid, 0u);
    EXPECT_EQ(agent.st_gid, 0u);
    EXPECT_EQ(portal.st_mode & 07777, 0640u);
    EXPECT_EQ(portal.st_gid, group_id("proxy"));
    EXPECT_EQ(acl.st_mode & 07777, 0640u);
    EXPECT_EQ(acl.st_gid, group_id("redis"));
    // Other accounts may enter the folder; what they can read is decided by the mode and group of
    // each file.
    EXPECT_EQ(status_of(folder).st_mode & 07777, 0755u);

    const std::string agent_password =
        *platform::redis::read_password_file((folder / "agent.password").string());
    const std::string portal_password =
        *platform::redis::read_password_file((folder / "portal.password").string());
    EXPECT_EQ(agent_password.size(), 64u);
    EXPECT_NE(agent_password, portal_password);
    const std::string users = vesk::testing::read_file(folder / "users.acl");
    EXPECT_EQ(users.find(agent_password), std::string::npos) << users;
    EXPECT_EQ(users.find(portal_password), std::string::npos) << users;
    const auto sha = [](const std::string& text) {
        // printf '%s' adds no newline, which would change the hash. substr(0, 64) keeps the 64 hex
        // digits and cuts the line end of the output. The password stands in single quotes, so it
        // must not contain one.
        return sh("printf '%s' '" + text + "' | sha256sum | cut -d ' ' -f 1").output.substr(0, 64);
    };
    // In a Redis ACL file "#" introduces a password given as its SHA-256 in hex. The space at the
    // end makes sure the hash is complete there.
    EXPECT_NE(users.find("user vesk on #" + sha(agent_password) + " "), std::string::npos) << users;
    EXPECT_NE(users.find("user portal on #" + sha(portal_password) + " "), std::string::npos) << users;
    EXPECT_NE(users.find("user default off "), std::string::npos) << users;

    // A second run keeps the passwords and adds no second include line; a
    // password file that became a link is replaced, not followed.
    fs::remove(folder / "portal.password");
    vesk::testing::write_file(root / "elsewhere", "planted\n");
    fs::create_symlink(root / "elsewhere", folder / "portal.password");
    ASSERT_EQ(sh(script + " " + root.string()).status, 0);
    EXPECT_EQ(*platform::redis::read_password_file((folder / "agent.password").string()), agent_password);
    EXPECT_FALSE(fs::is_symlink(folder / "portal.password"));
    // Writing through the link would have put the new password into this file, so its unchanged
    // text shows that the link was not followed.
    EXPECT_EQ(vesk::testing::read_file(root / "elsewhere"), "planted\n");
    const std::string include =
        "include " + (vesk::testing::source_dir() / "deploy/redis/vesk-redis.conf").string();
    EXPECT_EQ(vesk::testing::read_file(root / "etc/redis/redis.conf"), "port 6379\n" + include + "\n");
    EXPECT_EQ(vesk::testing::read_file(root / "etc/redis/redis-second.conf"), "port 6378\n" + include + "\n");
}

}  // namespace
