#pragma once
// The system's Redis client: a fixed table of named pools (built when the
// module loads) and RedisClient / RedisObject on top of them.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/redis.hpp"

namespace library::database::kvlink {

using json = nlohmann::ordered_json;
using platform::redis::ConnectionError;
using platform::redis::ResponseError;

// Raised by RedisClient for a pool name outside the table (the name is what()).
class UnknownPool : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The connection object: every command draws a pooled connection and gives
// it back after the reply.
class RedisObject {
public:
    explicit RedisObject(platform::redis::Pool& pool) : pool_(&pool) {}

    // Sends the words unchanged. A reply to a command whose first word is
    // exactly "JSON.GET" that is text is post-processed: "" -> null, valid
    // JSON text -> its parsed value, other text unchanged.
    json execute_command(const std::vector<std::string>& words);

    // Background save with SCHEDULE (when asked); true when accepted, nothing
    // when the server answered with an error reply.
    std::optional<bool> bgsave(bool schedule = true);

    // The client library's JSON-document operations: json_set writes the
    // value's JSON text at `path`; json_get parses the reply before the
    // JSON.GET rule above applies; json_del deletes the key or path.
    json json_set(const std::string& key, const std::string& path, const json& value);
    json json_get(const std::string& key, const std::optional<std::string>& path = std::nullopt);
    json json_del(const std::string& key, const std::optional<std::string>& path = std::nullopt);

    // Plain commands the system uses often; each is execute_command underneath.
    json get(const std::string& key);
    json set(const std::string& key, const std::string& value);
    long long del(const std::vector<std::string>& keys);
    bool exists(const std::string& key);
    std::vector<std::string> keys(const std::string& pattern);
    long long publish(const std::string& channel, const std::string& message);
    // One SCAN step from `cursor` ("0" to begin) over the keys matching
    // `pattern`, about `count` buckets at a time: the next cursor ("0" when
    // the walk is done) and the keys of this step. Unlike KEYS it never holds
    // the server for a whole walk.
    std::pair<std::string, std::vector<std::string>> scan(const std::string& cursor,
                                                          const std::string& pattern, long long count = 1000);

    platform::redis::Pool& pool() { return *pool_; }

private:
    platform::redis::Pool* pool_;
};

class RedisClient {
public:
    // `pool_name` must be one of the fourteen names of the table (exact case).
    explicit RedisClient(const std::string& pool_name = "default",
                         std::map<std::string, json> options = {});

    const std::string& pool_name() const { return pool_name_; }
    const std::map<std::string, json>& options() const { return options_; }

    // A new connection object at every call, on the client's pool.
    RedisObject connection() const;

    // The table: name -> pool, in the table's order.
    static const std::vector<std::pair<std::string, platform::redis::Endpoint>>& pool_table();

private:
    std::string pool_name_;
    std::map<std::string, json> options_;
    platform::redis::Pool* pool_;
};

}  // namespace library::database::kvlink
