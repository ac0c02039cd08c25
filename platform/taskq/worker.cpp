#include "platform/taskq/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <thread>

#include "platform/json_text.hpp"
#include "platform/module_loader.hpp"

namespace platform::taskq {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kUnacked = "unacked";
constexpr const char* kUnackedIndex = "unacked_index";
constexpr double kCutoffHookLimit = 60;  // seconds a killed run's hooks may take

std::atomic<int> g_stop_requests{0};
std::atomic<bool> g_child_exited{true};

// Acknowledges the tags in ARGV[3..], then pops up to ARGV[1] messages off
// the queue and records each in the un-acknowledged table in the same atomic
// step, in kombu's layout: unacked_index (tag -> time) and unacked (tag ->
// [message, exchange, routing key]). The body is base64 text, so the
// transport's own members are the only places the quoted names occur.
constexpr const char* kPopScript = R"lua(
local function member(raw, opening)
  local _, last = string.find(raw, opening, 1, true)
  if not last then return nil end
  return string.match(raw, '^([^"\\]*)"', last + 1)
end
for i = 3, #ARGV do
  redis.call('ZREM', KEYS[3], ARGV[i])
  redis.call('HDEL', KEYS[2], ARGV[i])
end
local out = {}
for i = 1, tonumber(ARGV[1]) do
  local raw = redis.call('RPOP', KEYS[1])
  if not raw then break end
  local tag = member(raw, '"delivery_tag": "')
  local ex = member(raw, '"exchange": "')
  local rk = member(raw, '"routing_key": "')
  if not (tag and ex and rk) then
    local ok, env = pcall(cjson.decode, raw)
    if ok and type(env) == 'table' and type(env.properties) == 'table' then
      tag = env.properties.delivery_tag
      local info = env.properties.delivery_info
      if type(info) ~= 'table' then info = {} end
      -- as JSON string contents, quotes and backslashes escaped
      ex = string.sub(cjson.encode(type(info.exchange) == 'string' and info.exchange or ''), 2, -2)
      rk = string.sub(cjson.encode(type(info.routing_key) == 'string' and info.routing_key or ''), 2, -2)
    end
  end
  if type(tag) == 'string' then
    redis.call('ZADD', KEYS[3], ARGV[2], tag)
    redis.call('HSET', KEYS[2], tag, '[' .. raw .. ', "' .. ex .. '", "' .. rk .. '"]')
  end
  out[#out + 1] = raw
end
return out
)lua";

std::string now_score() {
    const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    return json_text::format_double(now);
}

std::string default_hostname() {
    std::array<char, 256> host{};
    gethostname(host.data(), host.size() - 1);
    return std::string("celery@") + host.data();
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One write per frame: the reader wakes once, with the whole frame there.
bool write_frame(int fd, const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
    frame += text;
    return write_all(fd, frame.data(), frame.size());
}

std::optional<std::string> read_frame(int fd) {
    std::uint32_t size = 0;
    if (!read_all(fd, reinterpret_cast<char*>(&size), sizeof size)) return std::nullopt;
    std::string text(size, '\0');
    if (!read_all(fd, text.data(), size)) return std::nullopt;
    return text;
}

// "2", "0.5": how a limit in seconds reads in messages.
std::string seconds_text(double seconds) {
    if (seconds == static_cast<double>(static_cast<long long>(seconds))) return std::to_string(static_cast<long long>(seconds));
    return json_text::format_double(seconds);
}

std::string signal_text(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return "signal " + std::to_string(sig) + " (SIG" + sigabbrev_np(sig) + ")";
    }
    return "exitcode " + std::to_string(WEXITSTATUS(status));
}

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

// A job as a child reads it: a one-line JSON header (run token, cut-off
// error), a newline, then the message exactly as it came off the queue.
std::string job_frame(const Job& job) {
    json header = {{"token", job.run_token}};
    if (job.cutoff) header["cutoff"] = {{"kind", job.cutoff->kind}, {"text", job.cutoff->text}};
    return json_text::compact(header) + "\n" + job.raw;
}

// ---- what a child does ----

Request make_request(const TaskMessage& m, const json& envelope, const std::string& token) {
    Request r;
    r.id = m.id;
    r.task = m.task;
    r.args = m.args;
    r.kwargs = m.kwargs;
    r.properties = request_properties(envelope);
    r.delivery_info = r.properties.value("delivery_info", json::object());
    r.time_limit = m.time_limit;
    r.redelivered = m.redelivered;
    r.run_token = token;
    return r;
}

void log_hook_error(const std::string& hook, const Request& r, const std::exception& e) {
    std::cerr << "Task " << r.task << "[" << r.id << "] " << hook << " raised: " << error_kind(e) << ": " << e.what()
              << std::endl;
}

void finish_failure(App& app, Task& task, const Request& r, const RunError& error) {
    const std::string einfo = error.kind + ": " + error.text;
    try {
        app.store_result(r.id, kFailure, error_result(error.kind, error.text), einfo);
    } catch (const std::exception& e) {
        log_hook_error("storing the result", r, e);
    }
    try {
        task.on_failure(error, r.id, r.args, r.kwargs, einfo);
    } catch (const std::exception& e) {
        log_hook_error("on_failure", r, e);
    }
    try {
        task.after_return(kFailure, json(error.text), r.id, r.args, r.kwargs, einfo);
    } catch (const std::exception& e) {
        log_hook_error("after_return", r, e);
    }
}

void run_job(App& app, const std::string& text) {
    const auto newline = text.find('\n');
    if (newline == std::string::npos) throw std::runtime_error("job without header");
    const json frame = json::parse(text.substr(0, newline));
    const std::string_view raw = std::string_view(text).substr(newline + 1);
    Decoded decoded;
    try {
        decoded = decode(raw);
    } catch (const DecodeError& e) {
        // The consumer read the headers; the body is what is broken.
        const Decoded headers = decode(raw, false);
        std::cerr << "Task " << headers.message.task << "[" << headers.message.id << "] not run: " << e.what()
                  << std::endl;
        app.store_result(headers.message.id, kFailure, error_result("DecodeError", e.what()), nullptr);
        return;
    }
    const TaskMessage& m = decoded.message;
    Task& task = app.at(m.task);
    const Request request = make_request(m, decoded.envelope, frame.at("token").get<std::string>());
    RunScope scope(task, request);
    if (frame.contains("cutoff")) {
        finish_failure(app, task, request, RunError{frame["cutoff"]["kind"], frame["cutoff"]["text"]});
        return;
    }
    // The body works on a copy of its arguments of its own: whatever it does
    // to them, the hooks answer under the call's own record.
    json kwargs = m.kwargs;
    json retval;
    try {
        retval = task.call(kwargs);
    } catch (const std::exception& e) {
        finish_failure(app, task, request, RunError{error_kind(e), e.what()});
        return;
    }
    try {
        app.store_result(request.id, kSuccess, retval, nullptr);
    } catch (const std::exception& e) {
        log_hook_error("storing the result", request, e);
    }
    try {
        task.on_success(retval, request.id, request.args, request.kwargs);
    } catch (const std::exception& e) {
        log_hook_error("on_success", request, e);
    }
    try {
        task.after_return(kSuccess, retval, request.id, request.args, request.kwargs, "");
    } catch (const std::exception& e) {
        log_hook_error("after_return", request, e);
    }
}

[[noreturn]] void child_main(App& app, int jobs_fd, int done_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGCHLD, SIG_DFL);
    app.broker().forget_connections_after_fork();
    app.backend().forget_connections_after_fork();
    for (const auto& hook : app.signals().child_after_fork) hook();
    while (auto text = read_frame(jobs_fd)) {
        try {
            run_job(app, *text);
        } catch (const std::exception& e) {
            std::cerr << "worker child: cannot run job: " << e.what() << std::endl;
        }
        std::cout.flush();
        std::cerr.flush();
        const char done = 'D';
        if (!write_all(done_fd, &done, 1)) break;
    }
    std::_Exit(0);
}

