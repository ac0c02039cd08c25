// The devices configuration (/tmp/VESK_CONFIG/devices) under its lock file,
// and the active-device records of the `active_device` pool.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <system_error>
#include <vector>

#include "library/firewall/helpers/common.hpp"
#include "library/firewall/helpers/common_shared.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace library::firewall::helpers::common {

using library::helper::settings::Paths;
using platform::json_text::truthy;
using namespace shared;

namespace shared {

const std::string& devices_path() {
    static const std::string path(Paths::Configurations::devices_config);
    return path;
}

DevicesLock::DevicesLock(double timeout, double poll, const std::function<void(double)>& sleep) {
    const std::string path = devices_path() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    // The waits are counted, not timed, so a wait that is injected
    // (tests) ends after the same number of attempts as a real one.
    const long polls = poll > 0 ? std::lround(timeout / poll) : 0;
    for (long attempt = 0;; ++attempt) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "lock " + path);
        }
        if (attempt >= polls) {
            ::close(fd_);
            throw LockTimeout("the lock " + path + " was not free within " +
                              platform::json_text::format_double(timeout) + " s");
        }
        sleep(poll);
    }
}

DevicesLock::~DevicesLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

std::string read_devices_file() {
    auto text = platform::apply::read_unfollowed(devices_path());
    if (!text) throw std::system_error(ENOENT, std::generic_category(), "open " + devices_path());
    return std::move(*text);
}

}  // namespace shared

