#include "library/system/monitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/system/info.hpp"
#include "library/system/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/write_all.hpp"

namespace library::system::monitor {
namespace {

namespace fs = std::filesystem;
using helper::helper::Helper;
using info::SystemInformation;
using Files = helper::settings::Paths::Logs::Files;

constexpr const char* kPendingSuffix = ".pending";
constexpr const char* kRotatedPrefix = "diagnostics.log.";
constexpr mode_t kFileMode = 0644;
// More than any queue of QUEUE_SIZE records or rotated diagnostics log holds;
// what is larger is no file of ours and is not read.
constexpr std::size_t kMostFileBytes = 64 * 1024 * 1024;
// Deeper than any record the monitor writes; keeps a planted line from
// costing the parser its stack.
constexpr int kMaxLineDepth = 64;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Opens `path` without following a symbolic link at it and without waiting
// on a pipe; anything but a regular file is refused.
int open_unfollowed(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    if (fd < 0) fail("cannot open", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = error;
        fail("not a regular file:", path);
    }
    return fd;
}

std::string read_all(int fd, const std::string& path) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", path);
        }
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > kMostFileBytes) {
            errno = EFBIG;
            fail("too large to read:", path);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// A file of the monitor's, or a rotated log; a missing one reads as empty.
std::string read_unfollowed(const std::string& path) {
    return platform::apply::read_unfollowed(path, kMostFileBytes).value_or("");
}

// The monitor's own folder, made root's only when missing. A folder that is
// not root's own and closed to others is refused: what the monitor keeps
// there is read back and sent as root.
void prepare_own_folder() {
    const fs::path folder = fs::path(Files::monitor_dir).parent_path();  // without the final "/"
    fs::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", folder.string());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) fail("cannot inspect", folder.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        throw std::runtime_error("the monitor's folder " + folder.string() +
                                 " is not a folder of this user's own");
    // Made when missing; whatever else lies there is judged when it is used.
    for (const auto path : {Files::heartbeat_queue, Files::diagnostics_queue, Files::diagnostics_last}) {
        const int fd = ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kFileMode);
        if (fd >= 0)
            ::close(fd);
        else if (errno != EEXIST)
            fail("cannot create", std::string(path));
    }
}

// Lines at "\n"; a last line without one counts too. The line ends are not
// kept.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Lines of a text file as a text-mode reader sees them: "\n", "\r\n" and a
// lone "\r" all end a line.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(std::move(line));
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string stripped(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::string lower_case(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto bar = line.find('|', start);
        if (bar == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
}

json id_value(const std::optional<long long>& id) {
    return id ? json(*id) : json(nullptr);
}

json decode_line(const std::string& line) {
    if (!platform::json_text::nesting_within(line, kMaxLineDepth))
        throw std::runtime_error("a queued line nests deeper than " + std::to_string(kMaxLineDepth) +
                                 " levels");
    return json::parse(line);
}

// Appends `text` to `path` (created when missing) in one write; a write that
// fails part-way is cut back, so no half line stays behind.
void append_unfollowed(const std::string& path, const std::string& text) {
    const Descriptor file(open_unfollowed(path, O_WRONLY | O_APPEND | O_CREAT));
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) fail("cannot inspect", path);
    if (!platform::write_all(file.get(), text)) {
        const int error = errno;
        (void)!::ftruncate(file.get(), before.st_size);
        errno = error;
        fail("cannot append to", path);
    }
}

// The number of lines a text-mode reader finds in `text` (as text_lines
// counts them, without building them).
std::size_t line_count(const std::string& text) {
    std::size_t lines = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++lines;
    }
    const char last = text.empty() ? '\n' : text.back();
    return lines + (last == '\n' || last == '\r' ? 0 : 1);
}

// Where the line after the first `count` lines of `text` begins.
std::size_t offset_after_lines(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            if (++seen == count) return i + 1;
        }
    }
    return text.size();
}

