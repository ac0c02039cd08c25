#pragma once
// The worker's pool of child processes that run the tasks.
//
// Each child is started with fork() and becomes the leader of a session of
// its own, so every process a run starts (in any process group) can be found
// and ended with it. A child reads jobs from a pipe, one at a time, and
// tells when each run began and that it ended. It holds at most four jobs: the run in
// progress and up to three waiting behind it (only behind a run that began
// moments ago), so it goes on to the next run without waiting for the
// parent.
//
// A run that passes its hard time limit has its child killed, with every
// process that run started; a child that dies is replaced. The run then ends
// as a failure through the task's hooks, in another child (the job comes
// back with its `cutoff` set); a job that was only waiting comes back as it
// was.

#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/taskq/app.hpp"

namespace platform::taskq {

// A run handed to a child: the message, and how the run is to go.
struct Job {
    std::string raw;
    TaskMessage message;
    std::string run_token;
    // Set for a run that was cut off (killed, or its child died): the child
    // only ends it as a failure through the hooks.
    std::optional<RunError> cutoff;
    double time_limit = 0;  // 0: none
};

// No child could be started (fork or pipe failed); the pool is as it was.
class SpawnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ChildPool {
public:
    ChildPool(App& app, logging::Logger& logger);
    ~ChildPool();
    ChildPool(const ChildPool&) = delete;
    ChildPool& operator=(const ChildPool&) = delete;

    // For the worker's SIGCHLD handler (async-signal-safe).
    static void note_child_exit();

    int min_children() const;
    int max_children() const;

    // Starts children up to the minimum. Throws SpawnError.
    void fill();
    // How many jobs the pool takes now: idle children, children it may still
    // start, and the jobs that may still wait behind each busy child.
    int free_slots() const;
    // Hands `job` to a child (an idle one, a new one, or one finishing a run)
    // and moves from it; false when no child takes it now. Throws SpawnError.
    bool hand(Job& job);

    // Waits up to `timeout_ms` for ended runs; returns their jobs.
    std::vector<Job> collect(int timeout_ms);
    // Kills each child whose run passed its hard time limit, with every
    // process the run started.
    void enforce_time_limits();

    struct Reaped {
        std::vector<Job> again;  // to hand out again, first ones first
        std::vector<Job> lost;   // the hooks of a cut-off run did not end either
    };
    // Reaps the children that exited.
    Reaped reap();

    // Lets children above the minimum go once idle long enough.
    void retire_idle();
    bool busy() const;
    // Kills every child (and what its run started) at once.
    void kill_all();
    // Closes the job pipes and waits for every child to exit.
    void wait_all();

private:
    struct Child;
    Child& spawn();
    int active_count() const;
    bool write_job(Child& child, Job& job);
    void start_clock(Child& child);

    App& app_;
    logging::Logger& logger_;
    std::vector<Child> children_;
};

}  // namespace platform::taskq
