/*
 * Reads the host's load, memory, temperatures, disk use and boot time from /proc, /sys and
 * statvfs, with each path placed under the root given to Stats. Every request reads its source
 * anew; only the CPU figure has state, the counters of the previous reading, guarded by a mutex.
 * Text goes through read_text(), words_of() and the strict number readers, so a malformed required
 * figure throws instead of passing as zero, while sensors that cannot be read are skipped.
 * shared() gives the process-wide instance, which replace_shared() swaps.
 */
#include "platform/sysstat.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace platform::sysstat {
namespace {

namespace fs = std::filesystem;

// Reads to the end of the stream instead of asking for the size, since files in /proc report a
// size of 0. An empty file gives "".
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return text.str();
}

// The whole word must be a number: "1.5x" is refused, and so are "inf" and "nan", which from_chars
// itself accepts. The decimal sign is a point in every locale.
double to_double(const std::string& word, const fs::path& source) {
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || word.empty() || !std::isfinite(value))
        throw std::runtime_error("unexpected figure '" + word + "' in " + source.string());
    return value;
}

// A minus sign, a fraction or a value beyond 64 bits is refused too.
std::uint64_t to_unsigned(const std::string& word, const fs::path& source) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || word.empty())
        throw std::runtime_error("unexpected figure '" + word + "' in " + source.string());
    return value;
}

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// 12.34 becomes 123.4, rounds to 123 and gives 12.3.
double one_decimal(double value) {
    return std::round(value * 10) / 10;
}

// The share in percent: 1 of 3 gives 33.3. An empty whole gives 0 instead of a division by zero.
double share(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return 0.0;
    return one_decimal(static_cast<double>(part) * 100 / static_cast<double>(whole));
}

// The number after `prefix` in names like "hwmon12" or "temp3_input"; -1 for
// other names.
long number_after(const std::string& name, const std::string& prefix, const std::string& suffix) {
    // Something must remain between prefix and suffix: "temp3_input" leaves "3", while
    // "temp_input" leaves nothing and gives -1.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() ? value : -1;
}

// Entries of `folder` whose names are `prefix`, a number and `suffix`, in
// the order of their numbers.
std::vector<std::pair<long, fs::path>> numbered(const fs::path& folder, const std::string& prefix,
                                                const std::string& suffix) {
    std::vector<std::pair<long, fs::path>> found;
    std::error_code error;
    // The error_code forms do not throw: a missing folder gives an empty list, and a failure
    // midway keeps the entries found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const long number = number_after(it->path().filename().string(), prefix, suffix);
        if (number >= 0) found.emplace_back(number, it->path());
    }
    // Sorts by number first, so hwmon2 comes before hwmon10, which sorting by name would reverse.
    std::sort(found.begin(), found.end());
    return found;
}

std::string first_line(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

std::unique_ptr<Stats>& shared_slot() {
    static std::unique_ptr<Stats> slot = std::make_unique<Stats>();
    return slot;
}

}  // namespace

// Takes a first CPU reading, so that the first cpu_percent() covers the time since construction.
Stats::Stats(fs::path root) : root_(std::move(root)) {
    try {
        last_cpu_ = cpu_times();
    } catch (const std::exception&) {
        // No counters yet: the first request measures from zero and
        // reports its own failure.
    }
}

// Appending an absolute path would discard root_, so the leading slash is dropped first: with root
// "/host", "/proc/stat" becomes "/host/proc/stat".
fs::path Stats::below_root(const fs::path& path) const {
    return root_ / path.relative_path();
}

// Seconds since 1970, as the clock's time now less the uptime. It is worked out anew each time, so
// results may differ slightly between calls and follow changes of the system clock.
double Stats::boot_time() const {
    const fs::path source = below_root("/proc/uptime");
    const auto words = words_of(read_text(source));
    if (words.empty()) throw std::runtime_error("no uptime in " + source.string());
    const double uptime = to_double(words[0], source);
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return now.count() - uptime;
}

Stats::CpuTimes Stats::cpu_times() const {
    const fs::path source = below_root("/proc/stat");
    std::istringstream lines(read_text(source));
    for (std::string line; std::getline(lines, line);) {
        const auto words = words_of(line);
        // Only the line summed over all processors counts; "cpu0" and the like are passed over.
        if (words.empty() || words[0] != "cpu") continue;
        // The label and four counters are the least that include idle; later columns are added
        // when present.
        if (words.size() < 5) throw std::runtime_error("short cpu line in " + source.string());
        // user nice system idle iowait irq softirq steal (guest and
        // guest_nice are counted inside user and nice already).
        CpuTimes times;
        std::uint64_t idle = 0;
        for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
            const std::uint64_t value = to_unsigned(words[i], source);
            times.total += value;
            // Waiting for I/O counts as idle. For "cpu 10 0 20 60 10 0 0 0" the total is 100, idle
            // is 70 and busy is 30.
            if (i == 4 || i == 5) idle += value;
        }
        times.busy = times.total - idle;
        return times;
    }
    throw std::runtime_error("no cpu line in " + source.string());
}

