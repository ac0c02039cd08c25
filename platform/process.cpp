#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::process {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    Fd read, write;
};

void open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::string("pipe: ") + std::strerror(errno));
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

// One call reads at most this much, so a writer that never pauses cannot
// keep the caller from its deadline.
constexpr std::size_t drain_limit = 1 << 20;

// Reads what is available now, up to `limit` bytes; returns false at
// end-of-file.
bool drain(int fd, std::string& into, std::size_t limit = drain_limit) {
    std::array<char, 65536> buf;
    for (std::size_t taken = 0; taken < limit;) {
        const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - taken));
        if (n > 0) {
            into.append(buf.data(), static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

// What the shell wrote before it exited fits in the pipe: reading that much
// takes all of it and nothing a background job keeps writing.
bool drain_left_over(int fd, std::string& into) {
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    return drain(fd, into, capacity > 0 ? static_cast<std::size_t>(capacity) : drain_limit);
}

int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
    return wstatus;
}

using Clock = std::chrono::steady_clock;

// How long a timed-out command has between TERM and KILL.
constexpr auto kill_grace = std::chrono::seconds(1);
// How long the members of a killed group may take to be gone.
constexpr auto gone_wait = std::chrono::seconds(2);
constexpr auto gone_poll = std::chrono::milliseconds(5);

Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
}

// The shell, started in a process group of its own (the group's id is the
// shell's pid), with its output pipes and a descriptor that becomes readable
// when it exits.
struct Shell {
    pid_t pid = -1;
    Fd pidfd;
    Pipe out, err;
    bool out_open = true, err_open = true;
};

void reap(pid_t pid, int* wstatus) {
    while (::waitpid(pid, wstatus, 0) < 0 && errno == EINTR) {
    }
}

void set_common_attributes(posix_spawnattr_t& attr) {
    posix_spawnattr_init(&attr);
    sigset_t no_signals, all_default;
    sigemptyset(&no_signals);
    sigfillset(&all_default);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &all_default);
    // A group of its own, in the caller's session: a time-out can then end
    // every process the command started, and nothing else.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// Starts `words` (the program, looked up on PATH, and its arguments).
pid_t spawn_program(const std::vector<std::string>& words, posix_spawn_file_actions_t& actions) {
    posix_spawnattr_t attr;
    set_common_attributes(attr);
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw SpawnError("cannot start " + words[0] + ": " + std::strerror(rc));
    return pid;
}

pid_t spawn_shell(const char* script, posix_spawn_file_actions_t& actions) {
    return spawn_program({"/bin/sh", "-c", script}, actions);
}

void start(Shell& shell, const std::vector<std::string>& words) {
    open_pipe(shell.out);
    open_pipe(shell.err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, shell.out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, shell.err.write.get(), 2);
    try {
        shell.pid = spawn_program(words, actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    shell.out.write.reset();
    shell.err.write.reset();

    shell.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, shell.pid, 0)));
    if (shell.pidfd.get() < 0) {
        const int saved = errno;
        // Without the descriptor there is no time-out: the command is not
        // left running unwatched.
        ::kill(-shell.pid, SIGKILL);
        reap(shell.pid, nullptr);
        throw SpawnError(std::string("pidfd_open: ") + std::strerror(saved));
    }
    ::fcntl(shell.out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(shell.err.read.get(), F_SETFL, O_NONBLOCK);
}

// Collects output until the shell exits (true) or the deadline passes
// (false).
bool collect_until(Shell& shell, Clock::time_point deadline, Result& result) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        std::array<pollfd, 3> fds{{{shell.pidfd.get(), POLLIN, 0},
                                   {shell.out_open ? shell.out.read.get() : -1, POLLIN, 0},
                                   {shell.err_open ? shell.err.read.get() : -1, POLLIN, 0}}};
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (ready < 0 && errno != EINTR) return false;
        if (fds[1].revents) shell.out_open = drain(shell.out.read.get(), result.out);
        if (fds[2].revents) shell.err_open = drain(shell.err.read.get(), result.err);
        if (fds[0].revents) return true;
    }
}

