/*
 * Declares the web-cache tasks, each a thin call into one operation of the shared facade. The
 * static object at the end registers them while the module loads, and the facade is built when the
 * first task body runs. Results go back unchanged, so a task fails only when something is raised.
 */
#include "tasks/cachejobs.hpp"

#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::cachejobs {

using json = nlohmann::ordered_json;

// Built once even when threads race for the first call; a constructor that throws is tried again
// at the next call.
module::objcache::ObjCache& objcache() {
    static module::objcache::ObjCache facade;
    return facade;
}

namespace {

using taskbase::ThreadSafe;
using Operation = json (module::objcache::ObjCache::*)(json&);

json options(int time_limit) {
    return {{"time_limit", time_limit},
            {"lock_expiry", 5},
            {"publish_response", true},
            {"throws", json::array({"TaskException"})}};
}

// The operation is a template argument, so each one yields a plain function without captured
// state. A method whose signature differs from Operation does not compile here.
template <Operation operation>
json body(json& kwargs) {
    return (objcache().*operation)(kwargs);
}

// Limits follow the scope of the work: 300 s for the whole settings and the rebuild, 60 s for
// mode, memory and replacement, 30 s for object sizes.
struct Declarations {
    Declarations() {
        using module::objcache::ObjCache;
        auto& app = taskhub::executer();
        app.task<ThreadSafe>("objcache.upsert_settings", body<&ObjCache::upsert_settings>, options(300));
        app.task<ThreadSafe>("objcache.set_cache_mode", body<&ObjCache::set_cache_mode>, options(60));
        app.task<ThreadSafe>("objcache.set_cache_memory", body<&ObjCache::set_cache_memory>, options(60));
        app.task<ThreadSafe>("objcache.set_memory_replacement", body<&ObjCache::set_memory_replacement>,
                             options(60));
        app.task<ThreadSafe>("objcache.set_cache_replacement", body<&ObjCache::set_cache_replacement>,
                             options(60));
        app.task<ThreadSafe>("objcache.set_min_object_size", body<&ObjCache::set_min_object_size>,
                             options(30));
        app.task<ThreadSafe>("objcache.set_max_object_size", body<&ObjCache::set_max_object_size>,
                             options(30));
        app.task<ThreadSafe>("objcache.set_max_object_size_in_memory",
                             body<&ObjCache::set_max_object_size_in_memory>, options(30));
        app.task<ThreadSafe>("objcache.rebuild", body<&ObjCache::rebuild>, options(300));
    }
} declarations;

}  // namespace
}  // namespace tasks::cachejobs
