#pragma once
// Runs a piece of a test in a forked child process, for what can happen only
// once per process (first-time set-ups, process-wide pools, hooks). The child
// hands back one text; an exception in the child comes back as
// "exception: <what()>".

#include <sys/wait.h>
#include <unistd.h>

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
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) answer += " [child ended by signal " + std::to_string(WTERMSIG(status)) + "]";
    return answer;
}

}  // namespace vesk::testing
