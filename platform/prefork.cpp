/*
 * Checks and stores the server settings, then runs a master process that binds the listening
 * socket once and forks workers that serve on it. The master blocks its signals and takes them one
 * at a time in a loop that also collects ended workers, kills silent ones and fills the gaps. Each
 * worker shares one mapped number with the master, where it writes the time of its last sign of
 * life. A worker reports a failed start through its exit status, which makes the master leave the
 * loop. Both ways out of the loop pass through the same stopping steps.
 */
#include "platform/prefork.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace platform::prefork {
namespace {

// A worker's exit status when it could not start serving.
constexpr int kStartFailed = 3;

// The order is the severity: rank_of uses the index as the rank, so "warning" is 2 and passes a
// log set to "info", which is 1.
const std::vector<std::string> kLevels = {"debug", "info", "warning", "error", "critical"};

// An unknown level ranks as 1, the same as "info".
int rank_of(const std::string& level) {
    const auto found = std::find(kLevels.begin(), kLevels.end(), level);
    return found == kLevels.end() ? 1 : static_cast<int>(found - kLevels.begin());
}

// The steady clock does not jump when the system time is set. On Linux it is common to all
// processes, so the master can compare a worker's stamp with its own reading.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The result refers into `value`, so it is valid only as long as the caller's value is.
const json& json_of(const std::string& name, const OptionValue& value) {
    if (!std::holds_alternative<json>(value))
        throw std::invalid_argument("server setting " + name + ": a hook is no value for it");
    return std::get<json>(value);
}

// Takes JSON integers from `lowest` to 1000000, so the value fits an int; 2.5, "2" and true are
// refused.
int whole_number(const std::string& name, const OptionValue& value, int lowest) {
    const json& v = json_of(name, value);
    if (!v.is_number_integer() || v.get<long long>() < lowest || v.get<long long>() > 1000000)
        throw std::invalid_argument("server setting " + name + ": a whole number from " +
                                    std::to_string(lowest) + " is needed");
    return v.get<int>();
}

std::string text(const std::string& name, const OptionValue& value) {
    const json& v = json_of(name, value);
    if (!v.is_string() || v.get_ref<const std::string&>().empty())
        throw std::invalid_argument("server setting " + name + ": a text is needed");
    return v.get<std::string>();
}

// Linux keeps 15 characters and a terminator for this name, so a longer one is cut here.
void set_title(const std::string& name) {
    ::prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}

// The worker's TERM, INT and QUIT reach its stopping thread through a pipe.
int stop_pipe[2] = {-1, -1};

// Runs in signal context, so it does no more than write one byte, which is allowed there. errno is
// put back because the interrupted code may be about to read it.
void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 's';
    [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
    errno = saved;
}

// The master blocks this set and waits on it; a worker unblocks the same set once its handlers are
// in place. SIGCHLD is in it so that a worker's end wakes the master at once.
sigset_t master_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGCHLD, SIGHUP}) sigaddset(&set, sig);
    return set;
}

}  // namespace

// Has to agree with the branches of set(): a name added to one is needed in the other, or known()
// and set() disagree.
const std::vector<std::string>& Settings::names() {
    static const std::vector<std::string> all = {
        "proc_name",        "bind",    "worker_class", "workers",  "worker_connections", "timeout",
        "graceful_timeout", "backlog", "loglevel",     "errorlog", "post_fork"};
    return all;
}

bool Settings::known(const std::string& name) {
    const auto& all = names();
    return std::find(all.begin(), all.end(), name) != all.end();
}

