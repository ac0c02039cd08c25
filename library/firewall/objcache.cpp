/*
 * Drives the web-cache settings from one table: the name, type and error texts of each entry steer
 * checking, loading and storing alike. Values come in by two paths that treat a bad one
 * differently. What the settings file holds goes through `refused`, which only gives a reason, so
 * `hold` can log it and fall back to the default; what the cloud sends goes through `usable`,
 * which throws before anything is written. `store` merges held values back into the file and takes
 * no lock itself. The held members are plain state, so a new value has to be assigned before it is
 * stored.
 */
#include "library/firewall/objcache.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "library/helper/api.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace library::firewall::objcache {

namespace fs = std::filesystem;
using helper::settings::Paths;

namespace {

constexpr const char* kLoadDefiner = "library.firewall.objcache.load";
constexpr const char* kFetchDefiner = "library.firewall.objcache.request_webacache_options";

// The views are copied, not the characters. They point at string literals, which live as long as
// the program, so the table may keep them.
std::vector<std::string_view> choices(const auto& list) {
    return {list.begin(), list.end()};
}

// Throws for a file that cannot be opened as well as for text that is not JSON, an empty file
// included. `load` and `store` each catch this and carry on in their own way.
json read_document(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

}  // namespace

// Never throws for a bad value: the answer is the end of a sentence that `hold` puts after the
// setting's name in its log line.
std::optional<std::string> refused(const Setting& setting, const json& value) {
    if (setting.text) {
        if (!value.is_string()) return "is not text";
        const auto& text = value.get_ref<const std::string&>();
        if (std::find(setting.allowed.begin(), setting.allowed.end(), text) == setting.allowed.end())
            return "is not one of its allowed values";
        return std::nullopt;
    }
    // `is_number_integer` is false for booleans and for 4096.0, so both are refused here although
    // `is_integer` alone lets a boolean pass. `is_integer` then drops unsigned numbers above the
    // int64 range, which `integer_of` below could not hold unchanged.
    if (!value.is_number_integer() || !is_integer(value)) return "is not an integer";
    const std::int64_t size = integer_of(value);
    // Both ends are allowed: 0 and 1099511627776 pass, -1 and 1099511627777 do not.
    if (size < 0 || size > largest_size) return "is not a size from 0 to 2^40";
    return std::nullopt;
}

// `check_value` runs first so that a wrong type or an unknown text gets its own error code.
json usable(const Setting& setting, const json& value) {
    check_value(setting, value);
    // Turning the value into a plain integer before `refused` is what lets a boolean through: true
    // becomes 1, which is then in range.
    const json held = setting.text ? value : json(integer_of(value));
    // A text that passed `check_value` passes this too, so only a size out of range gets here. For
    // `cache_memory`, -1 gives "cache memory must be an integer from 0 to 2^40".
    if (refused(setting, held))
        throw helper::errors::ErrorText(std::string(setting.type_code),
                                        std::string(setting.type_text) + " from 0 to 2^40");
    return held;
}

// Rebuilds the line the setting would have in the file and looks for it there, without parsing the
// file. The parts in `kLines` must therefore match the template to the letter, spaces included.
bool in_force(const Setting& setting, const json& value, const std::string& conf) {
    // Each setting's line as the proxy's configuration template writes it;
    // the mode is named in the comment above the cache lines.
    static constexpr std::pair<std::string_view, std::pair<std::string_view, std::string_view>> kLines[] = {
        {"cache_mode", {"# Cache (mode ", ");"}},
        {"cache_memory", {"cache_mem ", " MB"}},
        {"max_object_size_in_memory", {"maximum_object_size_in_memory ", " KB"}},
        {"memory_replacement", {"memory_replacement_policy ", ""}},
        {"cache_replacement", {"cache_replacement_policy ", ""}},
        {"min_object_size", {"minimum_object_size ", " KB"}},
        {"max_object_size", {"maximum_object_size ", " KB"}},
    };
    std::error_code missing;
    if (!fs::exists(conf, missing)) return true;
    std::string line;
    for (const auto& [name, parts] : kLines)
        if (name == setting.name) {
            // `dump` would put quotes round a text. Taken this way, 256 for `cache_memory` gives
            // "cache_mem 256 MB" and "lru" for `cache_replacement` gives "cache_replacement_policy
            // lru".
            const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
            line = std::string(parts.first) + text + std::string(parts.second);
        }
    std::ifstream in(conf);
    // The whole line has to be equal, so an indented one does not count. For `cache_mode` it is
    // enough that the line starts with the text, since the comment may go on after "(mode
    // always);".
    for (std::string written; std::getline(in, written);)
        if (written == line || (setting.name == "cache_mode" && written.rfind(line, 0) == 0)) return true;
    return false;
}

void check_section(const json& section) {
    const json* fetched = section_map(section);
    if (!fetched) return;
    // Walks the table, not the section, so the error raised is that of the first bad setting in
    // table order. Names the table lacks are not looked at, and the converted value is dropped
    // because only the throw matters here.
    for (const auto& entry : settings_table()) {
        const auto found = fetched->find(std::string(entry.name));
        if (found != fetched->end() && !found->is_null()) usable(entry, *found);
    }
}

// Built on the first call and kept for the life of the program, so references and name views taken
// from it stay valid. Each name here also needs an entry in `defaults`, `to_json` and `assign`,
// which are looked up by it.
const std::vector<Setting>& settings_table() {
    static const std::vector<Setting> table = {
        {"cache_mode", true, choices(cache_modes), "m_objcache001", "cache_mode must be a string",
         "m_objcache002", "Invalid Cache Mode"},
        {"cache_memory", false, {}, "m_objcache003", "cache memory must be an integer", "", ""},
        {"max_object_size_in_memory",
         false,
         {},
         "m_objcache004",
         "Maximum size in memory must be an integer",
         "",
         ""},
        {"memory_replacement", true, choices(replacement_policies), "m_objcache005",
         "memory replacement policy must be a string", "m_objcache006",
         "Invalid memory replacement algorithm"},
        {"cache_replacement", true, choices(replacement_policies), "m_objcache007",
         "cache replacement policy must be a string", "m_objcache008", "Invalid cache replacement algorithm"},
        {"min_object_size", false, {}, "m_objcache009", "Minimum object size must be an integer", "", ""},
        {"max_object_size", false, {}, "m_objcache010", "Maximum object size must be an integer", "", ""},
    };
    return table;
}

const Setting& setting(std::string_view name) {
    for (const auto& entry : settings_table())
        if (entry.name == name) return entry;
    throw std::out_of_range("no web-cache setting " + std::string(name));
}

// The JSON library counts unsigned numbers as integers too, so they are split off and measured:
// 9223372036854775807 passes, 9223372036854775808 does not. A signed number already fits.
bool is_integer(const json& value) {
    if (value.is_boolean() || (value.is_number_integer() && !value.is_number_unsigned())) return true;
    // An integer above what an int64 holds would change its value when held.
    return value.is_number_unsigned() &&
           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Call this only after `is_integer` said yes: a fraction would be cut off silently, and a text
// would throw the library's type error.
std::int64_t integer_of(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return value.get<std::int64_t>();
}

// Tests type and allowed texts only. A negative or huge size passes here and is stopped by
// `usable` or `refused`.
void check_value(const Setting& setting, const json& value) {
    if (setting.text) {
        if (!value.is_string())
            throw helper::errors::ErrorText(std::string(setting.type_code), std::string(setting.type_text));
        const auto& text = value.get_ref<const std::string&>();
        if (std::find(setting.allowed.begin(), setting.allowed.end(), text) == setting.allowed.end())
            throw helper::errors::ErrorText(std::string(setting.value_code), std::string(setting.value_text));
        return;
    }
    if (!is_integer(value))
        throw helper::errors::ErrorText(std::string(setting.type_code), std::string(setting.type_text));
}

// The constructor and `hold` read this constant table with `[]`, which adds no missing key and
// does not report one, so a name that is asked for must be present.
const json& defaults() {
    static const json table = {
        {"cache_mode", "always"},      {"cache_memory", 256},        {"max_object_size_in_memory", 512},
        {"memory_replacement", "lru"}, {"cache_replacement", "lru"}, {"min_object_size", 0},
        {"max_object_size", 4096},
    };
    return table;
}

// The result points into the argument, which has to outlive it and stay unchanged. In a list,
// elements before the first map are skipped and later maps are ignored; an empty list gives null.
const json* section_map(const json& section) {
    if (section.is_object()) return &section;
    if (section.is_array())
        for (const auto& element : section)
            if (element.is_object()) return &element;
    return nullptr;
}

ObjCache::ObjCache() : ObjCache(std::string(Paths::Configurations::objcache)) {}

// The defaults go in first because `load` leaves untouched each setting the file does not name.
ObjCache::ObjCache(std::string file)
    : settings_file(std::move(file)),
      cache_mode(defaults()["cache_mode"].get<std::string>()),
      cache_memory(defaults()["cache_memory"].get<std::int64_t>()),
      max_object_size_in_memory(defaults()["max_object_size_in_memory"].get<std::int64_t>()),
      memory_replacement(defaults()["memory_replacement"].get<std::string>()),
      cache_replacement(defaults()["cache_replacement"].get<std::string>()),
      min_object_size(defaults()["min_object_size"].get<std::int64_t>()),
      max_object_size(defaults()["max_object_size"].get<std::int64_t>()) {
    load();
}

// The log is opened with the first message, so an object that has nothing to report never creates
// one.
helper::logger::Log& ObjCache::log() {
    if (!log_) log_.emplace(std::string(Paths::Logs::Tags::worker));
    return *log_;
}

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

// Builds the whole map and copies one member out; an unknown name throws.
json ObjCache::get(std::string_view name) const {
    return to_json().at(std::string(name));
}

// Does no check of range or allowed texts, so the caller must have done it. A value of the wrong
// type may throw from the JSON library.
void ObjCache::assign(std::string_view name, const json& value) {
    if (name == "cache_mode")
        cache_mode = value.get<std::string>();
    else if (name == "memory_replacement")
        memory_replacement = value.get<std::string>();
    else if (name == "cache_replacement")
        cache_replacement = value.get<std::string>();
    else if (name == "cache_memory")
        cache_memory = integer_of(value);
    else if (name == "max_object_size_in_memory")
        max_object_size_in_memory = integer_of(value);
    else if (name == "min_object_size")
        min_object_size = integer_of(value);
    else if (name == "max_object_size")
        max_object_size = integer_of(value);
    else
        throw std::out_of_range("no web-cache setting " + std::string(name));
}

void ObjCache::load() {
    std::error_code missing;
    if (!fs::exists(settings_file, missing)) return;
    json document;
    try {
        document = read_document(settings_file);
    } catch (const std::exception& error) {
        log().error(
            "the web-cache settings in " + settings_file + " cannot be read, defaults kept: " + error.what(),
            kLoadDefiner);
        return;
    }
    // `stored` points into `document`, so `document` must live until `hold` is done.
    const json* stored = section_map(document);
    if (!stored) {
        // A list without a map counts as having no settings and is passed over silently; a lone
        // number or text is logged.
        if (!document.is_array())
            log().error("the web-cache settings in " + settings_file + " are no map, defaults kept",
                        kLoadDefiner);
        return;
    }
    hold(*stored);
}

void ObjCache::hold(const json& stored) {
    for (const auto& entry : settings_table()) {
        const auto found = stored.find(std::string(entry.name));
        // An absent or null member keeps the value held now, not the default. A caller that wants
        // the defaults back has to assign them first.
        if (found == stored.end() || found->is_null()) continue;
        if (const auto why = refused(entry, *found)) {
            log().error("the stored web-cache setting " + std::string(entry.name) + " " + *why + " (" +
                            platform::json_text::compact(*found) + "), its default is kept",
                        kLoadDefiner);
            // Set explicitly, since on a repeated load the object may hold something other than
            // the default.
            assign(entry.name, defaults()[std::string(entry.name)]);
            continue;
        }
        assign(entry.name, *found);
    }
}

// Reads the file again before writing, so settings not in `names` keep what the file says, even
// when this object holds another value for them.
void ObjCache::store(const std::vector<std::string_view>& names) {
    json document = json::object();
    std::error_code missing;
    if (fs::exists(settings_file, missing)) {
        try {
            document = read_document(settings_file);
        } catch (const std::exception& error) {
            log().error("the web-cache settings in " + settings_file +
                            " cannot be read and are written anew: " + error.what(),
                        "library.firewall.objcache.store");
            // Starting from an empty map means only the settings in `names` are in the new file.
            document = json::object();
        }
    }
    json* target = nullptr;
    if (document.is_object()) {
        target = &document;
    } else if (document.is_array()) {
        // Picks the same map `section_map` would, so a later load reads back what is written here.
        for (auto& element : document)
            if (element.is_object()) {
                target = &element;
                break;
            }
        if (!target) {
            // An empty list becomes a list with one map. The pointer is taken after the insert,
            // which may move the elements.
            document.insert(document.begin(), json::object());
            target = &document.front();
        }
    } else {
        document = json::object();
        target = &document;
    }
    for (const auto name : names) (*target)[std::string(name)] = get(name);
    platform::apply::replace_file(settings_file, platform::json_text::indented(document, 4, true), 0644);
}

bool ObjCache::save_settings() {
    std::vector<std::string_view> names;
    // All names are gathered for a single `store`, so the file is replaced once with the seven
    // values together.
    for (const auto& entry : settings_table()) names.push_back(entry.name);
    store(names);
    return true;
}

// Like the setters below, writes the member as it stands without checking it. A change to another
// member stays in memory until its own setter or `save_settings` runs.
bool ObjCache::set_cache_mode() {
    store({"cache_mode"});
    return true;
}
bool ObjCache::set_cache_memory() {
    store({"cache_memory"});
    return true;
}
bool ObjCache::set_memory_replacement() {
    store({"memory_replacement"});
    return true;
}
bool ObjCache::set_cache_replacement() {
    store({"cache_replacement"});
    return true;
}
bool ObjCache::set_min_object_size() {
    store({"min_object_size"});
    return true;
}
bool ObjCache::set_max_object_size() {
    store({"max_object_size"});
    return true;
}
bool ObjCache::set_max_object_size_in_memory() {
    store({"max_object_size_in_memory"});
    return true;
}

bool ObjCache::request_webacache_options() {
    const auto site_id = helper::helper::Helper().get_site_id();
    if (!site_id) throw std::runtime_error("the node has no site id");
    const json site =
        helper::api::Cloud().request({.service = "config", .endpoint = "/sites/" + std::to_string(*site_id)});
    if (!platform::json_text::truthy(site)) {
        log().error("the cloud gave no site settings", kFetchDefiner);
        return false;
    }
    // `value` below throws the library's own type error on anything but an object, so the shape is
    // tested first for a clearer message.
    if (!site.is_object()) throw std::runtime_error("the cloud's site settings are not a JSON object");
    const json configurations = site.value("configurations", json());
    if (!configurations.is_null() && !configurations.is_object())
        throw std::runtime_error("the site's configurations are not a JSON object");
    json section = configurations.is_object() ? configurations.value("objcache", json()) : json();
    // The parse is finished before its result replaces the text it was reading. Malformed text
    // throws, and nothing has been changed by then.
    if (section.is_string()) section = json::parse(section.get_ref<const std::string&>());
    const json* fetched = section_map(section);
    // A null, {} or [] section means no settings and gives false with file and members untouched,
    // while a section such as 5 throws.
    if (!fetched || fetched->empty()) {
        if (!section.is_null() && !section.is_array() && !section.is_object())
            throw std::runtime_error("the site's web-cache settings are not a map");
        log().error("the site has no web-cache settings", kFetchDefiner);
        return false;
    }
    // Every value reaches squid.conf: all are tested before any is kept, as
    // the single setters test theirs.
    check_section(*fetched);
    // Under the setters' lock, so that a setter in another process neither
    // loses this write nor has its own lost by it.
    const platform::apply::FileLock lock(settings_file);
    // The section is written in the shape it came in, list or unknown members included. Writing
    // comes before the members change, so a failed write leaves the object as it was.
    platform::apply::replace_file(settings_file, platform::json_text::indented(section, 4, true), 0644);
    // Held as a fresh load of the new file sees it (and so as the proxy's
    // configuration does): a setting the section leaves out is back at its
    // default, not at what an earlier call held.
    for (const auto& entry : settings_table()) assign(entry.name, defaults()[std::string(entry.name)]);
    // Must follow the reset above, as `hold` skips what the section leaves out. If `cache_memory`
    // was 512 and the section lacks it, the object ends at 256.
    hold(*fetched);
    return true;
}

}  // namespace library::firewall::objcache
