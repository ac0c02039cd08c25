// The custom signatures at size: add_signature on a rule file of many lines
// (each call reads the whole file for the whole-word check), and a rebuild
// of many signatures through the worker (one clamav.add_signature sub-task
// per signature, waited for, then one clamav.reload).
//
//   antivirus_bench [lines (10000)] [signatures (2000)]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/antivirus.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::firewall::antivirus::Clamav;
using vesk::testing::write_file;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Writes a rule file into a fresh sandbox folder, times 200 single calls against it and prints the
// spread. `lines` must be above zero, because it is used as a divisor when the present rules are
// picked.
void add_signature_on_a_long_file(int lines) {
    const fs::path folder = vesk::testing::sandbox_dir() / "av-bench";
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string text;
    for (int n = 0; n < lines; ++n)
        text += "Vesk.Bench." + std::to_string(n) + ":0:*:6162636465666768" + std::to_string(n) + "\n";
    write_file(folder / "bench.ndb", text);
    Clamav clamav;
    // Points the object at the sandbox folder, so that the calls below work on the file just
    // written.
    clamav.rules_dir = folder.string() + "/";
    std::vector<double> times;
    for (int n = 0; n < 200; ++n) {
        // Half new rules (appended), half present ones (left alone).
        const std::string rule = n % 2 ? "Vesk.New." + std::to_string(n) + ":0:*:00112233"
                                       : "Vesk.Bench." + std::to_string(n * 37 % lines) +
                                             ":0:*:6162636465666768" + std::to_string(n * 37 % lines);
        const auto start = Clock::now();
        clamav.add_signature(json{{"category", "bench"}, {"type", "ndb"}, {"rule", rule}});
        times.push_back(ms_since(start));
    }
    // Sorting turns positions into percentiles: of 200 times, index 100 is the median, index 190
    // the 95th percentile and the last one the maximum.
    std::sort(times.begin(), times.end());
    std::printf(
        "add_signature on a %d-line file: median %.3f ms, p95 %.3f ms, max %.3f ms (target under 5 ms)\n",
        lines, times[times.size() / 2], times[times.size() * 95 / 100], times.back());
    fs::remove_all(folder);
}

// Starts the worker with its output going to `log`, waits for it to report that it is ready and
// returns its pid. The caller has to stop and reap the process.
pid_t start_worker(const fs::path& log) {
    const std::string program = (vesk::testing::build_dir() / "bin" / "vesk-taskhub").string();
    // Emptying the log first keeps a ready line of an earlier run from being taken for this one's,
    // and creates the file, which the child opens without O_CREAT.
    write_file(log, "");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(program.c_str(), program.c_str(), "worker", "--imports", "tasks.avjobs", "-l", "warning",
                "-c", "2", "--max-concurrency", "24", static_cast<char*>(nullptr));
        // Reached only when execl fails; it ends the child without running the exit handlers
        // copied from the parent.
        std::_Exit(127);
    }
    // Looks at the log every 10 ms, up to 1000 times, so the wait lasts about ten seconds at most;
    // the pid is returned in either case.
    for (int n = 0; n < 1000 && vesk::testing::read_file(log).find(" ready.") == std::string::npos; ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
}

// Prepares the settings files, the Redis documents and the cloud's replies before the worker
// starts, then times one rebuild from the call to its result.
void rebuild_through_the_worker(int signatures) {
    vesk::testing::FakeCloud cloud;
    write_file("/etc/vesk/cloud_registration.json", R"({"client_id": "node-7", "client_secret": "s3cret"})");
    write_file("/opt/control.setvesk/version", "3.1.0\n");
    // Directs the configuration address to the fake cloud, whose URL is known only once the object
    // exists.
    write_file("/etc/vesk/service_urls.json",
               platform::json_text::indented(json{{"config", cloud.url() + "/"}}, 4));
    auto config = library::database::kvlink::RedisClient("config").connection();
    config.json_set("Cloud", ".", json{{"token", "tok-1"}});
    config.json_set("credential", ".", json{{"site_id", "12"}, {"node_id", "3"}, {"sdn_id", "1"}});
    std::vector<vesk::testing::CannedReply> pages;
    // Cuts the signatures into pages of 200, the last one shorter if need be: 450 signatures give
    // pages of 200, 200 and 50.
    for (int first = 0; first < signatures; first += 200) {
        json entries = json::array();
        for (int n = first; n < std::min(signatures, first + 200); ++n)
            entries.push_back({{"category", "bench" + std::to_string(n % 10)},
                               {"type", "ndb"},
                               {"rule", "Vesk.Bench." + std::to_string(n) + ":0:*:00112233"}});
        json page = {{"entries", entries}};
        // Each page but the last links to the next one. The page at first = 0 names page 2; with
        // 2,000 signatures the page at first = 1800 has no link, which ends the list.
        if (first + 200 < signatures)
            page["meta"] = {
                {"links", {{"next", cloud.url() + "/av?page=" + std::to_string(first / 200 + 2)}}}};
        pages.push_back({200, platform::json_text::compact(page)});
    }
    cloud.on("GET", "/av", pages);
    const fs::path log = vesk::testing::sandbox_dir() / "av-bench-worker.log";
    const pid_t worker = start_worker(log);
    json kwargs = {{"id", "bench-rebuild"},
                   {"event", "antivirus.rebuild_signatures"},
                   {"payload", {{"data", json::object()}}}};
    Clamav clamav;
    // The clock starts after the worker is up, so its start-up is not part of the figure.
    const auto start = Clock::now();
    const json result = clamav.rebuild_signatures(kwargs);
    const double took = ms_since(start) / 1000;
    std::printf(
        "rebuild of %d signatures through the worker: %.2f s, %.0f signatures/s (target 200), result %s\n",
        signatures, took, signatures / took, result.dump().c_str());
    ::kill(worker, SIGTERM);
    ::waitpid(worker, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    const int lines = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int signatures = argc > 2 ? std::atoi(argv[2]) : 2000;
    add_signature_on_a_long_file(lines);
    rebuild_through_the_worker(signatures);
    // The targets are only printed beside the figures; missing one does not change the exit
    // status.
    return 0;
}