// A refused value leaves the setting as it was, because each field is assigned after its check or,
// for bind, put back.
void Settings::set(const std::string& name, const OptionValue& value) {
    if (name == "proc_name") {
        proc_name = text(name, value);
    } else if (name == "bind") {
        // address() reads the field itself, so the new text is stored first and the old one
        // restored if it does not parse.
        const std::string before = bind;
        bind = text(name, value);
        try {
            address();
        } catch (...) {
            bind = before;
            throw;
        }
    } else if (name == "worker_class") {
        const std::string kind = text(name, value);
        if (kind != kThreadedWorker)
            throw std::invalid_argument(std::string("server setting worker_class: only \"") +
                                        kThreadedWorker + "\" workers are served");
        worker_class = kind;
    } else if (name == "workers") {
        workers = whole_number(name, value, 1);
    } else if (name == "worker_connections") {
        worker_connections = whole_number(name, value, 1);
    } else if (name == "timeout") {
        timeout = whole_number(name, value, 0);
    } else if (name == "graceful_timeout") {
        graceful_timeout = whole_number(name, value, 0);
    } else if (name == "backlog") {
        backlog = whole_number(name, value, 1);
    } else if (name == "loglevel") {
        const std::string level = text(name, value);
        if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end())
            throw std::invalid_argument(
                "server setting loglevel: one of debug, info, warning, error, critical");
        loglevel = level;
    } else if (name == "errorlog") {
        errorlog = text(name, value);
    } else if (name == "post_fork") {
        // A Hook that holds no function is refused too, as calling it would throw.
        if (!std::holds_alternative<Hook>(value) || !std::get<Hook>(value))
            throw std::invalid_argument("server setting post_fork: a hook is needed");
        post_fork = std::get<Hook>(value);
    } else {
        throw std::invalid_argument("no server setting " + name);
    }
}

std::pair<std::string, int> Settings::address() const {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8000"
    // gives the host "::1" and the port 8000.
    const auto colon = bind.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == bind.size())
        throw std::invalid_argument("server setting bind: \"host:port\" is needed");
    std::string host = bind.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port_text = bind.substr(colon + 1);
    // At most five digits reach stoi, so it cannot overflow; 99999 gets through here and fails the
    // range check below.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit))
        throw std::invalid_argument("server setting bind: the port is no number");
    const int port = std::stoi(port_text);
    if (port < 1 || port > 65535) throw std::invalid_argument("server setting bind: no such port");
    return {host, port};
}

// Starts from fresh defaults, so a second call drops what was set before.
void BaseApplication::init() {
    settings_ = Settings{};
    load_config();
}

// The Master takes a copy of the settings, so later changes through cfg() do not reach a running
// server.
void BaseApplication::run() {
    Master arbiter(*this, settings_);
    arbiter.run();
}

// The master's record of one worker. Copying it copies just the pointer to the mapping; reap()
// unmaps it when it drops the record, and the destructor unmaps those still listed.
struct Master::Running {
    Worker worker;
    volatile long long* beat;  // shared with the worker: its last sign of life (ms)
    bool killed = false;
};

