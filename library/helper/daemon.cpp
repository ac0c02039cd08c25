#include "library/helper/daemon.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/apply.hpp"

namespace library::helper::daemon {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(10);
// How long a start waits for a lock held by something that is not a running
// daemon (a `stop` looking at the lock, a daemon that is still coming up).
constexpr auto lock_wait = std::chrono::seconds(3);
constexpr auto kill_wait = std::chrono::seconds(5);
const fs::path pid_folder = "/tmp";

// The daemon's lock descriptor, in the daemon process only: children that
// the daemon forks close their copy, so the lock ends with the daemon.
int daemon_lock_fd = -1;

void close_lock_in_child() {
    if (daemon_lock_fd >= 0) ::close(daemon_lock_fd);
    daemon_lock_fd = -1;
}

// A process as the kernel knows it: its id and its start time (clock ticks
// since boot), which together name one process even when ids are reused.
struct Identity {
    pid_t pid = 0;
    unsigned long long started = 0;
};

std::optional<unsigned long long> start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close_paren + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") return std::nullopt;  // ended, not yet reaped
    std::string field;
    for (int i = 4; i < 22 && fields >> field; ++i) {
    }
    unsigned long long started = 0;
    if (!(fields >> started)) return std::nullopt;
    return started;
}

bool alive(const Identity& identity) {
    return identity.pid > 0 && start_time_of(identity.pid) == identity.started;
}

