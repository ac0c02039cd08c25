#include "platform/taskq/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <deque>
#include <thread>

#include "platform/module_loader.hpp"
#include "platform/taskq/acks.hpp"
#include "platform/taskq/broker.hpp"
#include "platform/taskq/countdown.hpp"
#include "platform/taskq/pool.hpp"
#include "platform/taskq/singleton.hpp"

namespace platform::taskq {

namespace {

using Steady = std::chrono::steady_clock;

// How long the worker waits after the broker failed or no child could be
// started; children are served meanwhile.
constexpr auto kBackOff = std::chrono::seconds(1);
// Tries of the last acknowledgements at a stop while the broker is away.
constexpr int kLastAckTries = 5;

std::atomic<int> g_stop_requests{0};

std::string default_hostname() {
    std::array<char, 256> host{};
    gethostname(host.data(), host.size() - 1);
    return std::string("celery@") + host.data();
}

// Sleeps `span` in short steps; false as soon as a stop is asked for.
bool pause_unless_stopped(std::chrono::milliseconds span) {
    const int stops = g_stop_requests.load();
    const auto until = Steady::now() + span;
    while (Steady::now() < until) {
        if (g_stop_requests.load() != stops) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

void Worker::request_stop() {
    g_stop_requests.fetch_add(1);
}

struct Worker::Impl {
    Worker& worker;
    App& app;
    std::vector<std::string> queues;
    std::function<void(const std::vector<std::string>&)> after_take;
    BrokerLink broker;
    ChildPool pool;
    Countdowns countdowns;
    AckBatch acks;
    std::deque<Job> ready;  // runs due, in order, waiting for a child
    bool consuming = true;

    Impl(Worker& w, const WorkerOptions& options)
        : worker(w),
          app(w.app()),
          queues(options.queues),
          after_take(options.after_take),
          broker(app.broker(), options.queues),
          pool(app, w.logger()) {}

    void log(int level, const std::string& text) {
        worker.logger().log(static_cast<logging::Level>(level), text);
    }

    // ---- receiving ----

    double time_limit_of(const TaskMessage& m) const {
        if (m.time_limit && *m.time_limit > 0) return *m.time_limit;
        if (const Task* task = app.find(m.task);
            task && task->has_option("time_limit") && task->option("time_limit").is_number())
            return task->option("time_limit").get<double>();
        return app.conf().task_time_limit.value_or(0);
    }

    // A dropped call frees its de-duplication key: identical calls are sent
    // again instead of getting the handle of a run that will never answer.
    // (A task declared elsewhere may be a single-instance one.)
    void release_call(const std::string& raw, const TaskMessage& m) {
        const Task* task = app.find(m.task);
        if (task && !dynamic_cast<const SingletonTask*>(task)) return;
        try {
            release_dropped_call(app, raw);
        } catch (const std::exception& e) {
            log(40, "cannot free the de-duplication key of " + m.task + "[" + m.id + "]: " + e.what());
        }
    }

    void drop_expired(const Job& job) {
        const TaskMessage& m = job.message;
        log(20, "Discarding revoked task: " + m.task + "[" + m.id + "] (expired)");
        try {
            app.store_result(m.id, kRevoked, error_result("TaskRevokedError", "expired"), nullptr);
        } catch (const std::exception& e) {
            log(40, std::string("cannot store the result of an expired task: ") + e.what());
        }
        acks.add(m.delivery_tag);
        release_call(job.raw, m);
    }

    static bool expired(const TaskMessage& m) { return m.expires && *m.expires <= Clock::now(); }

    // The handlers see the call's named arguments; one that fails is logged
    // and the worker goes on.
    void announce_unknown(const std::string& raw, const TaskMessage& m) {
        if (app.signals().task_unknown.empty()) return;
        try {
            const json kwargs = decode(raw, true).message.kwargs;
            for (const auto& handler : app.signals().task_unknown) handler({m.task, m.id, kwargs});
        } catch (const std::exception& e) {
            log(40, "Handling the unregistered task " + m.task + "[" + m.id + "] failed: " + e.what());
        }
    }

    void receive(const std::string& raw) {
        Job job;
        try {
            job.message = decode_headers(raw);
        } catch (const std::exception& e) {
            // Whatever the reader cannot hold is refused like any malformed
            // message: one bad message must not end the runs of all others.
            log(40, std::string("Received invalid task message, dropped: ") + e.what());
            if (const std::string tag = delivery_tag_of(raw); !tag.empty()) acks.add(tag);
            return;
        }
        job.raw = raw;
        const TaskMessage& m = job.message;
        if (!app.find(m.task)) {
            log(40, "Received unregistered task of type '" + m.task + "'.");
            try {
                app.store_result(m.id, kFailure, error_result("NotRegistered", m.task), nullptr);
            } catch (const std::exception&) {
            }
            announce_unknown(raw, m);
            acks.add(m.delivery_tag);
            release_call(raw, m);
            return;
        }
        if (expired(m)) return drop_expired(job);
        job.time_limit = time_limit_of(m);
        job.run_token = new_id();
        if (m.eta && *m.eta > Clock::now()) {
            const Instant eta = *m.eta;
            countdowns.hold(eta, std::move(job));
            return;
        }
        ready.push_back(std::move(job));
    }

    // ---- children ----

    void dispatch() {
        while (!ready.empty()) {
            Job& job = ready.front();
            if (!job.cutoff && expired(job.message)) {
                drop_expired(job);
                ready.pop_front();
                continue;
            }
            if (!pool.hand(job)) return;
            ready.pop_front();
        }
    }

    void ended(std::vector<Job> jobs) {
        for (const Job& job : jobs) acks.add(job.message.delivery_tag);
    }

    void reap() {
        ChildPool::Reaped reaped = pool.reap();
        for (auto it = reaped.again.rbegin(); it != reaped.again.rend(); ++it)
            ready.push_front(std::move(*it));
        for (const Job& job : reaped.lost) {
            log(40, "Hooks of the cut-off run of " + job.message.task + "[" + job.message.id +
                        "] did not end; dropped");
            acks.add(job.message.delivery_tag);
            release_call(job.raw, job.message);
        }
    }

    // What needs no broker: children that ended, runs past their limit.
    // The notices of ended runs are read before the limits are enforced: a
    // run that ended in time is not killed for the moments the worker was
    // away, nor is the run that went on behind it in the same child.
    void serve_children(int timeout_ms) {
        reap();
        ended(pool.collect(0));
        pool.enforce_time_limits();
        ended(pool.collect(timeout_ms));
    }

    void step() {
        serve_children(0);
        countdowns.move_due(ready, Clock::now());
        dispatch();
    }

    // ---- taking ----

    double seconds_to_next_event() const {
        double wait = 0.1;
        if (const auto next = countdowns.next())
            wait = std::min(wait, std::chrono::duration<double>(*next - Clock::now()).count());
        return std::max(0.0, wait);
    }

    // How many runs may wait in `ready` beyond what the children take now:
    // a take then brings a batch, not the one or two runs a child just freed,
    // and the next take waits until half of it went out. They are in the
    // un-acknowledged table like every run taken, and go back on their
    // queues at a warm stop.
    int prefetch() const { return pool.max_children(); }

    void consume_once() {
        const int waiting = static_cast<int>(ready.size());
        const int slots = pool.free_slots() + prefetch() - waiting;
        if (slots <= 0 || waiting > prefetch() / 2) {
            ended(pool.collect(static_cast<int>(seconds_to_next_event() * 1000)));
            return;
        }
        std::vector<std::string> taken;
        // With one queue the wait comes back at once when the queue has
        // messages; with several, the others are looked at first. Pending
        // acknowledgements go out first too: in a wait they would reach the
        // server only when the wait ends (and never, should this process die
        // meanwhile).
        if (queues.size() > 1 || !acks.empty()) {
            const std::size_t sent = acks.pending().size();
            taken = broker.take(slots, acks.pending());
            acks.sent(sent);
        }
        if (taken.empty()) {
            const std::size_t sent = acks.pending().size();
            taken = broker.wait_and_take(seconds_to_next_event(), slots, acks.pending());
            acks.sent(sent);
        }
        if (taken.empty()) return;
        if (after_take) after_take(taken);
        // All are read before any goes out: a child that cannot be started
        // must not leave the rest of the take unread.
        for (const auto& raw : taken) receive(raw);
        dispatch();
    }

    void flush_acks() {
        if (acks.empty()) return;
        const std::size_t sent = acks.pending().size();
        broker.acknowledge(acks.pending());
        acks.sent(sent);
    }

    // ---- stopping ----

    // Runs not started go back on their queues; what cannot be put back now
    // stays in the un-acknowledged table, for the next start.
    void begin_warm_stop() {
        log(20, "worker: Warm shutdown");
        consuming = false;
        std::vector<std::string> tags;
        std::deque<Job> keep;
        for (Job& job : ready) {
            if (job.cutoff)
                keep.push_back(std::move(job));
            else
                tags.push_back(job.message.delivery_tag);
        }
        ready = std::move(keep);
        for (const Job& job : countdowns.take_all()) tags.push_back(job.message.delivery_tag);
        try {
            broker.put_back(tags);
        } catch (const redis::Error& e) {
            log(40, std::string("cannot put back the runs not started (restored at the next start): ") +
                        e.what());
        }
    }

    void finish() {
        for (int attempt = 1;; ++attempt) {
            try {
                ended(pool.collect(0));
                flush_acks();
                break;
            } catch (const redis::Error& e) {
                if (attempt >= kLastAckTries || g_stop_requests.load() >= 2) {
                    log(40,
                        std::string("cannot acknowledge the last runs (run again after the next start): ") +
                            e.what());
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }
        pool.wait_all();
    }

    // Waits out a failure of the broker or of fork, serving the children
    // meanwhile; a stop request ends the wait.
    void back_off(const std::string& what) {
        log(40, what + "; trying again in " + std::to_string(kBackOff.count()) + " s");
        const int stops = g_stop_requests.load();
        const auto until = Steady::now() + kBackOff;
        while (Steady::now() < until && g_stop_requests.load() == stops) serve_children(100);
    }

    void loop() {
        while (true) {
            const int stops = g_stop_requests.load();
            if (stops >= 2) {
                pool.kill_all();
                break;
            }
            if (stops == 1 && consuming) begin_warm_stop();
            try {
                step();
                if (!consuming) {
                    if (!pool.busy() && ready.empty()) break;
                    flush_acks();
                    ended(pool.collect(100));
                    continue;
                }
                pool.fill();
                consume_once();
                pool.retire_idle();
            } catch (const redis::ConnectionError& e) {
                back_off(std::string("consumer: Cannot connect to the broker: ") + e.what());
            } catch (const redis::Error& e) {
                back_off(std::string("consumer: The broker answered with an error: ") + e.what());
            } catch (const SpawnError& e) {
                back_off(std::string("pool: Cannot start a child process: ") + e.what());
            }
        }
        finish();
    }

    // Restores what an earlier run left un-acknowledged and declares the
    // queues, trying again while the broker is away or answers with errors;
    // false when a stop is asked for first.
    bool start_up() {
        for (int attempt = 0;; ++attempt) {
            if (g_stop_requests.load() > 0) return false;
            try {
                app.broker().command({"PING"});
                const int restored = restore_unacked(app.broker());
                if (restored > 0)
                    log(30, "Restored " + std::to_string(restored) + " unacknowledged message(s)");
                broker.bind_queues();
                return true;
            } catch (const redis::Error& e) {
                if (!app.conf().broker_connection_retry_on_startup) throw;
                if (attempt % 10 == 0)
                    log(40, std::string("consumer: Cannot connect to the broker: ") + e.what());
                if (!pause_unless_stopped(kBackOff)) return false;
            }
        }
    }
};

Worker::Worker(App& app, WorkerOptions options)
    : app_(app),
      options_(std::move(options)),
      logger_(logging::get_logger("celery")),
      task_logger_(logging::get_logger("celery.task")) {
    if (options_.hostname.empty()) options_.hostname = default_hostname();
    if (options_.queues.empty()) options_.queues = {app.conf().default_queue};
    logger_.set_level(options_.loglevel);
    task_logger_.set_level(options_.loglevel);
    task_logger_.set_propagate(false);
    // The console keeps the standard error the worker started with, so that
    // redirecting standard error into a logger cannot loop back.
    console_fd_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    impl_ = std::make_unique<Impl>(*this, options_);
}

Worker::~Worker() {
    if (console_fd_ >= 0) ::close(console_fd_);
}

namespace {

void on_stop_signal(int) {
    Worker::request_stop();
}
void on_child_exit(int) {
    ChildPool::note_child_exit();
}

void add_console(logging::Logger& logger, int fd, logging::Level level, const std::string& format) {
    auto console = std::make_shared<logging::StreamHandler>(fd);
    console->set_level(level);
    console->set_formatter(std::make_shared<logging::Formatter>(format));
    logger.add_handler(std::move(console));
}

}  // namespace

int Worker::run() {
    g_stop_requests = 0;
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction child_exit {};
    child_exit.sa_handler = on_child_exit;
    child_exit.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &child_exit, nullptr);
    for (const auto& module : app_.conf().imports) module_loader::load(module);

    // Start-up events run once per worker start, in this process, before any
    // child exists and before the first task is taken.
    for (const auto& handler : app_.signals().worker_process_init)
        handler(ProcessInitEvent{options_.hostname, conf_});
    logging::set_process_name("MainProcess");
    add_console(logger_, console_fd_, options_.loglevel, conf_.worker_log_format);
    add_console(task_logger_, console_fd_, options_.loglevel, conf_.worker_task_log_format);
    for (const auto& handler : app_.signals().after_setup_logger)
        handler(SetupLoggerEvent{logger_, options_.loglevel});
    for (const auto& handler : app_.signals().after_setup_task_logger)
        handler(SetupLoggerEvent{task_logger_, options_.loglevel});

    if (!impl_->start_up()) return 0;
    try {
        impl_->pool.fill();
    } catch (const SpawnError& e) {
        logger_.error(std::string("pool: Cannot start a child process: ") +
                      e.what());  // the loop tries again
    }
    logger_.info(options_.hostname + " ready.");
    for (const auto& handler : app_.signals().worker_ready) handler(ReadyEvent{*this});
    impl_->loop();
    return 0;
}

}  // namespace platform::taskq