double Stats::cpu_percent() {
    const CpuTimes now = cpu_times();
    std::lock_guard lock(cpu_mutex_);
    // Each call moves the baseline, so all callers share it and each gets the load since the last
    // call by anyone. From total 1000, busy 300 to total 1200, busy 350 the result is 50 of 200,
    // or 25.0.
    const CpuTimes before = std::exchange(last_cpu_, now);
    // The counters are unsigned: without this check and the one on busy, a figure that went back
    // would wrap to a huge difference.
    if (now.total <= before.total) return 0.0;
    const std::uint64_t total = now.total - before.total;
    const std::uint64_t busy = now.busy > before.busy ? now.busy - before.busy : 0;
    // The iowait counter can fall between readings, which lets busy grow by more than the total;
    // the clamp holds that at 100.
    return std::clamp(share(busy, total), 0.0, 100.0);
}

std::map<std::string, std::vector<Temperature>> Stats::temperatures() const {
    std::map<std::string, std::vector<Temperature>> groups;
    for (const auto& [number, device] : numbered(below_root("/sys/class/hwmon"), "hwmon", "")) {
        (void)number;
        std::string driver;
        try {
            driver = first_line(read_text(device / "name"));
        } catch (const std::exception&) {
            continue;
        }
        // Devices with the same driver name share one list, and a driver without readable sensors
        // still appears, with an empty list.
        auto& readings = groups[driver];
        for (const auto& [index, input] : numbered(device, "temp", "_input")) {
            Temperature reading;
            try {
                const auto words = words_of(read_text(input));
                if (words.empty()) continue;
                // The kernel gives thousandths of a degree: 45500 becomes 45.5.
                reading.current = to_double(words[0], input) / 1000.0;
            } catch (const std::exception&) {
                continue;  // a sensor that gives no reading now
            }
            try {
                // The label is optional: without its file the reading is kept and the label stays
                // as it was constructed.
                reading.label = first_line(read_text(device / ("temp" + std::to_string(index) + "_label")));
            } catch (const std::exception&) {
            }
            readings.push_back(std::move(reading));
        }
    }
    return groups;
}

Memory Stats::memory() const {
    const fs::path source = below_root("/proc/meminfo");
    std::map<std::string, std::uint64_t> kib;
    std::istringstream lines(read_text(source));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto words = words_of(line.substr(colon + 1));
        if (words.empty()) continue;
        kib[line.substr(0, colon)] = to_unsigned(words[0], source);
    }
    const auto figure = [&](const char* name) -> std::uint64_t {
        const auto it = kib.find(name);
        // The file's "kB" are units of 1024 bytes. A missing name counts as 0, which lets the
        // fallback sum below work with the parts there are.
        return it == kib.end() ? 0 : it->second * 1024;
    };
    if (!kib.count("MemTotal")) throw std::runtime_error("no MemTotal in " + source.string());
    Memory memory;
    memory.total = figure("MemTotal");
    // Kernels without MemAvailable get an estimate: free memory plus the caches that can be
    // reclaimed.
    memory.available = kib.count("MemAvailable") ? figure("MemAvailable")
                                                 : figure("MemFree") + figure("Buffers") + figure("Cached") +
                                                       figure("SReclaimable");
    // Keeps the unsigned subtraction below from wrapping. With 8000 kB in total and 6000
    // available, 2000 are used, or 25.0 percent.
    memory.available = std::min(memory.available, memory.total);
    memory.used = memory.total - memory.available;
    memory.percent = share(memory.used, memory.total);
    return memory;
}

// The first three words are the averages over 1, 5 and 15 minutes; the words after them are
// ignored.
LoadAverages Stats::load_averages() const {
    const fs::path source = below_root("/proc/loadavg");
    const auto words = words_of(read_text(source));
    if (words.size() < 3) throw std::runtime_error("fewer than three load averages in " + source.string());
    return {to_double(words[0], source), to_double(words[1], source), to_double(words[2], source)};
}

DiskUsage Stats::disk_usage(const fs::path& path) const {
    const fs::path target = below_root(path);
    struct statvfs figures {};
    if (::statvfs(target.c_str(), &figures) != 0)
        throw std::system_error(errno, std::generic_category(), "statvfs " + target.string());
    // The block counts are in units of f_frsize; f_bsize stands in when a file system reports that
    // as 0.
    const std::uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
    DiskUsage usage;
    usage.total = static_cast<std::uint64_t>(figures.f_blocks) * unit;
    usage.used = static_cast<std::uint64_t>(figures.f_blocks - figures.f_bfree) * unit;
    usage.free = static_cast<std::uint64_t>(figures.f_bavail) * unit;
    // Blocks reserved for root are in neither used nor free, so the share is of their sum, not of
    // the total. With 100 blocks, 30 free and 25 of them open to ordinary users, used is 70 and
    // the result is 70 of 95, or 73.7.
    usage.percent = share(usage.used, usage.used + usage.free);
    return usage;
}

Stats& shared() {
    return *shared_slot();
}

// Destroys the previous instance, so no reference from shared() may be in use across this call.
// The new one starts with its own CPU baseline.
void replace_shared(const fs::path& root) {
    shared_slot() = std::make_unique<Stats>(root);
}

}  // namespace platform::sysstat
