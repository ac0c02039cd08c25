// Loads the periodic schedule the way every process does and prints it, or
// runs the periodic scheduler on a simulated clock and prints what it sends:
//
//   taskclock_probe table
//   taskclock_probe beat <start, Unix seconds> <end, Unix seconds> [failing sends]
//   taskclock_probe stepped <start, Unix seconds> <seconds> <wall clock step, seconds>
//
// One JSON text per line on standard output; a failure goes to standard
// error with exit status 1.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "platform/json_text.hpp"
#include "platform/schedule_store.hpp"
#include "tasks/taskclock.hpp"

using namespace tasks::taskclock;
using platform::beat::Clock;
using platform::beat::Instant;

namespace {

void print_table() {
    TaskScheduler scheduler;
    for (const auto& [name, entry] : scheduler.schedulers()) {
        json line = {{"name", name},
                     {"task", entry.task},
                     {"schedule", platform::beat::to_json(entry.schedule)},
                     {"args", entry.args.value_or(json(nullptr))},
                     {"kwargs", entry.kwargs}};
        std::cout << platform::json_text::compact(line) << "\n";
    }
}

void run_simulated_beat(long long start, long long end, int failing_sends) {
    Instant now = Clock::from_time_t(start);
    const Instant until = Clock::from_time_t(end);
    std::atomic<bool> stop{false};
    BeatOptions options;
    options.stop = &stop;
    options.now = [&] { return now; };
    options.sleep_until = [&](Instant when) {
        now = std::max(now, when);
        if (now >= until) stop = true;
    };
    options.send = [&](const std::string& task, const json& args, const json& kwargs, std::optional<double>) {
        if (failing_sends > 0) {
            --failing_sends;
            throw std::runtime_error("Connection refused");
        }
        std::cout << platform::json_text::compact({{"at", platform::schedule_store::utc_text(now)},
                                                   {"task", task},
                                                   {"args", args},
                                                   {"kwargs", kwargs}})
                  << "\n";
    };
    options.log = [](const std::string& line) { std::cerr << line << "\n"; };
    run_beat(options);
}

// The beat as it sleeps for real, on a steady clock and a wall clock of
// the probe's own: each sleep passes on both, and the sleep that passes the
// first 30 s also steps the wall clock by `step` seconds. Prints each send
// with the steady seconds since the start, up to and with the last second.
void run_stepped_beat(long long start, long long seconds, long long step) {
    Instant wall = Clock::from_time_t(start);
    const std::chrono::steady_clock::time_point begin{std::chrono::hours(1)};
    auto steady = begin;
    bool stepped = false;
    std::atomic<bool> stop{false};
    BeatOptions options;
    options.stop = &stop;
    options.now = [&] { return wall; };
    options.steady_now = [&] { return steady; };
    options.sleep_for = [&](Clock::duration span) {
        span = std::max(span, Clock::duration::zero());
        steady += span;
        wall += span;
        if (!stepped && steady - begin >= std::chrono::seconds(30)) {
            wall += std::chrono::seconds(step);
            stepped = true;
        }
        if (steady - begin > std::chrono::seconds(seconds)) stop = true;
    };
    options.send = [&](const std::string& task, const json&, const json&, std::optional<double>) {
        const double after = std::chrono::duration<double>(steady - begin).count();
        std::cout << platform::json_text::compact({{"after", after}, {"task", task}}) << "\n";
    };
    options.log = [](const std::string& line) { std::cerr << line << "\n"; };
    run_beat(options);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "table") {
            print_table();
        } else if (mode == "stepped" && argc >= 5) {
            run_stepped_beat(std::stoll(argv[2]), std::stoll(argv[3]), std::stoll(argv[4]));
        } else if (mode == "beat" && argc >= 4) {
            run_simulated_beat(std::stoll(argv[2]), std::stoll(argv[3]), argc > 4 ? std::stoi(argv[4]) : 0);
        } else {
            std::cerr << "usage: taskclock_probe table | beat <start> <end> [failing sends] |"
                         " stepped <start> <seconds> <step>\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