std::optional<Identity> read_identity(int lock_fd) {
    char text[64] = {};
    const ssize_t n = ::pread(lock_fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    Identity identity;
    if (std::sscanf(text, "%d %llu", &identity.pid, &identity.started) != 2) return std::nullopt;
    return identity;
}

bool write_identity(int lock_fd) {
    const auto started = start_time_of(::getpid());
    if (!started) return false;
    const std::string text = std::to_string(::getpid()) + " " + std::to_string(*started) + "\n";
    return ::ftruncate(lock_fd, 0) == 0 &&
           ::pwrite(lock_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// The lock and pid files live in /tmp, where anyone may put a file or a
// link at their names. A file there is believed only when this user made
// it: a regular file with one name, owned by the effective user (or by
// root, whom no one else can impersonate). Anything else is replaced.
bool trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the name if it still names the file judged untrusted (and not a
// file that another start has put there since).
void remove_untrusted(const fs::path& file, const struct stat& judged) {
    struct stat now {};
    if (::lstat(file.c_str(), &now) == 0 && same_file(now, judged)) ::unlink(file.c_str());
}

// Opens a file of the daemon's without following a link and without
// blocking on a planted FIFO; -1 with errno when there is no trusted file
// (ENOENT for one that was untrusted and has been removed, unless `flags`
// create a new one in its place).
int open_trusted(const fs::path& file, int flags) {
    constexpr int attempts = 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        struct stat st {};
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0 && trusted(st)) return fd;
            ::close(fd);
        } else {
            // A link (ELOOP), another user's file where the kernel refuses
            // to create over it (EACCES), or a folder (EISDIR): replaced; a
            // file of ours we may not open: the caller hears why.
            const int error = errno;
            if ((error != ELOOP && error != EACCES && error != EISDIR) || ::lstat(file.c_str(), &st) != 0 ||
                trusted(st)) {
                errno = error;
                return -1;
            }
        }
        remove_untrusted(file, st);
        if (!(flags & O_CREAT)) {
            errno = ENOENT;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            // No unlink takes a folder away: a new file of ours (locked
            // already) trades places with it in one step, however it is
            // filled or refilled; a file of ours there meanwhile is opened
            // at the next turn.
            try {
                const int claimed = platform::apply::claim_unfollowed(file, 0644);
                if (claimed >= 0) return claimed;
            } catch (const std::system_error& error) {
                errno = error.code().value();
                return -1;
            }
        }
    }
    errno = EEXIST;
    return -1;
}

std::optional<pid_t> read_pid_file(const fs::path& file) {
    const int fd = open_trusted(file, O_RDONLY);
    if (fd < 0) return std::nullopt;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long pid = 0;
    if (n <= 0 || std::sscanf(text, "%ld", &pid) != 1 || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Written under a temporary name and renamed, so a reader never sees half a
// number and whatever was planted at the name is replaced, not followed: a
// folder there trades places with the file.
bool write_pid_file(const fs::path& file, pid_t pid) {
    try {
        platform::apply::replace_unfollowed(file, std::to_string(pid) + "\n", 0644);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void remove_pid_file_of(const fs::path& file, pid_t pid) {
    if (read_pid_file(file) == pid) ::unlink(file.c_str());
}

// True while the name still leads to the file held: a start that replaced
// an untrusted file at the same moment may have put a newer one there.
bool still_named(const fs::path& file, int fd) {
    struct stat named {};
    struct stat held {};
    return ::lstat(file.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && same_file(named, held);
}

// Looking needs no write access, so a user who may not stop the daemon can
// still see that it runs; the daemon itself creates and writes the file.
constexpr int for_looking = O_RDONLY;
constexpr int for_holding = O_RDWR | O_CREAT;

// The lock's state as seen from outside: free (and now held by the caller
// until `release`), held by a live daemon, or held by something else.
struct LockView {
    int fd = -1;
    int open_error = 0;
    bool free = false;
    std::optional<Identity> holder;

    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

LockView look_at_lock(const fs::path& file, int open_flags) {
    LockView view;
    view.fd = open_trusted(file, open_flags);
    if (view.fd < 0) {
        view.open_error = errno;
        return view;
    }
    if (::flock(view.fd, LOCK_EX | LOCK_NB) == 0) {
        // Taken; but a file no longer under the name is no lock, and the
        // caller looks again.
        view.free = still_named(file, view.fd);
        return view;
    }
    const auto identity = read_identity(view.fd);
    if (identity && alive(*identity)) view.holder = identity;
    return view;
}

bool wait_until_gone(const Identity& identity, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (alive(identity)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
        ::signal(sig, SIG_DFL);
}

// Closes every descriptor from 3 up but the two kept.
void close_other_descriptors(int keep, int also_keep) {
    const int low = std::min(keep, also_keep);
    const int high = std::max(keep, also_keep);
    unsigned from = 3;
    for (const int kept : {low, high}) {
        if (kept < static_cast<int>(from)) continue;
        if (kept > static_cast<int>(from)) ::close_range(from, static_cast<unsigned>(kept - 1), 0);
        from = static_cast<unsigned>(kept) + 1;
    }
    ::close_range(from, ~0U, 0);
}

void redirect_standard_streams() {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
}

void report(int fd, const std::string& message) {
    (void)!::write(fd, message.data(), message.size());
}

// What the new daemon tells the start before a failure of its own (a daemon
// of the name already running is none).
constexpr char failure_mark = '!';

void report_failure(int fd, const std::string& message) {
    report(fd, failure_mark + message);
}

bool valid_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

Daemon::Daemon(std::string name) : name_(std::move(name)) {
    if (!valid_name(name_)) throw std::invalid_argument("not a daemon name: \"" + name_ + "\"");
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, close_lock_in_child); });
}

fs::path Daemon::pid_file() const {
    return pid_folder / (name_ + ".pid");
}

fs::path Daemon::lock_file() const {
    return pid_folder / (name_ + ".pid.lock");
}

std::optional<pid_t> Daemon::running_pid() const {
    LockView view = look_at_lock(lock_file(), for_looking);
    view.release();
    if (view.holder) return view.holder->pid;
    return std::nullopt;
}

bool Daemon::start() {
    start_failed_ = true;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::cerr << name_ << ": cannot start: " << std::strerror(errno) << std::endl;
        return false;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t first = ::fork();
    const int fork_error = errno;
    if (first == 0) {
        ::close(pipe_fds[0]);
        ::setsid();
        const pid_t second = ::fork();
        if (second != 0) ::_exit(second < 0 ? 1 : 0);
        become_daemon(pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    if (first > 0) {
        while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (answer == "ok") {
        start_failed_ = false;
        return true;
    }
    if (!answer.empty() && answer.front() == failure_mark)
        answer.erase(0, 1);
    else if (!answer.empty() && first >= 0)
        start_failed_ = false;
    if (first < 0) answer = std::string("fork: ") + std::strerror(fork_error);
    std::cerr << name_ << ": " << (answer.empty() ? "the daemon did not come up" : answer) << std::endl;
    return false;
}

void Daemon::become_daemon(int report_fd) {
    [[maybe_unused]] const int moved = ::chdir("/");  // so the daemon keeps no folder busy
    reset_signals();

    // The lock is taken while every descriptor inherited from the starting
    // process is still open, so its number is none of theirs: a Redis
    // connection the starter had open (and that the daemon's pool lets go
    // of) can never name it.
    const auto deadline = Clock::now() + lock_wait;
    LockView lock = look_at_lock(lock_file(), for_holding);
    while (lock.fd >= 0 && !lock.free && !lock.holder && Clock::now() < deadline) {
        lock.release();
        std::this_thread::sleep_for(poll_interval);
        lock = look_at_lock(lock_file(), for_holding);
    }
    if (lock.fd < 0) {
        report_failure(report_fd,
                       "cannot open " + lock_file().string() + ": " + std::strerror(lock.open_error));
        ::_exit(1);
    }
    if (!lock.free) {
        if (lock.holder)
            report(report_fd, "already running as process " + std::to_string(lock.holder->pid));
        else
            report_failure(report_fd, "the lock " + lock_file().string() + " stays taken");
        ::_exit(0);
    }
    close_other_descriptors(report_fd, lock.fd);
    daemon_lock_fd = lock.fd;
    if (!write_identity(daemon_lock_fd) || !write_pid_file(pid_file(), ::getpid())) {
        report_failure(report_fd, "cannot write " + pid_file().string());
        ::_exit(1);
    }
    redirect_standard_streams();
    report(report_fd, "ok");
    ::close(report_fd);

    int status = EXIT_SUCCESS;
    try {
        run();
    } catch (...) {
        status = EXIT_FAILURE;
    }
    remove_pid_file_of(pid_file(), ::getpid());
    std::exit(status);
}

bool Daemon::stop() {
    const auto deadline = Clock::now() + grace_;
    for (;;) {
        LockView lock = look_at_lock(lock_file(), for_looking);
        if (lock.fd < 0 && lock.open_error != ENOENT) {
            std::cerr << name_ << ": cannot open " << lock_file().string() << ": "
                      << std::strerror(lock.open_error) << std::endl;
            return false;
        }
        if (lock.fd < 0 || lock.free) {
            // No daemon of this name runs: whatever the pid file names is
            // not ours to signal.
            ::unlink(pid_file().c_str());
            lock.release();
            return true;
        }
        lock.release();
        if (lock.holder) {
            const Identity daemon = *lock.holder;
            if (::kill(daemon.pid, SIGTERM) != 0 && errno == EPERM) {
                std::cerr << name_ << ": not allowed to stop process " << daemon.pid << std::endl;
                return false;
            }
            if (!wait_until_gone(daemon, grace_)) {
                ::kill(daemon.pid, SIGKILL);
                if (!wait_until_gone(daemon, kill_wait)) {
                    std::cerr << name_ << ": process " << daemon.pid << " did not end" << std::endl;
                    return false;
                }
            }
            remove_pid_file_of(pid_file(), daemon.pid);
            return true;
        }
        if (Clock::now() >= deadline) {
            std::cerr << name_ << ": cannot tell which process holds " << lock_file().string() << std::endl;
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

bool Daemon::restart() {
    return stop() && start();
}

std::optional<std::string> read_trusted_file(const fs::path& file, std::size_t limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !trusted(st)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) {
            failed = true;
            break;
        }
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return text;
}

std::optional<Action> parse_action(std::string_view word) {
    if (word == "start") return Action::start;
    if (word == "stop") return Action::stop;
    if (word == "restart") return Action::restart;
    return std::nullopt;
}

bool perform(Daemon& daemon, Action action) {
    switch (action) {
        case Action::start: return daemon.start();
        case Action::stop: return daemon.stop();
        case Action::restart: return daemon.restart();
    }
    return false;
}

int exit_status_of(Daemon& daemon, Action action) {
    const bool done = perform(daemon, action);
    return !done && action != Action::stop && daemon.start_failed() ? exit_failed : exit_done;
}

void print_usage(std::ostream& out, std::string_view program, std::string_view operands) {
    out << "usage: " << program << " " << operands << std::endl;
}

void print_unknown_command(std::ostream& out) {
    out << "Unknown command" << std::endl;
}

namespace {

std::string_view program_of(int argc, const char* const argv[]) {
    return argc > 0 && argv[0] != nullptr ? std::string_view(argv[0]) : std::string_view();
}

}  // namespace

std::optional<Action> read_action(int argc, const char* const argv[], std::ostream& out) {
    if (argc != 2) {
        print_usage(out, program_of(argc, argv));
        return std::nullopt;
    }
    const auto action = parse_action(argv[1]);
    if (!action) print_unknown_command(out);
    return action;
}

int run_command_line(int argc, const char* const argv[],
                     const std::function<std::unique_ptr<Daemon>()>& make_daemon, std::ostream& out) {
    const auto action = read_action(argc, argv, out);
    if (!action) return exit_usage;
    return exit_status_of(*make_daemon(), *action);
}

int run_command_line(int argc, const char* const argv[], Daemon& daemon, std::ostream& out) {
    const auto action = read_action(argc, argv, out);
    if (!action) return exit_usage;
    return exit_status_of(daemon, *action);
}

}  // namespace library::helper::daemon
