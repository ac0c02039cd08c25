#include "library/firewall/objcache.hpp"

namespace library::firewall::objcache {

const json& defaults() {
    static const json table = {
        {"cache_mode", "always"},      {"cache_memory", 256},        {"max_object_size_in_memory", 512},
        {"memory_replacement", "lru"}, {"cache_replacement", "lru"}, {"min_object_size", 0},
        {"max_object_size", 4096},
    };
    return table;
}

ObjCache::ObjCache()
    : cache_mode(defaults()["cache_mode"].get<std::string>()),
      cache_memory(defaults()["cache_memory"].get<std::int64_t>()),
      max_object_size_in_memory(defaults()["max_object_size_in_memory"].get<std::int64_t>()),
      memory_replacement(defaults()["memory_replacement"].get<std::string>()),
      cache_replacement(defaults()["cache_replacement"].get<std::string>()),
      min_object_size(defaults()["min_object_size"].get<std::int64_t>()),
      max_object_size(defaults()["max_object_size"].get<std::int64_t>()) {}

json ObjCache::to_json() const {
    return {
        {"cache_mode", cache_mode},
        {"cache_memory", cache_memory},
        {"max_object_size_in_memory", max_object_size_in_memory},
        {"memory_replacement", memory_replacement},
        {"cache_replacement", cache_replacement},
        {"min_object_size", min_object_size},
        {"max_object_size", max_object_size},
    };
}

}  // namespace library::firewall::objcache