// ---- the parent's view of a child ----

struct Child {
    pid_t pid = -1;
    int jobs_fd = -1;  // parent writes jobs
    int done_fd = -1;  // parent reads completions
    std::optional<Job> job;
    Steady::time_point deadline = Steady::time_point::max();
    Steady::time_point idle_since = Steady::now();
    bool killed_for_time = false;
    bool retiring = false;  // told to exit; takes no job
};

}  // namespace

void Worker::request_stop() { g_stop_requests.fetch_add(1); }

int restore_unacked(redis::Pool& broker) {
    const json entries = broker.command({"HGETALL", kUnacked});
    int restored = 0;
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
        const std::string tag = entries[i].get<std::string>();
        std::vector<std::vector<std::string>> commands;
        try {
            json entry = json::parse(entries[i + 1].get<std::string>());
            json& payload = entry.at(0);
            const std::string exchange = entry.at(1).get<std::string>();
            const std::string routing_key = entry.at(2).get<std::string>();
            if (payload.contains("headers") && payload["headers"].is_object()) payload["headers"]["redelivered"] = true;
            if (payload.contains("properties") && payload["properties"].is_object() &&
                payload["properties"].contains("delivery_info") && payload["properties"]["delivery_info"].is_object())
                payload["properties"]["delivery_info"]["redelivered"] = true;
            std::vector<std::string> queues;
            if (!exchange.empty()) {
                const json members = broker.command({"SMEMBERS", "_kombu.binding." + exchange});
                const std::string sep = "\x06\x16";
                for (const auto& member : members) {
                    const std::string text = member.get<std::string>();
                    const auto first = text.find(sep);
                    if (first == std::string::npos || text.substr(0, first) != routing_key) continue;
                    const auto last = text.rfind(sep);
                    queues.push_back(text.substr(last + sep.size()));
                }
            }
            if (queues.empty()) queues.push_back(routing_key.empty() ? kDefaultQueue : routing_key);
            for (const auto& queue : queues) commands.push_back({"RPUSH", queue, json_text::compact(payload)});
            ++restored;
        } catch (const std::exception&) {
            // An entry that cannot be read is dropped rather than kept for ever.
        }
        commands.push_back({"ZREM", kUnackedIndex, tag});
        commands.push_back({"HDEL", kUnacked, tag});
        broker.pipeline(commands);
    }
    return restored;
}

