// Clearing one domain from the rule ACL helper's cache among 1,000,000 keys
// on the second key-value server: prints the time of the clear and the
// longest block of the server that it caused (LATENCY LATEST, events of 1 ms
// and more). Target: no block over 10 ms.
//
//   acl_cache_bench [key count (1000000)] [sub-domain count (1000)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "service/services.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;

library::database::kvlink::RedisObject cache() {
    return library::database::kvlink::RedisClient("squid_ext_acl").connection();
}

// Leaves exactly keys entries: by default 998,999 unrelated hosts, 1,000 sub-domains and
// cleared.test itself. keys must be greater than sub_domains, or the total comes out higher.
void fill(long long keys, long long sub_domains) {
    cache().execute_command({"FLUSHALL"});
    std::vector<std::string> words = {"MSET"};
    auto flush = [&words] {
        // MSET without pairs is an error, so nothing is sent while only the command word is there.
        // The resize keeps that word for the next batch.
        if (words.size() > 1) cache().execute_command(words);
        words.resize(1);
    };
    for (long long n = 0; n < keys - sub_domains - 1; ++n) {
        words.push_back("host" + std::to_string(n) + ".site" + std::to_string(n % 5000) + ".test");
        words.push_back("1");
        // The count includes MSET itself, so the first size above 20,000 is 20,001 words: 10,000
        // pairs per command.
        if (words.size() > 20000) flush();
    }
    // The sub-domains are not flushed on the way; they go out with the leftover hosts in the last
    // MSET.
    for (long long n = 0; n < sub_domains; ++n) {
        words.push_back("h" + std::to_string(n) + ".cleared.test");
        words.push_back("1");
    }
    words.push_back("cleared.test");
    words.push_back("1");
    flush();
}

}  // namespace

int main(int argc, char** argv) {
    const long long keys = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const long long sub_domains = argc > 2 ? std::atoll(argv[2]) : 1000;
    vesk::testing::flush_redis();
    library::database::kvlink::RedisClient("config").connection().json_set(
        "credential", ".", json{{"sdn_id", 1}, {"site_id", 2}, {"node_id", 3}});
    fill(keys, sub_domains);
    std::printf("keys: %s\n", cache().execute_command({"DBSIZE"}).dump().c_str());

    service::services::Services services;
    // Monitoring starts only after the fill, and the reset drops earlier events, so the large
    // MSETs do not count as blocks. The threshold is in milliseconds; setting it to 0 afterwards
    // turns monitoring off.
    cache().execute_command({"CONFIG", "SET", "latency-monitor-threshold", "1"});
    cache().execute_command({"LATENCY", "RESET"});
    json kwargs = {{"id", "bench"}, {"payload", {{"data", {{"domain", "cleared.test"}}}}}};
    const auto start = std::chrono::steady_clock::now();
    const bool cleared = services.clear_squid_blacklist_ext_acl_cache(kwargs);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const json latest = cache().execute_command({"LATENCY", "LATEST"});
    cache().execute_command({"CONFIG", "SET", "latency-monitor-threshold", "0"});

    long long longest = 0;
    // An event lists its name, the time it last happened, its latest duration and its longest, so
    // index 3 is the maximum since the reset. With no events the result stays 0, meaning nothing
    // reached 1 ms.
    for (const json& event : latest)
        if (event.is_array() && event.size() >= 4) longest = std::max(longest, event.at(3).get<long long>());
    std::printf("cleared: %s, keys left: %s\n", cleared ? "yes" : "no",
                cache().execute_command({"DBSIZE"}).dump().c_str());
    std::printf("clear of one domain among %lld keys: %.3f s\n", keys, seconds);
    std::printf("longest block of the cache server: %lld ms (LATENCY LATEST: %s); target: at most 10 ms\n",
                longest, latest.dump().c_str());
    // The exit status carries the verdict: 0 needs both a successful clear and no block over 10
    // ms.
    return cleared && longest <= 10 ? 0 : 1;
}
