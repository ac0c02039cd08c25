/*
 * Hands out the service URLs and the log settings from JSON files on disk, fetching a file from
 * the settings service when it is missing. Both kinds share one path, steered by a Kind entry:
 * read falls back on fetch_and_save, which takes one member of the service's `results` through
 * _fetch_settings and replaces the file. Two file locks are held in turn, never together: one
 * around the request, one around the save. A failure is logged at each level it passes and thrown
 * on, so one failed fetch can leave several log entries.
 */
#include "library/system/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "library/helper/logger.hpp"
#include "library/helper/product.hpp"
#include "library/helper/registration.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace library::system::settings {

// What differs between the service URL file and the log-settings file.
struct Settings::Kind {
    const char* setting;     // member of the document's `results`
    const char* lock;        // name of the file lock
    const char* file_name;   // as the log lines name the file
    const char* definer;     // of the save's debug lines
    const char* failed_set;  // definer of a failed fetch and save
    const char* failed_get;  // definer of a failed read
    // Looked up on the object at each use (this->*kind.file), so the Kind tables can be shared
    // constants while the path belongs to each Settings.
    std::string Settings::*file;
    bool under_own_key;  // the file holds {setting: value} instead of the value
};

namespace {

const Settings::Kind service_urls{"service_urls",
                                  "service_urls",
                                  "service_urls.json",
                                  "Service URLs",
                                  "Failed to set service URls",
                                  "Failed to get service URLs",
                                  &Settings::service_urls_file,
                                  false};
const Settings::Kind log_settings{"log_level",
                                  "log_settings",
                                  "log_settings.json",
                                  "Log settings",
                                  "Failed to set log settings",
                                  "Failed to get log settings",
                                  &Settings::log_settings_file,
                                  true};

constexpr const char* kFetchDefiner = "Fetch settings";
constexpr auto kFetchTimeout = std::chrono::seconds(15);
constexpr double kMaxBackOff = 120;

// The worker log of the logging facility.
class FileWorkerLog : public WorkerLog {
public:
    FileWorkerLog() : log_(std::string(helper::settings::Paths::Logs::Tags::worker)) {}
    void debug(const json& message, const json& definer) override { log_.debug(message, definer); }
    void exception(const std::exception& error, const json& definer) override {
        log_.exception(error, definer);
    }

private:
    helper::logger::Log log_;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    return text.str();
}

// Replaces `path` in one step (a reader without the lock finds the old file
// or the new one, never an empty or partial one; a failed write leaves the
// old file as it was), keeping the mode of the file it replaces.
void replace_file(const std::string& path, const std::string& text) {
    struct stat old {};
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    platform::apply::replace_file(path, text, mode);
}

}  // namespace

void real_sleep(Seconds how_long) {
    std::this_thread::sleep_for(how_long);
}

std::string WorkerLog::text_form(const json& value) const {
    return helper::logger::text_form(value);
}

std::shared_ptr<WorkerLog> worker_log() {
    return std::make_shared<FileWorkerLog>();
}

// Only a TransportError is tried again; an answer with any status, an error status too, goes back
// to the caller. With retries = 3 at most four requests go out, and the last error is the one
// thrown.
platform::http::Response RetrySession::send(const platform::http::Request& request) const {
    using std::chrono::milliseconds;
    for (int failures = 0;;) {
        // A fresh copy for each attempt, so that timeouts cut down to the deadline never alter the
        // caller's request.
        platform::http::Request bounded = request;
        if (deadline) {
            // The cast cuts toward zero: less than a whole millisecond left counts as passed. The
            // error below is thrown outside the try, so it ends the loop instead of being retried.
            const auto left =
                std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left <= milliseconds(0))
                throw platform::http::TransportError("deadline passed before the request");
            bounded.timeout = std::min(bounded.timeout, left);
            bounded.connect_timeout = std::min(bounded.connect_timeout, left);
        }
        try {
            return platform::http::send(bounded);
        } catch (const platform::http::TransportError&) {
            if (++failures > retries) throw;
            const Seconds pause = wait_before_retry(failures);
            // A pause that would reach the deadline is not begun; the caller gets the real
            // transport error at once rather than a late one about the deadline.
            if (deadline && std::chrono::steady_clock::now() + pause >= *deadline) throw;
            sleep(pause);
        }
    }
}

// The first retry follows at once, later ones wait back_off * 2^(failures - 1) seconds up to
// kMaxBackOff. With back_off 15: 0, 30, 60, 120, and 120 again where the formula gives 240.
Seconds RetrySession::wait_before_retry(int failures) const {
    if (failures <= 1) return Seconds(0);
    return Seconds(std::min(kMaxBackOff, back_off * std::pow(2.0, failures - 1)));
}

// Changes only the retry count and back-off; a session passed in keeps its other members, such as
// its deadline.
RetrySession request_retry_session(int retries, double back_off, std::optional<RetrySession> session_obj) {
    RetrySession session = session_obj.value_or(RetrySession{});
    session.retries = retries;
    session.back_off = back_off;
    return session;
}

// Closing the descriptor also drops the flock, so a lock is let go even when an exception skips
// _release_lock.
LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

// May be called again: fd_ becomes -1 on the first call, which also keeps the destructor from
// closing a descriptor number that has since been reused.
void LockFile::unlock_and_close() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(std::exchange(fd_, -1));
}