struct Worker::Impl {
    Worker& worker;
    App& app;
    std::vector<std::string> queues;
    std::vector<Child> children;
    std::deque<Job> ready;
    std::multimap<Instant, Job> scheduled;
    std::vector<std::string> pending_acks;
    std::string pop_script_sha;
    bool consuming = true;

    Impl(Worker& w, std::vector<std::string> q) : worker(w), app(w.app()), queues(std::move(q)) {}

    void log(int level, const std::string& text) { worker.logger().log(static_cast<logging::Level>(level), text); }

    int min_children() const { return std::max(1, app.conf().worker_min_processes); }
    int max_children() const { return std::max(min_children(), app.conf().worker_max_processes); }

    // ---- children ----

    Child& spawn() {
        int jobs[2], done[2];
        if (::pipe2(jobs, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        std::cout.flush();
        std::cerr.flush();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            for (const Child& other : children) {
                if (other.jobs_fd >= 0) ::close(other.jobs_fd);
                ::close(other.done_fd);
            }
            ::close(jobs[1]);
            ::close(done[0]);
            child_main(app, jobs[0], done[1]);
        }
        ::close(jobs[0]);
        ::close(done[1]);
        Child child;
        child.pid = pid;
        child.jobs_fd = jobs[1];
        child.done_fd = done[0];
        children.push_back(child);
        return children.back();
    }

    void close_child(Child& child) {
        if (child.jobs_fd >= 0) ::close(child.jobs_fd);
        ::close(child.done_fd);
        child.pid = -1;
    }

    void drop_closed_children() {
        children.erase(std::remove_if(children.begin(), children.end(), [](const Child& c) { return c.pid < 0; }),
                       children.end());
    }

    static bool takes_jobs(const Child& c) { return !c.job && !c.retiring; }

    int idle_count() const { return static_cast<int>(std::count_if(children.begin(), children.end(), takes_jobs)); }

    int active_count() const {
        return static_cast<int>(std::count_if(children.begin(), children.end(), [](const Child& c) { return !c.retiring; }));
    }

    int free_slots() const {
        return idle_count() + (max_children() - active_count()) - static_cast<int>(ready.size());
    }

    // ---- acknowledgement ----

    void ack(const TaskMessage& m) {
        if (!m.delivery_tag.empty()) pending_acks.push_back(m.delivery_tag);
    }

    void flush_acks() {
        if (pending_acks.empty()) return;
        std::vector<std::vector<std::string>> commands;
        std::vector<std::string> zrem = {"ZREM", kUnackedIndex};
        std::vector<std::string> hdel = {"HDEL", kUnacked};
        zrem.insert(zrem.end(), pending_acks.begin(), pending_acks.end());
        hdel.insert(hdel.end(), pending_acks.begin(), pending_acks.end());
        app.broker().pipeline({zrem, hdel});
        pending_acks.clear();
    }

    // ---- receiving ----

    double time_limit_of(const TaskMessage& m) const {
        if (m.time_limit && *m.time_limit > 0) return *m.time_limit;
        if (const Task* task = app.find(m.task); task && task->has_option("time_limit") &&
                                                 task->option("time_limit").is_number())
            return task->option("time_limit").get<double>();
        return app.conf().task_time_limit.value_or(0);
    }

    void drop_expired(const TaskMessage& m) {
        log(20, "Discarding revoked task: " + m.task + "[" + m.id + "] (expired)");
        try {
            app.store_result(m.id, kRevoked, error_result("TaskRevokedError", "expired"), nullptr);
        } catch (const std::exception& e) {
            log(40, std::string("cannot store the result of an expired task: ") + e.what());
        }
        ack(m);
    }

    bool expired(const TaskMessage& m) const { return m.expires && *m.expires <= Clock::now(); }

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
        Decoded decoded;
        try {
            decoded = decode(raw, false);
        } catch (const DecodeError& e) {
            log(40, std::string("Received invalid task message, dropped: ") + e.what());
            TaskMessage m;
            try {
                m.delivery_tag = json::parse(raw).at("properties").at("delivery_tag").get<std::string>();
            } catch (const std::exception&) {
            }
            ack(m);
            return;
        }
        Job job;
        job.raw = raw;
        job.message = std::move(decoded.message);
        const TaskMessage& m = job.message;
        if (!app.find(m.task)) {
            log(40, "Received unregistered task of type '" + m.task + "'.");
            try {
                app.store_result(m.id, kFailure, error_result("NotRegistered", m.task), nullptr);
            } catch (const std::exception&) {
            }
            announce_unknown(raw, m);
            ack(m);
            return;
        }
        if (expired(m)) return drop_expired(m);
        job.time_limit = time_limit_of(m);
        job.run_token = new_id();
        if (m.eta && *m.eta > Clock::now()) {
            const Instant eta = *m.eta;
            scheduled.emplace(eta, std::move(job));
            return;
        }
        ready.push_back(std::move(job));
    }