namespace {

constexpr const char* kReadDefiner = "helpers.common.get_active_users";

// The MAC of a device record as a key of the device maps. A record without
// a MAC text can be keyed by nothing that readers could find, and its
// record could not be published either: the refresh fails before it writes.
std::string mac_of(const json& record) {
    const json mac = get(record, "mac", nullptr, "a device record");
    if (!mac.is_string())
        throw ValueError("a device record has no MAC text: " + platform::json_text::compact(mac));
    return mac.get<std::string>();
}

std::string lower_case(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

void PolicyRules::request_active_users() {
    ensure_config_folder();
    const json dataset = get_dataset();
    if (!dataset.is_object()) library::helper::errors::Error::CloudError("NO RESPONSE FROM CLOUD");

    const json grouping = get(dataset, "online", nullptr, "the dataset");
    const json bypass = get(dataset, "bypass", json::array(), "the dataset");
    const json bypass_all = get(dataset, "bypassall", json::array(), "the dataset");
    const json tags = get(dataset, "tags", json::object(), "the dataset");
    const json online = get(grouping, "online", nullptr, "the grouping");
    const json users = get(grouping, "users", nullptr, "the grouping");
    const json groups = get(grouping, "groups", nullptr, "the grouping");
    const json guest_list = get(grouping, "guest", nullptr, "the grouping");
    const json local_list = get(grouping, "local", nullptr, "the grouping");

    KeyedList no_inspection, active, local, bypass_map, guest;
    const auto inspected = [](const json& record) {
        return truthy(get(record, "ssl_inspection", 1, "a device record"));
    };
    for (const json& record : list_of(online, "the online devices")) {
        const std::string mac = mac_of(record);
        const json ip = get(record, "ip", nullptr, "a device record");
        active[mac] = ip;
        if (!inspected(record)) no_inspection[mac] = ip;
    }
    for (const json& record : list_of(guest_list, "the guest devices"))
        guest[mac_of(record)] = get(record, "ip", nullptr, "a device record");
    for (const json& record : list_of(local_list, "the local devices")) {
        const std::string mac = mac_of(record);
        const json ip = get(record, "ip", nullptr, "a device record");
        active[mac] = ip;
        local[mac] = ip;
        if (!inspected(record)) no_inspection[mac] = ip;
    }
    for (const json* list : {&bypass, &bypass_all})
        for (const json& record : list_of(*list, "the bypass devices")) {
            const std::string mac = mac_of(record);
            const json ip = get(record, "ip", nullptr, "a device record");
            active[mac] = ip;
            bypass_map[mac] = ip;
            if (!inspected(record)) no_inspection[mac] = ip;
        }

    const json active_map = active.take();
    // The records are made once before the file is replaced: a dataset they
    // refuse (a user or group id that is no whole number) leaves the devices
    // configuration in force as it was, so no later reader loads what this
    // refresh refused.
    active_device_records(active_map, groups);
    json configuration = json::object();
    configuration["Devices"] = json{{"active", active_map},
                                    {"local", local.take()},
                                    {"guest", guest.take()},
                                    {"bypass", bypass_map.take()},
                                    {"no_inspection", no_inspection.take()}};
    configuration["Users"] = users;
    configuration["Groups"] = groups;
    configuration["Tags"] = tags;
    const std::string text = platform::json_text::indented(configuration, 4, true);
    {
        DevicesLock lock(devices_lock_timeout, devices_lock_poll, sleep);
        // Replaced in one step, so the readers that take no lock never see
        // a partial file.
        platform::apply::replace_unfollowed(devices_path(), text, 0644);
    }
    set_active_devices_to_redis(active_map, groups);
}

json PolicyRules::get_active_users() {
    if (!config_folder_present() || !is_own_regular_file(devices_path())) request_active_users();

    DevicesLock lock(devices_lock_timeout, devices_lock_poll, sleep);
    const std::string text = read_devices_file();
    try {
        json configuration = json::parse(text);
        log.debug(devices_path() + " file read successfully", kReadDefiner);
        return configuration;
    } catch (const std::exception& error) {
        log.error("Exception while reading " + devices_path() + " file, " + error.what(), kReadDefiner);
        // What is left to read after the failed parse: the parser has read
        // the whole file, so nothing.
        log.error("", kReadDefiner);
        throw DevicesFileError("Exception while reading " + devices_path() + " file");
    }
}

std::pair<bool, json> PolicyRules::find_device_and_user_id(const json& devices_list, const json& ip_address) {
    for (const json& record : list_of(devices_list, "a group's devices")) {
        if (required(record, "ip", "a device record") != ip_address) continue;
        const json user_id = get(record, "user_id", nullptr, "a device record");
        return {true, truthy(user_id) ? user_id : json(nullptr)};
    }
    return {false, nullptr};
}

void PolicyRules::set_active_devices_to_redis(const json& active_devices, const json& active_groups) {
    const auto records = active_device_records(active_devices, active_groups);

    // Every record is complete before the first is stored. One JSON.SET per
    // address, sent in batches on one connection: a refresh of many thousand
    // devices would otherwise wait for as many round trips. The first refused
    // store ends the operation; the batches before it stay stored.
    constexpr std::size_t kBatch = 1000;
    auto connection = active_device_rc.connection();
    for (std::size_t first = 0; first < records.size(); first += kBatch) {
        std::vector<std::vector<std::string>> batch;
        for (std::size_t i = first; i < std::min(records.size(), first + kBatch); ++i)
            batch.push_back({"JSON.SET", library::helper::logger::text_form(records[i].first), ".",
                             platform::json_text::compact(records[i].second)});
        connection.pool().pipeline(batch);
    }
}

std::vector<std::pair<json, json>> PolicyRules::active_device_records(const json& active_devices,
                                                                      const json& active_groups) {
    // Address -> record, in the order addresses first appear; a later MAC
    // of the same address replaces the record in place.
    std::vector<std::pair<json, json>> records;
    std::map<json, std::size_t> position;
    if (truthy(active_devices)) {
        if (!active_devices.is_object()) throw ValueError("the active devices are not a map");
        for (const auto& [mac, address] : active_devices.items()) {
            json record = {{"mac", lower_case(mac)}, {"user_id", nullptr}, {"group_id", nullptr}};
            const auto [it, added] = position.try_emplace(address, records.size());
            if (added)
                records.emplace_back(address, std::move(record));
            else
                records[it->second].second = std::move(record);
        }
    }

    // The groups are walked once, in order, as far as the addresses need:
    // the first group holding an address, and that group's first record of
    // it, are what a look-up group by group would find.
    struct Holder {
        std::string group_id;
        json record;
    };
    std::map<json, Holder> first_holder;
    if (!records.empty() && !active_groups.is_object()) throw ValueError("the active groups are not a map");
    auto group = records.empty() ? json::const_iterator() : active_groups.cbegin();
    std::size_t next = 0;
    const auto holder_of = [&](const json& address) -> const Holder* {
        if (const auto found = first_holder.find(address); found != first_holder.end()) return &found->second;
        for (; group != active_groups.cend(); ++group, next = 0) {
            const json& list = list_of(group.value(), "a group's devices");
            while (next < list.size()) {
                const json& record = list[next++];
                const json& ip = required(record, "ip", "a device record");
                const auto [it, added] = first_holder.try_emplace(ip, Holder{group.key(), record});
                if (added && ip == address) return &it->second;
            }
        }
        return nullptr;
    };

    for (auto& [address, record] : records) {
        const Holder* holder = holder_of(address);
        if (!holder) continue;
        const auto [found, user_id] = find_device_and_user_id(json::array({holder->record}), address);
        record["group_id"] = to_int(holder->group_id);
        if (found && truthy(user_id)) record["user_id"] = to_int(user_id);
    }
    return records;
}

}  // namespace library::firewall::helpers::common
