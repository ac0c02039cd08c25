// The antivirus settings: the stored size, the fetch from the site
// configuration, the whitelist file and the save.

#include <cstdlib>
#include <string>

#include "library/firewall/antivirus.hpp"
#include "library/firewall/antivirus_internal.hpp"
#include "library/firewall/helpers/common_shared.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::antivirus {

using helper::settings::Paths;

namespace {

constexpr const char* kSaveTask = "antivirus.save_settings";
constexpr const char* kEnvironmentName = "VESK_AV_max_file_size";

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

json member_or(const json& map, const std::string& key, json fallback, const char* what) {
    if (!map.is_object()) throw SettingsError(std::string(what) + " is not a map");
    const auto found = map.find(key);
    return found == map.end() ? fallback : *found;
}

// The size as the cloud gives it: a whole number, not negative, or a text of
// its digits; kept in the form it came in.
json checked_size(const json& size) {
    if (size.is_number_unsigned()) return size;
    if (size.is_number_integer() && size.get<long long>() >= 0) return size;
    if (size.is_string() && all_digits(size.get<std::string>())) return size;
    throw SettingsError("the antivirus max_file_size is not a whole number");
}

}  // namespace

bool is_clean_entry(const json& entry) {
    if (!entry.is_string()) return false;
    for (const unsigned char c : entry.get_ref<const std::string&>())
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

long long max_file_size_of(const json& size) {
    if (size.is_null()) return 500000;
    if (size.is_number_integer() || size.is_number_unsigned()) {
        const long long value = size.get<long long>();
        return value == 0 ? 500000 : value * 1024;
    }
    if (size.is_number_float()) {
        const double value = size.get<double>();
        return value == 0 ? 500000 : static_cast<long long>(value) * 1024;
    }
    if (size.is_string()) {
        const auto& text = size.get_ref<const std::string&>();
        if (text.empty()) return 500000;
        if (all_digits(text) && text.size() < 16) return std::stoll(text) * 1024;
    }
    throw SettingsError("the stored antivirus size is not a whole number");
}

Antivirus::Antivirus() {
    auto store = database::kvlink::RedisClient("config", {{"decode_responses", true}}).connection();
    // The reply decoded once: a stored text of digits stays a text ("0" counts as set).
    max_size_in_kb = store.execute_command({"JSON.GET", "clamav", "max_fs"});
    max_file_size = max_file_size_of(max_size_in_kb);
}

json Antivirus::fields() const {
    return json{{"max_size_in_kb", max_size_in_kb},
                {"max_file_size", max_file_size},
                {"settings_file", settings_file},
                {"file_types", file_types}};
}

json Antivirus::request_antivirus_options(json& kwargs) {
    helper::api::Cloud cloud;
    const auto site_id = helper::helper::Helper().get_site_id();
    if (!site_id) throw helper::api::RequestError("config", "/sites/", 0, "the node has no site id");
    const json answer =
        cloud.request({.service = "config", .endpoint = "/sites/" + std::to_string(*site_id)});
    if (!platform::json_text::truthy(answer)) return false;

    const json configurations = member_or(answer, "configurations", json::object(), "the site configuration");
    json section = member_or(configurations, "antivirus", json::object(), "configurations");
    if (section.is_string()) section = json::parse(section.get<std::string>());
    if (!section.is_object()) throw SettingsError("the antivirus section is not a map");

    // Everything is checked before anything changes.
    const json size = checked_size(member_or(section, "max_file_size", 50, "antivirus"));
    const json types = member_or(section, "file_types", json::array(), "antivirus");
    if (!types.is_array()) throw SettingsError("the antivirus file_types is not a list");
    for (const auto& entry : types)
        if (!is_clean_entry(entry))
            throw SettingsError("an antivirus file_types entry is not a text on one line");

    max_size_in_kb = size;
    file_types = types;
    helpers::common::shared::ensure_config_folder();
    if (!file_types.empty()) {
        std::string content;
        for (const auto& entry : file_types) content += entry.get<std::string>() + "\n";
        platform::apply::replace_unfollowed(std::string(Paths::Configurations::antivirus_whitelist), content,
                                            0644);
    }

    // The save may run in another worker process, whose settings object has
    // not seen this fetch: the size travels with the task.
    tasks::taskevents::EventOptions options;
    options.event = kSaveTask;
    options.payload_data = json{{"max_size_in_kb", max_size_in_kb}};
    if (kwargs.is_object() && !kwargs.empty()) options.parent = &kwargs;
    return tasks::taskhub::send_event_and_wait(options, save_wait_seconds);
}

bool Antivirus::save_settings(const std::optional<json>& size) {
    // A size handed in comes from a task's payload: checked like the fetch's.
    if (size && !size->is_null()) max_size_in_kb = checked_size(*size);
    auto store = database::kvlink::RedisClient("config").connection();
    store.json_set("clamav", ".", json{{"max_fs", max_size_in_kb}});
    ::setenv(kEnvironmentName, helper::logger::text_form(max_size_in_kb).c_str(), 1);
    return true;
}

}  // namespace library::firewall::antivirus
