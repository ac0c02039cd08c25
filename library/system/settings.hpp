#pragma once
// The node's two small settings files that come from the cloud's settings
// document: the cloud service base URLs (/etc/vesk/service_urls.json) and the
// log level (/etc/vesk/log_settings.json). Writers of all the node's
// processes are ordered by file locks in /var/run; readers take no lock.
// Every read goes to the file and every fetch to the cloud: nothing is kept.

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/http.hpp"

namespace library::system::settings {

using json = nlohmann::ordered_json;
using Seconds = std::chrono::duration<double>;
using Sleep = std::function<void(Seconds)>;

void real_sleep(Seconds how_long);

// The records this module writes to the worker log (an interface, so that
// tests can read the records back).
class WorkerLog {
public:
    virtual ~WorkerLog() = default;
    virtual void debug(const json& message, const json& definer) = 0;
    virtual void exception(const std::exception& error, const json& definer) = 0;
    // How a value reads in a log line: maps and lists as compact JSON with
    // secret members masked.
    virtual std::string text_form(const json& value) const;
};
// The file logger of the worker's log tag.
std::shared_ptr<WorkerLog> worker_log();

// A lock not free after all attempts. Its text is empty; the lock's name is
// kept for callers that must know which lock it was.
class LockTimeout : public std::runtime_error {
public:
    explicit LockTimeout(std::string lock_name) : std::runtime_error(""), lock_name_(std::move(lock_name)) {}
    const std::string& lock_name() const { return lock_name_; }

private:
    std::string lock_name_;
};

// The cloud answered, but not with a usable settings document.
class FetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An HTTP session that tries a request again after a failure to connect or
// to read the answer (never after an answer, whatever its status), waiting
// back_off * 2^(n-1) seconds before the retry that follows n failures in a
// row (none before the first retry), at most 120 s.
class RetrySession {
public:
    int retries = 0;
    double back_off = 0;
    Sleep sleep = real_sleep;
    // When set, no try starts after this instant, a try's time-outs end by
    // it and a pause that would pass it is not made: the request then fails
    // as a transport failure.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    platform::http::Response send(const platform::http::Request& request) const;
    Seconds wait_before_retry(int failures) const;
};

RetrySession request_retry_session(int retries = 3, double back_off = 3,
                                   std::optional<RetrySession> session_obj = std::nullopt);

// An open lock file holding its exclusive lock until released (or dropped).
class LockFile {
public:
    LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    LockFile& operator=(LockFile&&) = delete;
    LockFile(const LockFile&) = delete;
    ~LockFile();

    const std::string& path() const { return path_; }
    bool held() const { return fd_ >= 0; }
    void unlock_and_close();

private:
    int fd_;
    std::string path_;
};

class Settings {
public:
    // The cloud settings service's name, as given to get_url.
    static constexpr const char* settings_service = "settings";
    static constexpr const char* lock_folder = "/var/run/";

    Settings();

    json get_service_urls();
    json get_log_settings();
    void fetch_service_urls();
    void fetch_log_settings();

    json _fetch_settings(const std::string& setting_name);
    LockFile _acquire_lock(const std::string& name, int timeout = 60);
    void _release_lock(LockFile& file_lock);

    std::shared_ptr<WorkerLog> log;
    std::string service_urls_file = "/etc/vesk/service_urls.json";
    std::string log_settings_file = "/etc/vesk/log_settings.json";

    // Every wait of this object: the lock polls and the retry back-off.
    Sleep sleep = real_sleep;
    // Trust anchors for the settings service; empty: the system's store.
    std::string ca_file;
    std::string registration_file;

    struct Kind;  // what differs between the two files

private:
    void fetch_and_save(const Kind& kind);
    json read(const Kind& kind);
};

}  // namespace library::system::settings
