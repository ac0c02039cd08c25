#pragma once
// The antivirus block-page redirector's clients. Everything runs on the
// redirector's one Boost.Asio loop; operations report through callbacks that
// run on that loop.

#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/redis_async.hpp"

namespace service::scanredirect {

using json = nlohmann::ordered_json;

// How long a token read waits for its reply.
inline constexpr std::chrono::seconds token_read_limit{5};

// Gives freed heap memory back to the system.
void trim_heap();

// Reads the node's bearer token (member token of the JSON document "Cloud"
// in database 1) over a pool of 1 to 20 connections to localhost:6379 on
// database `db_num`.
class RedisReader {
public:
    explicit RedisReader(int db_num) : db_num(db_num) {}

    // Opens the pool (which connects); on failure logs, trims and ends the
    // process with exit status 1.
    RedisReader& enter(boost::asio::io_context& io);
    // Once no connection is taken (checked once a second), closes the pool
    // and calls `done` with `error`, the error that ended the scope, unchanged.
    void leave(boost::asio::io_context& io, std::exception_ptr error,
               std::function<void(std::exception_ptr)> done);

    // The token (text for a stored text token), or nothing on any failure
    // (logged), also when no reply came within token_read_limit.
    void get_node_token(std::function<void(std::optional<json>)> done);

    int db_num;
    std::unique_ptr<platform::redis::AsyncPool> pool;
};

}  // namespace service::scanredirect
