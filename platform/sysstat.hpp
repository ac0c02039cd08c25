#pragma once
// Figures of the running system read from the kernel's own files, below a
// root folder that is "/" in production and a fixture tree in tests:
//
//   boot time      /proc/uptime
//   CPU busy share /proc/stat (the "cpu" line: all processors together)
//   temperatures   /sys/class/hwmon/hwmon*/name and temp<N>_input
//   memory         /proc/meminfo
//   load averages  /proc/loadavg
//   space          statvfs(2) of a path below the root
//
// Definitions:
// - CPU busy share: of the time the processors counted between two requests
//   (user, nice, system, idle, iowait, irq, softirq, steal; guest time is
//   already inside user and nice), the part that was neither idle nor
//   iowait, in percent, rounded to one decimal and held to 0..100. It is
//   measured since the previous request to the same Stats object, without
//   waiting; the first request measures since the object was built. No time
//   counted in between (two requests in the same clock tick) gives 0.0.
// - Temperatures: per sensor driver (the hwmon device's "name"), its
//   readings in the order of the devices (hwmon0, hwmon1, ... hwmon10) and of
//   the sensor numbers (temp1, temp2, ... temp10); the kernel's millidegrees
//   as degrees Celsius. A reading the kernel cannot give (EIO, ENODATA) is
//   left out; a system without hwmon devices has no groups.
// - Memory: total is MemTotal; available is MemAvailable (on kernels without
//   it, MemFree + Buffers + Cached + SReclaimable, at most total); used is
//   total minus available; percent is used over total in percent, rounded to
//   one decimal (0.0 for a total of 0). Bytes throughout.
// - Space: total is the file system's size; used is size minus free blocks;
//   free is what an unprivileged user may still use (blocks available);
//   percent is used over used plus free, rounded to one decimal, as df shows
//   it (0.0 for an empty file system). Bytes throughout.
//
// A file that cannot be read or parsed raises std::runtime_error naming it;
// statvfs failures raise std::system_error.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::sysstat {

struct Temperature {
    std::string label;   // the sensor's tempN_label, or "" when it has none
    double current = 0;  // degrees Celsius
};

struct Memory {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t used = 0;
    double percent = 0;
};

struct LoadAverages {
    double avg01 = 0;
    double avg05 = 0;
    double avg15 = 0;
};

struct DiskUsage {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    double percent = 0;
};

class Stats {
public:
    // Takes the first CPU sample, from which the first busy share measures.
    explicit Stats(std::filesystem::path root = "/");

    const std::filesystem::path& root() const { return root_; }

    // The boot instant in seconds since the epoch (with fractions): the
    // current time minus the system's uptime.
    double boot_time() const;
    // Busy share of all processors since the previous call (see above).
    double cpu_percent();
    std::map<std::string, std::vector<Temperature>> temperatures() const;
    Memory memory() const;
    LoadAverages load_averages() const;
    // Space of the file system that holds `path` (taken below the root).
    DiskUsage disk_usage(const std::filesystem::path& path) const;

private:
    struct CpuTimes {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };
    CpuTimes cpu_times() const;
    std::filesystem::path below_root(const std::filesystem::path& path) const;

    std::filesystem::path root_;
    std::mutex cpu_mutex_;
    CpuTimes last_cpu_;
};

// The process's one Stats object over "/", built at its first use (so the
// first busy share of the process measures from then).
Stats& shared();
// Puts a new Stats object over `root` in the place of the shared one (tests
// point the process at a fixture tree this way). Not to be called while
// another thread uses the shared object.
void replace_shared(const std::filesystem::path& root);

}  // namespace platform::sysstat