Settings::Settings() : log(worker_log()), registration_file(helper::registration::registration_file) {}

json Settings::get_service_urls() {
    return read(service_urls);
}
json Settings::get_log_settings() {
    return read(log_settings);
}
void Settings::fetch_service_urls() {
    fetch_and_save(service_urls);
}
void Settings::fetch_log_settings() {
    fetch_and_save(log_settings);
}

// A file that exists is used whatever its age; only the fetch operations renew it. One that does
// not parse is an error and does not start a fetch.
json Settings::read(const Kind& kind) {
    const std::string& path = this->*kind.file;
    try {
        if (!std::filesystem::exists(path)) {
            try {
                fetch_and_save(kind);
            } catch (const LockTimeout& timeout) {
                // Processes that start together on a fresh node all find the
                // file missing; the one that held the fetch wrote it for all.
                if (timeout.lock_name() != "fetch_settings" || !std::filesystem::exists(path)) throw;
            }
        }
        return json::parse(read_text(path));
    } catch (const std::exception& error) {
        log->exception(error, kind.failed_get);
        throw;
    }
}

// The optional tells the catch whether the save lock was ever obtained. It is still empty when the
// fetch fails, and the file on disk is then left alone.
void Settings::fetch_and_save(const Kind& kind) {
    std::optional<LockFile> lock;
    try {
        const json value = _fetch_settings(kind.setting);
        // For log_settings a value "debug" is written as {"log_level": "debug"}; for service_urls
        // the value itself is the whole document.
        const json content = kind.under_own_key ? json{{kind.setting, value}} : value;
        log->debug(std::string("Trying to acquire lock to save ") + kind.file_name, kind.definer);
        lock.emplace(_acquire_lock(kind.lock));
        replace_file(this->*kind.file, platform::json_text::indented(content, 4));
        log->debug(std::string(kind.file_name) + " is saved", kind.definer);
    } catch (const std::exception& error) {
        log->exception(error, kind.failed_set);
        if (lock) _release_lock(*lock);
        throw;
    }
    _release_lock(*lock);
}

json Settings::_fetch_settings(const std::string& setting_name) {
    std::optional<LockFile> lock;
    try {
        log->debug("Trying to acquire lock to fetch settings", kFetchDefiner);
        lock.emplace(_acquire_lock("fetch_settings"));
        log->debug("Trying to fetch settings", kFetchDefiner);

        const std::string address = helper::product::get_url(settings_service);
        const auto registration = helper::registration::load_registration(registration_file);
        log->debug("Sending request to " + address, kFetchDefiner);
        // Up to four requests with pauses of 0, 30 and 60 seconds. The fetch lock is held
        // throughout, so other processes may reach their lock timeout meanwhile; read allows for
        // that.
        RetrySession session = request_retry_session(3, 15);
        // The same sleep serves the retry pauses and the lock polling, so replacing it on the
        // object changes both.
        session.sleep = sleep;
        platform::http::Request request;
        request.url = address + "?client_id=" + platform::http::query_escape(registration.client_id);
        request.connect_timeout = kFetchTimeout;
        request.timeout = 2 * kFetchTimeout;
        request.ca_file = ca_file;
        const auto response = session.send(request);

        if (response.status != 200)
            throw FetchError("Failed to fetch settings, response code: " + std::to_string(response.status));
        const json document = json::parse(response.body);
        log->debug("Settings fetched", kFetchDefiner);
        log->debug("Response data: " + log->text_form(document), kFetchDefiner);

        const auto results = document.find("results");
        if (results == document.end() || !results->is_object())
            throw FetchError("results field does not exist");
        const auto value = results->find(setting_name);
        // A value that is present but not truthy is refused like a missing one, so it never
        // replaces a saved file.
        if (value == results->end() || !platform::json_text::truthy(*value))
            throw FetchError(setting_name + " field does not exist");
        json found = *value;
        _release_lock(*lock);
        return found;
    } catch (const std::exception& error) {
        log->exception(error, "Failed to fetch settings");
        // The release above can itself throw while logging, after the lock is gone; held() avoids
        // a second release.
        if (lock && lock->held()) _release_lock(*lock);
        throw;
    }
}

// `timeout` counts attempts, with a one-second sleep after each failed one. With 3, the lock is
// tried at about 0, 1 and 2 seconds and LockTimeout follows at 3; with 0 or less it is thrown
// without a try.
LockFile Settings::_acquire_lock(const std::string& name, int timeout) {
    const std::string path = std::string(lock_folder) + name + ".lock";
    // The file's content means nothing; the lock is on the open file, and the file stays in place
    // after release. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor
    // and holding the lock on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    // From here the LockFile owns fd, so the timeout and any throwing log call close it.
    LockFile file(fd, path);
    log->debug(path, "Trying to acquire lock");
    for (int attempts = 0; attempts < timeout; ++attempts) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            log->debug(path, "Lock acquired");
            return file;
        }
        log->debug(path, "Waiting to acquire lock");
        sleep(Seconds(1));
    }
    log->debug(path, "Cannot acquire lock because timeout");
    throw LockTimeout(name);
}

void Settings::_release_lock(LockFile& file_lock) {
    file_lock.unlock_and_close();
    log->debug(file_lock.path(), "Lock released");
}

}  // namespace library::system::settings
