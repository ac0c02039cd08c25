/*
 * Gives the rest of the system named access to Redis databases. A RedisClient looks its name up
 * once, keeps a pointer to the matching process-wide pool, and hands out light RedisObject values
 * that send commands through it. Nearly all commands pass through execute_command, which turns
 * JSON.GET text into values; json_get goes to the pool directly because it needs the raw reply.
 * Replies are then narrowed to the type each method promises, and a reply of another shape raises
 * a JSON exception.
 */
#include "library/database/kvlink.hpp"

#include <array>
#include <memory>
#include <stdexcept>

#include "platform/json_text.hpp"

namespace library::database::kvlink {

namespace {

using platform::redis::Endpoint;
using platform::redis::Pool;

// The third number is the Redis database, so names on the same port keep their keys apart. The
// table must stay above the load-time reference below: objects in one source file are initialised
// in order, and the pools are built from this table.
const std::vector<std::pair<std::string, Endpoint>> kPoolTable = {
    {"default", {"localhost", 6379, 0}},
    {"config", {"localhost", 6379, 1}},
    {"task_result_backend", {"localhost", 6379, 4}},
    {"wan", {"localhost", 6379, 6}},
    {"wan_stats", {"localhost", 6379, 7}},
    {"wan_quality", {"localhost", 6379, 8}},
    {"route", {"localhost", 6379, 9}},
    {"node", {"localhost", 6379, 10}},
    {"proxy_helper", {"localhost", 6379, 11}},
    {"stale_device", {"localhost", 6379, 12}},
    {"active_device", {"localhost", 6379, 13}},
    {"user_authentication", {"localhost", 6379, 14}},
    {"ha", {"localhost", 6379, 15}},
    {"squid_ext_acl", {"localhost", 6378, 1}},
};

// The process's pools, one per table entry, in the table's order. Building
// them opens no connection.
struct ConnectionPools {
    // Entry i belongs to kPoolTable[i]. Clients hold raw pointers to these pools, so the vector is
    // not changed after construction.
    std::vector<std::unique_ptr<Pool>> pools;

    ConnectionPools() {
        pools.reserve(kPoolTable.size());
        for (const auto& [name, endpoint] : kPoolTable) pools.push_back(std::make_unique<Pool>(endpoint));
    }

