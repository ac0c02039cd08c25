#include "module/objcache.hpp"

#include <stdexcept>
#include <utility>

#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace module::objcache {

namespace {

using library::firewall::objcache::check_value;
using library::firewall::objcache::setting;

// The payload data of an event record: a look-up error when the record has
// no payload, the payload no data, or the data is not a map.
const json& payload_data(const json& kwargs) {
    const json& data = kwargs.at("payload").at("data");
    if (!data.is_object()) throw std::invalid_argument("the payload data is not a map");
    return data;
}

json value_of(const json& data, const char* key) {
    const auto found = data.find(key);
    return found == data.end() ? json() : *found;
}

}  // namespace

ObjCache::ObjCache() : settings(std::make_unique<CacheSettings>()) {}

json ObjCache::firewall_rebuild(json& kwargs, double wait) {
    return tasks::taskhub::send_event_and_wait({.event = "firewall.rebuild",
                                                .payload_data = json{{"internal", true}, {"proxy", false}},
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
    const json& data = payload_data(kwargs);
    std::vector<json> values;
    for (const auto& [key, attribute] : keys) values.push_back(value_of(data, key));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!platform::json_text::truthy(values[i])) continue;
        const auto& entry = setting(keys[i].second);
        check_value(entry, values[i]);
        settings->assign(entry.name, values[i]);
    }
    settings->save_settings();
    return firewall_rebuild(kwargs, upsert_wait);
}

json ObjCache::set_one(json& kwargs, const char* key, const char* attribute, bool (CacheSettings::*store)(),
                       double wait) {
    const json value = value_of(payload_data(kwargs), key);
    const auto& entry = setting(attribute);
    check_value(entry, value);
    const json held = entry.text ? value : json(library::firewall::objcache::integer_of(value));
    if (settings->get(attribute) == held) return true;
    settings->assign(attribute, value);
    (settings.get()->*store)();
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
