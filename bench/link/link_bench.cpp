// Round trips through a whole node: requests produced on the node's topic,
// answers consumed from it. Started by bench/link/run.sh beside a running
// node; prints events per second and round-trip percentiles.
//
//   link_bench BOOTSTRAP TOPIC SCHEMA NODE WORKERS TRIPS BURST

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/avro.hpp"
#include "platform/kafka.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Filled by position in main, so the order of the fields has to match the order of the
// initialisers there.
struct Setup {
    std::string bootstrap, topic;
    platform::avro::Schema schema;
    long long node = 0;
};

std::string stamp() {
    // Seconds and microseconds both come from this single reading, so the two parts cannot
    // disagree when a second turns over between them.
    const auto now = std::chrono::system_clock::now();
    const auto t = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[48];
    const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, "%06lld+0000", static_cast<long long>(micros));
    return text;
}

// Encodes one request for the node. The id is the only link between a request and its answers:
// Answers counts by it and run looks up the send time with it.
std::string request(const Setup& setup, const std::string& id) {
    const std::string now = stamp();
    return platform::avro::encode(setup.schema, json{{"id", id},
                                                     {"type", "request"},
                                                     {"destination", {{"id", setup.node}, {"type", "node"}}},
                                                     {"event", "bench.echo"},
                                                     {"payload", {{"data", R"({"n": 1})"}}},
                                                     {"timeouts", {{"delivery", 600}}},
                                                     {"created_at", now},
                                                     {"updated_at", now}});
}

// Reads answers and tells when a request got its final one: the task's
// answer, the second "completed" after the acknowledgement.
class Answers {
public:
    explicit Answers(const Setup& setup)
        : setup_(setup),
          consumer_(json{{"bootstrap.servers", setup.bootstrap},
                         {"group.id", "link-bench"},
                         {"fetch.wait.max.ms", 10},
                         {"log_level", 2}}) {
        // Ids such as "burst-0" repeat from one invocation to the next, so reading starts at the
        // end of the topic; older answers would otherwise count as this run's.
        consumer_.assign_from_end(setup.topic, 15s);
    }
    // Ids whose final answer came within `wait`, with the instant it was read.
    std::vector<std::pair<std::string, Clock::time_point>> poll(std::chrono::milliseconds wait) {
        std::vector<std::pair<std::string, Clock::time_point>> finished;
        auto record = consumer_.poll(wait);
        // A quiet wait and a consumer error both give an empty list, so the caller just polls
        // again until its deadline.
        if (!record || record->error) return finished;
        const json event = platform::avro::decode(setup_.schema, record->value);
        // Requests travel on the same topic and are read back here too; the type check drops them.
        if (event["type"] != "response" || event["status"] != "completed") return finished;
        const auto id = event["id"].get<std::string>();
        // Equality rather than "at least" reports an id once: the first "completed" makes 1, the
        // second makes 2 and is reported, a third makes 3 and is ignored.
        if (++completed_[id] == 2) finished.emplace_back(id, Clock::now());
        return finished;
    }

private:
    // Held by reference, so the Setup must outlive this object.
    const Setup& setup_;
    platform::kafka::Consumer consumer_;
    std::map<std::string, int> completed_;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

void report(const std::string& name, const std::vector<double>& trips_ms, double seconds) {
    std::cout << std::fixed << std::setprecision(1) << std::left << std::setw(22) << name << std::right
              << std::setw(8) << trips_ms.size() << " events" << std::setw(10)
              << static_cast<double>(trips_ms.size()) / seconds << " events/s   round trip p50 "
              << std::setw(7) << percentile(trips_ms, 0.5) << " ms   p99 " << std::setw(7)
              << percentile(trips_ms, 0.99) << " ms\n";
}

// Sends `count` requests `window` at a time and measures each one's trip.
void run(const Setup& setup, platform::kafka::Producer& producer, const std::string& name, int count,
         int window) {
    // Built before the first request and before the clock starts, so no answer is missed and the
    // consumer's set-up time stays out of the rate.
    Answers answers(setup);
    std::map<std::string, Clock::time_point> sent;
    std::vector<double> trips;
    int next = 0;
    const auto start = Clock::now();
    const auto deadline = start + 300s;
    while (static_cast<int>(trips.size()) < count && Clock::now() < deadline) {
        // Tops up to `window` unanswered requests. An id leaves `sent` only with its final answer,
        // so an unanswered request keeps its slot until the deadline.
        while (next < count && static_cast<int>(sent.size()) < window) {
            const std::string id = name + "-" + std::to_string(next++);
            producer.produce(setup.topic, request(setup, id));
            sent[id] = Clock::now();
        }
        producer.poll(0ms);
        for (const auto& [id, at] : answers.poll(100ms)) {
            auto it = sent.find(id);
            // Final answers to ids this run did not send, such as other traffic on the topic, are
            // passed over.
            if (it == sent.end()) continue;
            trips.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
            sent.erase(it);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // After a timeout the percentiles cover only the answered requests, while the rate still
    // divides by the whole time waited.
    if (static_cast<int>(trips.size()) < count)
        std::cout << name << ": only " << trips.size() << " answers came\n";
    if (!trips.empty()) report(name, trips, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: link_bench BOOTSTRAP TOPIC SCHEMA NODE WORKERS TRIPS BURST\n";
        return 2;
    }
    Setup setup{argv[1], argv[2], platform::avro::Schema::load(argv[3]), std::stoll(argv[4])};
    const int trips = std::stoi(argv[6]), burst = std::stoi(argv[7]);
    // Any linger time would be added to every measured trip, hence 0.
    platform::kafka::Producer producer(
        json{{"bootstrap.servers", setup.bootstrap}, {"linger.ms", 0}, {"log_level", 2}});
    // The worker count is only printed as a label; it changes nothing in the runs.
    std::cout << "worker processes: " << argv[5] << "\n";
    run(setup, producer, "warm-up", 20, 1);
    run(setup, producer, "one at a time", trips, 1);
    // With the window equal to the count, every request is sent before the first answer is read,
    // so these trips include time spent queueing.
    run(setup, producer, "burst", burst, burst);
    return 0;
}