// True while a process other than a zombie may be left in the group. The
// group's id cannot be taken by another group while its leader (the shell)
// is not reaped, and afterwards only signal 0 is sent to it.
bool group_exists(pid_t group) {
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

// Ends a command that outlived its time-out: TERM to its group, a short
// grace (cut short once the shell has exited and nothing holds its output
// pipes any more), KILL to the group, the shell reaped, and a bounded wait
// until the group's other processes are gone as well. Only then may the
// caller act on the assumption that the command does nothing any more.
void end_group(Shell& shell, Result& result) {
    ::kill(-shell.pid, SIGTERM);
    const auto grace_end = Clock::now() + kill_grace;
    bool exited = false;
    while (Clock::now() < grace_end && (!exited || shell.out_open || shell.err_open)) {
        if (exited) {
            // Only the pipes are left to watch.
            std::array<pollfd, 2> fds{{{shell.out_open ? shell.out.read.get() : -1, POLLIN, 0},
                                       {shell.err_open ? shell.err.read.get() : -1, POLLIN, 0}}};
            ::poll(fds.data(), fds.size(), static_cast<int>(gone_poll.count()));
            if (fds[0].revents) shell.out_open = drain(shell.out.read.get(), result.out);
            if (fds[1].revents) shell.err_open = drain(shell.err.read.get(), result.err);
        } else {
            exited = collect_until(shell, grace_end, result);
        }
    }
    ::kill(-shell.pid, SIGKILL);
    int wstatus = 0;
    reap(shell.pid, &wstatus);
    result.status = decode_status(wstatus);
    const auto gone_end = Clock::now() + gone_wait;
    while (group_exists(shell.pid) && Clock::now() < gone_end) std::this_thread::sleep_for(gone_poll);
}

// Output that background jobs write after the shell has exited must have a
// reader, or their next write ends them with SIGPIPE. A pipe some job still
// holds open goes to a small reader of its own (cat into /dev/null, in a
// process group of its own) that lives exactly as long as the writers do,
// whether or not the caller's process lives on. The reader's own shell exits
// at once and is reaped here.
void hand_over_to_reader(const Shell& shell) {
    // The reader blocks on its pipe; the descriptions were non-blocking for
    // this process's poll loop.
    for (const auto& [open, fd] :
         {std::pair{shell.out_open, shell.out.read.get()}, std::pair{shell.err_open, shell.err.read.get()}}) {
        if (open) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    std::string script;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (shell.out_open) {
        posix_spawn_file_actions_adddup2(&actions, shell.out.read.get(), 3);
        script += "/bin/cat <&3 >/dev/null 3<&- 4<&- & ";
    }
    if (shell.err_open) {
        posix_spawn_file_actions_adddup2(&actions, shell.err.read.get(), 4);
        script += "/bin/cat <&4 >/dev/null 3<&- 4<&- & ";
    }
    if (!script.empty()) {
        try {
            reap(spawn_shell(script.c_str(), actions), nullptr);
        } catch (const SpawnError&) {
            // No reader: the jobs meet a closed pipe, as they would anyway
            // once this process ends.
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

Result run(const std::vector<std::string>& words, double timeout_seconds) {
    Shell shell;
    start(shell, words);
    Result result;
    if (!collect_until(shell, deadline_after(timeout_seconds), result)) {
        result.timed_out = true;
        end_group(shell, result);
    } else {
        int wstatus = 0;
        reap(shell.pid, &wstatus);
        result.status = decode_status(wstatus);
    }
    // The shell has ended: take what it left in the pipes, not what its
    // background jobs may write later.
    if (shell.out_open) shell.out_open = drain_left_over(shell.out.read.get(), result.out);
    if (shell.err_open) shell.err_open = drain_left_over(shell.err.read.get(), result.err);
    hand_over_to_reader(shell);
    return result;
}

}  // namespace

Result run_shell(const std::string& command, double timeout_seconds) {
    return run({"/bin/sh", "-c", command}, timeout_seconds);
}

Result run_args(const std::vector<std::string>& argv, double timeout_seconds) {
    if (argv.empty() || argv[0].empty()) throw SpawnError("no program to start");
    return run(argv, timeout_seconds);
}

std::string shell_quote(std::string_view value) {
    if (value.empty()) return "''";
    bool safe = true;
    for (char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        (c != '\0' && std::strchr("@%+=:,./-_", c) != nullptr);
        if (!ok) {
            safe = false;
            break;
        }
    }
    if (safe) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

}  // namespace platform::process
