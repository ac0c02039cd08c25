// Stand-ins of the tasks the system object's rebuild sends: the settings
// refresh, the four antivirus tasks and the firewall rebuild. Each notes the
// record it ran with in the list "test:subtasks" (database 0), then, as the
// keys of database 0 say for its task name N:
//   "test:fail:N"    present: the task fails with "N failed";
//   "test:result:N"  the JSON text of its result (default: true).
// The firewall rebuild also notes, in "test:stubs_seen", the sandbox's record
// of stubbed programs as it was when the task ran; when "test:await_stub"
// holds a text, it first waits (up to 10 s) for a recorded line holding it,
// since a command started in the background writes its line a moment later.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

std::string stub_record() {
    const char* folder = std::getenv("VESK_SANDBOX");
    if (folder == nullptr) return "";
    std::ifstream in(std::string(folder) + "/stubs.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void note_stubs(library::database::kvlink::RedisObject& redis) {
    const json awaited = redis.get("test:await_stub");
    if (awaited.is_string()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stub_record().find(awaited.get<std::string>()) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    redis.set("test:stubs_seen", stub_record());
}

json standin(const std::string& name, const json& kwargs) {
    auto redis = library::database::kvlink::RedisClient("default").connection();
    redis.execute_command({"RPUSH", "test:subtasks", platform::json_text::compact(kwargs)});
    if (name == "firewall.rebuild") note_stubs(redis);
    if (redis.exists("test:fail:" + name)) throw std::runtime_error(name + " failed");
    const json result = redis.get("test:result:" + name);
    return result.is_string() ? json::parse(result.get<std::string>()) : json(true);
}

struct Declarations {
    Declarations() {
        for (const char* name :
             {"system.get_settings", "antivirus.request_antivirus_options", "antivirus.save_settings",
              "clamav.generate_configuration", "clamav.reload", "firewall.rebuild"}) {
            const std::string task = name;
            tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
                task, [task](json& kwargs) -> json { return standin(task, kwargs); },
                json{{"time_limit", 300}});
        }
    }
} declarations;

}  // namespace
