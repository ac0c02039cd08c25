/*
 * Builds blocking locks and call de-duplication from Redis keys that expire by themselves. Both
 * create a key with SET NX, which succeeds for one caller at a time, and give it up through one
 * compare-and-delete script keyed on the stored token. For de-duplication the token is the task
 * id: sending stores it, and the end hooks or the dropped-call path recompute the key from name
 * and arguments and delete it while the id still matches.
 */
#include "platform/taskq/singleton.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/json_text.hpp"

namespace platform::taskq {

namespace {

// Comparing and deleting in one script leaves no gap in which the key could expire, be taken by
// another holder and then be deleted by the old one.
constexpr const char* kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";

// De-duplication keys live as long as the task's lock expiry, else this long.
constexpr double kDefaultDedupSeconds = 3600;

std::string fnv1a_hex(const std::string& text) {
    unsigned long long hash = 1469598103934665603ULL;
    // Unsigned bytes keep values above 127 from being sign-extended into the hash.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", hash);
    return out;
}

}  // namespace

redis::Pool& lock_store(App& app) { return app.backend(); }

void acquire_lock(redis::Pool& store, const std::string& name, const std::string& token,
                  std::chrono::milliseconds ttl) {
    auto pause = std::chrono::milliseconds(5);
    // Redis refuses an expiry of 0, so a shorter ttl becomes 1 ms.
    const std::string px = std::to_string(std::max<long long>(1, ttl.count()));
    while (store.command({"SET", name, token, "NX", "PX", px}) != "OK") {
        std::this_thread::sleep_for(pause);
        // The pause doubles up to a cap: 5, 10, 20, 40, 80, then 100 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

bool release_lock(redis::Pool& store, const std::string& name, const std::string& token) {
    return store.command({"EVAL", kReleaseScript, "1", name, token}) == 1;
}

long long clear_locks(App& app) {
    redis::Pool& store = lock_store(app);
    long long deleted = 0;
    std::string cursor = "0";
    do {
        const json reply = store.command({"SCAN", cursor, "MATCH", std::string(kLockPrefix) + "*", "COUNT", "1000"});
        cursor = reply.at(0).get<std::string>();
        std::vector<std::string> del = {"DEL"};
        for (const auto& key : reply.at(1)) del.push_back(key.get<std::string>());
        // DEL without keys is an error, and SCAN may return an empty page before its cursor is
        // back at 0. A key listed twice is counted once, since DEL counts only keys it removed.
        if (del.size() > 1) deleted += store.command(del).get<long long>();
    } while (cursor != "0");
    return deleted;
}

std::string call_key(const std::string& name, const json& args, const json& kwargs) {
    return std::string(kLockPrefix) + "dedup:" + fnv1a_hex(json_text::compact(json::array({name, args, kwargs})));
}

void release_dropped_call(App& app, std::string_view raw) {
    redis::Pool& store = lock_store(app);
    std::string id;
    try {
        const Decoded decoded = decode(raw);
        release_lock(store, call_key(decoded.message.task, decoded.message.args, decoded.message.kwargs),
                     decoded.message.id);
        return;
    } catch (const DecodeError&) {
        id = decode_headers(raw).id;  // throws when not even the headers can be read
    }
    std::string cursor = "0";
    do {
        const json reply =
            store.command({"SCAN", cursor, "MATCH", std::string(kLockPrefix) + "dedup:*", "COUNT", "1000"});
        cursor = reply.at(0).get<std::string>();
        // Tries the id against every de-duplication key; those holding another id stay.
        for (const auto& key : reply.at(1)) release_lock(store, key.get<std::string>(), id);
    } while (cursor != "0");
}

std::string SingletonTask::dedup_key(const json& args, const json& kwargs) const {
    return call_key(name(), args, kwargs);
}

AsyncResult SingletonTask::apply_async(const json& kwargs, const SendOptions& options, const json& args) {
    const std::string key = dedup_key(args, kwargs);
    SendOptions effective = options;
    // The id must be fixed before SET, because the key has to hold the id the message is sent
    // with.
    if (!effective.task_id) effective.task_id = new_id();
    double seconds = kDefaultDedupSeconds;
    if (has_option("lock_expiry") && option("lock_expiry").is_number()) seconds = option("lock_expiry").get<double>();
    // PX takes whole milliseconds: a lock_expiry of 1.5 gives "1500".
    const std::string ms = std::to_string(static_cast<long long>(seconds * 1000));
    for (;;) {
        if (lock_store().command({"SET", key, *effective.task_id, "NX", "PX", ms}) == "OK") {
            try {
                return Task::apply_async(kwargs, effective, args);
            } catch (...) {
                try {
                    // Without this, identical calls would get the handle of a run that was never
                    // sent until the key expired. An error here is swallowed so that the caller
                    // sees the send's own error.
                    release_lock(lock_store(), key, *effective.task_id);
                } catch (const std::exception&) {
                    // The key expires by itself.
                }
                throw;
            }
        }
        const json existing = lock_store().command({"GET", key});
        // No string means the key went away between SET and GET, so the loop tries to claim it
        // again.
        if (existing.is_string()) return AsyncResult(app(), existing.get<std::string>());
    }
}

void SingletonTask::release_dedup(const std::string& task_id, const json& args, const json& kwargs) {
    // Needs the same arguments as the send, or the key differs. If the key expired and a newer
    // call took it, the id no longer matches and it stays.
    release_lock(lock_store(), dedup_key(args, kwargs), task_id);
}

void SingletonTask::on_success(const json&, const std::string& task_id, const json& args, const json& kwargs) {
    release_dedup(task_id, args, kwargs);
}

void SingletonTask::on_failure(const RunError&, const std::string& task_id, const json& args, const json& kwargs,
                               const std::string&) {
    release_dedup(task_id, args, kwargs);
}

}  // namespace platform::taskq
