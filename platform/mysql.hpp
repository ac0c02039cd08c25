#pragma once
// A pool of MySQL/MariaDB connections on libmariadb, and statements run on
// them with their whole result read at once.
//
// Connection parameters use the names of the common Python client
// ("host", "port", "user", "password", "database", "unix_socket", "charset",
// ...), given as text. The pool opens all its connections when it is made,
// keeps autocommit on, hands connections to any thread and takes them back
// when the lease ends. A connection that lost its server, or that went back
// to the pool inside a transaction, is repaired before it is lent again.
// A child of fork() never uses the connections it shares with its parent:
// it opens its own at their next lease.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace platform::mysql {

// A failure reported by the client library or the server.
class Error : public std::runtime_error {
public:
    Error(unsigned code, const std::string& message) : std::runtime_error(message), code_(code) {}
    unsigned code() const { return code_; }

private:
    unsigned code_;
};

// A connection parameter the library does not take, or a bad value for one.
class ArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

using Options = std::map<std::string, std::string>;

// A statement parameter, bound as such (never spliced into the text).
using Param = std::variant<std::nullptr_t, bool, long long, unsigned long long, double, std::string>;

enum class Kind { null, integer, unsigned_integer, real, text, bytes, decimal, date, time, datetime };

// One value of a result row. `text` holds the server's text for text, bytes,
// decimal and temporal kinds; the numbers hold the numeric kinds.
struct Value {
    Kind kind = Kind::null;
    std::string text;
    long long integer = 0;
    unsigned long long unsigned_integer = 0;
    double real = 0;
};

struct Result {
    bool has_result_set = false;
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    // Rows changed, or rows in the result set for a query.
    unsigned long long rowcount = 0;
    unsigned long long insert_id = 0;
};

class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs `sql` as it is, over the text protocol.
    Result query(const std::string& sql);
    // Runs `sql` as a prepared statement with "?" placeholders bound to `params`.
    Result execute(const std::string& sql, const std::vector<Param>& params);

private:
    friend class Pool;
    struct Native;
    explicit Connection(const Options& options);
    void connect();
    void make_ready_for_lending();
    void tidy_after_use();
    [[noreturn]] void fail();

    Options options_;
    std::unique_ptr<Native> native_;
    bool broken_ = false;
    std::chrono::steady_clock::time_point last_used_;
};

class Pool;

// A connection lent by a pool; it goes back when the lease ends.
class Lease {
public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& connection() { return *connection_; }

private:
    friend class Pool;
    Lease(Pool* pool, Connection* connection) : pool_(pool), connection_(connection) {}
    Pool* pool_;
    Connection* connection_;
};

class Pool {
public:
    // Opens `size` connections with `options` (autocommit forced on). Raises
    // ArgumentError for parameters the library does not take (and for
    // "pool_name" / "pool_size", which the pool fixes itself) and Error when
    // a connection cannot be made.
    Pool(std::string name, std::size_t size, const Options& options);
    ~Pool();

    const std::string& name() const { return name_; }
    std::size_t size() const { return all_.size(); }

    // Lends a connection; waits up to `wait` for one to come back when all
    // are lent, then raises Error.
    Lease acquire(std::chrono::milliseconds wait = std::chrono::seconds(10));

    // Run in a child of fork(), once, before it uses the pool: the
    // connections it shares with its parent are dropped unclosed and made
    // again at their next lease.
    void forget_connections_after_fork() noexcept;

private:
    friend class Lease;
    void give_back(Connection* connection) noexcept;

    struct State;
    std::string name_;
    std::vector<std::unique_ptr<Connection>> all_;
    std::unique_ptr<State> state_;
};

}  // namespace platform::mysql
