// The block-page redirector under load: the foreground program serving
// 127.0.0.1:9999, a stand-in cloud that answers at once, a devices file of
// 10,000 users (the requests' source is the last one's device), and wrk for a
// bounded time. Prints redirects per second and p50/p99, then how long one
// browser request waits when the cloud is down. Run in the sandbox only
// (bench/scanredirect/run.sh): it writes /etc/vesk and /tmp/VESK_CONFIG.
//
//   scanredirect_bench <vesk-scanredirect> [seconds]

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kUsers = 10000;
const std::string kService = "http://127.0.0.1:9999/";

// Creates missing parent directories and replaces the old contents. The temporary stream closes at
// the end of the statement, so the text is written out when the function returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

std::string source_of(int user) {
    return "10." + std::to_string(user / 65536 % 256) + "." + std::to_string(user / 256 % 256) + "." +
           std::to_string(user % 256);
}

// Points sign-in and logging at the same base address. Each call in main comes before a serve, so
// the new process starts with the settings already written.
void write_settings(const std::string& cloud) {
    write("/etc/vesk/service_urls.json",
          json{{"auth", cloud}, {"log", cloud + "/log"}, {"gate", "http://gate.test"}}.dump());
    write("/etc/vesk/cloud_registration.json", R"({"client_id": "node-1", "client_secret": "secret"})");
}

// Users 100001 to 110000 have one device each, all with the same MAC, so only the address tells
// them apart.
void write_devices() {
    json users = json::object();
    for (int user = 1; user <= kUsers; ++user)
        users[std::to_string(100000 + user)] =
            json::array({json{{"ip", source_of(user)}, {"mac", "02:00:00:00:00:01"}, {"name", "device"}}});
    write("/tmp/VESK_CONFIG/devices", json{{"Users", users}}.dump());
}

// Sends one request and reports whether it was answered with a 302. Any other status, a refused
// connection or a timeout gives false. The long timeout lets main measure a slow answer instead of
// cutting it short.
bool answers() {
    try {
        platform::http::Request request;
        request.url = kService + "?url=http://probe";
        request.timeout = std::chrono::seconds(120);
        return platform::http::send(request).status == 302;
    } catch (const std::exception&) {
        return false;
    }
}

// Starts the program as a child and returns its pid once something listens on port 9999, looking
// up to 100 times with 50 ms between, so at least 5 seconds pass before it throws. The port must
// be free beforehand, since the check does not tell whose listener it is.
pid_t serve(const std::string& program, bool quiet = false) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) freopen("/dev/null", "w", stderr);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit ends the child without running exit handlers or
        // flushing the stdio buffers it copied from the parent.
        _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        if (system("ss -Hltn 'sport = :9999' | grep -q LISTEN") == 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the redirector did not come up");
}

// Waits until the process has gone, which leaves no zombie and frees the listening socket before
// the next serve. There is no time limit, so a program that ignored SIGTERM would hold this up.
void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Collects what the command prints until the pipe closes. The exit status is dropped, so a failed
// command shows only in the text returned.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Returns the first capture group of the first match, so the pattern needs one group. From
// "Requests/sec:   812.35" it takes "812.35"; without a match it gives "?", which main also uses
// as a test.
std::string find(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <vesk-scanredirect> [seconds]\n";
        return 2;
    }
    const std::string program = argv[1];
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 10;

    httplib::Server cloud;
    cloud.Post("/node", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status": true, "results": {"token": "bench-token"}})", "application/json");
    });
    cloud.Post("/log/traffic", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status": true, "results": {"incident_id": 17}})", "application/json");
    });
    // Binding comes before the thread starts, so the port the system chose is known in time for
    // the settings file.
    const int port = cloud.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence a thread of its own.
    std::thread cloud_thread([&] { cloud.listen_after_bind(); });

    write_settings("http://127.0.0.1:" + std::to_string(port));
    write_devices();
    // As the devices file normally is: older than the file system's
    // time-stamp tick, so the service reads it again only when it changes.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pid_t pid = serve(program);
    answers();  // signs in

    const std::string query =
        "?url=https://download.test/file.exe&virus=Eicar-Test-Signature&source=" + source_of(kUsers);
    // The single quotes keep the shell from taking the & in the query as a command separator. 2>&1
    // puts wrk's error messages in the report as well.
    const std::string report =
        run("wrk -t1 -c4 -d" + std::to_string(seconds) + "s --latency '" + kService + query + "' 2>&1");
    std::cout << "devices file: " << kUsers << " users, source the last one's device\n";
    std::cout << "redirects/s: " << find(report, R"(Requests/sec:\s+(\S+))") << " (target 300)\n";
    std::cout << "p50: " << find(report, R"(50%\s+(\S+))") << "  p99: " << find(report, R"(99%\s+(\S+))")
              << "\n";
    // wrk prints this line only when there were such answers, so "?" means there were none.
    const std::string failures = find(report, R"(Non-2xx or 3xx responses:\s+(\d+))");
    if (failures != "?") std::cout << "answers that were no redirect: " << failures << "\n";
    stop(pid);

    // The cloud is down: a closed port for every service.
    write_settings("http://127.0.0.1:1");
    pid = serve(program, true);
    // Taken after serve has returned, so start-up time is not part of the wait.
    const auto began = Clock::now();
    const bool redirected = answers();
    const double waited = std::chrono::duration<double>(Clock::now() - began).count();
    std::cout << "cloud down: the browser waits " << waited << " s for "
              << (redirected ? "its redirect" : "an answer that never came") << "\n";
    stop(pid);
    // Must come before the join: stopping makes listen_after_bind return, and without that the
    // join would never end.
    cloud.stop();
    cloud_thread.join();
    return 0;
}
