#pragma once
// A pre-forking HTTP server for the node's local web applications: a master
// process opens the listening socket, forks the worker processes that serve
// on it and supervises them.
//
//   - each worker serves up to `worker_connections` requests at once on
//     threads of its own; further connections wait in the socket's queue;
//   - the master replaces a worker that ends, and kills (and replaces) one
//     whose accepting loop gave no sign of life for `timeout` seconds; a
//     worker that fails before serving (its hook or its socket) stops the
//     server instead, with an error;
//   - on TERM, INT or QUIT the master tells its workers to stop: they stop
//     accepting, finish the requests they hold and end; after
//     `graceful_timeout` seconds the master kills those still running;
//   - `post_fork` runs in each new worker before it serves;
//   - the server's own lines go to `errorlog` ("-": standard error) from
//     level `loglevel` on.
//
// An application derives from BaseApplication, overrides load() (the web
// application the workers serve) and load_config() (which settings to
// apply), calls init() from its constructor and run() to serve.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http_server.hpp"

namespace platform::prefork {

using json = nlohmann::ordered_json;

class Master;

// One worker process, as the master and the worker itself see it.
struct Worker {
    pid_t pid = 0;
    // The how-manieth worker the master started (1 for the first).
    int age = 0;
};

using Hook = std::function<void(Master& server, Worker& worker)>;
// A setting's value: JSON (null is no value) or a hook.
using OptionValue = std::variant<json, Hook>;
// Settings by name, in the order they are applied.
using Options = std::vector<std::pair<std::string, OptionValue>>;

inline constexpr const char* kThreadedWorker = "threads";

struct Settings {
    std::string proc_name = "vesk-server";
    std::string bind = "127.0.0.1:8000";
    std::string worker_class = kThreadedWorker;
    int workers = 1;
    int worker_connections = 10;
    int timeout = 30;
    int graceful_timeout = 30;
    int backlog = 2048;
    std::string loglevel = "info";
    std::string errorlog = "-";
    Hook post_fork;

    // The names of the settings, in the order above.
    static const std::vector<std::string>& names();
    static bool known(const std::string& name);
    // Sets the setting `name` (lower case); std::invalid_argument for an
    // unknown name or a value it cannot take, naming the setting.
    void set(const std::string& name, const OptionValue& value);
    // "host:port" of `bind` ("[v6 address]:port" for IPv6).
    std::pair<std::string, int> address() const;
};

class BaseApplication {
public:
    virtual ~BaseApplication() = default;

    // The web application a worker serves.
    virtual platform::http_server::App& load() = 0;
    // Applies what the application wants of the settings (through cfg()).
    virtual void load_config() = 0;

    // Opens the listening socket, starts the workers and supervises them
    // until TERM, INT or QUIT; returns once every worker ended. Raises
    // platform::http_server::ListenError when it cannot listen, and
    // std::runtime_error when a worker could not start.
    void run();

    Settings& cfg() { return settings_; }
    const Settings& cfg() const { return settings_; }

protected:
    // Loads the default settings, then calls load_config(). Call it from the
    // constructor of the derived class, once its own fields are set.
    void init();

private:
    Settings settings_;
};

// The master process while it runs.
class Master {
public:
    Master(BaseApplication& application, const Settings& settings);
    ~Master();
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    void run();

    const Settings& settings() const { return settings_; }
    pid_t pid() const { return pid_; }
    // A line of the server's own log at `level` ("debug" ... "critical").
    void log(const std::string& level, const std::string& message) const;

private:
    struct Running;
    void spawn_worker();
    void serve_in_worker(Worker worker, volatile long long* beat);
    void reap();
    void kill_silent();
    void stop_workers();

    BaseApplication& application_;
    Settings settings_;
    pid_t pid_ = 0;
    int log_fd_ = 2;
    int log_rank_ = 1;
    int age_ = 0;
    bool start_failed_ = false;
    std::vector<Running>* running_;
};

}  // namespace platform::prefork