// pid_ is taken here, before any fork, so that a worker can later compare it with its parent's
// pid.
Master::Master(BaseApplication& application, const Settings& settings)
    : application_(application), settings_(settings), pid_(::getpid()), running_(new std::vector<Running>) {
    log_rank_ = rank_of(settings_.loglevel);
    if (settings_.errorlog != "-") {
        // Append mode puts each write at the end of the file, as the master and its workers share
        // this descriptor. O_NOFOLLOW makes the open fail when the path's last part is a symbolic
        // link.
        log_fd_ =
            ::open(settings_.errorlog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (log_fd_ < 0)
            throw std::runtime_error("cannot open the server log " + settings_.errorlog + ": " +
                                     std::strerror(errno));
    }
}

Master::~Master() {
    for (auto& r : *running_) ::munmap(const_cast<long long*>(r.beat), sizeof(long long));
    delete running_;
    // Standard error, the default descriptor 2, is left open.
    if (log_fd_ > 2) ::close(log_fd_);
}

// Both master and workers call this; getpid() is asked for each line, so the line names the
// process that wrote it.
void Master::log(const std::string& level, const std::string& message) const {
    if (rank_of(level) < log_rank_) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[64] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
    std::string upper = level;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string line =
        "[" + std::string(stamp) + "] [" + std::to_string(::getpid()) + "] [" + upper + "] " + message + "\n";
    // write() may take just part of the line, so the loop goes on from there. On an error the rest
    // of the line is dropped, so a failing log does not stop the server.
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(log_fd_, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void Master::run() {
    // Blocked before the first fork, so that a signal stays pending until sigtimedwait takes it,
    // and a new worker starts with the signals held back until its handlers are set.
    const sigset_t signals = master_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &signals, &before);
    set_title(settings_.proc_name);
    const auto [host, port] = settings_.address();
    log("info", "Server starting: " + settings_.proc_name);
    log("debug", "Settings:");
    log("debug", "  proc_name: " + settings_.proc_name);
    log("debug", "  bind: " + settings_.bind);
    log("debug", "  worker_class: " + settings_.worker_class);
    log("debug", "  workers: " + std::to_string(settings_.workers));
    log("debug", "  worker_connections: " + std::to_string(settings_.worker_connections));
    log("debug", "  timeout: " + std::to_string(settings_.timeout));
    log("debug", "  graceful_timeout: " + std::to_string(settings_.graceful_timeout));
    log("debug", "  backlog: " + std::to_string(settings_.backlog));
    log("debug", "  loglevel: " + settings_.loglevel);
    log("debug", "  errorlog: " + settings_.errorlog);
    log("debug", std::string("  post_fork: ") + (settings_.post_fork ? "set" : "none"));
    platform::http_server::App& app = application_.load();
    // Binding comes before any fork so that all workers inherit the one socket. Workers call
    // load() again, so it has to return this same App for them to serve on it.
    app.bind(host, port, settings_.backlog);
    log("info", "Serving on http://" + settings_.bind + " (master " + std::to_string(pid_) + ")");
    log("info", "Worker kind: " + settings_.worker_class);

    bool stopping = false;
    while (!stopping) {
        reap();
        // A worker that cannot start would fail again at once: stop instead
        // of starting one after another.
        if (start_failed_) break;
        kill_silent();
        while (static_cast<int>(running_->size()) < settings_.workers) spawn_worker();
        // The wait ends after 200 ms at the latest, so silent workers are looked for even when no
        // signal comes. A time-out returns -1 and SIGCHLD or SIGHUP match no stop signal, so the
        // loop just goes round again.
        timespec wait{0, 200 * 1000 * 1000};
        const int sig = ::sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGQUIT) {
            const char* name = sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "QUIT";
            log("info", std::string("Stopping on signal ") + name);
            stopping = true;
        }
    }
    // Also reached after a failed start, so the remaining workers are ended before run() throws.
    stop_workers();
    log("info", "Server stopped");
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (start_failed_) throw std::runtime_error("a worker could not start: see " + settings_.errorlog);
}

// Maps the shared number, forks, and records the child in the master's list. The mapping must be
// MAP_SHARED and exist before the fork, or the worker's writes would stay in its own memory.
void Master::spawn_worker() {
    void* shared =
        ::mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("cannot map a worker's sign of life");
    // Stamped with the current time so that a new worker has the whole timeout before its first
    // sign of life is due.
    auto* beat = static_cast<volatile long long*>(shared);
    *beat = now_ms();
    // The count goes up before the fork, so a failed fork uses up a number.
    Worker worker{0, ++age_};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::munmap(shared, sizeof(long long));
        log("error", std::string("Cannot start a worker: ") + std::strerror(errno));
        return;
    }
    if (pid == 0) {
        worker.pid = ::getpid();
        // Ends the process itself and does not return, so the child never gets back into the
        // master's loop.
        serve_in_worker(worker, beat);
        ::_exit(0);
    }
    worker.pid = pid;
    running_->push_back(Running{worker, beat});
    log("info", "Worker " + std::to_string(pid) + " started");
}

