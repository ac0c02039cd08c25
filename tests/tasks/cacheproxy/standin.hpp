#pragma once
// Recording stand-ins of the tasks the web-cache and proxy tasks send. Each
// notes, as it starts, the record it runs with and the time (field
// "started_ms") and whether a new proxy CA file is present (field
// "new_ca_present") in the list "test:cacheproxy:calls" (database 0); then it
// sleeps the seconds kept in "test:cacheproxy:delay:<task>", fails while
// "test:cacheproxy:fail:<task>" exists, and otherwise answers the JSON value
// kept in "test:cacheproxy:result:<task>" (true when there is none). The
// stand-ins take no task lock, so the tests see when their senders run.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace cacheproxy_test {

using json = nlohmann::ordered_json;

inline constexpr const char* kCalls = "test:cacheproxy:calls";
inline constexpr const char* kDelayPrefix = "test:cacheproxy:delay:";
inline constexpr const char* kFailPrefix = "test:cacheproxy:fail:";
inline constexpr const char* kResultPrefix = "test:cacheproxy:result:";

inline json recorded_call(json& kwargs) {
    auto redis = library::database::kvlink::RedisClient("default").connection();
    const std::string event = kwargs.value("event", "");
    json note = kwargs;
    note["started_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::error_code ignored;
    note["new_ca_present"] = std::filesystem::exists("/etc/squid/ssl_cert/vesk_proxy_ca.pem.new", ignored);
    redis.execute_command({"RPUSH", kCalls, platform::json_text::compact(note)});
    const json delay = redis.get(std::string(kDelayPrefix) + event);
    if (delay.is_string())
        std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(delay.get<std::string>())));
    if (redis.exists(std::string(kFailPrefix) + event))
        throw tasks::exceptions::TaskException(event + " failed in the stand-in");
    const json result = redis.get(std::string(kResultPrefix) + event);
    return result.is_string() ? json::parse(result.get<std::string>()) : json(true);
}

inline void declare_standins(const std::vector<std::string>& names) {
    const json options = {
        {"time_limit", 300}, {"publish_response", true}, {"throws", json::array({"TaskException"})}};
    for (const auto& name : names)
        tasks::taskhub::executer().task<tasks::taskbase::BaseTask>(name, recorded_call, options);
}

}  // namespace cacheproxy_test
