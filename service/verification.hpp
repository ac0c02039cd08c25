#pragma once
// The captive-portal login check: an external ACL helper that squid starts.
// For each request line (an optional channel ID, then the client address)
// it answers "OK" when the client has not logged in, "ERR" when it has (its
// address is a member of s_logged_in_devices in Redis database 11) and "BH"
// when the line cannot be handled. Answers leave in the order their
// look-ups finish, each behind its request's channel ID.
//
// One thread and one Boost.Asio loop serve the helper: the channel to squid
// (one stream socket on descriptors 0 and 1, or the standard streams), the
// look-ups on an asynchronous pool of 1 to 20 connections, and the answers.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/redis.hpp"
#include "platform/redis_async.hpp"

namespace service::verification {

using json = nlohmann::ordered_json;

// The program signs in to Redis as this user, which may only look up
// s_logged_in_devices: it runs as the proxy's account, which must not reach
// the agent's data. Its password file is readable by the proxy's group.
inline constexpr const char* kRedisUser = "portal";
inline constexpr const char* kRedisPasswordFile = "/etc/vesk-redis/portal.password";

// The longest request line the helper reads; a longer one ends the helper.
inline constexpr std::size_t max_line = 64 * 1024;

// How long a look-up may wait for Redis. squid holds the client's request
// until the answer comes, so a server that stops answering gives "OK" (not
// logged in) after this, as an unreachable one does, and the connection
// that waited is dropped.
inline constexpr std::chrono::milliseconds lookup_time_limit{3000};

// A request line that cannot be handled ("BH").
class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Gives freed heap memory back to the system.
void trim_heap();

class RedisReader {
public:
    explicit RedisReader(int db_num) : db_num(db_num) {}

    // Creates the pool (which connects); on failure logs, trims and ends
    // the process with exit status 1.
    RedisReader& open(boost::asio::io_context& io);
    // Calls `done` once no connection is in use (tested once a second), after
    // the pool is closed.
    void close(boost::asio::io_context& io, std::function<void()> done);

    // true when `client_ip` is a member of s_logged_in_devices; false when it
    // is not, when it is none, and on failure or no reply within
    // lookup_time_limit (logged).
    void is_rule_matching_ip(const std::optional<std::string>& client_ip, std::function<void(bool)> done);
    // The devices document, or null when there is none.
    void get_devices(std::function<void(json)> done);

    int db_num;
    std::unique_ptr<platform::redis::AsyncPool> pool;
};

class LoginVerification {
public:
    // Throws RequestError for a line that is no UTF-8 or names no address.
    explicit LoginVerification(const std::string& line);

    // The address as received, or none when it is no IP address; throws
    // RequestError when the address field was "-".
    std::optional<std::string> client() const;
    std::string make_response(const std::optional<std::string>& result = std::string("BH")) const;

    // The channel ID as its digits without sign or leading zeros; empty for
    // none (no ID, or -1).
    std::string _channel;
    std::optional<std::optional<std::string>> _client;
};

// Answers one raw request line (newline included) through the writer.
void handle_line(RedisReader& redis_helper_conn, const std::string& line);

// The reply stream: whole lines, written in call order.
class Writer {
public:
    explicit Writer(boost::asio::posix::stream_descriptor& stream) : stream_(stream) {}
    void write(std::string line, std::function<void()> drained = nullptr);

private:
    void next();
    boost::asio::posix::stream_descriptor& stream_;
    std::deque<std::pair<std::string, std::function<void()>>> queue_;
    bool busy_ = false;
};

// The line reader: lines up to and including "\n" (the last may lack it);
// an empty string at the end of input. A line past max_line is an error.
class Reader {
public:
    explicit Reader(boost::asio::posix::stream_descriptor& stream) : stream_(stream), buffer_(max_line) {}
    void read_line(std::function<void(const boost::system::error_code&, std::string)> done);

private:
    boost::asio::posix::stream_descriptor& stream_;
    boost::asio::streambuf buffer_;
    bool ended_ = false;
};

// Whether descriptors 0 and 1 are one stream socket (then the descriptor to
// use, a duplicate of 0), else nothing.
std::optional<int> squid_inherited_socket();

// Serves squid until the end of its input. The entry point of the launcher.
void run_helper();

}  // namespace service::verification
