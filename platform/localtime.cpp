/*
 * Converts between instants and broken-down local times by switching the process-wide TZ for one
 * conversion. Both public conversions pass a callable to one helper, which checks the zone name,
 * takes the lock, sets TZ, runs the callable and puts TZ back.
 */
#include "platform/localtime.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

namespace platform::localtime {
namespace {

constexpr const char* kZoneDatabase = "/usr/share/zoneinfo";

std::mutex& zone_lock() {
    static std::mutex lock;
    return lock;
}

// Restores TZ as it was when built.
class SavedTz {
public:
    SavedTz() {
        if (const char* value = std::getenv("TZ")) value_ = value;
    }
    ~SavedTz() {
        if (value_)
            setenv("TZ", value_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    SavedTz(const SavedTz&) = delete;
    SavedTz& operator=(const SavedTz&) = delete;

private:
    // A copy, since setenv() may invalidate getenv()'s pointer. Nothing means TZ was unset, which
    // the C library treats differently from an empty TZ (UTC).
    std::optional<std::string> value_;
};

}  // namespace

bool known_zone(const std::string& zone) {
    // A relative path below the database, nothing that could climb out of it.
    const bool plain = !zone.empty() && zone.front() != '/' && zone.find("..") == std::string::npos &&
                       std::all_of(zone.begin(), zone.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '+';
                       });
    std::error_code error;
    return plain && std::filesystem::is_regular_file(std::filesystem::path(kZoneDatabase) / zone, error);
}

namespace {

// Runs `work` with the C library's zone set to `zone` (the host's when empty).
template <typename Work>
auto in_zone(const std::string& zone, Work work) {
    if (zone.empty()) {
        std::lock_guard guard(zone_lock());
        tzset();
        return work();
    }
    // Checked first because tzset() reports no error for a name it cannot load.
    if (!known_zone(zone)) throw UnknownZone("unknown time zone '" + zone + "'");
    std::lock_guard guard(zone_lock());
    // Declared after the guard, so it is destroyed first: TZ is restored while the lock is still
    // held.
    SavedTz saved;
    setenv("TZ", (":" + zone).c_str(), 1);
    tzset();
    return work();
}

}  // namespace

std::tm local_time(std::time_t when, const std::string& zone) {
    return in_zone(zone, [when] {
        std::tm broken{};
        localtime_r(&when, &broken);
        return broken;
    });
}

std::time_t instant_of(std::tm local, const std::string& zone) {
    // mktime() normalises its argument in place; here that is this function's own copy.
    return in_zone(zone, [&local] { return std::mktime(&local); });
}

}  // namespace platform::localtime
