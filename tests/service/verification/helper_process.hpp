#pragma once
// The captive-portal launcher in a child process, its channel on a socket
// pair (descriptors 0 and 1 one socket) or on two pipes, its standard error
// on a pipe of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace verification_test {

inline std::string program() {
    return (vesk::testing::build_dir() / "bin" / "vesk-captive-acl").string();
}

// The launcher in a child: `in` and `out` become its descriptors 0 and 1,
// its standard error goes to a pipe.
class Helper {
public:
    Helper(bool shared_socket) {
        int err[2];
        EXPECT_EQ(::pipe(err), 0);
        int child_in = -1, child_out = -1;
        if (shared_socket) {
            int pair[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            to_ = from_ = pair[0];
            child_in = child_out = pair[1];
        } else {
            int requests[2], replies[2];
            EXPECT_EQ(::pipe(requests), 0);
            EXPECT_EQ(::pipe(replies), 0);
            to_ = requests[1];
            child_in = requests[0];
            from_ = replies[0];
            child_out = replies[1];
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(child_in, 0);
            ::dup2(child_out, 1);
            ::dup2(err[1], 2);
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            ::execl(program().c_str(), "vesk-captive-acl", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(child_in);
        if (child_out != child_in) ::close(child_out);
        ::close(err[1]);
        err_ = err[0];
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~Helper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_input();
        if (from_ != to_) ::close(from_);
        ::close(err_);
    }

    void send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void close_input() {
        if (to_ < 0) return;
        if (to_ == from_)
            ::shutdown(to_, SHUT_WR);
        else
            ::close(to_);
        if (to_ != from_) to_ = -1;
    }

    // The next reply line (without its newline), or nothing after 10 s or
    // at the end of the helper's output.
    std::optional<std::string> reply() {
        while (true) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd waiting{from_, POLLIN, 0};
            if (::poll(&waiting, 1, 10000) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for the helper's end: its exit status, or -1 after 20 s.
    int status() {
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        }
        return -1;
    }

    std::string errors() {
        std::string text;
        char chunk[4096];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        ssize_t n = 0;
        while ((n = ::read(err_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int err_ = -1;
    std::string buffer_;
};

inline std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Waits for `condition`, testing every 50 ms, at most 20 s.
template <typename Condition>
bool wait_until(Condition condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        ::usleep(50000);
    }
    return condition();
}

}  // namespace verification_test
