#pragma once
// The single-instance add-on of the task queue: a lock store on Redis (keys
// under one prefix), blocking locks with an expiry that only their holder can
// release, and a task class whose send step consolidates identical calls
// made while an earlier one is still queued or running.

#include <set>
#include <string>
#include <string_view>

#include "platform/taskq/app.hpp"

namespace platform::taskq {

// Where the add-on keeps its keys: the application's result store, under this prefix.
inline constexpr const char* kLockPrefix = "task_lock:";

redis::Pool& lock_store(App& app);

// Creates `name` holding `token` with an expiry of `ttl`, waiting while
// another holder has it, with no wait limit.
void acquire_lock(redis::Pool& store, const std::string& name, const std::string& token,
                  std::chrono::milliseconds ttl);
// Deletes `name` only while it still holds `token`; true when it did.
bool release_lock(redis::Pool& store, const std::string& name, const std::string& token);
// Deletes every key under the add-on's prefix; returns how many.
long long clear_locks(App& app);

// The de-duplication key of a call: identical calls (same task name and
// arguments) share it, and it holds the id of the call that was sent.
std::string call_key(const std::string& name, const json& args, const json& kwargs);
// Frees the de-duplication key of a queued call that is dropped without its
// hooks (expired, unknown task, unreadable, cut off), so identical calls are
// sent again: only while the key still holds this call's id. A message whose
// arguments cannot be read is looked for by its id.
void release_dropped_call(App& app, std::string_view raw);

class SingletonTask : public Task {
public:
    std::string key_prefix() const { return kLockPrefix; }
    redis::Pool& lock_store() const { return taskq::lock_store(app()); }

    // Sends the call unless an identical call (same name and arguments) is
    // already queued or running, whose handle is then returned instead. A
    // send that fails frees the key again.
    AsyncResult apply_async(const json& kwargs, const SendOptions& options,
                            const json& args = json::array()) override;
    // Both end hooks free the call's de-duplication key.
    void on_success(const json& retval, const std::string& task_id, const json& args, const json& kwargs) override;
    void on_failure(const RunError& exc, const std::string& task_id, const json& args, const json& kwargs,
                    const std::string& einfo) override;

    std::string dedup_key(const json& args, const json& kwargs) const;

private:
    void release_dedup(const std::string& task_id, const json& args, const json& kwargs);
};

}  // namespace platform::taskq
