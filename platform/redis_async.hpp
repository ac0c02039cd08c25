#pragma once
// An asynchronous Redis connection pool on a Boost.Asio event loop, with
// hiredis's asynchronous API (its read and write hooks are driven by the
// loop's readiness waits on each connection's socket).
//
// Everything runs on the loop's thread: the pool is not thread-safe, and its
// callbacks run on the loop. Replies are JSON values as with the blocking
// pool (nil -> null, text -> string, integer -> number, array -> array); an
// error reply is a ResponseError, a lost connection a ConnectionError. The
// RedisJSON words are translated as the blocking pool translates them.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/redis.hpp"

namespace platform::redis {

class AsyncConnection;

class AsyncPool {
public:
    using Reply = std::function<void(std::exception_ptr error, json reply)>;

    AsyncPool(boost::asio::io_context& io, Endpoint endpoint, std::size_t min_size = 1,
              std::size_t max_size = 20, Clock clock = {});
    ~AsyncPool();
    AsyncPool(const AsyncPool&) = delete;
    AsyncPool& operator=(const AsyncPool&) = delete;

    // Opens `min_size` connections (each on the endpoint's database) and
    // learns whether the server has the JSON module. Blocks: it is the
    // set-up step. Throws ConnectionError or ResponseError.
    void open();

    // Sends one command on a connection of the pool (an idle one, a new one
    // below the maximum, or the next one given back) and calls `done` on the
    // loop with its reply. An idle connection that sat idle kLongestIdle, or
    // that the server closed, is dropped instead of being used. The connection goes back to the pool when the
    // reply is in, or is dropped when it broke.
    void command(std::vector<std::string> words, Reply done);

    // Sends the commands in order on one connection of the pool and calls
    // `done` with their replies as an array, or with the first error (later
    // commands are then not sent and the connection is dropped). With a time limit, a sequence whose replies
    // are not all in by then fails with ConnectionError and its connection is dropped, so it is never held
    // longer than that.
    void sequence(std::vector<std::vector<std::string>> commands, Reply done,
                  std::chrono::milliseconds time_limit = std::chrono::milliseconds::zero());

    // Closes every connection; commands still waiting fail.
    void close();

    // Waits without blocking the loop (checking once a second) until no
    // connection of `pool` is taken, then closes it, resets `pool` and calls
    // `done`. Does nothing but call `done` when `pool` is empty. `pool` must
    // outlive the wait.
    static void close_when_idle(boost::asio::io_context& io, std::unique_ptr<AsyncPool>& pool,
                                std::function<void()> done);

    std::size_t size() const { return all_; }
    std::size_t idle() const { return idle_.size(); }

private:
    void acquire(std::function<void(std::exception_ptr, std::shared_ptr<AsyncConnection>)> ready);
    void release(const std::shared_ptr<AsyncConnection>& connection);

    boost::asio::io_context& io_;
    Endpoint endpoint_;
    Clock clock_;
    std::size_t min_size_;
    std::size_t max_size_;
    bool json_module_ = false;
    bool closed_ = false;
    std::size_t all_ = 0;
    std::vector<std::shared_ptr<AsyncConnection>> idle_;
    std::deque<std::function<void(std::exception_ptr, std::shared_ptr<AsyncConnection>)>> waiting_;
};

// Opens a pool of `min_size` to `max_size` connections on `endpoint` for a
// long-running helper that cannot work without it. When it cannot be opened,
// `log_error` gets "Unable to connect to Redis server: " and the error's
// text, freed heap memory goes back to the system and the process ends with
// exit status 1.
std::unique_ptr<AsyncPool> open_or_exit(boost::asio::io_context& io, Endpoint endpoint, std::size_t min_size,
                                        std::size_t max_size,
                                        const std::function<void(const std::string&)>& log_error);

}  // namespace platform::redis
