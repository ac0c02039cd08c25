#pragma once
// Redis on hiredis: thread-safe connection pools (connections opened on
// demand and reused), replies as JSON values, publish/subscribe, and the
// RedisJSON commands (sent natively when the server has the module, else run
// by the project's Lua function library, loaded once per pool).
//
// Reply mapping: nil -> null, bulk/status text -> string, integer -> number,
// array/map/set -> array, double -> number, boolean -> bool. An error reply
// is thrown as ResponseError; a connection failure as ConnectionError.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::redis {

using json = nlohmann::ordered_json;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The server answered with an error reply; what() is the server's text
// ("WRONGTYPE Operation against a key holding the wrong kind of value", ...).
class ResponseError : public Error {
public:
    using Error::Error;
};
// No connection could be made, or it broke during a command.
class ConnectionError : public Error {
public:
    using Error::Error;
};

// The account a connection signs in with (AUTH, sent before its first
// command, so the password never appears on a command line). An empty user
// signs in as the server's default user.
struct Login {
    std::string user;
    std::string password;
};

// The node's Redis servers let in only named users (their ACL file lies in
// the same root-owned folder). The agent's programs run as root and sign in
// as kAgentUser with the password in kAgentPasswordFile (root's only).
inline constexpr const char* kAgentUser = "vesk";
inline constexpr const char* kAgentPasswordFile = "/etc/vesk-redis/agent.password";

struct Endpoint {
    std::string host = "localhost";
    int port = 6379;
    int db = 0;
    // None: the process's login (process_login()).
    std::optional<Login> login;
};

// The login of every connection whose endpoint names none: the one set by
// use_login_file(), else kAgentUser with the password in kAgentPasswordFile.
// The file is read once, at the first connection; when it does not exist
// there is no login (a server that asks for none). ConnectionError when it
// exists but cannot be read, or is no regular file or empty.
std::optional<Login> process_login();

// Makes this process sign in as `user` with the password in the file `path`
// (for a program that runs as another account than the agent's). Read at the
// next connection.
void use_login_file(std::string user, std::string path);

// Reads a password file: its first line without the line end. Throws
// ConnectionError (naming the path, never the content) when it cannot be
// read; nothing when it does not exist.
std::optional<std::string> read_password_file(const std::string& path);

// The node's servers close a connection that sent nothing for 30 s
// (deploy/redis). A command sent on such a connection just as the server
// closes it would be lost with it, so the pools never use a connection again
// that sat idle this long, nor does a subscriber that holds no channel (the
// server does not close one while it holds channels).
inline constexpr std::chrono::seconds kLongestIdle{20};

// What idle times are measured with: the steady clock when none is given
// (tests give one of their own).
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Connection;

// One pool per endpoint and process. Safe for concurrent use by any thread.
// A command never gets a connection that sat idle kLongestIdle or that the
// server closed meanwhile: a new one is opened in its place.
class Pool {
public:
    explicit Pool(Endpoint endpoint, Clock clock = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    const Endpoint& endpoint() const;

    // Runs one command on a pooled connection and returns the reply. The
    // RedisJSON words (JSON.SET, JSON.GET, JSON.DEL, ...) are routed to the
    // module or to the Lua library transparently.
    json command(const std::vector<std::string>& words);

    // Several commands on one connection, replies in order (no MULTI). Every
    // reply is read before an error reply among them is thrown (the first).
    std::vector<json> pipeline(const std::vector<std::vector<std::string>>& commands);

    // MULTI, the commands and EXEC on one connection, so that other clients
    // see all of the commands' effects or none; EXEC's replies in order. JSON
    // words are routed as by pipeline. ResponseError when a command is refused
    // or one of EXEC's replies is an error (the commands before and after it
    // have run then, as Redis does not roll back).
    std::vector<json> transaction(const std::vector<std::vector<std::string>>& commands);

    // Whether the server has the RedisJSON module (asked once per pool).
    bool has_json_module();

    // Connections a process opened before fork() must not be used by the
    // child: call in the child to drop them without sending anything. (A pool
    // that notices it runs in another process than the one that opened its
    // connections drops them by itself too.)
    void forget_connections_after_fork();

    // Connections kept for reuse (for tests and diagnostics).
    std::size_t idle_connections();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A subscriber on a connection of its own (not from a pool). Holding no
// channel, it opens a new connection for one the server closed (or was
// about to close, see kLongestIdle) when it subscribes again.
class Subscriber {
public:
    explicit Subscriber(Endpoint endpoint, Clock clock = {});
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    void subscribe(const std::vector<std::string>& channels);
    void unsubscribe(const std::vector<std::string>& channels);

    struct Message {
        std::string channel;
        std::string data;
    };
    // Waits at most `timeout` for the next published message; nothing on
    // time-out. Throws ConnectionError when the connection broke; the next
    // call opens a new one and subscribes again to the channels held.
    std::optional<Message> next(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Translates a RedisJSON command into what the server runs: the words
// unchanged when the module is present, else an FCALL of the project's Lua
// library. Exposed so the exact native words can be checked. Without the
// module, the value of JSON.SET is checked and written compactly here
// (ResponseError when it is not JSON), and the path forms served are the root
// ("." or none), a bare member ("name") and a dotted member (".name");
// others give ResponseError. Words that are no JSON command come back unchanged.
std::vector<std::string> json_command_words(const std::vector<std::string>& words, bool module_present);

// Whether the first word names a RedisJSON command (any letter case).
bool is_json_command(const std::string& first_word);

// The project's Lua function library (the text given to FUNCTION LOAD).
const std::string& json_function_library();

}  // namespace platform::redis