    // The pop script by its digest (loaded once; again after a server restart).
    json run_pop_script(std::vector<std::string> words) {
        if (pop_script_sha.empty()) pop_script_sha = app.broker().command({"SCRIPT", "LOAD", kPopScript}).get<std::string>();
        words[0] = "EVALSHA";
        words[1] = pop_script_sha;
        try {
            return app.broker().command(words);
        } catch (const redis::ResponseError& e) {
            if (std::string_view(e.what()).substr(0, 8) != "NOSCRIPT") throw;
            pop_script_sha.clear();
            words[0] = "EVAL";
            words[1] = kPopScript;
            return app.broker().command(words);
        }
    }

    std::vector<std::string> pop_batch(int count) {
        std::vector<std::string> words = {"EVAL", "", "3", "", kUnacked, kUnackedIndex, "", now_score()};
        words.insert(words.end(), pending_acks.begin(), pending_acks.end());
        std::vector<std::string> raws;
        for (const auto& queue : queues) {
            words[3] = queue;
            words[6] = std::to_string(count - static_cast<int>(raws.size()));
            const json reply = run_pop_script(words);
            pending_acks.clear();
            words.resize(8);
            for (const auto& item : reply) raws.push_back(item.get<std::string>());
            if (static_cast<int>(raws.size()) >= count) break;
        }
        return raws;
    }

