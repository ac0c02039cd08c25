#include "service/scanredirect.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string>

#include "platform/logging.hpp"

namespace service::scanredirect {

namespace asio = boost::asio;
using platform::logging::Level;

namespace {

platform::logging::Logger& logger() {
    return platform::logging::get_logger("service.scanredirect");
}

void log_error(const std::string& message) {
    logger().log(Level::error, message, platform::logging::current_stack(1));
}

}  // namespace

void trim_heap() {
    ::malloc_trim(0);
}

// --- RedisReader

RedisReader& RedisReader::enter(asio::io_context& io) {
    try {
        auto created = std::make_unique<platform::redis::AsyncPool>(
            io, platform::redis::Endpoint{"localhost", 6379, db_num}, 1, 20);
        created->open();
        pool = std::move(created);
    } catch (const std::exception& error) {
        log_error(std::string("Unable to connect to Redis server: ") + error.what());
        trim_heap();
        std::exit(1);
    }
    return *this;
}

void RedisReader::leave(asio::io_context& io, std::exception_ptr error,
                        std::function<void(std::exception_ptr)> done) {
    platform::redis::AsyncPool::close_when_idle(io, pool,
                                                [opened = pool != nullptr, error, done = std::move(done)] {
                                                    if (opened) trim_heap();
                                                    done(error);
                                                });
}

void RedisReader::get_node_token(std::function<void(std::optional<json>)> done) {
    const auto failed = [](const std::string& text) {
        log_error("Exception reteiving node_token: " + text);
        trim_heap();
    };
    if (!pool) {
        failed("the reader is not entered: no pool is open");
        done(std::nullopt);
        return;
    }
    // The token lives in database 1 whatever database the pool is on; a
    // connection moved there is moved back before it returns to the pool.
    std::vector<std::vector<std::string>> commands;
    if (db_num != 1) commands.push_back({"SELECT", "1"});
    commands.push_back({"JSON.GET", "Cloud", ".token"});
    if (db_num != 1) commands.push_back({"SELECT", std::to_string(db_num)});
    const std::size_t at = db_num != 1 ? 1 : 0;
    pool->sequence(
        std::move(commands),
        [failed, at, done = std::move(done)](std::exception_ptr error, json replies) {
            std::optional<json> token;
            try {
                if (error) std::rethrow_exception(error);
                token = json::parse(replies.at(at).get<std::string>());
            } catch (const std::exception& failure) {
                failed(failure.what());
                done(std::nullopt);
                return;
            }
            trim_heap();
            done(std::move(token));
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(token_read_limit));
}

}  // namespace service::scanredirect
