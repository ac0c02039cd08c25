// The file handlers of the logging facility. Log folders may belong to a less
// trusted user than the writer, so no path is resolved through a symbolic
// link: files are opened with openat2(RESOLVE_NO_SYMLINKS), renames and
// removals happen relative to a folder opened the same way.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <regex>
#include <system_error>
#include <tuple>

#include "platform/logging.hpp"
#include "platform/write_all.hpp"

namespace platform::logging {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

int open_without_symlinks(const std::string& path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    return fd;
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Folder {
public:
    explicit Folder(const std::string& path) : fd_(open_without_symlinks(path, O_PATH | O_DIRECTORY, 0)) {
        if (fd_ < 0) fail("cannot open folder", path);
    }
    ~Folder() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// How long a writer waits for another writer's rotation of the same file,
// and how long it then writes on before it asks again: a rotation takes a
// moment, so a lock held longer is a stuck or hostile holder, and the line
// is not held up by it.
constexpr std::chrono::milliseconds kRotationWait{1000};
constexpr std::chrono::seconds kRotationRetry{30};

// Rotations of one log file, one process at a time: writers in several
// processes share a log, and each decides on its own that the file is due.
// The lock is the file ".<log name>.lock" beside the log, mode 0600 and owned
// by the folder's owner (the log tree belongs to proxy, whose writers share
// it with root's), so no other account can open it, let alone hold it. A lock
// file that is no such file is not used; the rotation then goes on unlocked,
// as it does where no lock can be made.
class RotationLock {
public:
    RotationLock(int folder, const std::string& log_name) {
        struct stat folder_status {};
        const uid_t self = ::geteuid();
        const uid_t owner = ::fstat(folder, &folder_status) == 0 ? folder_status.st_uid : self;
        const std::string name = "." + log_name + ".lock";
        fd_ = ::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        struct stat lock {};
        if (::fstat(fd_, &lock) != 0 || !S_ISREG(lock.st_mode) || lock.st_nlink != 1 ||
            (lock.st_uid != owner && lock.st_uid != self) || (lock.st_mode & 077) != 0) {
            release();
            return;
        }
        // Made by root in proxy's folder: proxy's writers must open it too.
        if (lock.st_uid != owner && ::fchown(fd_, owner, static_cast<gid_t>(-1)) != 0) {
            // proxy's writers then rotate unlocked, as where no lock can be made
        }
        const auto give_up = std::chrono::steady_clock::now() + kRotationWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up) {
                timed_out_ = errno == EWOULDBLOCK;
                release();
                return;
            }
            ::usleep(10'000);
        }
    }
    ~RotationLock() { release(); }
    RotationLock(const RotationLock&) = delete;
    RotationLock& operator=(const RotationLock&) = delete;

    // True when another holder kept the lock past the wait.
    bool timed_out() const { return timed_out_; }

private:
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    bool timed_out_ = false;
};

// The start of the period that holds `at`. Periods lie on the clock's
// boundaries (for five minutes: :00, :05, ...), so every writer of a file
// agrees on when one ends, whenever it started.
std::chrono::system_clock::time_point period_start(std::chrono::system_clock::time_point at,
                                                   std::chrono::seconds interval) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
    const auto length = std::max<std::int64_t>(interval.count(), 1);
    auto periods = since_epoch.count() / length;
    if (since_epoch.count() < 0 && since_epoch.count() % length != 0) --periods;
    return std::chrono::system_clock::time_point(std::chrono::seconds(periods * length));
}

// In UTC: a local-time stamp repeats when the clocks go back in autumn.
std::string period_stamp(std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M", &utc);
    return text;
}

// How much later than now the file's last line must lie for the clock to
// count as set back. Writers of one file take the time apart from the write
// (and wait for a rotation lock in between), so another writer's line may
// lie a moment after this writer's now.
constexpr std::chrono::seconds kClockBackSlack{2};

}  // namespace

// An append-only log file that follows the path: when another process moved
// the file away (its own rotation), the next write opens the path anew.
class LogFile {
public:
    explicit LogFile(std::string path) : path_(std::move(path)) { open(); }
    ~LogFile() { close(); }

