/*
 * Gathers uptime, CPU, memory, load and disk figures of the host on request and returns them as
 * JSON, the uptime as whole seconds. The readings come from one shared sysstat facility that is
 * first used when the module loads. Inode counts are the exception: they are cut out of the text
 * of a df command, and text that does not have the expected form raises an exception.
 */
#include "library/system/info.hpp"

#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"
#include "platform/sysstat.hpp"

namespace library::system::info {
namespace {

using helper::helper::Helper;
namespace sysstat = platform::sysstat;

// The facility is set up when the module loads, so the first CPU figure of
// the process covers the time since then.
[[maybe_unused]] const bool facility_ready = (sysstat::shared(), true);

// With -w the slash must not touch a letter or digit, so the line of the root file system matches
// and one for /boot does not.
constexpr const char* kDfCommand = R"(df -i | grep -w "/")";

std::vector<std::string> fields_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// A whole decimal number; "-" (no inode counts on this file system) is 0.
long long inode_figure(const std::string& field) {
    if (field == "-") return 0;
    try {
        return platform::json_text::decimal(field);
    } catch (const std::exception&) {
        throw std::invalid_argument("df gave '" + field + "' where a whole number belongs");
    }
}

std::string without_percent_signs(std::string field) {
    while (!field.empty() && field.front() == '%') field.erase(field.begin());
    while (!field.empty() && field.back() == '%') field.pop_back();
    return field;
}

}  // namespace

long long SystemInformation::get_system_uptime() {
    const double boot = sysstat::shared().boot_time();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<long long>(std::trunc(now - boot));
}

json SystemInformation::get_cpu_stats() {
    json record = json::object();
    record["usage"] = sysstat::shared().cpu_percent();
    // Stays 0 when there is no coretemp group; otherwise the hottest reading of the group wins.
    json temperature = 0;
    const auto groups = sysstat::shared().temperatures();
    if (const auto core = groups.find("coretemp"); core != groups.end()) {
        for (const auto& reading : core->second)
            if (reading.current > temperature.get<double>()) temperature = reading.current;
    }
    record["temperature"] = temperature;
    return record;
}

json SystemInformation::get_memory_stats() {
    const auto memory = sysstat::shared().memory();
    return json{{"used", memory.used}, {"available", memory.available}, {"percent", memory.percent}};
}

json SystemInformation::get_system_stats() {
    const auto load = sysstat::shared().load_averages();
    return json{{"avg01", load.avg01}, {"avg05", load.avg05}, {"avg15", load.avg15}};
}

json SystemInformation::get_disk_stats() {
    long long inode_used = 0;
    long long inode_free = 0;
    long long inode_percent = 0;
    const auto df = Helper::run_process(kDfCommand);
    // When the command fails, for instance because grep finds no line, the inode figures stay 0
    // and the space figures are still reported.
    if (df.successful) {
        const auto fields = fields_of(df.output.value_or(""));
        if (fields.size() < 5)
            throw std::runtime_error("df gave fewer than five fields for /: '" + df.output.value_or("") +
                                     "'");
        // The columns are device, total, used, free and percentage: "/dev/sda1 1000 250 750 25% /"
        // gives 250, 750 and 25.
        inode_used = inode_figure(fields[2]);
        inode_free = inode_figure(fields[3]);
        inode_percent = inode_figure(without_percent_signs(fields[4]));
    }
    const auto space = sysstat::shared().disk_usage("/");
    json root = json::object();
    root["used"] = space.used;
    root["free"] = space.free;
    root["percent"] = space.percent;
    root["inode_used"] = inode_used;
    root["inode_free"] = inode_free;
    root["inode_percent"] = inode_percent;
    return json{{"/", root}};
}

}  // namespace library::system::info
