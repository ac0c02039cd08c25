#pragma once
// The worker: a consuming parent process and a pool of child processes that
// run the tasks.
//
// The parent takes messages off the broker's lists, each moved into the
// un-acknowledged table in the same atomic step (broker.hpp), holds those
// with a future start time (countdown.hpp), drops the expired ones, and hands
// each due run to a child (pool.hpp). A message is acknowledged (removed from
// the table) only when its run, hooks included, has ended (acks.hpp); a
// worker start puts every message left in the table back on its queue.
//
// A broker that cannot be reached or answers with an error (loading its
// data, out of memory, read-only, ...) and a child that cannot be started are
// waited out: the worker logs, serves its running children, and tries again.

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "platform/taskq/app.hpp"
#include "platform/taskq/broker.hpp"

namespace platform::taskq {

struct WorkerOptions {
    std::string hostname;  // default: "celery@<host name>"
    logging::Level loglevel = logging::Level::info;
    std::vector<std::string> queues;  // default: the application's queue
    // Called with the messages of each take right after they left their
    // queue, before anything else is done with them: a seam for tests of a
    // worker that dies at that moment.
    std::function<void(const std::vector<std::string>&)> after_take;
};

class Worker {
public:
    Worker(App& app, WorkerOptions options);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    App& app() { return app_; }
    const std::string& hostname() const { return options_.hostname; }
    // "celery" and "celery.task" (which does not pass its lines up).
    logging::Logger& logger() { return logger_; }
    logging::Logger& task_logger() { return task_logger_; }
    const WorkerConf& conf() const { return conf_; }

    // Loads the task modules, runs the start-up events, restores messages
    // left un-acknowledged and consumes until a stop is asked for. Returns
    // the process exit code.
    int run();

    // Asks the running worker to stop (async-signal-safe): it stops taking
    // messages, puts back those not yet started, lets running tasks end and
    // returns. A second request kills the children at once; their messages
    // stay un-acknowledged for the next start.
    static void request_stop();

private:
    struct Impl;
    App& app_;
    WorkerOptions options_;
    WorkerConf conf_;
    logging::Logger& logger_;
    logging::Logger& task_logger_;
    int console_fd_ = -1;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::taskq
