#pragma once
// The web-cache tasks: objcache.upsert_settings, the seven single setters
// and objcache.rebuild, declared on `executer` when this module loads. Each
// hands its event record to one operation of the web-cache facade and
// answers with its result. The facade every run of this worker process
// shares is made on first use, in the process that runs the task (built
// while the module loads, its file logger would take over the logging the
// worker sets up only after loading its task modules).

#include "module/objcache.hpp"

namespace tasks::cachejobs {

// The web-cache facade of this process.
module::objcache::ObjCache& objcache();

}  // namespace tasks::cachejobs
