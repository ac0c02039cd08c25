#pragma once
// The setup service in a test's own network namespace: a private /etc/vesk
// (the test database through its local socket, the initial password) and
// /var/log/VESK, a stand-in for the public address service that counts the
// checks and can hold them, and a look at the service's processes.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/process.hpp"
#include "service/setupweb/utils.hpp"
#include "tests/library/helper/log_node.hpp"
#include "tests/support/sandbox.hpp"

namespace vesk::testing::setup_service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kInitial = "first-secret";
inline constexpr int kInternetPort = 18090;

// A node whose database settings reach the test database through its local
// socket (this namespace has only loopback).
struct ServiceNode : LogNode {
    ServiceNode() {
        settings(R"({"log_level": "debug"})");
        std::string ini = read_file("/etc/vesk/mysql.ini");
        ini = std::regex_replace(ini, std::regex(R"(\nhost\s*=[^\n]*)"),
                                 "\nhost = localhost\nunix_socket = /run/mysqld/mysqld.sock");
        ini = std::regex_replace(ini, std::regex(R"(\nport\s*=[^\n]*)"), "");
        write_file(etc / "mysql.ini", ini);
        fs::permissions(etc / "mysql.ini", fs::perms::owner_read | fs::perms::owner_write);
        std::ofstream(root / "defaults") << "SETUP_INITIAL_PASSWORD=" << kInitial << "\n";
        service::setupweb::utils::install_initial_password(root / "defaults", etc / "setup_password.default",
                                                           etc / "setup_password.initial");
    }
    // Points the node's database settings at `database` (see own_database).
    void use_database(const std::string& database) const {
        const std::string ini = read_file(etc / "mysql.ini");
        write_file(etc / "mysql.ini", std::regex_replace(ini, std::regex(R"(\ndatabase\s*=[^\n]*)"),
                                                         "\ndatabase = " + database));
    }
    // One of the node's database settings, as written.
    std::string database_setting(const std::string& key) const {
        std::smatch found;
        const std::string ini = read_file(etc / "mysql.ini");
        if (!std::regex_search(ini, found, std::regex("\n" + key + R"(\s*=\s*([^\n]*))")))
            throw std::runtime_error("no " + key + " in mysql.ini");
        return found[1].str();
    }
};

// A database of the test's own, made anew with the project's schema and
// then `statements`: the tests that share the test database empty its
// tables whenever they start, and this test runs beside them.
inline void own_database(const std::string& database, const std::string& statements = "") {
    const std::string socket = "--socket=/run/mysqld/mysqld.sock";
    const std::string script = "set -e; mariadb " + socket + " -e 'DROP DATABASE IF EXISTS " + database +
                               "; CREATE DATABASE " + database + " CHARACTER SET utf8mb4; GRANT ALL ON " +
                               database + ".* TO vesk@localhost'; for f in \"$1\"/schema/*.sql; do mariadb " +
                               socket + " " + database + " < \"$f\"; done; [ -z \"$2\" ] || mariadb " +
                               socket + " " + database + " -e \"$2\"";
    const auto made =
        platform::process::run_args({"sh", "-c", script, "sh", source_dir().string(), statements}, 120);
    if (made.status != 0) throw std::runtime_error("cannot make the database " + database + ": " + made.err);
}

inline void drop_database(const std::string& database) {
    platform::process::run_args(
        {"mariadb", "--socket=/run/mysqld/mysqld.sock", "-e", "DROP DATABASE IF EXISTS " + database}, 60);
}

// The public address service: answers 200, or holds each check while held.
class Internet {
public:
    Internet() {
        server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            ++arrived_;
            ++in_progress_;
            changed_.notify_all();
            changed_.wait_for(lock, 30s, [this] { return !held_; });
            --in_progress_;
            changed_.notify_all();
            res.set_content("203.0.113.7", "text/plain");
        });
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        if (!server_.bind_to_port("127.0.0.1", kInternetPort))
            throw std::runtime_error("stand-in cannot listen");
    }
    ~Internet() {
        release();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Serves from now on (connections made before wait in the queue).
    void serve() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    static std::string url() { return "http://127.0.0.1:" + std::to_string(kInternetPort) + "/"; }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    int arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    int in_progress() {
        std::lock_guard lock(mutex_);
        return in_progress_;
    }
    // Waits until `done` holds (checked under the lock); false after `limit`.
    bool wait_for(const std::function<bool(int arrived, int in_progress)>& done,
                  std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(arrived_, in_progress_); });
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int arrived_ = 0;
    int in_progress_ = 0;
};

// Starts `program` (a built program) in a child that entered `node`, with the
// public address service at the stand-in, in the service's working folder;
// `prepare` runs in the child just before.
inline pid_t start_program(const ServiceNode& node, const std::string& program,
                           const std::function<void()>& prepare = {}) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        try {
            node.enter();
            if (prepare) prepare();
            ::setenv("VESK_WHAT_IS_MY_IP_URL", Internet::url().c_str(), 1);
            fs::current_path("/opt/control.setvesk/setupweb");
            const std::string path = (vesk::testing::build_dir() / "bin" / program).string();
            ::execl(path.c_str(), program.c_str(), static_cast<char*>(nullptr));
        } catch (...) {
        }
        ::_exit(127);
    }
    return pid;
}

struct Process {
    pid_t pid;
    pid_t parent;
    std::string name;
};

inline std::vector<Process> processes() {
    std::vector<Process> all;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        all.push_back({std::stoi(name), parent, stat.substr(open + 1, close - open - 1)});
    }
    return all;
}

// The children of `master`.
inline std::vector<Process> workers_of(pid_t master) {
    std::vector<Process> out;
    for (const auto& p : processes())
        if (p.parent == master) out.push_back(p);
    return out;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// "address:port" of every listening TCP socket of this namespace.
inline std::vector<std::string> listening() {
    std::vector<std::string> out;
    std::istringstream lines(platform::process::run_args({"ss", "-Hltn"}, 10).out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string state, recv, send, local;
        words >> state >> recv >> send >> local;
        if (!local.empty()) out.push_back(local);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline int status_of(const httplib::Result& r) {
    return r ? r->status : -1;
}

}  // namespace vesk::testing::setup_service
