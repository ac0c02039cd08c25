#pragma once
// The web cache's settings: how the proxy caches (mode, memory, object sizes,
// replacement policies).
//
// `ObjCache` holds the seven settings with squid's own defaults and keeps
// them in the settings file `Paths.Configurations.objcache`, which the site
// settings fetch writes from the site's `objcache` section (a map, or a list
// whose first map counts). Construction loads the file over the defaults; a
// member the proxy's configuration could not take (a text not in its list,
// a size that is no integer from 0 to 2^40) is logged and keeps its default,
// so one bad stored value never stops every proxy render.
//
// Storing rewrites the whole file in the layout the site settings fetch
// writes (indent 4, sorted keys, mode 0644), in one step, keeping the members
// it does not know.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/helper/logger.hpp"

namespace library::firewall::objcache {

using json = nlohmann::ordered_json;

// The values a text setting may take, as squid names them.
inline constexpr std::array<std::string_view, 3> cache_modes = {"always", "dist", "network"};
inline constexpr std::array<std::string_view, 4> replacement_policies = {"lru", "heap GDSF", "heap LFUDA",
                                                                         "heap LRU"};
// The largest size the proxy's configuration takes.
inline constexpr std::int64_t largest_size = std::int64_t{1} << 40;

// One setting: its name, whether it is text, its allowed values (texts
// only) and the error codes and texts of its tests.
struct Setting {
    std::string_view name;
    bool text;
    std::vector<std::string_view> allowed;  // empty for an integer
    std::string_view type_code;
    std::string_view type_text;
    std::string_view value_code;  // empty for an integer
    std::string_view value_text;
};

// The seven settings, in their order.
const std::vector<Setting>& settings_table();
const Setting& setting(std::string_view name);

// The integer test: a JSON number without fraction or exponent that an
// int64 holds, or true / false (as 1 and 0).
bool is_integer(const json& value);
std::int64_t integer_of(const json& value);

// Raises the setting's error (ErrorText with its code) when `value` fails
// its type test or, for a text, is not one of the allowed values.
void check_value(const Setting& setting, const json& value);

// Why the proxy's configuration could not take `value` for the setting (the
// setting's own tests, and sizes from 0 to 2^40 written as integers), or
// nothing when it can.
std::optional<std::string> refused(const Setting& setting, const json& value);

// The value as it is held and stored, once it passed the setting's tests and
// is one the proxy's configuration takes: check_value's error, or for a size
// outside 0 to 2^40 the setting's type error with " from 0 to 2^40".
json usable(const Setting& setting, const json& value);

// Whether `value` is the one the proxy's configuration file `conf` was last
// rendered with for the setting (a failed rebuild leaves the file in force
// in place); true as well when there is no such file, since nothing is
// then rendered that the value could differ from.
bool in_force(const Setting& setting, const json& value, const std::string& conf);

// Raises the error of the first setting in a site's `objcache` section
// (see section_map) that `usable` refuses; a section without settings passes.
void check_section(const json& section);

class ObjCache {
public:
    // The seven settings at their defaults, then the stored file over them.
    ObjCache();
    // The same with another settings file.
    explicit ObjCache(std::string settings_file);

    // The settings in their order, as the proxy's configuration sees them
    // (every value a plain JSON value).
    json to_json() const;

    // Reads the file over the current values (see above); a missing or
    // unreadable file changes nothing (the latter is logged).
    void load();

    // Stores all seven settings; true.
    bool save_settings();
    // Each stores its one setting as it is held now; true.
    bool set_cache_mode();
    bool set_cache_memory();
    bool set_memory_replacement();
    bool set_cache_replacement();
    bool set_min_object_size();
    bool set_max_object_size();
    bool set_max_object_size_in_memory();

    // Fetches the site's `objcache` section from the cloud (service config,
    // "/sites/{site_id}", `configurations`.`objcache`, JSON text decoded).
    // Every setting it carries passes the tests of `usable` first (the first
    // that fails raises its ErrorText and nothing is stored or assigned);
    // then, under the settings file's lock, the section replaces the file and
    // is held as a load of that file would hold it (settings it leaves out at
    // their defaults): true. An empty
    // answer or section: false. A failed request, a node without a site id
    // or a section that is no map raises.
    bool request_webacache_options();

    // The value of a setting by name, and its assignment (a value that has
    // passed check_value).
    json get(std::string_view name) const;
    void assign(std::string_view name, const json& value);

    std::string settings_file;

    std::string cache_mode;
    std::int64_t cache_memory;               // megabytes
    std::int64_t max_object_size_in_memory;  // kilobytes
    std::string memory_replacement;
    std::string cache_replacement;
    std::int64_t min_object_size;  // kilobytes
    std::int64_t max_object_size;  // kilobytes

private:
    // Rewrites the file with `names` set to their held values.
    void store(const std::vector<std::string_view>& names);
    // Takes the members of a stored or fetched map over the held values; one
    // the proxy's configuration could not take is logged and set to its
    // default.
    void hold(const json& stored);
    helper::logger::Log& log();

    std::optional<helper::logger::Log> log_;
};

// The default of each setting, in the settings' order.
const json& defaults();

// The settings map of a stored or fetched section: the map itself, or the
// first map of a list; nothing for anything else.
const json* section_map(const json& section);

}  // namespace library::firewall::objcache
