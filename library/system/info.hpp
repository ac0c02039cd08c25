#pragma once
// The node's health figures: uptime, CPU usage and temperature, memory, load
// averages, and the space and inodes of the root file system. Five
// operations on the class, no instance and no state of their own; each
// result is a JSON value that goes as it is into the heartbeat record.
//
// The figures come from the system-statistics facility (platform/sysstat),
// the inode counts from `df -i` run through the shell. Nothing here catches
// an error or logs: a failure reaches the caller.

#include <nlohmann/json.hpp>

namespace library::system::info {

using json = nlohmann::ordered_json;

class SystemInformation {
public:
    // Whole seconds since the system booted (cut toward zero).
    static long long get_system_uptime();
    // {"usage": busy share of all processors since the previous request in
    //  this process, in percent; "temperature": the highest current
    //  "coretemp" reading in degrees Celsius, or the integer 0 when there is
    //  no reading above 0}
    static json get_cpu_stats();
    // {"used": bytes, "available": bytes, "percent": share in use}
    static json get_memory_stats();
    // {"avg01", "avg05", "avg15"}: the load averages.
    static json get_system_stats();
    // {"/": {"used", "free" (bytes), "percent", "inode_used", "inode_free",
    //  "inode_percent"}}. The inode figures are those of the line `df -i`
    // shows for "/" (all 0 when the command fails or finds none; an inode
    // field shown as "-", as file systems without inode counts show them,
    // counts as 0); fewer than five fields, or another field that is not a
    // whole number, fail the operation.
    static json get_disk_stats();
};

}  // namespace library::system::info
