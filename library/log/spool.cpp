#include "library/log/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/json_text.hpp"

namespace library::log::spool {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void raise_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The whole content of the regular file `path`. The entry itself is opened,
// never what a link points to: the programs that fill the spool folders
// could otherwise have a root-only file sent.
std::string read_regular_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) raise_errno("cannot open " + path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) raise_errno("cannot read " + path);
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("not a regular file: " + path);
    std::string content;
    content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_errno("cannot read " + path);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

void delete_entry(const std::string& path) {
    // unlink: a folder is never deleted, whatever it holds.
    if (::unlink(path.c_str()) != 0) raise_errno("cannot delete " + path);
}

bool ends_with_gz(const std::string& name) {
    return name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
}

}  // namespace

SpoolSender::SpoolSender(const SenderKind& kind, Hooks hooks) : kind_(kind), hooks_(std::move(hooks)) {
    log.emplace(std::string(kind_.log_tag));
    if (kind_.cloud_first) cloud.emplace();
    interval_key = std::string(kind_.interval_key);
    system.emplace();
    if (!kind_.cloud_first) cloud.emplace();
    sleep_time = get_sleep_interval();
    log_dir = hooks_.log_dir.empty() ? std::string(kind_.log_dir) : hooks_.log_dir;
}

long long SpoolSender::get_sleep_interval() {
    const std::optional<long long> interval = system->get_sleep_interval(interval_key);
    // A pause must be at least a second long: zero or less would spin.
    return interval && *interval >= 1 ? *interval : default_interval;
}

std::vector<std::string> SpoolSender::entries_by_age() {
    struct Entry {
        std::string name;
        struct timespec mtime;
    };
    std::vector<Entry> entries;
    for (const auto& entry : fs::directory_iterator(log_dir)) {
        const std::string path = entry.path().string();
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) raise_errno("cannot read " + path);
        // Such an entry would end every pass and every clean-up for good.
        if (!S_ISREG(status.st_mode)) {
            if (set_aside_.insert(path).second)
                log->error("Log spool entry " + path + " is not a regular file; it is set aside",
                           std::string(kind_.pass_definer));
            continue;
        }
        entries.push_back({entry.path().filename().string(), status.st_mtim});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& entry : entries) names.push_back(std::move(entry.name));
    return names;
}

void SpoolSender::pause(double seconds) const {
    if (hooks_.sleep)
        hooks_.sleep(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

json SpoolSender::request(const helper::api::Call& call) {
    return hooks_.request ? hooks_.request(call) : cloud->request(call);
}

void SpoolSender::send_logs() {
    const std::string definer(kind_.pass_definer);
    log->info(std::string(kind_.start_line), definer);
    if (!fs::exists(log_dir)) fs::create_directory(log_dir);

    for (const auto& name : entries_by_age()) {
        // Only a finished archive is sent: the rotation moves each one in
        // whole, and anything else (a raw copy, a half-written file) is not
        // a log the cloud can read.
        if (!ends_with_gz(name)) continue;
        const std::string path = (fs::path(log_dir) / name).string();
        log->debug("Sending log file " + path, definer);
        std::string content = read_regular_file(path);
        json result;
        try {
            result = request({.service = "log",
                              .endpoint = std::string(kind_.endpoint),
                              .files = helper::api::FilePart{file_field, name, std::move(content), file_type},
                              .timeout = std::pair{std::chrono::milliseconds(std::chrono::seconds(connect_timeout_s)),
                                                   std::chrono::milliseconds(std::chrono::seconds(answer_timeout_s))},
                              .post = true});
        } catch (const helper::api::RequestError& error) {
            // An answer that refuses the file keeps it for the next pass like
            // an empty answer; no answer at all ends the pass.
            if (error.status() == 0) throw;
            result = nullptr;
        }
        if (platform::json_text::truthy(result)) {
            delete_entry(path);
            log->debug("Log file " + path + " sent successful, file removed", definer);
        } else {
            log->error("Log file " + path + " cannot send, will try later", definer);
        }
    }
}

std::uintmax_t SpoolSender::dir_size(const std::string& dir_p) {
    // Names are looked up relative to their open folder, and a type known
    // from the listing saves a look-up: the clean-up walks the whole tree
    // before every deletion.
    std::uintmax_t total = 0;
    std::vector<std::string> folders{dir_p};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        DIR* listing = ::opendir(folder.c_str());
        if (!listing) {
            if (errno == ENOENT) continue;  // gone while the tree is walked
            raise_errno("cannot list " + folder);
        }
        struct Closer {
            DIR* dir;
            ~Closer() { ::closedir(dir); }
        } closer{listing};
        const int fd = ::dirfd(listing);
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (!entry) {
                if (errno != 0) raise_errno("cannot list " + folder);
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            const bool gz = ends_with_gz(name);
            struct stat status {};
            if (type == DT_UNKNOWN || (type == DT_REG && gz)) {
                if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;  // gone while the folder is read
                    raise_errno("cannot read " + folder + "/" + name);
                }
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR)
                folders.push_back(folder + "/" + name);
            else if (type == DT_REG && gz)
                total += static_cast<std::uintmax_t>(status.st_size);
        }
    }
    return total;
}

void SpoolSender::clean_up() {
    const auto entries = entries_by_age();
    for (std::size_t next = 0; next < entries.size() && dir_size(log_dir) >= size_cap; ++next)
        delete_entry((fs::path(log_dir) / entries[next]).string());
}

void SpoolSender::run_batches() {
    const long long interval = get_sleep_interval();
    if (interval != 0 && interval != sleep_time) sleep_time = interval;
    const std::string definer(kind_.run_definer);
    log->info("sender process running with " + std::to_string(sleep_time) + " secs interval", definer);
    for (;;) {
        bool failed = false;
        try {
            for (int cycle = 0; cycle < cycles_per_batch; ++cycle) {
                send_logs();
                pause(static_cast<double>(sleep_time));
            }
        } catch (const std::exception& error) {
            log->exception(error, definer);
            failed = true;
        }
        clean_up();
        // While the cloud is unreachable or an entry cannot be sent, passes
        // fail at once: wait before the next batch rather than spin.
        if (failed) pause(static_cast<double>(sleep_time));
    }
}

void SpoolSender::run() {
    for (;;) {
        try {
            run_batches();
        } catch (const std::exception& error) {
            log->exception(error, std::string(kind_.run_definer));
            pause(restart_pause);
        }
    }
}

}  // namespace library::log::spool
