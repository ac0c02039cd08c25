#pragma once
// Reading one member of a JSON map, the one way the firewall code does it.

#include <nlohmann/json.hpp>

#include <string_view>

namespace library::firewall::helpers {

using json = nlohmann::ordered_json;

// The null value member() answers for a member that is not there.
inline const json& no_member() {
    static const json nothing;
    return nothing;
}

// The member `key` of `map`, or `absent` (null unless given) when the map
// lacks it or is no map. A reference, so a large member is not copied on the
// way; `absent` must outlive it, so a temporary cannot be given.
inline const json& member(const json& map, std::string_view key, const json& absent = no_member()) {
    if (!map.is_object()) return absent;
    const auto found = map.find(key);
    return found == map.end() ? absent : *found;
}
const json& member(const json& map, std::string_view key, const json&& absent) = delete;

}  // namespace library::firewall::helpers
