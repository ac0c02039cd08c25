// The system object: the software update of the node's package.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "library/helper/errors.hpp"
#include "library/system/system.hpp"
#include "platform/apply.hpp"
#include "platform/process.hpp"

namespace library::system::system {

namespace {

[[noreturn]] void raise_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string stripped(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// The part of `text` after the last `separator`, stripped (all of it when
// there is none).
std::string after_last(const std::string& text, char separator) {
    const auto at = text.rfind(separator);
    return stripped(at == std::string::npos ? text : text.substr(at + 1));
}

// The update marker, held for as long as this object lives. It is opened
// without following a link and locked exclusively; what is found there that
// is no regular file of this user (a planted link or folder, a file of
// someone else) is removed first, and a regular file no live run holds is
// taken over.
// When the lock is given up, the marker is removed while still held, so a
// run waiting on the old file sees it gone and makes a new one.
class UpdateMarker {
public:
    explicit UpdateMarker(std::string path) : path_(std::move(path)) {
        for (int attempt = 0; attempt < 8; ++attempt)
            if (try_take()) return;
        throw std::runtime_error("the update marker " + path_ + " could not be taken");
    }
    ~UpdateMarker() {
        struct stat held {}, named {};
        if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && same(held, named))
            ::unlink(path_.c_str());
        ::close(fd_);
    }
    UpdateMarker(const UpdateMarker&) = delete;
    UpdateMarker& operator=(const UpdateMarker&) = delete;

private:
    static bool same(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // Removes what lies at the path when it is not a regular file of ours
    // (a folder with everything in it, never reached through a link), so
    // nothing someone else put there blocks every update.
    void clear_foreign() const {
        struct stat named {};
        if (::lstat(path_.c_str(), &named) != 0) return;
        if (S_ISREG(named.st_mode) && named.st_uid == ::geteuid()) return;
        platform::apply::remove_unfollowed(path_);
    }

    bool try_take() {
        clear_foreign();
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A link, a folder or a foreign file put there since the check:
            // try again.
            if (errno == ELOOP || errno == EACCES || errno == EEXIST || errno == EISDIR) return false;
            raise_errno("cannot open " + path_);
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
            ::close(fd);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                throw library::helper::errors::ErrorText("system001", "UPDATE ALREADY IN PROGRESS");
            errno = error;
            raise_errno("cannot lock " + path_);
        }
        // The run that held the file may have removed it before giving it up.
        struct stat named {};
        if (::lstat(path_.c_str(), &named) != 0 || !same(held, named)) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }

    std::string path_;
    int fd_ = -1;
};

}  // namespace

std::string System::installed_version() {
    const auto from_dpkg = helper.run_process("dpkg -s " + package + " | grep Version:");
    if (from_dpkg.successful) return after_last(from_dpkg.output.value_or(""), ':');
    const auto from_edition = helper.run_process(std::string("cat ") + edition_version_file);
    if (from_edition.successful) return after_last(stripped(from_edition.output.value_or("")), '-');
    return "";
}

// The install runs without a shell, with the version (when pinned) inside
// the one argument "<package>=<version>"; what it wrote to standard output,
// then standard error, replaces the update log, which is never written
// through a link (the log folder belongs to the proxy user).
bool System::install(const std::optional<std::string>& pinned) {
    std::vector<std::string> argv = {"apt-get", "-y", "-o", "Dpkg::Options::=--force-confdef",
                                     "-o",      "Dpkg::Options::=--force-confnew", "install",
                                     pinned ? package + "=" + *pinned : package};
    platform::process::Result run;
    try {
        run = platform::process::run_args(argv, install_timeout);
    } catch (const platform::process::SpawnError& error) {
        run.err = error.what();
        run.status = 127;
    }
    std::string log = run.out + run.err;
    if (run.timed_out) log += "\ntimed out after " + std::to_string(static_cast<long>(install_timeout)) + " s\n";
    platform::apply::replace_unfollowed(update_log, log, 0644);
    return !run.timed_out && run.status == 0;
}

bool System::update(const json& version, const json& /*kernel*/) {
    const UpdateMarker marker(in_progress_flag_path);
    std::optional<std::string> pinned;
    if (version.is_string()) {
        const std::string requested = version.get<std::string>();
        if (requested != installed_version()) pinned = requested;
    }
    if (!helper.run_process("apt-get update -y", list_refresh_timeout).successful) return false;
    return install(pinned);
}

}  // namespace library::system::system
