#include "platform/taskq/pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "platform/json_text.hpp"
#include "platform/taskq/singleton.hpp"
#include "platform/write_all.hpp"

namespace platform::taskq {

namespace {

using Steady = std::chrono::steady_clock;

constexpr double kCutoffHookLimit = 60;  // seconds a killed run's hooks may take
// Up to three jobs wait behind a busy child, so it goes from run to run
// while the parent is busy with the broker. A job waits only when its frame
// surely fits in the pipe (three frames of 16 KiB stay below the 64 KiB a
// pipe holds): a write must never block the parent while the child runs.
constexpr int kMaxWaiting = 3;
constexpr std::size_t kWaitingFrameLimit = 16 * 1024;
// ... and only behind a run that began this recently: a short run is about
// to end, while a long one (a run waiting for another, say) could hold the
// job back for long.
constexpr auto kWaitBehindYoungerThan = std::chrono::milliseconds(20);

std::atomic<bool> g_child_exited{true};

// Frames as a child reads them: each read takes whatever the pipe holds,
// so the jobs waiting behind a run come in with it, without a read each.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}

    std::optional<std::string> next() {
        std::uint32_t size = 0;
        if (!fill(sizeof size)) return std::nullopt;
        std::memcpy(&size, buffer_.data() + start_, sizeof size);
        if (!fill(sizeof size + size)) return std::nullopt;
        std::string text = buffer_.substr(start_ + sizeof size, size);
        start_ += sizeof size + size;
        return text;
    }

private:
    // Reads until `count` bytes wait unread; false at end of input or on an
    // error.
    bool fill(std::size_t count) {
        while (buffer_.size() - start_ < count) {
            if (start_ > 0) {
                buffer_.erase(0, start_);
                start_ = 0;
            }
            char chunk[64 * 1024];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
};

// One write per frame: the reader wakes once, with the whole frame there.
bool write_frame(int fd, const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
    frame += text;
    return platform::write_all(fd, frame);
}

// A job as a child reads it: a one-line JSON header (run token, cut-off
// error), a newline, then the message exactly as it came off the queue.
std::string job_frame(const Job& job) {
    json header = {{"token", job.run_token}};
    if (job.cutoff) header["cutoff"] = {{"kind", job.cutoff->kind}, {"text", job.cutoff->text}};
    std::string frame = json_text::compact(header);
    frame.reserve(frame.size() + 1 + job.raw.size());
    frame += '\n';
    frame += job.raw;
    return frame;
}

// "2", "0.5": how a limit in seconds reads in messages.
std::string seconds_text(double seconds) {
    if (seconds == static_cast<double>(static_cast<long long>(seconds)))
        return std::to_string(static_cast<long long>(seconds));
    return json_text::format_double(seconds);
}

std::string signal_text(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return "signal " + std::to_string(sig) + " (SIG" + sigabbrev_np(sig) + ")";
    }
    return "exitcode " + std::to_string(WEXITSTATUS(status));
}

// Clock ticks since boot, the unit of a process's start time in /proc.
unsigned long long ticks_since_boot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * hz +
           static_cast<unsigned long long>(now.tv_nsec) * hz / 1000000000ULL;
}

// What a child tells the parent on its notice pipe: a run begins (the
// letter, then its start in clock ticks since boot), a run ended.
constexpr char kStartNotice = 'S';
constexpr char kDoneNotice = 'D';
constexpr std::size_t kStartNoticeSize = 1 + sizeof(std::uint64_t);

// ---- what a child does ----

Request make_request(const TaskMessage& m, const json& properties, const std::string& token) {
    Request r;
    r.id = m.id;
    r.task = m.task;
    r.args = m.args;
    r.kwargs = m.kwargs;
    r.properties = properties;
    r.delivery_info = r.properties.value("delivery_info", json::object());
    r.time_limit = m.time_limit;
    r.redelivered = m.redelivered;
    r.run_token = token;
    return r;
}

void log_hook_error(const std::string& hook, const Request& r, const std::exception& e) {
    std::cerr << "Task " << r.task << "[" << r.id << "] " << hook << " raised: " << error_kind(e) << ": "
              << e.what() << std::endl;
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
        const TaskMessage headers = decode_headers(raw);
        std::cerr << "Task " << headers.task << "[" << headers.id << "] not run: " << e.what() << std::endl;
        app.store_result(headers.id, kFailure, error_result("DecodeError", e.what()), nullptr);
        if (dynamic_cast<SingletonTask*>(app.find(headers.task))) release_dropped_call(app, raw);
        return;
    }
    const TaskMessage& m = decoded.message;
    Task& task = app.at(m.task);
    const Request request = make_request(m, decoded.properties, frame.at("token").get<std::string>());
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
    FrameReader jobs(jobs_fd);
    while (auto text = jobs.next()) {
        // A job that waited here starts before the parent has read that the
        // one before it ended: only the child knows when its processes may
        // begin. One write, so the notice never comes in parts.
        const std::uint64_t start = ticks_since_boot();
        char notice[kStartNoticeSize] = {kStartNotice};
        std::memcpy(notice + 1, &start, sizeof start);
        if (!platform::write_all(done_fd, std::string_view(notice, sizeof notice))) break;
        try {
            run_job(app, *text);
        } catch (const std::exception& e) {
            std::cerr << "worker child: cannot run job: " << e.what() << std::endl;
        }
        std::cout.flush();
        std::cerr.flush();
        if (!platform::write_all(done_fd, std::string_view(&kDoneNotice, 1))) break;
    }
    std::_Exit(0);
}