    // Blocks up to `timeout` for one message. What records it as
    // un-acknowledged is left in `record` (sent once the run is on its way).
    std::optional<std::string> pop_blocking(double timeout, std::vector<std::vector<std::string>>& record) {
        std::vector<std::string> words = {"BRPOP"};
        words.insert(words.end(), queues.begin(), queues.end());
        words.push_back(json_text::format_double(std::max(0.01, timeout)));
        const json reply = app.broker().command(words);
        if (!reply.is_array() || reply.size() != 2) return std::nullopt;
        const std::string raw = reply[1].get<std::string>();
        try {
            const json env = json::parse(raw);
            const json& props = env.at("properties");
            const json info = props.value("delivery_info", json::object());
            const json entry_tail = json::array({info.value("exchange", ""), info.value("routing_key", "")});
            const std::string tag = props.at("delivery_tag").get<std::string>();
            const std::string entry = "[" + raw + ", " + json_text::compact(entry_tail[0]) + ", " +
                                      json_text::compact(entry_tail[1]) + "]";
            record = {{"ZADD", kUnackedIndex, now_score(), tag}, {"HSET", kUnacked, tag, entry}};
        } catch (const std::exception&) {
            // Not an envelope: receive() reports and drops it.
        }
        return raw;
    }

    // ---- dispatching ----

    void move_due() {
        const Instant now = Clock::now();
        while (!scheduled.empty() && scheduled.begin()->first <= now) {
            ready.push_back(std::move(scheduled.begin()->second));
            scheduled.erase(scheduled.begin());
        }
    }

    Child* idle_child() {
        for (Child& c : children)
            if (takes_jobs(c)) return &c;
        if (active_count() < max_children()) return &spawn();
        return nullptr;
    }

