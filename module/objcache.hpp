#pragma once
// What the web-cache tasks call: each operation takes the event record of
// its task, tests the values of its payload data, hands them to the web-cache
// settings object and stores them, then runs the firewall rebuild as a
// sub-task of the event, with the proxy's configuration rendered and
// reloaded (squid.conf carries the cache's settings), and answers with its
// result.
//
// A value that fails its test, or a size outside 0 to 2^40, raises the
// setting's error (ErrorText, codes m_objcache001 to m_objcache010) before
// anything is stored or sent. Each store runs under the settings file's
// lock on the file reloaded there, so setters in other processes lose
// nothing. An event
// without payload data that is a map raises a look-up error. The rebuild's
// failure, or no answer within the operation's wait, raises too; what was
// stored stays stored.

#include <nlohmann/json.hpp>

#include <memory>

#include "library/firewall/objcache.hpp"

namespace module::objcache {

using json = nlohmann::ordered_json;
using CacheSettings = library::firewall::objcache::ObjCache;

class ObjCache {
public:
    // Builds the settings object (which loads the stored settings).
    ObjCache();

    // The seven payload keys; a key whose value is empty (null, false, 0,
    // "", [] or {}) is left as it is. Then all are stored and the rebuild
    // runs (300 s).
    json upsert_settings(json& kwargs);
    // One setting each: true at once when the value is the one stored and
    // squid.conf was last rendered with it, else the value is stored and
    // the rebuild runs (60 s or 30 s).
    json set_cache_mode(json& kwargs);
    json set_cache_memory(json& kwargs);
    json set_memory_replacement(json& kwargs);
    json set_cache_replacement(json& kwargs);
    json set_min_object_size(json& kwargs);
    json set_max_object_size(json& kwargs);
    json set_max_object_size_in_memory(json& kwargs);
    // The site's web-cache settings from the cloud, then the rebuild (300 s);
    // null, and no rebuild, when the cloud had none.
    json rebuild(json& kwargs);

    std::unique_ptr<CacheSettings> settings;

    // How long each operation waits for its rebuild, in seconds: as long as
    // the time limit of its task.
    static constexpr double upsert_wait = 300;
    static constexpr double single_wait = 60;
    static constexpr double size_wait = 30;
    static constexpr double rebuild_wait = 300;

private:
    void reload();
    json set_one(json& kwargs, const char* key, const char* attribute, bool (CacheSettings::*store)(),
                 double wait);
    json firewall_rebuild(json& kwargs, double wait);
};

}  // namespace module::objcache
