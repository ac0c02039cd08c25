#pragma once
// The task queue: an application holds its settings, its declared tasks and
// the handlers of the worker's events; it sends tasks by name and hands out
// result handles. The worker (worker.hpp) runs the declared tasks.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/logging.hpp"
#include "platform/redis.hpp"
#include "platform/taskq/message.hpp"

namespace platform::taskq {

class App;
class Worker;

// "redis://[user:password@]host:port/db"; host defaults to localhost, port to
// 6379, db to 0. Without a user and password the process's login is used.
redis::Endpoint parse_redis_url(const std::string& url);

struct Settings {
    std::string task_serializer = "json";
    std::vector<std::string> accept_content = {"json"};
    std::string result_serializer = "json";
    std::string broker_url = "redis://localhost:6379/0";
    std::string result_backend = "redis://localhost:6379/0";
    bool broker_connection_retry_on_startup = true;
    bool result_backend_thread_safe = true;
    std::chrono::milliseconds result_expires = std::chrono::hours(24);
    bool worker_cancel_long_running_tasks_on_connection_loss = false;
    std::optional<double> task_time_limit;  // hard limit of a run whose task gives none
    bool worker_send_task_events = false;
    std::string beat_dburi;
    json beat_schedule = json::object();
    std::string beat_scheduler;
    std::vector<std::string> imports;  // task modules a worker loads, in order
    std::string default_queue = kDefaultQueue;
    // Worker pool: children kept at least, and the bound it may grow to.
    int worker_min_processes = 2;
    int worker_max_processes = 64;
    // Children above the minimum that stay idle this long are let go.
    std::chrono::milliseconds worker_idle_retire = std::chrono::seconds(30);
};

// A run's request: the call being run and the message it came with.
struct Request {
    std::string id;
    std::string task;
    json args = json::array();
    json kwargs = json::object();
    json properties = json::object();  // the message properties, send options included
    json delivery_info = json::object();
    std::optional<double> time_limit;
    bool redelivered = false;
    // Unique per run (a killed run's hooks see the same token), so what a run
    // holds can be told from what another run of the same call holds.
    std::string run_token;
};

// The error a run ended with, as the hooks and the result store see it.
struct RunError {
    std::string kind;  // the error kind's name ("TaskException", "TimeLimitExceeded", ...)
    std::string text;  // the error's text
    std::string str() const { return text; }
};

// The plain-text name of an error kind: the class name without namespaces.
std::string error_kind(const std::exception& error);

class TimeLimitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A task as the queue knows it: a name, declaration options (present only
// when the declaration gives them) and the entry and hooks the worker calls.
// A derived class overrides what its base class in the system adds.
class Task {
public:
    using Body = std::function<json(json& kwargs)>;

    Task() = default;
    virtual ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    const std::string& name() const { return name_; }
    App& app() const { return *app_; }
    const json& options() const { return options_; }
    bool has_option(const std::string& key) const { return options_.contains(key); }
    const json& option(const std::string& key) const { return options_.at(key); }

    // The request of the run in progress (set by the worker around the entry and hooks).
    const Request& request() const;
    bool has_request() const { return request_ != nullptr; }

    // The run entry: runs the body with the run's own named arguments.
    virtual json call(json& kwargs);
    virtual void on_success(const json& retval, const std::string& task_id, const json& args, const json& kwargs);
    virtual void on_failure(const RunError& exc, const std::string& task_id, const json& args, const json& kwargs,
                            const std::string& einfo);
    virtual void after_return(const std::string& status, const json& retval, const std::string& task_id,
                              const json& args, const json& kwargs, const std::string& einfo);

    // Sends a call of this task (see App::send_task for the options).
    struct SendOptions;
    virtual class AsyncResult apply_async(const json& kwargs, const SendOptions& options,
                                          const json& args = json::array());

private:
    friend class App;
    friend class RunScope;
    std::string name_;
    App* app_ = nullptr;
    json options_ = json::object();
    Body body_;
    const Request* request_ = nullptr;
};

// What a send may say beyond the task's name and arguments.
struct Task::SendOptions {
    std::optional<std::string> task_id;             // default: a new random id
    std::optional<double> countdown;                // seconds before the run may start
    std::optional<Instant> eta;                     // or an absolute start
    std::optional<double> expires_in;               // seconds from now
    std::optional<Instant> expires_at;              // or an absolute expiry
    std::optional<double> time_limit;               // hard limit of this call
    json properties = json::object();               // further message properties (send options)
    std::optional<std::string> queue;               // default: the application's queue
};
using SendOptions = Task::SendOptions;

class TaskTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The handle of a queued call. Waiting subscribes to the result's channel
// before it looks at the stored result, so a result stored (and published)
// at any moment after the wait began is seen, even though it expires soon.
class AsyncResult {
public:
    AsyncResult(App& app, std::string id) : app_(&app), id_(std::move(id)) {}
    const std::string& id() const { return id_; }

    // Waits at most `timeout` seconds for the run's stored result and returns
    // the result meta ({"status", "result", ...}); throws TaskTimeout.
    json wait(double timeout_seconds);
    // As wait, then the result: the body's result on success; on failure a
    // TaskFailed with the stored error text is thrown.
    json get(double timeout_seconds);

    // The stored meta now (status "PENDING" when none is stored).
    json meta() const;
    std::string state() const;
    bool successful() const;
    bool ready() const;
    json result() const;

private:
    App* app_;
    std::string id_;
    mutable std::optional<json> cached_;
};

class TaskFailed : public std::runtime_error {
public:
    TaskFailed(const std::string& what, json result) : std::runtime_error(what), result_(std::move(result)) {}
    const json& result() const { return result_; }

private:
    json result_;
};

class UnknownTask : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The configuration a worker hands to its initialisation handlers.
struct WorkerConf {
    std::string worker_log_format = "[%(asctime)s: %(levelname)s/%(processName)s] %(message)s";
    std::string worker_task_log_format =
        "[%(asctime)s: %(levelname)s/%(processName)s] %(task_name)s[%(task_id)s]: %(message)s";
};


// Worker events and what their handlers receive. A handler takes the event
// record and uses what it needs of it.
struct ProcessInitEvent {
    std::string sender;  // the worker's name
    WorkerConf& conf;
};
struct SetupLoggerEvent {
    logging::Logger& logger;
    logging::Level loglevel;
};
struct ReadyEvent {
    Worker& sender;
};
// A message for a task that no loaded module declares (its result is stored
// as a failure and the message dropped).
struct UnknownTaskEvent {
    const std::string& name;
    const std::string& id;
    const json& kwargs;
};

struct Signals {
    std::vector<std::function<void(const ProcessInitEvent&)>> worker_process_init;
    std::vector<std::function<void(const SetupLoggerEvent&)>> after_setup_logger;
    std::vector<std::function<void(const SetupLoggerEvent&)>> after_setup_task_logger;
    std::vector<std::function<void(const ReadyEvent&)>> worker_ready;
    std::vector<std::function<void(const UnknownTaskEvent&)>> task_unknown;
    // Called in every child process right after fork, before it runs a task:
    // where a module drops what it must not share with its parent.
    std::vector<std::function<void()>> child_after_fork;
};

class App {
public:
    explicit App(std::string main_name);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& main() const { return main_; }
    Settings& conf() { return settings_; }
    const Settings& conf() const { return settings_; }
    Signals& signals() { return signals_; }

    // Declares a task object (built by the caller on its base class) under
    // `name` with its body and options. Redeclaring a name replaces it.
    template <typename TaskClass = Task>
    TaskClass& task(const std::string& name, Task::Body body, json options = json::object()) {
        auto task = std::make_unique<TaskClass>();
        TaskClass& ref = *task;
        declare(std::move(task), name, std::move(body), std::move(options));
        return ref;
    }
    void declare(std::unique_ptr<Task> task, const std::string& name, Task::Body body, json options);
    Task* find(const std::string& name) const;
    Task& at(const std::string& name) const;  // throws UnknownTask
    std::vector<std::string> task_names() const;

    // Queues a call by name (declared here or not) and returns its handle.
    AsyncResult send_task(const std::string& name, const json& kwargs, const SendOptions& options = {},
                          const json& args = json::array());

    // Queues several calls in one round trip to the broker, in order.
    struct Call {
        std::string name;
        json kwargs = json::object();
        SendOptions options = {};
        json args = json::array();
    };
    std::vector<AsyncResult> send_many(const std::vector<Call>& calls);

    redis::Pool& broker();
    redis::Pool& backend();
    // Stores a result and publishes it on its key's channel in one round trip.
    void store_result(const std::string& task_id, const std::string& status, const json& result,
                      const json& traceback);

private:
    std::string main_;
    Settings settings_;
    Signals signals_;
    std::map<std::string, std::unique_ptr<Task>> tasks_;
    std::unique_ptr<redis::Pool> broker_;
    std::unique_ptr<redis::Pool> backend_;
    std::set<std::string> declared_bindings_;
    std::mutex bindings_mutex_;
};

// Sets the request of a task for the scope of one run and its hooks.
class RunScope {
public:
    RunScope(Task& task, const Request& request) : task_(task) { task_.request_ = &request; }
    ~RunScope() { task_.request_ = nullptr; }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    Task& task_;
};

// Message built for a send (exposed for tests and for senders that push
// several messages on one connection).
TaskMessage build_message(const App& app, const std::string& name, const json& args, const json& kwargs,
                          const SendOptions& options, Instant now);

}  // namespace platform::taskq
