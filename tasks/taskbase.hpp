#pragma once
// The task base classes of the system. Every task is declared on `executer`
// with one of them:
//   BaseTask            failure line on standard output, answer on `event_responses`
//   Singleton           as BaseTask, with the add-on's de-duplication of identical calls
//   TaskLockManager     the two lock operations
//   ThreadSafe          task locks for the whole run, sends without de-duplication
//   ThreadSafeSingleton task locks and de-duplication
// Every class answers through BaseTask's after_return.

#include <set>
#include <string>

#include "platform/taskq/singleton.hpp"

namespace tasks::taskbase {

using json = nlohmann::ordered_json;
using CBaseTask = platform::taskq::Task;
using CSingleton = platform::taskq::SingletonTask;
using platform::taskq::AsyncResult;
using platform::taskq::RunError;
using platform::taskq::SendOptions;

inline constexpr const char* kResponseChannel = "event_responses";

// A set of task names as a declaration option (`dependencies`): a JSON
// object whose members are the names. A JSON array is a list, not a set.
json task_set(std::initializer_list<std::string> names);

// "    TASKID=<id>    ARGS=<args>    KWARGS=<kwargs>    ERR=<einfo>" on standard output.
void write_failure_line(const std::string& task_id, const json& args, const json& kwargs, const std::string& einfo);

// BaseTask's after_return: settles the answer flag, fills in the payload by
// the state and publishes {"kwargs": ...} on `event_responses`.
void publish_answer(const CBaseTask& task, const std::string& status, const json& retval, const json& kwargs,
                    const std::string& einfo);

class BaseTask : public CBaseTask {
public:
    void on_failure(const RunError& exc, const std::string& task_id, const json& args, const json& kwargs,
                    const std::string& einfo) override;
    void after_return(const std::string& status, const json& retval, const std::string& task_id, const json& args,
                      const json& kwargs, const std::string& einfo) override;
};

class Singleton : public CSingleton {
public:
    void on_failure(const RunError& exc, const std::string& task_id, const json& args, const json& kwargs,
                    const std::string& einfo) override;
    void after_return(const std::string& status, const json& retval, const std::string& task_id, const json& args,
                      const json& kwargs, const std::string& einfo) override;
};

class TaskLockManager : public CSingleton {
public:
    void lock_tasks();
    void unlock_tasks();
    const std::set<std::string>& task_lock_names() const { return task_lock_names_; }

private:
    std::set<std::string> lock_names_of_request() const;
    std::set<std::string> task_lock_names_;  // ascending: the one acquisition order of every run
    std::string names_token_;                // the run that recorded task_lock_names_
};

class ThreadSafe : public TaskLockManager {
public:
    json call(json& kwargs) override;
    AsyncResult apply_async(const json& kwargs, const SendOptions& options,
                            const json& args = json::array()) override;
    void on_failure(const RunError& exc, const std::string& task_id, const json& args, const json& kwargs,
                    const std::string& einfo) override;
    void on_success(const json& retval, const std::string& task_id, const json& args, const json& kwargs) override;
    void after_return(const std::string& status, const json& retval, const std::string& task_id, const json& args,
                      const json& kwargs, const std::string& einfo) override;
};

class ThreadSafeSingleton : public TaskLockManager {
public:
    json call(json& kwargs) override;
    void on_failure(const RunError& exc, const std::string& task_id, const json& args, const json& kwargs,
                    const std::string& einfo) override;
    void on_success(const json& retval, const std::string& task_id, const json& args, const json& kwargs) override;
    void after_return(const std::string& status, const json& retval, const std::string& task_id, const json& args,
                      const json& kwargs, const std::string& einfo) override;
};

}  // namespace tasks::taskbase