    void dispatch() {
        while (!ready.empty()) {
            Job& job = ready.front();
            if (!job.cutoff && expired(job.message)) {
                drop_expired(job.message);
                ready.pop_front();
                continue;
            }
            Child* child = idle_child();
            if (!child) return;
            const double limit = job.cutoff ? kCutoffHookLimit : job.time_limit;
            if (!write_frame(child->jobs_fd, job_frame(job))) {
                log(40, "cannot hand a job to child " + std::to_string(child->pid));
                ::kill(child->pid, SIGKILL);
                return;
            }
            child->deadline = limit > 0 ? Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                              std::chrono::duration<double>(limit))
                                        : Steady::time_point::max();
            child->job = std::move(job);
            ready.pop_front();
        }
    }

    // ---- completions, deaths, limits ----

    void collect_done(int timeout_ms) {
        std::vector<pollfd> fds;
        for (const Child& c : children) fds.push_back({c.done_fd, POLLIN, 0});
        if (fds.empty()) {
            if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return;
        }
        if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char done;
            if (::read(children[i].done_fd, &done, 1) != 1) continue;  // the child is gone: reap() handles it
            Child& c = children[i];
            if (c.job) ack(c.job->message);
            c.job.reset();
            c.deadline = Steady::time_point::max();
            c.idle_since = Steady::now();
        }
    }

    void end_run_as_failure(Job job, RunError error) {
        if (job.cutoff) {
            log(40, "Hooks of the cut-off run of " + job.message.task + "[" + job.message.id + "] did not end; dropped");
            ack(job.message);
            return;
        }
        job.cutoff = std::move(error);
        ready.push_front(std::move(job));
    }

    void enforce_time_limits() {
        const auto now = Steady::now();
        for (Child& c : children) {
            if (c.job && !c.killed_for_time && c.deadline <= now) {
                const double limit = c.job->cutoff ? kCutoffHookLimit : c.job->time_limit;
                log(40, "Hard time limit (" + seconds_text(limit) + "s) exceeded for " + c.job->message.task +
                            "[" + c.job->message.id + "]");
                ::kill(c.pid, SIGKILL);
                c.killed_for_time = true;
            }
        }
    }

    void reap() {
        if (!g_child_exited.exchange(false)) return;
        for (Child& c : children) {
            int status = 0;
            const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
            if (r != c.pid) continue;
            if (c.job) {
                Job job = std::move(*c.job);
                if (c.killed_for_time) {
                    const double limit = job.time_limit;
                    end_run_as_failure(std::move(job), RunError{"TimeLimitExceeded",
                                                                "Hard time limit (" + seconds_text(limit) +
                                                                    "s) exceeded"});
                } else {
                    log(40, "Process of task " + job.message.task + "[" + job.message.id + "] exited: " +
                                signal_text(status));
                    end_run_as_failure(std::move(job), RunError{"WorkerLostError", "Worker exited prematurely: " +
                                                                                       signal_text(status) + "."});
                }
            }
            close_child(c);
        }
        drop_closed_children();
    }

    void retire_idle_children() {
        const auto now = Steady::now();
        for (Child& c : children) {
            if (active_count() <= min_children()) break;
            if (takes_jobs(c) && now - c.idle_since > app.conf().worker_idle_retire) {
                ::close(c.jobs_fd);  // the child reads end-of-file and exits
                c.jobs_fd = -1;
                c.retiring = true;
            }
        }
    }

    // ---- the loop ----

    double seconds_to_next_event() const {
        double wait = 0.1;
        if (!scheduled.empty())
            wait = std::min(wait, std::chrono::duration<double>(scheduled.begin()->first - Clock::now()).count());
        return std::max(0.0, wait);
    }

    void consume_once() {
        const int slots = free_slots();
        if (slots <= 0) {
            collect_done(static_cast<int>(seconds_to_next_event() * 1000));
            return;
        }
        const auto batch = pop_batch(slots);
        for (const auto& raw : batch) receive(raw);
        if (!batch.empty()) return;
        flush_acks();
        std::vector<std::vector<std::string>> record;
        if (auto raw = pop_blocking(seconds_to_next_event(), record)) {
            receive(*raw);
            dispatch();
            // An ack of this very message (an expired or unknown one) must
            // come after its record.
            for (const auto& tag : pending_acks) {
                record.push_back({"ZREM", kUnackedIndex, tag});
                record.push_back({"HDEL", kUnacked, tag});
            }
            pending_acks.clear();
            if (!record.empty()) app.broker().pipeline(record);
        }
    }

    void put_back_unstarted() {
        std::vector<std::string> tags;
        for (const Job& job : ready)
            if (!job.cutoff) tags.push_back(job.message.delivery_tag);
        for (const auto& [eta, job] : scheduled) tags.push_back(job.message.delivery_tag);
        ready.erase(std::remove_if(ready.begin(), ready.end(), [](const Job& j) { return !j.cutoff; }), ready.end());
        scheduled.clear();
        // Restore only these: the table's other entries belong to running jobs.
        for (const auto& tag : tags) {
            const json entry = app.broker().command({"HGET", kUnacked, tag});
            if (!entry.is_string()) continue;
            try {
                json parsed = json::parse(entry.get<std::string>());
                app.broker().pipeline({{"RPUSH", parsed.at(2).get<std::string>(), json_text::compact(parsed.at(0))},
                                       {"ZREM", kUnackedIndex, tag},
                                       {"HDEL", kUnacked, tag}});
            } catch (const std::exception&) {
            }
        }
    }

    bool busy() const {
        return !ready.empty() || std::any_of(children.begin(), children.end(), [](const Child& c) { return c.job; });
    }

    void step() {
        reap();
        enforce_time_limits();
        collect_done(0);
        move_due();
        dispatch();
        // Acknowledgements ride along with the next pop (one round trip).
    }

    void loop() {
        while (true) {
            const int stops = g_stop_requests.load();
            if (stops >= 2) {
                for (Child& c : children) ::kill(c.pid, SIGKILL);
                break;
            }
            if (stops == 1 && consuming) {
                log(20, "worker: Warm shutdown");
                consuming = false;
                put_back_unstarted();
            }
            try {
                step();
                if (!consuming) {
                    flush_acks();
                    if (!busy()) break;
                    collect_done(100);
                    continue;
                }
                consume_once();
                retire_idle_children();
            } catch (const redis::ConnectionError& e) {
                log(40, std::string("consumer: Cannot connect to the broker: ") + e.what() + "; trying again in 1 s");
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
        try {
            collect_done(0);
            flush_acks();
        } catch (const redis::Error& e) {
            log(40, std::string("cannot acknowledge the last runs: ") + e.what());
        }
        for (Child& c : children) {
            if (c.jobs_fd >= 0) ::close(c.jobs_fd);
            int status;
            ::waitpid(c.pid, &status, 0);
            ::close(c.done_fd);
        }
        children.clear();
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
    impl_ = std::make_unique<Impl>(*this, options_.queues);
}

Worker::~Worker() {
    if (console_fd_ >= 0) ::close(console_fd_);
}

namespace {

void on_stop_signal(int) { Worker::request_stop(); }
void on_child_exit(int) { g_child_exited = true; }

void add_console(logging::Logger& logger, int fd, logging::Level level, const std::string& format) {
    auto console = std::make_shared<logging::StreamHandler>(fd);
    console->set_level(level);
    console->set_formatter(std::make_shared<logging::Formatter>(format));
    logger.add_handler(std::move(console));
}

void connect_with_retry(App& app, logging::Logger& logger) {
    for (int attempt = 0;; ++attempt) {
        try {
            app.broker().command({"PING"});
            return;
        } catch (const redis::ConnectionError& e) {
            if (!app.conf().broker_connection_retry_on_startup) throw;
            if (attempt % 10 == 0) logger.error(std::string("consumer: Cannot connect to the broker: ") + e.what());
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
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
    for (const auto& handler : app_.signals().worker_process_init) handler(ProcessInitEvent{options_.hostname, conf_});
    logging::set_process_name("MainProcess");
    add_console(logger_, console_fd_, options_.loglevel, conf_.worker_log_format);
    add_console(task_logger_, console_fd_, options_.loglevel, conf_.worker_task_log_format);
    for (const auto& handler : app_.signals().after_setup_logger) handler(SetupLoggerEvent{logger_, options_.loglevel});
    for (const auto& handler : app_.signals().after_setup_task_logger)
        handler(SetupLoggerEvent{task_logger_, options_.loglevel});

    connect_with_retry(app_, logger_);
    const int restored = restore_unacked(app_.broker());
    if (restored > 0) logger_.warning("Restored " + std::to_string(restored) + " unacknowledged message(s)");
    for (const auto& queue : options_.queues)
        app_.broker().command({"SADD", "_kombu.binding." + queue, queue + "\x06\x16\x06\x16" + queue});
    for (int i = 0; i < impl_->min_children(); ++i) impl_->spawn();
    logger_.info(options_.hostname + " ready.");
    for (const auto& handler : app_.signals().worker_ready) handler(ReadyEvent{*this});
    impl_->loop();
    return 0;
}

}  // namespace platform::taskq