    // Exact, case-sensitive search; null for an unknown name, which the RedisClient constructor
    // turns into UnknownPool.
    Pool* find(const std::string& name) const {
        for (std::size_t i = 0; i < kPoolTable.size(); ++i)
            if (kPoolTable[i].first == name) return pools[i].get();
        return nullptr;
    }
};

const ConnectionPools& connection_pools() {
    // A function-local static is built once even when several threads arrive together.
    static const ConnectionPools pools;
    return pools;
}

// Built when the module is loaded, before any client exists.
[[maybe_unused]] const ConnectionPools& kPoolsAtLoad = connection_pools();

// Options a connection object accepts; the pools' own settings govern the
// connections, so these change nothing (callers give only agreeing values).
constexpr std::array kAcceptedOptions = {"decode_responses", "charset", "encoding", "encoding_errors", "errors"};

// Looks only at option names and ignores their values. It is called by connection(), so a wrong
// option passes the constructor and fails at the first connection.
void check_options(const std::map<std::string, json>& options) {
    for (const auto& [name, value] : options) {
        bool accepted = false;
        for (const char* known : kAcceptedOptions) accepted = accepted || name == known;
        if (!accepted) throw std::invalid_argument("unexpected keyword argument '" + name + "'");
    }
}

// The JSON.GET rule for text replies: "" is null, JSON text is its value,
// other text stays as it is.
json post_process_text(const std::string& text) {
    if (text.empty()) return nullptr;
    // Parsing with exceptions off marks bad text as discarded instead of throwing: "12" becomes
    // the number 12, while "abc" comes back as the string.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return text;
    return parsed;
}

std::vector<std::string> words_with_path(const char* command, const std::string& key,
                                         const std::optional<std::string>& path) {
    std::vector<std::string> words{command, key};
    // Without a path the word is left out altogether, so the server applies its own default.
    if (path) words.push_back(*path);
    return words;
}

}  // namespace

json RedisObject::execute_command(const std::vector<std::string>& words) {
    json reply = pool_->command(words);
    // The comparison is exact: a command sent as "json.get" gets its reply back untouched.
    if (!words.empty() && words[0] == "JSON.GET" && reply.is_string())
        return post_process_text(reply.get_ref<const std::string&>());
    return reply;
}

// Only an error reply becomes an empty result; other exceptions reach the caller.
std::optional<bool> RedisObject::bgsave(bool schedule) {
    std::vector<std::string> words{"BGSAVE"};
    if (schedule) words.emplace_back("SCHEDULE");
    try {
        execute_command(words);
    } catch (const ResponseError&) {
        return std::nullopt;
    }
    return true;
}

json RedisObject::json_set(const std::string& key, const std::string& path, const json& value) {
    const json reply = execute_command({"JSON.SET", key, path, platform::json_text::compact(value)});
    // Keeps three outcomes apart: null for a null reply, true for "OK", false for anything else.
    if (reply.is_null()) return nullptr;
    return reply == "OK";
}

// The document read parses the reply before the JSON.GET rule applies, so a
// string member holding JSON text comes back as that text's value.
json RedisObject::json_get(const std::string& key, const std::optional<std::string>& path) {
    // Uses the pool directly, because execute_command would already have parsed the text once. A
    // stored JSON string "12" arrives with its quotes; the first parse removes them and the second
    // step yields the number 12, where execute_command would stop at the string.
    const json reply = pool_->command(words_with_path("JSON.GET", key, path));
    if (!reply.is_string()) return reply;
    json value = json::parse(reply.get_ref<const std::string&>(), nullptr, false);
    if (value.is_discarded()) return post_process_text(reply.get_ref<const std::string&>());
    if (value.is_string()) return post_process_text(value.get_ref<const std::string&>());
    return value;
}

json RedisObject::json_del(const std::string& key, const std::optional<std::string>& path) {
    return execute_command(words_with_path("JSON.DEL", key, path));
}

json RedisObject::get(const std::string& key) { return execute_command({"GET", key}); }

json RedisObject::set(const std::string& key, const std::string& value) {
    const json reply = execute_command({"SET", key, value});
    if (reply.is_null()) return nullptr;
    return reply == "OK";
}

// Returns how many keys were removed. The list must not be empty, since Redis answers a bare DEL
// with an error.
long long RedisObject::del(const std::vector<std::string>& keys) {
    std::vector<std::string> words{"DEL"};
    words.insert(words.end(), keys.begin(), keys.end());
    return execute_command(words).get<long long>();
}

bool RedisObject::exists(const std::string& key) { return execute_command({"EXISTS", key}).get<long long>() > 0; }

std::vector<std::string> RedisObject::keys(const std::string& pattern) {
    return execute_command({"KEYS", pattern}).get<std::vector<std::string>>();
}

std::pair<std::string, std::vector<std::string>> RedisObject::scan(const std::string& cursor,
                                                                   const std::string& pattern, long long count) {
    // The reply is a pair: the next cursor as text, then the keys. Redis may return a key in more
    // than one step, so callers walking the whole set must accept repeats.
    const json reply = execute_command({"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(count)});
    return {reply.at(0).get<std::string>(), reply.at(1).get<std::vector<std::string>>()};
}

long long RedisObject::publish(const std::string& channel, const std::string& message) {
    return execute_command({"PUBLISH", channel, message}).get<long long>();
}

RedisClient::RedisClient(const std::string& pool_name, std::map<std::string, json> options)
    : pool_name_(pool_name), options_(std::move(options)), pool_(connection_pools().find(pool_name)) {
    if (pool_ == nullptr) throw UnknownPool(pool_name);
    // Dropped because the name was already given as the first argument; left in, check_options
    // would refuse it.
    options_.erase("pool_name");
    // Adds the default only when the caller gave no charset.
    options_.try_emplace("charset", "utf-8");
}

// The returned object points at the process-wide pool, not at this client, so it may outlive the
// client.
RedisObject RedisClient::connection() const {
    check_options(options_);
    return RedisObject(*pool_);
}

const std::vector<std::pair<std::string, platform::redis::Endpoint>>& RedisClient::pool_table() {
    return kPoolTable;
}

}  // namespace library::database::kvlink
