#include "module/objcache.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/payload.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace module::objcache {

namespace {

using library::firewall::objcache::setting;
using library::helper::settings::Paths;
// What is answered as stored is what the proxy then uses.
using library::firewall::objcache::usable;

json value_of(const json& data, const char* key) {
    const auto found = data.find(key);
    return found == data.end() ? json() : *found;
}

}  // namespace

ObjCache::ObjCache() : settings(std::make_unique<CacheSettings>()) {}

// Called under the settings file's lock: the file as the last writer, in
// any worker process, left it, so that no update of another is lost.
void ObjCache::reload() {
    settings = std::make_unique<CacheSettings>(settings->settings_file);
}

// The proxy's part of the rebuild too: squid.conf carries the cache's
// settings, so only a rebuild that renders and reloads it puts the new
// values in force before the answer says they are.
json ObjCache::firewall_rebuild(json& kwargs, double wait) {
    return tasks::taskhub::send_event_and_wait({.event = "firewall.rebuild",
                                                .payload_data = json{{"internal", true}, {"proxy", true}},
                                                .parent = &kwargs},
                                               wait);
}

json ObjCache::upsert_settings(json& kwargs) {
    static constexpr std::pair<const char*, const char*> keys[] = {
        {"cache_mode", "cache_mode"},
        {"cache_memory", "cache_memory"},
        {"max_size_in_memory", "max_object_size_in_memory"},
        {"memory_replacement", "memory_replacement"},
        {"cache_replacement", "cache_replacement"},
        {"min_object_size", "min_object_size"},
        {"max_object_size", "max_object_size"},
    };
    const json data = platform::payload::data_map(kwargs);
    // Every value is tested before any is held.
    std::vector<std::pair<std::string_view, json>> values;
    for (const auto& [key, attribute] : keys) {
        const json value = value_of(data, key);
        if (!platform::json_text::truthy(value)) continue;
        const auto& entry = setting(attribute);
        values.emplace_back(entry.name, usable(entry, value));
    }
    {
        const platform::apply::FileLock lock(settings->settings_file);
        reload();
        for (const auto& [name, value] : values) settings->assign(name, value);
        settings->save_settings();
    }
    return firewall_rebuild(kwargs, upsert_wait);
}

json ObjCache::set_one(json& kwargs, const char* key, const char* attribute, bool (CacheSettings::*store)(),
                       double wait) {
    const auto& entry = setting(attribute);
    const json held = usable(entry, value_of(platform::payload::data_map(kwargs), key));
    {
        const platform::apply::FileLock lock(settings->settings_file);
        reload();
        // Stored and rendered into squid.conf: nothing to apply. A value a
        // failed rebuild left stored but not in force is applied again.
        if (settings->get(attribute) == held &&
            library::firewall::objcache::in_force(entry, held, std::string(Paths::System::squid)))
            return true;
        settings->assign(attribute, held);
        (settings.get()->*store)();
    }
    return firewall_rebuild(kwargs, wait);
}

json ObjCache::set_cache_mode(json& kwargs) {
    return set_one(kwargs, "cache_mode", "cache_mode", &CacheSettings::set_cache_mode, single_wait);
}
json ObjCache::set_cache_memory(json& kwargs) {
    return set_one(kwargs, "cache_memory", "cache_memory", &CacheSettings::set_cache_memory, single_wait);
}
json ObjCache::set_memory_replacement(json& kwargs) {
    return set_one(kwargs, "algorithm", "memory_replacement", &CacheSettings::set_memory_replacement,
                   single_wait);
}
json ObjCache::set_cache_replacement(json& kwargs) {
    return set_one(kwargs, "algorithm", "cache_replacement", &CacheSettings::set_cache_replacement,
                   single_wait);
}
json ObjCache::set_min_object_size(json& kwargs) {
    return set_one(kwargs, "size", "min_object_size", &CacheSettings::set_min_object_size, size_wait);
}
json ObjCache::set_max_object_size(json& kwargs) {
    return set_one(kwargs, "size", "max_object_size", &CacheSettings::set_max_object_size, size_wait);
}
json ObjCache::set_max_object_size_in_memory(json& kwargs) {
    return set_one(kwargs, "size", "max_object_size_in_memory", &CacheSettings::set_max_object_size_in_memory,
                   size_wait);
}

json ObjCache::rebuild(json& kwargs) {
    if (!platform::json_text::truthy(settings->request_webacache_options())) return nullptr;
    return firewall_rebuild(kwargs, rebuild_wait);
}

}  // namespace module::objcache
