#pragma once
// Runs a piece of a test in a forked child process, for what can happen only
// once per process (first-time set-ups, process-wide pools, hooks). The child
// hands back one text; an exception in the child comes back as
// "exception: <what()>".

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace vesk::testing {

inline std::string run_in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string answer;
        int code = 0;
        try {
            answer = body();
        } catch (const std::exception& error) {
            answer = std::string("exception: ") + error.what();
            code = 1;
        } catch (...) {
            answer = "exception: unknown";
            code = 1;
        }
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t n = write(pipe_fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        _exit(code);
    }
    close(pipe_fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) answer += " [child ended by signal " + std::to_string(WTERMSIG(status)) + "]";
    return answer;
}

// How a child of run_to_exit ended: its exit status (-1 when a signal ended
// it) and everything it wrote to the descriptor it was given.
struct ChildEnd {
    int status = -1;
    std::string output;
};

// Runs `body` in a forked child, giving it the writing end of a pipe; the
// child ends with status 0 when `body` returns (a body that ends the process
// itself decides the status).
inline ChildEnd run_to_exit(const std::function<void(int fd)>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipe_fds[0]);
        body(pipe_fds[1]);
        _exit(0);
    }
    close(pipe_fds[1]);
    ChildEnd end;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        end.output.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
    return end;
}

}  // namespace vesk::testing

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::testing {

// In a child process: gives it a private view of the file system in which
// each `target` shows the folder (or file) `source`.
inline void bind_privately(const std::vector<std::pair<std::string, std::string>>& source_and_target) {
    if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error("mount private failed");
    for (const auto& [source, target] : source_and_target)
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot bind " + source + " on " + target + ": " + std::strerror(errno));
}

// A private system-log socket in a child process: binds a datagram socket at
// `socket_path` and shows it as /dev/log; a thread collects every line.
class SyslogCapture {
public:
    explicit SyslogCapture(const std::string& socket_path) : path_(socket_path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        unlink(path_.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path_);
        // The mount needs something at /dev/log to cover.
        close(open("/dev/log", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        bind_privately({{path_, "/dev/log"}});
        reader_ = std::thread([this] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
                if (n < 0) continue;
                std::string line(buffer, static_cast<std::size_t>(n));
                if (line == kEnd) return;
                const std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(std::move(line));
                arrived_.notify_all();
            }
        });
    }

    ~SyslogCapture() {
        if (reader_.joinable()) lines();
        close(fd_);
    }

    // Every line received so far, in order; ends the capture.
    std::vector<std::string> lines() {
        const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        sendto(sender, kEnd, sizeof kEnd - 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        close(sender);
        reader_.join();
        return lines_;
    }

    // Waits until `times` lines containing `fragment` have arrived, without
    // ending the capture; false when they did not come within `timeout`.
    bool wait_for(const std::string& fragment, std::size_t times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] {
            std::size_t found = 0;
            for (const auto& line : lines_)
                if (line.find(fragment) != std::string::npos) ++found;
            return found >= times;
        });
    }

private:
    static constexpr char kEnd[] = "--end of capture--";
    std::string path_;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
};

}  // namespace vesk::testing