// ---- ending a run's processes ----

// SIGKILLs every live process of session `sid` started at or after `since`
// (clock ticks since boot): what the run in progress started, in whatever
// process group, but not what earlier runs of the child left running on
// purpose. Looks again until none is left (a process may fork meanwhile).
void kill_session(pid_t sid, unsigned long long since) {
    for (int round = 0; round < 20; ++round) {
        int killed = 0;
        DIR* proc = ::opendir("/proc");
        if (!proc) return;
        while (dirent* entry = ::readdir(proc)) {
            const char* name = entry->d_name;
            if (name[0] < '1' || name[0] > '9') continue;
            const std::string path = std::string("/proc/") + name + "/stat";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buffer[1024];
            const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
            ::close(fd);
            if (n <= 0) continue;
            buffer[n] = '\0';
            // "pid (comm) state ppid pgrp session ... starttime (22nd) ..."
            const char* close = std::strrchr(buffer, ')');
            if (!close) continue;
            char state = 0;
            int ppid = 0, pgrp = 0, session = 0;
            unsigned long long start = 0;
            if (std::sscanf(close + 2,
                            "%c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                            &state, &ppid, &pgrp, &session, &start) != 5)
                continue;
            const auto pid = static_cast<pid_t>(std::atol(name));
            if (session != sid || pid == sid || state == 'Z' || start < since) continue;
            if (::kill(pid, SIGKILL) == 0) ++killed;
        }
        ::closedir(proc);
        if (killed == 0) return;
    }
}

}  // namespace

// ---- the parent's view of a child ----

struct ChildPool::Child {
    pid_t pid = -1;
    int jobs_fd = -1;  // parent writes jobs
    int done_fd = -1;  // parent reads completions
    // The run in progress first, then the ones waiting behind it.
    std::deque<Job> jobs;
    Steady::time_point deadline = Steady::time_point::max();
    Steady::time_point run_since;
    // When the run in progress began, in clock ticks since boot: as the
    // parent handed it, until the child's own notice says.
    unsigned long long run_started = 0;
    std::string notices;  // what was read of the notice pipe and not used yet
    Steady::time_point idle_since = Steady::now();
    bool killed_for_time = false;
    bool retiring = false;  // told to exit, or lost; takes no job

    bool idle() const { return jobs.empty() && !retiring; }
    bool takes_waiting_job(Steady::time_point now) const {
        return !jobs.empty() && jobs.size() <= static_cast<std::size_t>(kMaxWaiting) && !retiring &&
               !killed_for_time && now - run_since < kWaitBehindYoungerThan;
    }
};

ChildPool::ChildPool(App& app, logging::Logger& logger) : app_(app), logger_(logger) {}

ChildPool::~ChildPool() = default;

void ChildPool::note_child_exit() {
    g_child_exited = true;
}

int ChildPool::min_children() const {
    return std::max(1, app_.conf().worker_min_processes);
}
int ChildPool::max_children() const {
    return std::max(min_children(), app_.conf().worker_max_processes);
}

int ChildPool::active_count() const {
    return static_cast<int>(
        std::count_if(children_.begin(), children_.end(), [](const Child& c) { return !c.retiring; }));
}

ChildPool::Child& ChildPool::spawn() {
    int jobs[2], done[2];
    if (::pipe2(jobs, O_CLOEXEC) != 0) throw SpawnError(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(done, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(jobs[0]);
        ::close(jobs[1]);
        throw SpawnError(std::string("pipe: ") + std::strerror(error));
    }
    std::cout.flush();
    std::cerr.flush();
    pid_t pid;
    {
        // No logging lock is held by another thread across the fork; the
        // locks are released on both sides as the scope ends.
        logging::ForkLock no_logging;
        pid = ::fork();
    }
    if (pid < 0) {
        const int error = errno;
        for (int fd : {jobs[0], jobs[1], done[0], done[1]}) ::close(fd);
        throw SpawnError(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) {
        // A session of its own: whatever its runs start is found by it.
        ::setsid();
        for (const Child& other : children_) {
            if (other.jobs_fd >= 0) ::close(other.jobs_fd);
            ::close(other.done_fd);
        }
        ::close(jobs[1]);
        ::close(done[0]);
        child_main(app_, jobs[0], done[1]);
    }
    ::close(jobs[0]);
    ::close(done[1]);
    Child child;
    child.pid = pid;
    child.jobs_fd = jobs[1];
    child.done_fd = done[0];
    children_.push_back(std::move(child));
    return children_.back();
}

void ChildPool::fill() {
    for (int n = active_count(); n < min_children(); ++n) spawn();
}

int ChildPool::free_slots() const {
    int idle = 0, active = 0, waiting = 0;
    const auto now = Steady::now();
    for (const Child& c : children_) {
        if (c.retiring) continue;
        ++active;
        if (c.jobs.empty())
            ++idle;
        else if (c.takes_waiting_job(now))
            waiting += kMaxWaiting + 1 - static_cast<int>(c.jobs.size());
    }
    return idle + std::max(0, max_children() - active) + waiting;
}

void ChildPool::start_clock(Child& child) {
    const Job& job = child.jobs.front();
    const double limit = job.cutoff ? kCutoffHookLimit : job.time_limit;
    const auto now = Steady::now();
    // A limit beyond the clock's range is none: converted, it would wrap
    // into the past. (A second's room keeps the conversion's rounding in.)
    const double room = std::chrono::duration<double>(Steady::time_point::max() - now).count() - 1;
    child.deadline =
        limit > 0 && limit < room
            ? now + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(limit))
            : Steady::time_point::max();
    child.run_since = now;
    child.run_started = ticks_since_boot();
}

bool ChildPool::write_job(Child& child, Job& job) {
    if (!write_frame(child.jobs_fd, job_frame(job))) {
        logger_.error("cannot hand a job to child " + std::to_string(child.pid));
        ::kill(child.pid, SIGKILL);
        child.retiring = true;
        return false;
    }
    child.jobs.push_back(std::move(job));
    if (child.jobs.size() == 1) start_clock(child);
    return true;
}

bool ChildPool::hand(Job& job) {
    for (Child& c : children_)
        if (c.idle()) return write_job(c, job);
    if (active_count() < max_children()) return write_job(spawn(), job);
    if (job.raw.size() + job.run_token.size() + 256 > kWaitingFrameLimit) return false;
    // Behind the child with the fewest jobs, so waits spread over the pool.
    const auto now = Steady::now();
    Child* shortest = nullptr;
    for (Child& c : children_)
        if (c.takes_waiting_job(now) && (!shortest || c.jobs.size() < shortest->jobs.size())) shortest = &c;
    return shortest && write_job(*shortest, job);
}

std::vector<Job> ChildPool::collect(int timeout_ms) {
    std::vector<Job> ended;
    std::vector<pollfd> fds;
    fds.reserve(children_.size());
    for (const Child& c : children_) fds.push_back({c.done_fd, POLLIN, 0});
    if (fds.empty()) {
        if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
        return ended;
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return ended;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        Child& c = children_[i];
        char read[256];
        const ssize_t n = ::read(c.done_fd, read, sizeof read);
        if (n <= 0) continue;  // the child is gone: reap() handles it
        c.notices.append(read, static_cast<std::size_t>(n));
        std::size_t used = 0;
        while (used < c.notices.size()) {
            if (c.notices[used] == kDoneNotice) {
                ++used;
                if (c.jobs.empty()) continue;
                ended.push_back(std::move(c.jobs.front()));
                c.jobs.pop_front();
                if (!c.jobs.empty()) {
                    start_clock(c);
                } else {
                    c.deadline = Steady::time_point::max();
                    c.idle_since = Steady::now();
                }
                continue;
            }
            if (c.notices.size() - used < kStartNoticeSize) break;
            // The run that is now first began then (a notice comes after the
            // ones of the runs before it).
            std::uint64_t start = 0;
            std::memcpy(&start, c.notices.data() + used + 1, sizeof start);
            if (!c.jobs.empty()) c.run_started = start;
            used += kStartNoticeSize;
        }
        c.notices.erase(0, used);
    }
    return ended;
}

void ChildPool::enforce_time_limits() {
    const auto now = Steady::now();
    for (Child& c : children_) {
        if (c.jobs.empty() || c.killed_for_time || c.deadline > now) continue;
        // A run that ended since the last collect: the deadline is the one
        // of a run that is over, the next collect times the one after it.
        pollfd done{c.done_fd, POLLIN, 0};
        if (::poll(&done, 1, 0) > 0 && (done.revents & POLLIN)) continue;
        const Job& job = c.jobs.front();
        const double limit = job.cutoff ? kCutoffHookLimit : job.time_limit;
        logger_.error("Hard time limit (" + seconds_text(limit) + "s) exceeded for " + job.message.task +
                      "[" + job.message.id + "]");
        ::kill(c.pid, SIGKILL);
        kill_session(c.pid, c.run_started);
        c.killed_for_time = true;
    }
}

ChildPool::Reaped ChildPool::reap() {
    Reaped out;
    if (!g_child_exited.exchange(false)) return out;
    for (Child& c : children_) {
        // The session is looked through before the child's pid can be reused.
        if (c.killed_for_time) kill_session(c.pid, c.run_started);
        int status = 0;
        if (::waitpid(c.pid, &status, WNOHANG) != c.pid) continue;
        if (!c.jobs.empty()) {
            Job job = std::move(c.jobs.front());
            c.jobs.pop_front();
            RunError error;
            if (c.killed_for_time) {
                error = {"TimeLimitExceeded",
                         "Hard time limit (" + seconds_text(job.time_limit) + "s) exceeded"};
            } else {
                logger_.error("Process of task " + job.message.task + "[" + job.message.id +
                              "] exited: " + signal_text(status));
                error = {"WorkerLostError", "Worker exited prematurely: " + signal_text(status) + "."};
            }
            if (job.cutoff) {
                out.lost.push_back(std::move(job));
            } else {
                job.cutoff = std::move(error);
                out.again.push_back(std::move(job));
            }
            // The waiting job never started: it goes out again as it was.
            for (Job& waiting : c.jobs) out.again.push_back(std::move(waiting));
            c.jobs.clear();
        }
        if (c.jobs_fd >= 0) ::close(c.jobs_fd);
        ::close(c.done_fd);
        c.pid = -1;
    }
    children_.erase(
        std::remove_if(children_.begin(), children_.end(), [](const Child& c) { return c.pid < 0; }),
        children_.end());
    return out;
}

void ChildPool::retire_idle() {
    const auto now = Steady::now();
    int active = active_count();
    for (Child& c : children_) {
        if (active <= min_children()) break;
        if (c.idle() && now - c.idle_since > app_.conf().worker_idle_retire) {
            ::close(c.jobs_fd);  // the child reads end-of-file and exits
            c.jobs_fd = -1;
            c.retiring = true;
            --active;
        }
    }
}

bool ChildPool::busy() const {
    return std::any_of(children_.begin(), children_.end(), [](const Child& c) { return !c.jobs.empty(); });
}

void ChildPool::kill_all() {
    for (Child& c : children_) {
        ::kill(c.pid, SIGKILL);
        if (!c.jobs.empty()) kill_session(c.pid, c.run_started);
    }
}

void ChildPool::wait_all() {
    for (Child& c : children_) {
        if (c.jobs_fd >= 0) ::close(c.jobs_fd);
        c.jobs_fd = -1;
        int status;
        ::waitpid(c.pid, &status, 0);
        ::close(c.done_fd);
    }
    children_.clear();
}

}  // namespace platform::taskq
