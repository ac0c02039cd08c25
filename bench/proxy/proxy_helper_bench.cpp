// Answers per second of the captive-portal helper (the launcher squid
// starts) over a socket pair against redis-server, with 1, 20 and 100 lines
// in flight, with and without its heap trims (VESK_HELPER_SKIP_TRIM=1 in its
// environment); p50 and p99 of the time from a line to its answer. Half of
// the addresses are logged in. Run it with tools/bench-with-servers.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/redis.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Finds the launcher from the running program's own path, whatever the working directory: a
// program at build/bench/x starts build/bin/vesk-captive-acl.
std::string launcher() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
            "vesk-captive-acl")
        .string();
}

class Helper {
public:
    explicit Helper(bool trims) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        // The parent keeps one end; the other becomes both standard input and standard output of
        // the child, so lines and answers share one socket.
        fd_ = pair[0];
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pair[1], 0);
            ::dup2(pair[1], 1);
            // Set after the fork, so only the child sees it and later runs with trims are not
            // affected.
            if (!trims) ::setenv("VESK_HELPER_SKIP_TRIM", "1", 1);
            const std::string program = launcher();
            ::execl(program.c_str(), "vesk-captive-acl", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pair[1]);
    }
    // Shutting down the write side gives the helper its end of input. A close alone would not,
    // because the child inherited a copy of this end at the fork. The wait then lasts until the
    // helper exits.
    ~Helper() {
        ::shutdown(fd_, SHUT_WR);
        ::waitpid(pid_, nullptr, 0);
        ::close(fd_);
    }
    void send(const std::string& text) {
        // A write may take only part of the text, so the rest is sent in further rounds; an error
        // ends the loop and drops the remainder.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads what is there (waiting for something) and returns whole lines.
    std::vector<std::string> replies() {
        std::vector<std::string> lines;
        pollfd waiting{fd_, POLLIN, 0};
        // After five seconds without data, or on an error, the caller gets an empty list.
        if (::poll(&waiting, 1, 5000) <= 0) return lines;
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
        // One read can end in the middle of a line. From "7 OK\n8 E" the first line is returned
        // and "8 E" stays in buffer_ until the next read completes it.
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            lines.push_back(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
        }
        return lines;
    }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    std::string buffer_;
};

void Answers(benchmark::State& state) {
    const auto in_flight = static_cast<int>(state.range(0));
    const bool trims = state.range(1) != 0;
    platform::redis::Pool pool({"localhost", 6379, 11});
    // Members left by an earlier run would change the share of logged-in addresses.
    pool.command({"DEL", "s_logged_in_devices"});
    std::vector<std::string> members{"SADD", "s_logged_in_devices"};
    // Only even last numbers are added, 128 of the 256 that send_one cycles through, so the lines
    // alternate between logged in and not.
    for (int i = 0; i < 256; i += 2) members.push_back("10.0.0." + std::to_string(i));
    pool.command(members);

    Helper helper(trims);
    // Send time by channel number. An entry lives until its answer arrives, so the size of the map
    // is the number of lines in flight.
    std::map<long, Clock::time_point> sent;
    std::vector<double> latencies;
    long next = 0;
    std::size_t answered = 0;
    const auto send_one = [&] {
        sent[next] = Clock::now();
        helper.send(std::to_string(next) + " 10.0.0." + std::to_string(next % 256) + "\n");
        ++next;
    };
    // One iteration fills up the lines in flight and takes one batch of answers, however many that
    // is. Speed is therefore reported from answered, not from the iteration count.
    for (auto _ : state) {
        while (static_cast<int>(sent.size()) < in_flight) send_one();
        for (const auto& line : helper.replies()) {
            const long channel = std::stol(line.substr(0, line.find(' ')));
            const auto found = sent.find(channel);
            if (found == sent.end()) continue;
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - found->second).count());
            sent.erase(found);
            ++answered;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        // Takes the sample at the rounded-down position: of 200 sorted samples, p99 is the one at
        // index 197 and p50 the one at index 99.
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
    };
    state.counters["answers_per_s"] =
        benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// Wall time is used because the helper works in another process, whose CPU time would not show up
// in this one's.
BENCHMARK(Answers)
    ->ArgNames({"in_flight", "trims"})
    ->ArgsProduct({{1, 20, 100}, {1, 0}})
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
