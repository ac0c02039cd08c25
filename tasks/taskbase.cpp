/*
 * Gives tasks their failure line, their published answer and, for two of the classes, locks that
 * cover a whole run. There, call() takes the locks under the request's run token and then runs the
 * body; the success and failure hooks, not call() itself, give them back, so both hooks must keep
 * their unlock. Answers go out through one shared function whichever class is used. The names and
 * token recorded while locking are what the hooks rely on, with the request as fallback when that
 * record is absent or belongs to another run.
 */
#include "tasks/taskbase.hpp"

#include <iostream>
#include <stdexcept>

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "platform/masking.hpp"

namespace tasks::taskbase {

namespace {

using platform::taskq::kFailure;
using platform::taskq::kSuccess;

// Keeps text bare: the string boom stays boom, where JSON text would put quotes round it. Other
// types become compact JSON.
std::string plain_text(const json& value) {
    return value.is_string() ? value.get<std::string>() : platform::json_text::compact(value);
}

// The answer flag: the request's property wins over the declared option.
bool answer_wanted(const CBaseTask& task) {
    const json& properties = task.request().properties;
    // An explicit false here silences a task declared with true, since a found property returns
    // before the option is read. A value such as 1 throws instead of being converted.
    if (auto it = properties.find("publish_response"); it != properties.end()) {
        if (!it->is_boolean())
            throw std::runtime_error("Type of requested publish_response field must be boolean!");
        return it->get<bool>();
    }
    if (task.has_option("publish_response")) {
        const json& declared = task.option("publish_response");
        if (!declared.is_boolean())
            throw std::runtime_error("Type of publish_response field of the decorator must be boolean!");
        return declared.get<bool>();
    }
    return false;
}

// A lock lives as long as the run may: the call's own time limit when it
// has one, else the task's, else the application's.
std::chrono::milliseconds lock_ttl(const CBaseTask& task) {
    // Each later source overwrites the earlier one: with 300 from the application, 60 declared and
    // 10 on the request, the result is 10000 ms.
    double seconds = task.app().conf().task_time_limit.value_or(300);
    if (task.has_option("time_limit") && task.option("time_limit").is_number())
        seconds = task.option("time_limit").get<double>();
    // A request limit of zero or below is passed over, leaving the value settled so far.
    if (task.has_request() && task.request().time_limit && *task.request().time_limit > 0)
        seconds = *task.request().time_limit;
    // Multiplying before the cast keeps fractions of a second: 0.5 gives 500 ms, not 0.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

json task_set(std::initializer_list<std::string> names) {
    // Starting from an object matters for an empty list: it yields {}, which lock_names_of_request
    // accepts as a set, where a default json would be null and be refused.
    json set = json::object();
    for (const auto& name : names) set[name] = true;
    return set;
}

void write_failure_line(const std::string& task_id, const json& args, const json& kwargs,
                        const std::string& einfo) {
    std::cout << "    TASKID=" << task_id
              << "    ARGS=" << platform::json_text::compact(platform::masking::masked(args))
              << "    KWARGS=" << platform::json_text::compact(platform::masking::masked(kwargs))
              << "    ERR=" << einfo << std::endl;
}

void publish_answer(const CBaseTask& task, const std::string& status, const json& retval, const json& kwargs,
                    const std::string& einfo) {
    if (!answer_wanted(task)) return;
    // The edits go into a copy, as the caller's kwargs are const. Its payload must already exist
    // for both known states: at() throws otherwise, and nothing is published.
    json record = kwargs;
    if (status == kFailure) {
        json& payload = record.at("payload");
        payload["success"] = false;
        // The message object must exist too, but its text is created or overwritten. A retval of
        // boom with einfo trace gives "retval: boom, einfo: trace".
        payload.at("message")["text"] = "retval: " + plain_text(retval) + ", einfo: " + einfo;
    } else if (status == kSuccess) {
        record.at("payload")["success"] = true;
    } else {
        // Another state is only noted here; the record still goes out below with its payload
        // unchanged.
        std::cout << "handle unsupported " << task.app().main() << " status: " << status << std::endl;
    }
    const std::string answer = platform::json_text::compact(json{{"kwargs", record}});
    library::database::kvlink::RedisClient("task_result_backend")
        .connection()
        .publish(kResponseChannel, answer);
}

// ---- BaseTask ----

void BaseTask::on_failure(const RunError&, const std::string& task_id, const json& args, const json& kwargs,
                          const std::string& einfo) {
    write_failure_line(task_id, args, kwargs, einfo);
}

void BaseTask::after_return(const std::string& status, const json& retval, const std::string&, const json&,
                            const json& kwargs, const std::string& einfo) {
    publish_answer(*this, status, retval, kwargs, einfo);
}

// ---- Singleton ----

void Singleton::on_failure(const RunError& exc, const std::string& task_id, const json& args,
                           const json& kwargs, const std::string& einfo) {
    write_failure_line(task_id, args, kwargs, einfo);
    CSingleton::on_failure(exc, task_id, args, kwargs, einfo);
}

void Singleton::after_return(const std::string& status, const json& retval, const std::string&, const json&,
                             const json& kwargs, const std::string& einfo) {
    publish_answer(*this, status, retval, kwargs, einfo);
}

// ---- TaskLockManager ----

std::set<std::string> TaskLockManager::lock_names_of_request() const {
    // The request's list replaces the declared set and is not merged with it, so an empty list on
    // the request leaves only the task's own lock.
    std::vector<std::string> dependencies;
    const json& properties = request().properties;
    const auto add = [&dependencies](const json& entry) {
        if (!entry.is_string())
            throw std::runtime_error("Task names of dependencies must be text, not " +
                                     platform::json_text::compact(entry));
        dependencies.push_back(entry.get<std::string>());
    };
    if (auto it = properties.find("dependencies"); it != properties.end()) {
        if (!it->is_array()) throw std::runtime_error("Type of requested dependencies field must be list!");
        for (const auto& entry : *it) add(entry);
    } else if (has_option("dependencies")) {
        const json& declared = option("dependencies");
        if (!declared.is_object())
            throw std::runtime_error("Type of dependencies field of the decorator must be set!");
        // Only the member names count; the values that task_set stores are ignored.
        for (const auto& [entry, member] : declared.items()) add(json(entry));
    }
    // The task's own name is always locked. Being a set, it folds duplicates: task a with
    // dependencies b, b and a gives two locks.
    std::set<std::string> names = {key_prefix() + name()};
    for (const auto& dependency : dependencies) names.insert(key_prefix() + dependency);
    return names;
}

void TaskLockManager::lock_tasks() {
    // Every name is settled before the first lock is touched: a bad
    // dependency takes no lock.
    task_lock_names_ = lock_names_of_request();
    // Recorded before the first acquisition, so that if a later one throws, unlock_tasks still
    // knows the full set to go through.
    names_token_ = request().run_token;
    // One order (ascending name) for every run: two runs whose sets overlap
    // cannot each hold a lock the other waits for.
    for (const auto& lock_name : task_lock_names_)
        platform::taskq::acquire_lock(lock_store(), lock_name, request().run_token, lock_ttl(*this));
}

void TaskLockManager::unlock_tasks() {
    const std::string& token = request().run_token;
    std::set<std::string> names;
    // A token left from an earlier run on this object does not match, so its names are not reused.
    // The empty check keeps a fresh object from matching an empty token.
    if (!names_token_.empty() && names_token_ == token) {
        names = task_lock_names_;
    } else {
        // The hooks of a run cut off in another process: the same request
        // gives the same names.
        try {
            names = lock_names_of_request();
        } catch (const std::runtime_error&) {
            return;  // the run failed before it took any lock
        }
    }
    // Only keys that still hold this run's token go: after an expiry another
    // run may hold the name.
    for (const auto& lock_name : names) platform::taskq::release_lock(lock_store(), lock_name, token);
}

// ---- ThreadSafe ----

json ThreadSafe::call(json& kwargs) {
    // If this throws, the body does not run.
    lock_tasks();
    // Names CBaseTask to step over CSingleton, which this class inherits through TaskLockManager;
    // apply_async does the same for sends.
    return CBaseTask::call(kwargs);
}

AsyncResult ThreadSafe::apply_async(const json& kwargs, const SendOptions& options, const json& args) {
    return CBaseTask::apply_async(kwargs, options, args);
}

void ThreadSafe::on_failure(const RunError&, const std::string& task_id, const json& args, const json& kwargs,
                            const std::string& einfo) {
    write_failure_line(task_id, args, kwargs, einfo);
    unlock_tasks();
}

void ThreadSafe::on_success(const json&, const std::string&, const json&, const json&) {
    unlock_tasks();
}

void ThreadSafe::after_return(const std::string& status, const json& retval, const std::string&, const json&,
                              const json& kwargs, const std::string& einfo) {
    publish_answer(*this, status, retval, kwargs, einfo);
}

// ---- ThreadSafeSingleton ----

json ThreadSafeSingleton::call(json& kwargs) {
    lock_tasks();
    // Unlike ThreadSafe, this goes on through CSingleton, and sends are not overridden either, so
    // de-duplication stays in force.
    return CSingleton::call(kwargs);
}

void ThreadSafeSingleton::on_failure(const RunError& exc, const std::string& task_id, const json& args,
                                     const json& kwargs, const std::string& einfo) {
    write_failure_line(task_id, args, kwargs, einfo);
    // The locks go before the CSingleton step, so an exception there cannot leave them held until
    // they expire; on_success keeps the same order.
    unlock_tasks();
    CSingleton::on_failure(exc, task_id, args, kwargs, einfo);
}

void ThreadSafeSingleton::on_success(const json& retval, const std::string& task_id, const json& args,
                                     const json& kwargs) {
    unlock_tasks();
    CSingleton::on_success(retval, task_id, args, kwargs);
}

void ThreadSafeSingleton::after_return(const std::string& status, const json& retval, const std::string&,
                                       const json&, const json& kwargs, const std::string& einfo) {
    publish_answer(*this, status, retval, kwargs, einfo);
}

}  // namespace tasks::taskbase
