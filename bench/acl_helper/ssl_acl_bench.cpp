// Answers per second of the SSL-exemption helper over a pipe, with 10, 1,000
// and 10,000 networks of mixed lengths in the set noinspection and the
// client in none of them, beside `ipset test noinspection ADDR` run once per
// request. It makes and fills the set itself, so it needs root in a network
// namespace of its own: run it through bench/acl_helper/run.sh.
//
//   ssl_acl_bench HELPER [SIZE...]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// Measures the same membership question asked in two ways and prints one table row for each set
// size. The set is filled first, then a fresh helper process is started for the batched
// measurement and another for the one-at-a-time measurement, and last a new ipset process is run
// per request. One Helper object owns one child and the two pipe ends that reach it, and its
// requests and answers are matched by count alone. Failures are thrown and end the program with
// status 1, as a missed target does.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// A miss is the costly case: a helper that stops at the first matching network has to go through
// the whole set before it can answer OK.
const char* const kClient = "192.0.2.1";  // outside 10.0.0.0/8, where every network lies
// The time is checked only between batches, so a measurement can run a little over; the rates
// divide by the time really taken.
constexpr auto kMinimumRun = std::chrono::seconds(2);

// Finds the program through PATH, waits for it and gives its exit status, or -1 when a signal
// ended it. Only a failed start throws; a non-zero status is left to the caller, since for some
// commands it is the expected answer.
int run(const std::vector<std::string>& command, bool quiet = true) {
    // The pointers borrow the strings of `command`, which outlive the spawn, and the closing null
    // marks the end of the list.
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + command[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `count` distinct networks inside 10.0.0.0/8, lengths 12 to 31.
void fill_set(std::size_t count) {
    // The status is ignored because there may be no set to destroy. A set that could not be
    // removed makes the create below fail.
    run({"ipset", "destroy", "noinspection"});
    if (run({"ipset", "create", "noinspection", "hash:net", "maxelem", "100000"}) != 0)
        throw std::runtime_error("cannot create the set noinspection (root in a network namespace?)");
    // Seeding with the count gives the same networks on each run with the same size.
    std::mt19937 random(static_cast<unsigned>(count));
    std::set<std::string> networks;
    // Random draws can repeat a network; the std::set drops repeats, so the loop counts distinct
    // entries and not draws.
    while (networks.size() < count) {
        const unsigned length = 12 + random() % 20;
        const std::uint32_t address = (10u << 24 | (random() & 0xffffffu)) & (~0u << (32 - length));
        networks.insert(std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
                        std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255) + "/" +
                        std::to_string(length));
    }
    const char* path = "/tmp/ssl_acl_bench.restore";
    FILE* file = std::fopen(path, "w");
    for (const auto& network : networks) std::fprintf(file, "add noinspection %s\n", network.c_str());
    // Closing flushes the buffered lines, which must be in the file before ipset reads it.
    std::fclose(file);
    if (run({"ipset", "restore", "-!", "-f", path}) != 0) throw std::runtime_error("ipset restore failed");
}

class Helper {
public:
    explicit Helper(const std::string& program) {
        int input[2];
        int output[2];
        // Close-on-exec removes the four original descriptors from the child, while the copies
        // that dup2 puts on 0 and 1 stay open. If the child kept the write end of its own input,
        // it would never see the end of input.
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            execl(program.c_str(), program.c_str(), nullptr);
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that
            // the child copied from the parent.
            _exit(127);
        }
        // The parent gives up the child's ends, so that a helper that dies shows up here as a
        // failed write or an end of file instead of an endless wait.
        close(input[0]);
        close(output[1]);
        in_ = input[1];
        out_ = output[0];
    }
    // The order matters: closing the input is what ends the helper, so waiting for it first would
    // block for good.
    ~Helper() {
        close(in_);
        close(out_);
        waitpid(pid_, nullptr, 0);
    }

    // Sends `count` requests in one write and reads their answers; gives
    // the number of ERR answers (which must be none here).
    std::size_t exchange(std::size_t count) {
        // The whole batch is written before any answer is read, so requests and answers must fit
        // in the pipes. 256 requests of at most 18 bytes make 4,608 bytes.
        std::string requests;
        for (std::size_t i = 0; i < count; ++i)
            requests += std::to_string(++sequence_ % 10000000) + " " + kClient + "\n";
        // A write to a pipe may take only part of the data; the loop sends the rest.
        for (std::size_t done = 0; done < requests.size();) {
            const ssize_t wrote = write(in_, requests.data() + done, requests.size() - done);
            if (wrote <= 0) throw std::runtime_error("the helper stopped reading");
            done += static_cast<std::size_t>(wrote);
        }
        std::size_t answers = 0;
        std::size_t exempt = 0;
        while (answers < count) {
            const ssize_t got = read(out_, buffer_, sizeof buffer_);
            if (got <= 0) throw std::runtime_error("the helper ended");
            for (ssize_t i = 0; i < got; ++i) {
                // Of the answers OK, BH and ERR, only ERR contains an E, so counting that letter
                // works even when a read cuts a line in two.
                if (buffer_[i] == 'E') ++exempt;
                if (buffer_[i] == '\n') ++answers;
            }
        }
        return exempt;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::size_t sequence_ = 0;
    char buffer_[65536];
};

// Answers per second, sending `batch` requests at a time.
double helper_rate(const std::string& program, std::size_t batch) {
    Helper helper(program);
    helper.exchange(1);  // start-up and the first listing are not measured
    std::size_t answers = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kMinimumRun) {
        if (helper.exchange(batch) != 0)
            throw std::runtime_error("a client outside every network was exempt");
        answers += batch;
    }
    return answers / std::chrono::duration<double>(Clock::now() - start).count();
}

// Each round includes starting and reaping a process. Status 0 would mean that the address is in
// the set.
double ipset_test_rate() {
    std::size_t runs = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kMinimumRun) {
        if (run({"ipset", "test", "noinspection", kClient}) == 0)
            throw std::runtime_error("ipset test found the client");
        ++runs;
    }
    return runs / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s HELPER [SIZE...]\n", argv[0]);
        return 2;
    }
    // Without this, writing to a helper that has ended would kill the benchmark; now write fails
    // and exchange throws.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10, 1000, 10000};
    try {
        std::printf("%10s  %22s  %22s  %22s\n", "networks", "helper, 256 in flight", "helper, one at a time",
                    "ipset test per request");
        bool met = true;
        for (const std::size_t size : sizes) {
            fill_set(size);
            const double pipelined = helper_rate(argv[1], 256);
            const double single = helper_rate(argv[1], 1);
            const double tested = ipset_test_rate();
            std::printf("%10zu  %20.0f/s  %20.0f/s  %20.0f/s\n", size, pipelined, single, tested);
            std::fflush(stdout);
            // Only the batched rate is held against a target, and only for the sizes 10 and 1000;
            // other sizes leave the verdict as it is.
            if (size == 10 && pipelined < 50000) met = false;
            if (size == 1000 && pipelined < 1000) met = false;
        }
        std::printf("targets (>= 50,000/s with 10 networks, >= 1,000/s with 1,000): %s\n",
                    met ? "met" : "NOT met");
        run({"ipset", "destroy", "noinspection"});
        return met ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ssl_acl_bench: %s\n", error.what());
        return 1;
    }
}
