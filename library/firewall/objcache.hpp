#pragma once
// The web cache's settings: how the proxy caches (mode, memory, object sizes,
// replacement policies). This form holds the seven settings with squid's own
// defaults; storing them and fetching them from the cloud come later.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace library::firewall::objcache {

using json = nlohmann::ordered_json;

// The values a text setting may take, as squid names them.
inline constexpr std::array<std::string_view, 3> cache_modes = {"always", "dist", "network"};
inline constexpr std::array<std::string_view, 4> replacement_policies = {"lru", "heap GDSF", "heap LFUDA",
                                                                         "heap LRU"};

class ObjCache {
public:
    // The seven settings at their defaults.
    ObjCache();

    // The settings in their order, as the proxy's configuration sees them
    // (every value a plain JSON value).
    json to_json() const;

    std::string cache_mode;
    std::int64_t cache_memory;               // megabytes
    std::int64_t max_object_size_in_memory;  // kilobytes
    std::string memory_replacement;
    std::string cache_replacement;
    std::int64_t min_object_size;  // kilobytes
    std::int64_t max_object_size;  // kilobytes
};

// The default of each setting, in the settings' order.
const json& defaults();

}  // namespace library::firewall::objcache