// The life of a worker after the fork: tie it to the master, set up signals, run the hook, serve,
// exit. It leaves through _exit, which skips the destructors and exit handlers inherited from the
// master.
void Master::serve_in_worker(Worker worker, volatile long long* beat) {
    int code = 0;
    try {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        // A master that died before the prctl call sends no signal any more; the changed parent
        // pid shows that case.
        if (::getppid() != pid_) ::_exit(0);
        set_title(settings_.proc_name);
        // The pipe has to exist before the handlers are installed, as they write to it.
        if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the stop pipe");
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGQUIT}) ::sigaction(sig, &action, nullptr);
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGCHLD, SIG_DFL);
        // Unblocked after the handlers are set: a TERM that came in meanwhile now goes into the
        // pipe instead of ending the process by default.
        const sigset_t signals = master_signals();
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        // Runs before the stopping thread and the server start. A stop signal during the hook
        // waits as a byte in the pipe, and a std::exception from the hook counts as a failed
        // start.
        if (settings_.post_fork) settings_.post_fork(*this, worker);
        platform::http_server::App& app = application_.load();
        // Static because the detached thread may still read it after this block is left.
        static std::atomic<bool> served{false};
        // Waits for a byte in a thread of its own, because stopping the server is too much work
        // for a signal handler.
        std::thread stopper([&app] {
            char byte = 0;
            while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            // A stop that comes before the server runs must not be lost.
            while (!served) {
                app.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        stopper.detach();
        platform::http_server::App::ServeOptions options;
        options.threads = static_cast<std::size_t>(settings_.worker_connections);
        // Writes to the mapping that kill_silent() reads in the master.
        options.on_alive = [beat] { *beat = now_ms(); };
        app.serve_bound(options);
        served = true;
        log("info", "Worker " + std::to_string(worker.pid) + " stopped");
    } catch (const std::exception& error) {
        log("error",
            "Worker " + std::to_string(::getpid()) + " could not start: " + std::string(error.what()));
        // reap() in the master recognises this status and ends the whole server instead of
        // starting a replacement.
        code = kStartFailed;
    }
    ::_exit(code);
}

// Loops because several ended workers may raise a single SIGCHLD. WNOHANG keeps it from blocking:
// 0 means none has ended yet, -1 that there is no child or the call failed.
void Master::reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        const auto found = std::find_if(running_->begin(), running_->end(),
                                        [pid](const Running& r) { return r.worker.pid == pid; });
        // A child that is not in the list, such as one started by the application, is collected
        // and otherwise ignored.
        if (found == running_->end()) continue;
        const std::string who = "Worker " + std::to_string(pid);
        if (WIFSIGNALED(status)) {
            // An end the master brought about itself is expected and logged lower than one from
            // elsewhere.
            log(found->killed ? "info" : "warning",
                who + " was ended by signal " + std::to_string(WTERMSIG(status)));
        } else if (WEXITSTATUS(status) == kStartFailed) {
            log("error", who + " could not start");
            start_failed_ = true;
        } else if (WEXITSTATUS(status) != 0) {
            log("error", who + " exited with code " + std::to_string(WEXITSTATUS(status)));
        } else {
            log("info", who + " exited");
        }
        ::munmap(const_cast<long long*>(found->beat), sizeof(long long));
        // Shortens the list, which is what makes run() start a replacement. The iterator is
        // invalid afterwards, so the mapping is released first.
        running_->erase(found);
    }
}

// Sends the kill but leaves the record in place; reap() removes it once the process has ended. A
// timeout of 0 turns the check off.
void Master::kill_silent() {
    if (settings_.timeout <= 0) return;
    const long long now = now_ms();
    for (auto& r : *running_) {
        // With a timeout of 30, a silence of 30000 ms is still accepted and 30001 ms is not.
        // Workers already killed are skipped, so they are not logged again while waiting to be
        // reaped.
        if (r.killed || now - *r.beat <= settings_.timeout * 1000LL) continue;
        log("critical", "Worker " + std::to_string(r.worker.pid) + " gave no sign of life for " +
                            std::to_string(settings_.timeout) + " s: killing it");
        ::kill(r.worker.pid, SIGKILL);
        r.killed = true;
    }
}

// Asks all workers at once, so they share one grace period rather than having one each. Nothing is
// respawned here, so the list only shrinks. A graceful_timeout of 0 goes straight to the kill.
void Master::stop_workers() {
    for (const auto& r : *running_) ::kill(r.worker.pid, SIGTERM);
    const long long until = now_ms() + settings_.graceful_timeout * 1000LL;
    while (!running_->empty() && now_ms() < until) {
        reap();
        if (running_->empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& r : *running_) {
        log("warning", "Worker " + std::to_string(r.worker.pid) + " did not stop in time: killing it");
        ::kill(r.worker.pid, SIGKILL);
        r.killed = true;
    }
    // SIGKILL cannot be caught or ignored, so this waits without a deadline until each worker has
    // been reaped.
    while (!running_->empty()) {
        reap();
        if (!running_->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace platform::prefork