    const std::string& path() const { return path_; }

    void open() {
        fd_ = open_without_symlinks(path_, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd_ < 0) fail("cannot open log file", path_);
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // True when the file at the path was another one.
    bool follow_path() {
        struct stat at_path {};
        struct stat open_file {};
        const bool same = ::fstatat(AT_FDCWD, path_.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) == 0 &&
                          ::fstat(fd_, &open_file) == 0 && at_path.st_dev == open_file.st_dev &&
                          at_path.st_ino == open_file.st_ino;
        if (!same) {
            close();
            open();
        }
        return !same;
    }

    std::uint64_t size() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    // The time of the file's last line, when it holds any.
    std::optional<std::chrono::system_clock::time_point> last_line_at() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || st.st_size == 0) return std::nullopt;
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }

    void write(const std::string& text) {
        if (!platform::write_all(fd_, text)) fail("cannot write log file", path_);
    }

    // Gives the file the time of the line just written, so the file itself
    // tells every writer which period its lines belong to.
    void mark_written_at(std::chrono::system_clock::time_point at) {
        const auto since_epoch = at.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(seconds.count()),
             static_cast<long>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())}};
        // Where the time cannot be set, the write's own time stands.
        ::futimens(fd_, times);
    }

    // Takes the rotation lock, or gives nullptr when this writer should not
    // rotate now: another holder kept the lock past the wait, and the lines
    // go on into the file as it is until the writer asks again.
    std::unique_ptr<RotationLock> lock_for_rotation(std::chrono::system_clock::time_point at) {
        if (at < retry_after_) return nullptr;
        const Folder folder(folder_of(path_));
        auto lock = std::make_unique<RotationLock>(folder.fd(), base_of(path_));
        if (!lock->timed_out()) return lock;
        retry_after_ = at + kRotationRetry;
        return nullptr;
    }

    // Renames the file (relative to its folder, reached without links) and
    // opens a new empty one at the path.
    void move_to(const std::string& backup_name,
                 const std::vector<std::pair<std::string, std::string>>& shifts = {}) {
        close();
        const Folder folder(folder_of(path_));
        for (const auto& [from, to] : shifts) ::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str());
        if (::renameat(folder.fd(), base_of(path_).c_str(), folder.fd(), backup_name.c_str()) != 0 &&
            errno != ENOENT) {
            const int error = errno;
            open();
            errno = error;
            fail("cannot rotate log file", path_);
        }
        open();
    }

    // Renames the file to `stem`, or to `stem` followed by ".1", ".2" ...
    // when that name is taken (a name is never taken over), and opens a new
    // empty one at the path. Gives the name used; empty when the file had
    // gone already.
    std::string move_to_new_name(const std::string& stem) {
        close();
        const Folder folder(folder_of(path_));
        const std::string base = base_of(path_);
        std::string used;
        for (int sequence = 0; used.empty(); ++sequence) {
            const std::string name = sequence == 0 ? stem : stem + "." + std::to_string(sequence);
            if (::renameat2(folder.fd(), base.c_str(), folder.fd(), name.c_str(), RENAME_NOREPLACE) == 0) {
                used = name;
            } else if (errno == ENOENT) {
                break;
            } else if (errno != EEXIST) {
                const int error = errno;
                open();
                errno = error;
                fail("cannot rotate log file", path_);
            }
        }
        open();
        return used;
    }

    std::vector<std::string> names_in_folder() const {
        std::vector<std::string> names;
        const int fd = open_without_symlinks(folder_of(path_), O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0) return names;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return names;
        }
        while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
        ::closedir(dir);
        return names;
    }

    void remove_in_folder(const std::string& name) const {
        const Folder folder(folder_of(path_));
        ::unlinkat(folder.fd(), name.c_str(), 0);
    }

    // When `name` in the file's folder was last renamed or changed.
    std::optional<timespec> changed_at(const std::string& name) const {
        const Folder folder(folder_of(path_));
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return st.st_ctim;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::chrono::system_clock::time_point retry_after_{};
};

