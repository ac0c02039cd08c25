// The system object: the software update of the node's package.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "library/helper/errors.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "library/system/system.hpp"
#include "platform/apply.hpp"
#include "platform/process.hpp"

extern char** environ;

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

// The update marker, held for as long as this object lives. A new marker is
// made under a name of its own, locked, and put at the marker's name in one
// step, trading places with whatever else lies there (a planted link, file
// or folder, however deep or refilled), so nothing someone else put there
// blocks an update; a regular file of this user that no live run holds is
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

    // The locked marker's descriptor.
    int descriptor() const { return fd_; }

private:
    static bool same(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    bool try_take() {
        fd_ = platform::apply::claim_unfollowed(path_, 0600);
        if (fd_ >= 0) return true;
        // A marker of ours is there: a live run's, or one left by a run that
        // is gone.
        const int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // Gone or replaced since the look: try again.
            if (errno == ENOENT || errno == ELOOP || errno == EACCES || errno == EISDIR) return false;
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

// What a program run to its end wrote, and how it ended (its exit status,
// or minus the signal that ended it).
struct Ended {
    std::string out;
    std::string err;
    int status = 0;
};

// Larger than anything apt-get or dpkg writes for one package; the rest is
// not kept.
constexpr std::size_t kMostOutput = 4 * 1024 * 1024;

std::string read_back(int fd) {
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0) return text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, std::min(static_cast<std::size_t>(n), kMostOutput - text.size()));
        if (text.size() == kMostOutput) return text;
    }
}

class MemoryFile {
public:
    explicit MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) raise_errno(std::string("cannot make a memory file for ") + name);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// `argv` as it is to be run outside the worker's unit. A worker restart (the
// package's own maintainer scripts restart it) ends every process of the
// unit, a dpkg half-way through its set-up among them; under systemd the
// program therefore runs in a transient scope of its own. systemd-run --scope
// moves itself out of the unit and then becomes the program, so this process
// still waits for it, and it keeps the output files and the marker.
std::vector<std::string> outside_the_unit(const std::vector<std::string>& argv) {
    // How systemd tells that it runs the system (sd_booted).
    struct stat booted {};
    if (::lstat("/run/systemd/system", &booted) != 0 || !S_ISDIR(booted.st_mode)) return argv;
    std::vector<std::string> scoped = {"systemd-run", "--scope", "--quiet", "--collect", "--"};
    scoped.insert(scoped.end(), argv.begin(), argv.end());
    return scoped;
}

// Runs `argv` (looked up on PATH, no shell) to its end, however long it
// takes, outside the worker's unit. apt-get and dpkg ended half-way leave dpkg's database interrupted,
// so nothing here ends them: the program runs in a session of its own, which
// the task's time limit (it ends the run's session) does not reach, with
// its output in memory files rather than pipes that could lose their
// reader, and with a descriptor of the update marker's, so the marker stays
// locked until the program has ended, even when this process is gone first.
Ended run_to_end(const std::vector<std::string>& program, int marker) {
    const std::vector<std::string> argv = outside_the_unit(program);
    const MemoryFile out("update-out");
    const MemoryFile err("update-err");
    // A number above every descriptor named here, so the duplicate is a new
    // descriptor that the program keeps across exec.
    const int held = std::max({marker, out.get(), err.get(), 2}) + 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
    posix_spawn_file_actions_adddup2(&actions, marker, held);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> words;
    for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, words[0], &actions, &attributes, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    Ended ended;
    if (spawned != 0) {
        ended.err = "cannot run " + argv[0] + ": " + std::strerror(spawned) + "\n";
        ended.status = 127;
        return ended;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) raise_errno("cannot wait for " + argv[0]);
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    ended.out = read_back(out.get());
    ended.err = read_back(err.get());
    return ended;
}

// The update log is a record of the run, not part of it: a log that cannot
// be written is noted in the worker's log, and the update's answer stays the
// install's own.
void keep_update_log(const std::string& path, const std::string& text) {
    try {
        platform::apply::replace_unfollowed(path, text, 0644);
    } catch (const std::exception& error) {
        library::helper::logger::Log(std::string(library::helper::settings::Paths::Logs::Tags::worker))
            .error(std::string("The update log could not be written: ") + error.what(), "system.update");
    }
}

}  // namespace

std::string System::installed_version() {
    const auto from_dpkg = helper.run_process("dpkg -s " + package + " | grep Version:");
    if (from_dpkg.successful) return after_last(from_dpkg.output.value_or(""), ':');
    const auto from_edition = helper.run_process(std::string("cat ") + edition_version_file);
    if (from_edition.successful) return after_last(stripped(from_edition.output.value_or("")), '-');
    return "";
}

// Without a shell, with the version (when pinned) inside the one argument
// "<package>=<version>": the download within the time-out (apt-get ended
// then changes nothing), then the install to its end. What both wrote to
// standard output, then standard error, replaces the update log, which is
// never written through a link (the log folder belongs to the proxy user).
bool System::install(const std::optional<std::string>& pinned, int marker) {
    std::vector<std::string> argv = {"apt-get", "-y", "-o", "Dpkg::Options::=--force-confdef",
                                     "-o",      "Dpkg::Options::=--force-confnew", "install",
                                     pinned ? package + "=" + *pinned : package};
    std::vector<std::string> download = argv;
    download.insert(download.begin() + 1, "-d");
    platform::process::Result fetched;
    try {
        fetched = platform::process::run_args(download, install_timeout);
    } catch (const platform::process::SpawnError& error) {
        fetched.err = error.what();
        fetched.status = 127;
    }
    std::string log = fetched.out + fetched.err;
    if (fetched.timed_out || fetched.status != 0) {
        if (fetched.timed_out)
            log += "\ntimed out after " + std::to_string(static_cast<long>(install_timeout)) + " s\n";
        keep_update_log(update_log, log);
        return false;
    }
    const Ended installed = run_to_end(argv, marker);
    log += installed.out + installed.err;
    keep_update_log(update_log, log);
    return installed.status == 0;
}

bool System::update(const json& version, const json& /*kernel*/) {
    const UpdateMarker marker(in_progress_flag_path);
    // An earlier install cut off half-way left dpkg interrupted, and every
    // apt-get install refuses to run until this has finished it.
    run_to_end({"dpkg", "--configure", "-a"}, marker.descriptor());
    std::optional<std::string> pinned;
    if (version.is_string()) {
        const std::string requested = version.get<std::string>();
        if (requested != installed_version()) pinned = requested;
    }
    if (!helper.run_process("apt-get update -y", list_refresh_timeout).successful) return false;
    return install(pinned, marker.descriptor());
}

}  // namespace library::system::system
