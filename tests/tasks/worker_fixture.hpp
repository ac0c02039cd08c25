#pragma once
// A task worker started as its own program, a syslog socket that records
// what reaches it, and the answers published on `event_responses`.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis.hpp"
#include "platform/taskq/message.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/eventually.hpp"

namespace vesk::testing {

using json = nlohmann::ordered_json;

// Waits for `done` up to `timeout`, looking every 10 ms.
// The system log as this test process and the workers it starts see it: a
// socket of its own, shown as /dev/log in a mount namespace private to the
// process (other tests running meanwhile keep theirs).
class SyslogSink {
public:
    static SyslogSink& instance() {
        static SyslogSink sink;
        return sink;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Every datagram received so far.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has_line_containing(const std::string& text) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    SyslogSink() {
        const std::string path = (sandbox_dir() / ("syslog-" + std::to_string(::getpid()) + ".sock")).string();
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
        // The mount needs something at /dev/log to cover.
        ::close(::open("/dev/log", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        bind_privately({{path, "/dev/log"}});
        reader_ = std::thread([this] { read_until_stopped(); });
    }
    ~SyslogSink() {
        stop_ = true;
        reader_.join();
    }
    // Reads all the time, as a syslog daemon does: a datagram socket holds
    // only a few unread lines before a writer blocks, and a worker logs a line
    // for each task of its start-up burst.
    void read_until_stopped() {
        char buffer[65536];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(buffer, n);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::thread reader_;
    std::vector<std::string> lines_;
};

class WorkerProcess {
public:
    explicit WorkerProcess(std::vector<std::string> extra = {}) : extra_(std::move(extra)) { start(); }
    ~WorkerProcess() { kill(); }

    void start() {
        static int serial = 0;
        log_ = sandbox_dir() / ("worker-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log");
        std::vector<std::string> words = {(build_dir() / "bin" / "vesk-taskhub").string(),
                                          "worker",
                                          "--imports",
                                          "tests.tasks.sample_jobs",
                                          "-l",
                                          "info",
                                          "-c",
                                          "2",
                                          "--max-concurrency",
                                          "24"};
        words.insert(words.end(), extra_.begin(), extra_.end());
        if (::access(words[0].c_str(), X_OK) != 0)
            throw std::runtime_error("no worker program at " + words[0] + ": " + std::strerror(errno));
        write_file(log_, "");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
        // A worker that ends at start fails the test at once (an exception
        // ends the test body, where a failed assertion here would only end
        // this function and leave the test waiting for answers).
        if (!eventually([this] { return log().find(" ready.") != std::string::npos || exited(); })) {
            kill();
            throw std::runtime_error("the worker did not get ready: " + log());
        }
        if (pid_ <= 0) throw std::runtime_error("the worker " + describe_end(end_status_) + " at start: " + log());
    }

    std::string log() const { return read_file(log_); }

    // Warm shutdown: running tasks end first.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        return reap();
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap();
    }
    bool exited() {
        if (pid_ <= 0) return true;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            end_status_ = status;
            return true;
        }
        return false;
    }
    pid_t pid() const { return pid_; }

private:
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    std::vector<std::string> extra_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int end_status_ = 0;
};

// Answers published on `event_responses`, subscribed from construction on.
class Answers {
public:
    Answers() : subscriber_(platform::redis::Endpoint{"localhost", kRedisPort, 0}) {
        subscriber_.subscribe({"event_responses"});
    }
    std::vector<json>& all() {
        while (auto m = subscriber_.next(std::chrono::milliseconds(0))) received_.push_back(json::parse(m->data));
        return received_;
    }
    // The answer whose record has this id, waiting for it up to `timeout`.
    std::optional<json> of(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::optional<json> found;
        eventually(
            [&] {
                for (const auto& answer : all())
                    if (answer.contains("kwargs") && answer["kwargs"].value("id", "") == id) found = answer;
                return found.has_value();
            },
            timeout);
        return found;
    }

private:
    platform::redis::Subscriber subscriber_;
    std::vector<json> received_;
};

// An event record as the cloud or a sender makes it.
inline json event_record(const std::string& event, json data = json::object()) {
    const std::string id = platform::taskq::new_id();
    return json{{"id", id},
                {"correlation_id", id},
                {"initiator_event_id", nullptr},
                {"event", event},
                {"type", "request"},
                {"status", "in_progress"},
                {"sdn_id", "1"},
                {"site_id", "2"},
                {"source", {{"id", "3"}, {"type", "node"}}},
                {"destination", {{"id", "3"}, {"type", "node"}}},
                {"payload", {{"success", nullptr}, {"message", {{"code", "E1"}, {"text", ""}}}, {"data", data}}},
                {"is_async", false},
                {"timeouts", {{"delivery", nullptr}, {"task", nullptr}}},
                {"delay", 0},
                {"created_at", "2026-01-01 00:00:00"},
                {"updated_at", "2026-01-01 00:00:00"}};
}

}  // namespace vesk::testing
