#pragma once
// The worker: a consuming parent process and a pool of child processes that
// run the tasks.
//
// The parent takes messages off the broker's list (moving each into the
// un-acknowledged table in the same step, as kombu's Redis transport keeps
// it), holds those with a future start time, drops the expired ones, and
// hands each due run to an idle child, forking a new one while the pool is
// below its bound. A message is acknowledged (removed from the table) only
// when its run, hooks included, has ended; a worker start puts every message
// left in the table back on its queue. A run that passes its hard time limit
// has its child killed; a child that dies is replaced; in both cases the run
// ends as a failure through the task's hooks, in another child.

#include <csignal>
#include <string>

#include "platform/taskq/app.hpp"

namespace platform::taskq {

struct WorkerOptions {
    std::string hostname;  // default: "celery@<host name>"
    logging::Level loglevel = logging::Level::info;
    std::vector<std::string> queues;  // default: the application's queue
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

// Puts every message of the un-acknowledged table back on its queue (marked
// redelivered) and empties the table. Returns how many were restored.
int restore_unacked(redis::Pool& broker);

}  // namespace platform::taskq