// The rotated diagnostics log made last: the one moved into place last.
// Its name does not tell: after the clock went back a newer one may carry
// an earlier time. Empty when there is none.
std::string newest_rotated(const std::string& folder) {
    std::string newest;
    timespec newest_at{};
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string candidate = entry.path().filename().string();
        if (candidate.rfind(kRotatedPrefix, 0) != 0) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        const auto at = std::tie(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
        if (newest.empty() || at > std::tie(newest_at.tv_sec, newest_at.tv_nsec) ||
            (at == std::tie(newest_at.tv_sec, newest_at.tv_nsec) && candidate > newest)) {
            newest = candidate;
            newest_at = st.st_ctim;
        }
    }
    return newest;
}

}  // namespace

std::string timestamp_text(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(instant.time_since_epoch()).count();
    long long seconds = micros / 1'000'000;
    long long fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (::gmtime_r(&whole, &utc) == nullptr) throw std::runtime_error("time out of range");
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string stamp(text);
    if (fraction != 0) {
        std::snprintf(text, sizeof text, ".%06lld", fraction);
        stamp += text;
    }
    return stamp;
}

// The lines a replay took from a queue, kept until each is handled: a file
// beside the queue made of segments, one per replay level, each a line "#"
// followed by the taken lines, every one behind a mark "0" (not handled yet)
// that turns into "1" in place once the line is queued again or delivered.
struct Monitor::Journal {
    std::string path;
    int fd = -1;
    int depth = 0;
    std::size_t unhandled = 0;

    ~Journal() { close(); }

    void open() {
        fd = open_unfollowed(path, O_RDWR | O_CREAT | O_TRUNC);
        unhandled = 0;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Writes `lines` as a new segment; gives where each line's mark lies.
    std::vector<off_t> add(const std::vector<std::string>& lines) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) fail("cannot seek in", path);
        std::string text = "#\n";
        std::vector<off_t> marks;
        marks.reserve(lines.size());
        for (const auto& line : lines) {
            marks.push_back(end + static_cast<off_t>(text.size()));
            text += '0';
            text += line;
            text += '\n';
        }
        if (!platform::write_all(fd, text)) {
            const int error = errno;
            (void)!::ftruncate(fd, end);
            errno = error;
            fail("cannot write", path);
        }
        unhandled += lines.size();
        return marks;
    }

    void mark(off_t at) {
        if (::pwrite(fd, "1", 1, at) != 1) fail("cannot mark a line in", path);
        --unhandled;
    }
};

Monitor::Monitor() : service_urls(settings::Settings().get_service_urls()) {
    prepare_own_folder();
}

Monitor::~Monitor() = default;

std::string Monitor::log_url(const std::string& endpoint) const {
    const auto entry = service_urls.is_object() ? service_urls.find("log") : service_urls.end();
    if (entry == service_urls.end() || !entry->is_string())
        throw std::runtime_error("the cloud service URLs have no address for the service 'log'");
    return entry->get<std::string>() + endpoint;
}

void Monitor::collect_and_send() {
    for (const auto queue : {Files::heartbeat_queue, Files::diagnostics_queue}) {
        try {
            restore_pending(std::string(queue));
        } catch (const std::exception& error) {
            log.exception(error, "monitor send queue");
        }
    }
    try {
        const std::string timestamp = timestamp_text(now());
        const std::string version = Helper::get_version();
        const Helper helper;
        const json sdn_id = id_value(helper.get_sdn_id());
        const json node_id = id_value(helper.get_node_id());

        struct Entry {
            json data;
            std::string url;
            std::string queue;
        };
        std::vector<Entry> entries;
        json heartbeat = collect_heartbeat_data(timestamp, version, sdn_id, node_id);
        entries.push_back({std::move(heartbeat), log_url("/heartbeat"), std::string(Files::heartbeat_queue)});
        json diagnostics = collect_diagnostics_data(timestamp, version, sdn_id, node_id);
        entries.push_back(
            {std::move(diagnostics), log_url("/diagnostics"), std::string(Files::diagnostics_queue)});

        for (const auto& entry : entries)
            if (!entry.data.empty()) send(entry.data, entry.url, entry.queue);
    } catch (const std::exception& error) {
        log.exception(error, "monitor main");
    }
}

