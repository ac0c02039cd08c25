// Sends the no-op task with our client and prints, as one JSON line, the
// end-to-end rate of a burst and the round trip of one call at a time.
//
//   taskq_bench_sender <burst size> <round trips>

#include <algorithm>
#include <iostream>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/taskq/app.hpp"

namespace {

using namespace platform::taskq;
using Steady = std::chrono::steady_clock;

double burst_rate(App& app, int count) {
    std::vector<std::string> ids, keys;
    for (int i = 0; i < count; ++i) {
        ids.push_back(new_id());
        keys.push_back(result_key(ids.back()));
    }
    // Subscribed to every result before the first send: none can be missed.
    platform::redis::Subscriber results(app.backend().endpoint());
    for (std::size_t i = 0; i < keys.size(); i += 500)
        results.subscribe({keys.begin() + i, keys.begin() + std::min(keys.size(), i + 500)});
    const auto start = Steady::now();
    // Sent in batches of 100 calls per round trip to the broker.
    for (std::size_t i = 0; i < ids.size(); i += 100) {
        std::vector<App::Call> calls;
        for (std::size_t j = i; j < std::min(ids.size(), i + 100); ++j) {
            App::Call call{"bench.noop"};
            call.options.task_id = ids[j];
            calls.push_back(std::move(call));
        }
        app.send_many(calls);
    }
    for (int received = 0; received < count;)
        if (results.next(std::chrono::seconds(30))) ++received;
        else throw std::runtime_error("results stopped coming");
    return count / std::chrono::duration<double>(Steady::now() - start).count();
}

std::vector<double> round_trips(App& app, int count) {
    std::vector<double> millis;
    for (int i = 0; i < count; ++i) {
        const auto start = Steady::now();
        app.send_task("bench.noop", json::object()).wait(10);
        millis.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    }
    std::sort(millis.begin(), millis.end());
    return millis;
}

}  // namespace

int main(int argc, char** argv) {
    const int burst = argc > 1 ? std::stoi(argv[1]) : 5000;
    const int trips = argc > 2 ? std::stoi(argv[2]) : 1000;
    App app("bench.sender");
    app.conf().broker_url = "redis://localhost/3";
    app.conf().result_backend = "redis://localhost/4";
    const double rate = burst_rate(app, burst);
    const auto millis = round_trips(app, trips);
    const auto at = [&](double q) { return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))]; };
    std::cout << platform::json_text::compact(json{{"tasks_per_s", rate}, {"p50_ms", at(0.5)}, {"p99_ms", at(0.99)}})
              << std::endl;
}