void create_log_file(const std::string& path) {
    LogFile file(path);
}

RotatingFileHandler::RotatingFileHandler(std::string path, std::uint64_t max_bytes, int backup_count)
    : file_(std::make_unique<LogFile>(std::move(path))), max_bytes_(max_bytes), backup_count_(backup_count) {}

RotatingFileHandler::~RotatingFileHandler() = default;

void RotatingFileHandler::emit(const Record& record) {
    const std::string line = format(record) + "\n";
    file_->follow_path();
    const auto full = [&] {
        return max_bytes_ > 0 && backup_count_ > 0 && file_->size() + line.size() >= max_bytes_;
    };
    if (full()) {
        // Looked at again under the lock: another process may have just
        // rotated it, and rotating its fresh file would push out a backup.
        if (const auto lock = file_->lock_for_rotation(now())) {
            file_->follow_path();
            if (full()) rotate();
        }
    }
    file_->write(line);
}

void RotatingFileHandler::rotate() {
    const std::string base = base_of(file_->path());
    std::vector<std::pair<std::string, std::string>> shifts;
    for (int i = backup_count_ - 1; i >= 1; --i)
        shifts.emplace_back(base + "." + std::to_string(i), base + "." + std::to_string(i + 1));
    file_->move_to(base + ".1", shifts);
}

TimedRotatingFileHandler::TimedRotatingFileHandler(std::string path, std::chrono::seconds interval,
                                                   int backup_count)
    : file_(std::make_unique<LogFile>(std::move(path))), interval_(interval), backup_count_(backup_count) {}

TimedRotatingFileHandler::~TimedRotatingFileHandler() = default;

// The file at the path is due when its last line belongs to an earlier
// period than `at`, or lies later than `at`: the clock was set back, and the
// lines of the later time go to a backup of their own period. The file
// itself decides, not what this writer last saw: a file another process
// rotated and started anew in this period is never rotated again, and one
// left by an earlier run is rotated at the next line.
bool TimedRotatingFileHandler::due(std::chrono::system_clock::time_point at) const {
    const auto last = file_->last_line_at();
    return last &&
           (period_start(*last, interval_) < period_start(at, interval_) || *last > at + kClockBackSlack);
}

void TimedRotatingFileHandler::emit(const Record& record) {
    const std::string line = format(record) + "\n";
    file_->follow_path();
    auto at = now();
    if (due(at)) {
        if (const auto lock = file_->lock_for_rotation(at)) {
            file_->follow_path();
            // Read again: the lock may have waited for another writer's
            // rotation and first line.
            at = now();
            if (due(at)) rotate();
        }
    }
    file_->write(line);
    file_->mark_written_at(at);
}

void TimedRotatingFileHandler::rotate() {
    const auto last = file_->last_line_at();
    if (!last) return;
    const std::string made =
        file_->move_to_new_name(base_of(file_->path()) + "." + period_stamp(period_start(*last, interval_)));
    if (!made.empty()) remove_old_backups(made);
}

// Keeps the backup just made and the newest others, newest by when each
// was moved into place: after the clock went back a newer backup may carry
// an earlier stamp.
void TimedRotatingFileHandler::remove_old_backups(const std::string& newest) {
    if (backup_count_ <= 0) return;
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}(\.\d+)?$)");
    const std::string prefix = base_of(file_->path()) + ".";
    std::vector<std::pair<timespec, std::string>> others;
    for (const auto& name : file_->names_in_folder()) {
        if (name == newest || name.compare(0, prefix.size(), prefix) != 0 ||
            !std::regex_match(name.substr(prefix.size()), stamp))
            continue;
        if (const auto changed = file_->changed_at(name)) others.emplace_back(*changed, name);
    }
    std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.tv_sec, a.first.tv_nsec, a.second) >
               std::tie(b.first.tv_sec, b.first.tv_nsec, b.second);
    });
    for (std::size_t i = static_cast<std::size_t>(backup_count_ - 1); i < others.size(); ++i)
        file_->remove_in_folder(others[i].second);
}

}  // namespace platform::logging
