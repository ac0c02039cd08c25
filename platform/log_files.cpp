// The file handlers of the logging facility. Log folders may belong to a less
// trusted user than the writer, so no path is resolved through a symbolic
// link: files are opened with openat2(RESOLVE_NO_SYMLINKS), renames and
// removals happen relative to a folder opened the same way.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <system_error>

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

// Rotations of the files in one folder, one process at a time: writers in
// several processes share a log, and each decides on its own that the file
// is due. The folder itself is locked, so no file appears beside the logs.
class RotationLock {
public:
    explicit RotationLock(const std::string& folder)
        : fd_(open_without_symlinks(folder, O_RDONLY | O_DIRECTORY, 0)) {
        // Without the lock the rotation goes on as it did: a log line is not
        // lost over it.
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~RotationLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    RotationLock(const RotationLock&) = delete;
    RotationLock& operator=(const RotationLock&) = delete;

private:
    int fd_;
};

std::string period_stamp(std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M", &local);
    return text;
}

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

    std::optional<std::chrono::system_clock::time_point> modified() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return std::nullopt;
        return std::chrono::system_clock::from_time_t(st.st_mtime);
    }

    void write(const std::string& text) {
        if (!platform::write_all(fd_, text)) fail("cannot write log file", path_);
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

private:
    std::string path_;
    int fd_ = -1;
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
        const RotationLock lock(folder_of(file_->path()));
        file_->follow_path();
        if (full()) rotate();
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
    : file_(std::make_unique<LogFile>(std::move(path))), interval_(interval), backup_count_(backup_count) {
    // A file left by an earlier run counts from its last change.
    const auto base = file_->size() > 0 ? file_->modified().value_or(now()) : now();
    rollover_at_ = base + interval_;
}

TimedRotatingFileHandler::~TimedRotatingFileHandler() = default;

void TimedRotatingFileHandler::emit(const Record& record) {
    const std::string line = format(record) + "\n";
    bool moved = file_->follow_path();
    const auto at = now();
    if (at >= rollover_at_) {
        // A file another process moved away since this one last wrote is
        // that process's rotation of the same period: rotating again would
        // replace its fresh backup with the new, nearly empty file.
        const RotationLock lock(folder_of(file_->path()));
        moved = file_->follow_path() || moved;
        if (moved)
            rollover_at_ = at + interval_;
        else
            rotate(at);
    }
    file_->write(line);
}

void TimedRotatingFileHandler::rotate(std::chrono::system_clock::time_point at) {
    const std::string backup = base_of(file_->path()) + "." + period_stamp(rollover_at_ - interval_);
    file_->remove_in_folder(backup);
    file_->move_to(backup);
    remove_old_backups();
    rollover_at_ = at + interval_;
}

void TimedRotatingFileHandler::remove_old_backups() {
    if (backup_count_ <= 0) return;
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}$)");
    const std::string prefix = base_of(file_->path()) + ".";
    std::vector<std::string> backups;
    for (const auto& name : file_->names_in_folder())
        if (name.compare(0, prefix.size(), prefix) == 0 &&
            std::regex_match(name.substr(prefix.size()), stamp))
            backups.push_back(name);
    std::sort(backups.begin(), backups.end());
    const auto extra = static_cast<int>(backups.size()) - backup_count_;
    for (int i = 0; i < extra; ++i) file_->remove_in_folder(backups[static_cast<std::size_t>(i)]);
}

}  // namespace platform::logging
