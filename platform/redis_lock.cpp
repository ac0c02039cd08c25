/*
 * Keeps the local token in step with the key on the server. acquire() stores a token only once the
 * server has answered OK, and release() clears it before it asks for the delete, so held() follows
 * from that one field without a round trip, even after a command that throws.
 */
#include "platform/redis_lock.hpp"

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

namespace platform::redis {
namespace {

// Deletes the key only while it holds the caller's token.
constexpr const char* kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";

constexpr std::chrono::milliseconds kRetryPause{50};

// Two 64-bit draws give 32 hex digits, each draw's lowest four bits first. The generator is per
// thread, so drawing needs no mutex.
std::string new_token() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (int part = 0; part < 2; ++part) {
        auto bits = generator();
        for (int i = 0; i < 16; ++i, bits >>= 4) token += hex[bits & 0xf];
    }
    return token;
}

}  // namespace

// Redis refuses PX 0, so a shorter expiry is raised to 1 ms.
Lock::Lock(Pool& pool, std::string name, std::chrono::milliseconds expiry, std::chrono::milliseconds wait)
    : pool_(&pool),
      name_(std::move(name)),
      expiry_(std::max(expiry, std::chrono::milliseconds(1))),
      wait_(wait) {}

bool Lock::acquire() {
    if (held()) return false;
    const std::string token = new_token();
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
        const json reply = pool_->command({"SET", name_, token, "NX", "PX", std::to_string(expiry_.count())});
        if (reply == "OK") {
            token_ = token;
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        // Checked after the try, so a zero wait still tries once; a wait of 120 ms tries at about
        // 0, 50, 100 and 120 ms.
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now));
    }
}

bool Lock::release() {
    if (!held()) return false;
    const std::string token = std::exchange(token_, std::string());
    const json reply = pool_->command({"EVAL", kReleaseScript, "1", name_, token});
    return reply.is_number() && reply.get<long long>() == 1;
}

}  // namespace platform::redis