void Monitor::send(const json& data, const std::string& url, const std::string& queue) {
    deliver(data, url, queue, nullptr);
}

void Monitor::deliver(const json& data, const std::string& url, const std::string& queue,
                      const std::function<void()>& handled) {
    bool delivered = false;
    try {
        const json answer = cloud.request({.endpoint = url, .payload = data, .post = true});
        delivered = !(answer.is_boolean() && !answer.get<bool>());
    } catch (const std::exception& error) {
        log.exception(error, "monitor send");
    }
    if (!delivered) {
        // A record that could not be queued again stays unhandled, so a
        // replay's journal keeps it for the next run.
        if (queue_record(data, queue) && handled) handled();
        return;
    }
    if (handled) handled();
    send_from_log_queue(url, queue);
}

json Monitor::collect_heartbeat_data(const std::string& timestamp, const std::string& version,
                                     const json& sdn_id, const json& node_id) {
    try {
        json record = json::object();
        record["sdn_id"] = sdn_id;
        record["node_id"] = node_id;
        record["time"] = timestamp;
        record["version"] = version;
        record["uptime"] = SystemInformation::get_system_uptime();
        record["cpu"] = SystemInformation::get_cpu_stats();
        record["memory"] = SystemInformation::get_memory_stats();
        record["system"] = SystemInformation::get_system_stats();
        record["disk"] = SystemInformation::get_disk_stats();
        return record;
    } catch (const std::exception& error) {
        log.exception(error, "monitor collect heartbeat");
        return json::object();
    }
}

json Monitor::collect_diagnostics_data(const std::string& timestamp, const std::string& version,
                                       const json& sdn_id, const json& node_id) {
    try {
        const std::string folder(Files::vesk_log_dir);
        const std::string name = newest_rotated(folder);
        if (name.empty()) throw std::runtime_error("no rotated diagnostics log in " + folder);

        const std::string marker(Files::diagnostics_last);
        if (read_unfollowed(marker) == name) return json::object();
        {
            const Descriptor file(open_unfollowed(marker, O_WRONLY | O_CREAT | O_TRUNC));
            if (!platform::write_all(file.get(), name)) fail("cannot write", marker);
        }

        // The log folder belongs to the proxy user: the rotated copy is
        // read only as a regular file, never through a link.
        const std::string rotated = (fs::path(folder) / name).string();
        const auto lines = text_lines(read_unfollowed(rotated));
        if (lines.empty()) return json::object();

        json record = json::object();
        record["sdn_id"] = sdn_id;
        record["node_id"] = node_id;
        record["time"] = timestamp;
        record["events"] = json::array();
        for (const auto& line : lines) {
            const auto fields = split_fields(line);
            if (fields.size() != 3) continue;
            json event = json::object();
            event["sdn_id"] = sdn_id;
            event["node_id"] = node_id;
            event["time"] = timestamp;
            event["version"] = version;
            event["severity"] = lower_case(stripped(fields[1]));
            event["facility"] = "user";
            event["message"] = stripped(fields[2]);
            event["payload"] = json{{"type", ""}, {"name", ""}};
            record["events"].push_back(std::move(event));
        }
        return record;
    } catch (const std::exception& error) {
        log.exception(error, "monitor collect diagnostics");
        return json::object();
    }
}

void Monitor::add_to_log_queue(const json& data, const std::string& queue) {
    queue_record(data, queue);
}

bool Monitor::queue_record(const json& data, const std::string& queue) {
    try {
        append_unfollowed(queue, platform::json_text::compact(data) + "\n");
    } catch (const std::exception& error) {
        log.exception(error, "monitor add queue");
        return false;
    }
    try {
        const std::string text = read_unfollowed(queue);
        if (line_count(text) > QUEUE_SIZE)
            platform::apply::replace_unfollowed(
                queue, text.substr(offset_after_lines(text, QUEUE_DELETE_SIZE + 1)), kFileMode);
    } catch (const std::exception& error) {
        log.exception(error, "monitor add queue");
    }
    return true;
}

