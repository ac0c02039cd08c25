#include "library/helper/logger.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "library/helper/helper.hpp"
#include "library/helper/logsetup.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"

namespace library::helper::logger {
namespace {

namespace logging = platform::logging;

constexpr const char* kSettingsComplaint = "Using default log settings because failed to read log settings";
// A node the cloud has not yet sent its log level: no fault, so a plain line.
constexpr const char* kSettingsMissing =
    " is missing: it holds the cloud's log level ({\"log_level\": \"debug\"} or \"info\"), which the task "
    "system.fetch_log_settings writes there; until then info and debug lines are not written";
// The log settings as a JSON object; missing, unreadable or malformed files
// raise, with the reason as the error's text.
json read_log_settings() {
    const std::string path(settings::Paths::Configurations::log_settings);
    std::ifstream in(path);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    json settings = json::parse(text.str());
    if (!settings.is_object())
        throw std::runtime_error("the log settings in " + path + " are no JSON object");
    return settings;
}

constexpr const char* kLogFolder = "/var/log/VESK/";

// Every folder of the log tree as it was seen right before it was last given
// to proxy. A file or folder made, renamed or removed anywhere in the tree
// changes the modification time of the folder that holds it (and the
// logger's own rotations are such changes), so while every folder is as
// noted and still belongs to proxy, nothing in the tree was made since and
// the tree need not be walked by chown again.
struct FolderSeen {
    std::string path;
    dev_t device;
    ino_t inode;
    timespec modified;
};

std::mutex folder_mutex;
std::vector<FolderSeen> folders_seen;  // empty: not given to proxy yet

std::optional<uid_t> proxy_uid() {
    static const std::optional<uid_t> uid = []() -> std::optional<uid_t> {
        const passwd* entry = ::getpwnam("proxy");
        if (entry == nullptr) return std::nullopt;
        return entry->pw_uid;
    }();
    return uid;
}

bool unchanged(const FolderSeen& seen, std::optional<uid_t> owner) {
    struct stat now {};
    if (::lstat(seen.path.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) return false;
    return now.st_dev == seen.device && now.st_ino == seen.inode &&
           now.st_mtim.tv_sec == seen.modified.tv_sec && now.st_mtim.tv_nsec == seen.modified.tv_nsec &&
           (!owner || now.st_uid == *owner);
}

// The folders of the tree, the root first; symbolic links are not followed.
std::vector<FolderSeen> folders_now(const std::string& root) {
    std::vector<FolderSeen> seen;
    const auto note = [&seen](const std::string& path) {
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && S_ISDIR(now.st_mode))
            seen.push_back({path, now.st_dev, now.st_ino, now.st_mtim});
    };
    note(root);
    if (seen.empty()) return seen;
    std::error_code error;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error), end;
         !error && walk != end; walk.increment(error)) {
        std::error_code entry_error;  // an entry gone meanwhile does not end the walk
        if (walk->is_directory(entry_error) && !walk->is_symlink(entry_error)) note(walk->path().string());
    }
    return seen;
}

// Gives the log tree to proxy once per process, and again only after
// something in it was made, moved or removed (by this process's logging or
// any other) or a folder of it changed owner.
void give_log_folder_to_proxy() {
    std::lock_guard lock(folder_mutex);
    const auto owner = proxy_uid();
    if (!folders_seen.empty() &&
        std::all_of(folders_seen.begin(), folders_seen.end(),
                    [&](const FolderSeen& seen) { return unchanged(seen, owner); }))
        return;
    // Noted before the walk: whatever is made while chown runs shows as a
    // change at the next check.
    folders_seen = folders_now(kLogFolder);
    helper::Helper::run_process("chown proxy /var/log/VESK/ -R");
}

}  // namespace

std::string text_form(const json& value) {
    switch (value.type()) {
        case json::value_t::string: return value.get<std::string>();
        case json::value_t::null: return "None";
        case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case json::value_t::number_float: return platform::json_text::format_double(value.get<double>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return value.dump();
        default: return platform::json_text::compact(masked(value));
    }
}

Log::Log(std::optional<std::string> logname) {
    logsetup::init_log();
    log_ = &logging::get_logger(logname.value_or(""));
    const std::string path(settings::Paths::Configurations::log_settings);
    std::error_code missing;
    if (!std::filesystem::exists(path, missing) && !missing) {
        warn(path + kSettingsMissing, "Using default log settings");
    } else {
        try {
            const json settings = read_log_settings();
            const auto level = settings.find("log_level");
            debug_enabled_ = level != settings.end() && *level == "debug";
        } catch (const std::exception& error) {
            exception(error, kSettingsComplaint);
        }
    }
    give_log_folder_to_proxy();
}

void Log::write(logging::Level level, const json& message, const json& definer) {
    log_->log(level, text_form(definer) + ": " + text_form(message));
}

void Log::info(const json& message, const json& definer) {
    if (debug_enabled_) write(logging::Level::info, message, definer);
}

void Log::debug(const json& message, const json& definer) {
    if (debug_enabled_) write(logging::Level::debug, message, definer);
}

void Log::warn(const json& message, const json& definer) {
    write(logging::Level::warning, message, definer);
}

void Log::error(const json& message, const json& definer) {
    write(logging::Level::error, message, definer);
}

void Log::exception(const std::exception& error, const json& definer) {
    json record = json::object();
    record["definer"] = text_form(definer);
    record["args"] = json::array({error.what()});
    record["exception"] = error.what();
    record["traceback"] = logging::current_stack(1);
    this->error(record, definer);
}

}  // namespace library::helper::logger