void Monitor::send_from_log_queue(const std::string& url, const std::string& queue) {
    auto& slot = journals_[queue];
    if (!slot) {
        slot = std::make_unique<Journal>();
        slot->path = queue + kPendingSuffix;
    }
    Journal& journal = *slot;
    const bool outermost = journal.depth == 0;
    if (outermost) {
        try {
            restore_pending(queue);
            journal.open();
        } catch (const std::exception& error) {
            log.exception(error, "monitor send queue");
            return;
        }
    }
    ++journal.depth;
    try {
        replay(journal, url, queue);
    } catch (...) {
        --journal.depth;
        throw;
    }
    --journal.depth;
    if (outermost) {
        journal.close();
        // Lines that could not be queued again stay for the next run.
        if (journal.unhandled == 0) ::unlink(journal.path.c_str());
    }
}

void Monitor::replay(Journal& journal, const std::string& url, const std::string& queue) {
    std::vector<std::string> lines;
    std::vector<off_t> marks;
    try {
        // Read the queue and empty it; the file is closed again before the
        // first record goes out, so nested replays hold no descriptor each.
        const Descriptor file(open_unfollowed(queue, O_RDWR));
        lines = split_lines(read_all(file.get(), queue));
        marks = journal.add(lines);
        if (::ftruncate(file.get(), 0) != 0) {
            const int error = errno;
            for (const auto at : marks) journal.mark(at);
            errno = error;
            fail("cannot empty", queue);
        }
    } catch (const std::exception& error) {
        log.exception(error, "monitor send queue");
        return;
    }

    for (std::size_t next = 0; next < lines.size(); ++next) {
        json record;
        try {
            record = decode_line(lines[next]);
        } catch (const std::exception& error) {
            // The line is dropped and the replay stops; the lines after it
            // go back to the queue.
            log.exception(error, "monitor send queue");
            try {
                journal.mark(marks[next]);
                std::string rest;
                for (std::size_t i = next + 1; i < lines.size(); ++i) rest += lines[i] + "\n";
                if (!rest.empty()) append_unfollowed(queue, rest);
                for (std::size_t i = next + 1; i < lines.size(); ++i) journal.mark(marks[i]);
            } catch (const std::exception& keep_error) {
                log.exception(keep_error, "monitor send queue");
            }
            return;
        }
        try {
            const off_t at = marks[next];
            deliver(record, url, queue, [&journal, at] { journal.mark(at); });
        } catch (const std::exception& error) {
            // The journal could not be written: the lines not handled stay
            // in it for the next run.
            log.exception(error, "monitor send queue");
            return;
        }
    }
}

void Monitor::restore_pending(const std::string& queue) {
    const std::string path = queue + kPendingSuffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail("cannot inspect", path);
    }
    if (!S_ISREG(st.st_mode)) {
        // Nothing of ours: a journal is always a plain file.
        if (::unlink(path.c_str()) != 0) fail("cannot remove", path);
        return;
    }
    // Segments from the innermost replay out: the lines a deeper replay took
    // are older than those its callers had still to send.
    std::vector<std::string> segments;
    const std::string text = read_unfollowed(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) break;  // cut short while written
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line == "#" || segments.empty()) segments.emplace_back();
        if (!line.empty() && line[0] == '0') segments.back() += line.substr(1) + "\n";
    }
    std::string unsent;
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) unsent += *it;
    if (!unsent.empty()) {
        std::string content;
        struct stat queue_stat {};
        if (::lstat(queue.c_str(), &queue_stat) == 0 && S_ISREG(queue_stat.st_mode))
            content = read_unfollowed(queue);
        if (!content.empty() && content.back() != '\n') content += '\n';
        platform::apply::replace_unfollowed(queue, content + unsent, kFileMode);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove", path);
}

}  // namespace library::system::monitor
