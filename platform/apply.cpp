#include "platform/apply.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "platform/write_all.hpp"

namespace platform::apply {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Reads what is left of `fd` into `into`; false with errno set on a failed
// read, or with EFBIG once more than `most` bytes came.
bool read_rest(int fd, std::string& into, std::size_t most) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (static_cast<std::size_t>(n) > most - into.size()) {
            errno = EFBIG;
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Owner {
    uid_t uid;
    gid_t gid;
};

// The file in force as it was before: its bytes, mode and owner.
struct Backup {
    std::string content;
    mode_t mode;
    Owner owner;
};

fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Where new content goes. A target that is a symbolic link (resolv.conf, say)
// stays a link: the file at the end of its links is the one replaced, with
// a temporary file in that file's own folder.
struct Place {
    fs::path target;                      // as the caller names it
    fs::path file;                        // what is replaced: the target, or where its links lead
    std::optional<fs::path> target_link;  // the target's own link text, when it is a link
};

// Root and the user we run as: the only owners whose links and folders we
// trust.
bool trusted(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// A link is followed only when no one but root and us could have put it
// there: it belongs to one of us, and so does its folder, which no one else
// may write to (a sticky folder, such as /tmp, only when the link belongs to
// us or to the folder's owner, as the kernel's own rule for such links
// says). Any other link is replaced, never written through: a link that a
// service account plants in a folder it owns would otherwise send our write
// anywhere.
bool may_follow(const fs::path& link, const struct stat& link_stat) {
    struct stat folder {};
    if (::stat(folder_of(link).c_str(), &folder) != 0) return false;
    if (!trusted(link_stat.st_uid) || !trusted(folder.st_uid)) return false;
    const bool sticky = folder.st_mode & S_ISVTX;
    const bool others_write =
        (folder.st_mode & S_IWOTH) || ((folder.st_mode & S_IWGRP) && folder.st_gid != 0);
    return !others_write ||
           (sticky && (link_stat.st_uid == ::geteuid() || link_stat.st_uid == folder.st_uid));
}

Place place_of(const fs::path& target) {
    constexpr int most_links = 40;  // as the kernel allows
    Place place{target, target, std::nullopt};
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(place.file.c_str(), &st) != 0) {
            if (errno == ENOENT) return place;  // a new file, also at the end of a dangling link
            throw_errno("stat " + place.file.string());
        }
        if (!S_ISLNK(st.st_mode) || !may_follow(place.file, st)) return place;
        if (links == most_links)
            throw std::system_error(ELOOP, std::generic_category(), "follow the links of " + target.string());
        const fs::path text = fs::read_symlink(place.file);
        if (links == 0) place.target_link = text;
        place.file = text.is_absolute() ? text : folder_of(place.file) / text;
    }
}

// Puts the target's own link back when the apply command replaced or
// removed it.
void restore_link(const Place& place) {
    if (!place.target_link) return;
    std::error_code ignored;
    if (fs::is_symlink(fs::symlink_status(place.target)) &&
        fs::read_symlink(place.target, ignored) == *place.target_link)
        return;
    const fs::path folder = folder_of(place.target);
    for (int attempt = 0;; ++attempt) {
        const fs::path temporary = folder / ("." + place.target.filename().string() + ".link" +
                                             std::to_string(::getpid()) + "." + std::to_string(attempt));
        if (::symlink(place.target_link->c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST && attempt < 100) continue;
            throw_errno("link " + place.target.string());
        }
        if (::rename(temporary.c_str(), place.target.c_str()) != 0) {
            const int saved = errno;
            ::unlink(temporary.c_str());
            errno = saved;
            throw_errno("link " + place.target.string());
        }
        return;
    }
}

// The owner of the regular file at `file`; nothing for a missing name or
// anything else (a link that is not followed keeps none of its target's).
std::optional<Owner> owner_of(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_errno("stat " + file.string());
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return Owner{st.st_uid, st.st_gid};
}

// Makes the rename itself durable. Best effort: the new file is in force
// whether or not this succeeds, so a failure here is no failure of the step.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A new file with a name no one has used, made in `folder` without
// following anything at that name, readable by its owner only until the
// caller sets its mode.
int create_temporary(const fs::path& folder, const std::string& stem, std::string& name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned salt = counter.fetch_add(1) ^ static_cast<unsigned>(std::random_device{}());
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", salt);
        name = (folder / (stem + "." + std::to_string(::getpid()) + "." + suffix)).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// A hidden file beside the target (hidden, so programs that read every file
// of a configuration folder skip it). It is removed unless it was renamed.
class Candidate {
public:
    Candidate(const fs::path& target, const std::string& content, mode_t mode, std::optional<Owner> owner) {
        std::string name;
        const int fd = create_temporary(folder_of(target), "." + target.filename().string(), name);
        if (fd < 0) throw_errno("create a temporary file beside " + target.string());
        path_ = name;
        // The destructor does not run for a constructor that throws: the
        // temporary file is removed here.
        try {
            fill(fd, content, mode, owner);
        } catch (...) {
            ::close(fd);
            ::unlink(path_.c_str());
            throw;
        }
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            errno = error;
            throw_errno("close " + path_.string());
        }
    }
    ~Candidate() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    Candidate(const Candidate&) = delete;
    Candidate& operator=(const Candidate&) = delete;

    const fs::path& path() const { return path_; }

    // The irreversible step: from here on the target is the new file.
    void rename_over(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) throw_errno("rename over " + target.string());
        path_.clear();
        sync_folder(folder_of(target));
    }

    // The same, where whatever lies at the target gives way, a folder too.
    void rename_displacing_over(const fs::path& target);

private:
    void fill(int fd, const std::string& content, mode_t mode, std::optional<Owner> owner) {
        if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) throw_errno("chown " + path_.string());
        if (::fchmod(fd, mode) != 0) throw_errno("chmod " + path_.string());
        if (!write_all(fd, content)) throw_errno("write " + path_.string());
        if (::fsync(fd) != 0) throw_errno("fsync " + path_.string());
    }

    fs::path path_;
};

void replace_with(const fs::path& target, const std::string& content, mode_t mode,
                  std::optional<Owner> owner) {
    Candidate file(target, content, mode, owner);
    file.rename_over(target);
}

// Removes what a new file displaced, where it can be: a planted folder too
// deep for the descriptors this process may hold, or refilled while it is
// emptied, stays under the hidden name it was moved to, where it blocks
// nothing.
void remove_displaced(const fs::path& displaced) {
    try {
        remove_unfollowed(displaced);
    } catch (const std::system_error&) {
    }
}

// Puts the file `made` (beside `target`) at `target` in one step. A folder
// there cannot be renamed over: the two trade places in one exchange, and the
// folder, now under the hidden name, is removed where it can be.
void rename_displacing(const fs::path& made, const fs::path& target) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (::rename(made.c_str(), target.c_str()) == 0) return;
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) break;
        if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            remove_displaced(made);
            return;
        }
        if (errno != ENOENT) break;  // gone meanwhile: the next rename takes the name
    }
    throw_errno("rename over " + target.string());
}

void Candidate::rename_displacing_over(const fs::path& target) {
    rename_displacing(path_, target);
    path_.clear();
    sync_folder(folder_of(target));
}

// Nothing to back up for a missing name or for what is no regular file (a
// link that was not followed: its target is not ours to copy).
std::optional<Backup> read_backup(const fs::path& target) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return std::nullopt;
        throw_errno("open " + target.string());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    const bool read = read_rest(fd, content, static_cast<std::size_t>(-1));
    const int error = errno;
    ::close(fd);
    errno = error;
    if (!read) throw_errno("read " + target.string());
    return Backup{std::move(content), static_cast<mode_t>(st.st_mode & 07777), Owner{st.st_uid, st.st_gid}};
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Runs one command of the procedure; an empty error means it succeeded.
std::string run_step(const std::string& what, const std::string& command, double timeout,
                     std::optional<process::Result>& into) {
    try {
        into = process::run_shell(command, timeout);
    } catch (const process::SpawnError& error) {
        return what + " could not run: " + error.what();
    }
    if (into->timed_out) return what + " timed out";
    if (into->status == 0) return "";
    std::string words = trimmed(into->err);
    const std::string out = trimmed(into->out);
    if (!out.empty()) words += (words.empty() ? "" : "\n") + out;
    return what + " failed with status " + std::to_string(into->status) + (words.empty() ? "" : ": " + words);
}

Result failure(Result result, Stage stage, std::string error) {
    result.failed_at = stage;
    result.error = std::move(error);
    return result;
}

void keep_failed(const Request& request, Result& result) {
    if (!request.failed_copy) return;
    try {
        replace_with(*request.failed_copy, request.content, request.mode, std::nullopt);
    } catch (const std::system_error& error) {
        result.error += "; the failed file was not kept: " + std::string(error.what());
    }
}

// Puts the file that was in force back (and the target's link, when it was
// one) and applies it again. With no file before, the file is removed and
// nothing is applied.
void roll_back(const Request& request, const Place& place, const std::optional<Backup>& backup,
               Result& result) {
    try {
        if (backup)
            replace_with(place.file, backup->content, backup->mode, backup->owner);
        else
            fs::remove(place.file);
        restore_link(place);
        result.restored = true;
    } catch (const std::exception& error) {
        result.error += "; the earlier file could not be put back: " + std::string(error.what());
        return;
    }
    if (!backup) return;
    const std::string error =
        run_step("re-apply", request.apply_command, request.apply_timeout, result.reapply);
    result.reapplied = error.empty();
    if (!error.empty()) result.error += "; " + error;
}

}  // namespace

void replace_file(const fs::path& target, const std::string& content, mode_t mode) {
    const fs::path file = place_of(target).file;
    replace_with(file, content, mode, owner_of(file));
}

void replace_unfollowed(const fs::path& target, const std::string& content, mode_t mode) {
    // The name is never resolved: the new file is made beside it and renamed
    // over whatever lies there, so a link planted at any moment is replaced,
    // not written through. Only a regular file of ours keeps its group.
    std::optional<Owner> owner;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        owner = Owner{st.st_uid, st.st_gid};
    Candidate file(target, content, mode, owner);
    file.rename_displacing_over(target);
}

int claim_unfollowed(const fs::path& target, mode_t mode) {
    std::string made;
    const int fd = create_temporary(folder_of(target), "." + target.filename().string(), made);
    if (fd < 0) throw_errno("create a file beside " + target.string());
    const auto give_up = [&] {
        const int error = errno;
        ::unlink(made.c_str());
        ::close(fd);
        errno = error;
    };
    if (::fchmod(fd, mode) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        give_up();
        throw_errno("prepare " + made);
    }
    const auto ours = [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); };
    for (int attempt = 0; attempt < 16; ++attempt) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) break;
            if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
                sync_folder(folder_of(target));
                return fd;
            }
            if (errno == EEXIST) continue;
            break;
        }
        if (ours(st)) {
            give_up();
            return -1;
        }
        // Whatever else lies there trades places with the new file in one
        // step: nothing planted or refilled meanwhile can keep the name.
        if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;
            break;
        }
        struct stat displaced {};
        if (::lstat(made.c_str(), &displaced) == 0 && ours(displaced)) {
            // A file of ours took the name between the look and the exchange:
            // it gets its name back, and ours goes.
            if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
                give_up();
                return -1;
            }
            ::close(fd);
            throw_errno("give " + target.string() + " back");
        }
        remove_displaced(made);
        sync_folder(folder_of(target));
        return fd;
    }
    if (errno == 0 || errno == EEXIST || errno == ENOENT) errno = EBUSY;
    give_up();
    throw_errno("claim " + target.string());
}

std::optional<std::string> read_unfollowed(const fs::path& path, std::size_t most) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_errno("open " + path.string());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        throw_errno("stat " + path.string());
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::system_error(EINVAL, std::generic_category(), path.string() + " is not a regular file");
    }
    std::string content;
    const bool read = read_rest(fd, content, most);
    const int error = errno;
    ::close(fd);
    errno = error;
    if (!read) throw_errno("read " + path.string());
    return content;
}

namespace {

// Empties the folder open at `fd` (which it closes), entry by entry relative
// to it, so nothing inside is ever reached through a link.
void empty_folder(int fd, const std::string& shown) {
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
        throw_errno("read " + shown);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const auto& name : names) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) break;
        const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        empty_folder(inner, shown + "/" + name);
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
    ::closedir(folder);
}

}  // namespace

void remove_unfollowed(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EISDIR && errno != EPERM) throw_errno("remove " + path.string());
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;
        throw_errno("open " + path.string());
    }
    empty_folder(fd, path.string());
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw_errno("remove " + path.string());
}

Result apply(const Request& request) {
    Result result;
    Place place;
    std::optional<Candidate> candidate;
    try {
        place = place_of(request.target);
        candidate.emplace(place.file, request.content, request.mode, owner_of(place.file));
    } catch (const std::system_error& error) {
        return failure(std::move(result), Stage::write, error.what());
    }

    if (!request.check_command.empty()) {
        const std::string command =
            request.check_command + " " + process::shell_quote(candidate->path().string());
        std::string error = run_step("check", command, request.check_timeout, result.check);
        if (!error.empty()) {
            result = failure(std::move(result), Stage::check, std::move(error));
            keep_failed(request, result);
            return result;
        }
    }

    std::optional<Backup> backup;
    try {
        backup = read_backup(place.file);
        if (backup && request.backup_copy)
            replace_with(*request.backup_copy, backup->content, backup->mode, std::nullopt);
    } catch (const std::system_error& error) {
        return failure(std::move(result), Stage::backup, error.what());
    }

    try {
        candidate->rename_over(place.file);
    } catch (const std::system_error& error) {
        return failure(std::move(result), Stage::replace, error.what());
    }

    if (!request.apply_command.empty()) {
        std::string error = run_step("apply", request.apply_command, request.apply_timeout, result.apply);
        if (!error.empty()) {
            result = failure(std::move(result), Stage::apply, std::move(error));
            keep_failed(request, result);
            roll_back(request, place, backup, result);
            return result;
        }
    }
    result.applied = true;
    return result;
}

namespace {

void check_root_folder(const std::string& folder, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0)
        throw ForeignFolderError(folder + " is not a folder owned by root; it is left alone");
}

}  // namespace

bool root_folder_present(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw_errno("stat " + folder);
    }
    check_root_folder(folder, st);
    return true;
}

void ensure_root_folder(const std::string& folder, mode_t mode) {
    const auto roots = [](const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == 0; };
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        if (roots(st)) return;
    } else if (errno != ENOENT) {
        throw_errno("stat " + folder);
    }
    const fs::path path(folder);
    fs::create_directories(folder_of(path));
    // A folder of root's with exactly `mode` is made beside the name and put
    // at it in one step: whatever another made there first (a folder, a
    // link, a file) trades places with it, so it turns no reader away for
    // good, and is then removed where it can be.
    std::string made = (folder_of(path) / ("." + path.filename().string() + ".XXXXXX")).string();
    if (::mkdtemp(made.data()) == nullptr) throw_errno("create a folder beside " + folder);
    const auto give_up = [&](const std::string& what) {
        const int error = errno;
        ::rmdir(made.c_str());
        errno = error;
        throw_errno(what);
    };
    if (::chmod(made.c_str(), mode) != 0) give_up("chmod " + made);
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
        if (errno != EEXIST) break;
        if (::lstat(path.c_str(), &st) == 0 && roots(st)) {
            ::rmdir(made.c_str());  // made meanwhile by root
            return;
        }
        if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;
            break;
        }
        if (::lstat(made.c_str(), &st) == 0 && roots(st)) {
            // Root's own folder took the name between the look and the
            // exchange: it gets its name back.
            if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0)
                throw_errno("give " + folder + " back");
            ::rmdir(made.c_str());
            return;
        }
        remove_displaced(made);
        return;
    }
    give_up("put a folder at " + folder);
}

const char* stage_name(Stage stage) {
    switch (stage) {
        case Stage::none: return "none";
        case Stage::write: return "write";
        case Stage::check: return "check";
        case Stage::backup: return "backup";
        case Stage::replace: return "replace";
        case Stage::apply: return "apply";
    }
    return "unknown";
}

FileLock::FileLock(const fs::path& target) {
    const fs::path lock = fs::path(target).concat(".lock");
    fs::create_directories(lock.parent_path());
    descriptor_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "open " + lock.string());
    while (::flock(descriptor_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(descriptor_);
        throw std::system_error(error, std::generic_category(), "lock " + lock.string());
    }
}

FileLock::~FileLock() {
    if (descriptor_ >= 0) ::close(descriptor_);  // closing releases the lock
}

}  // namespace platform::apply
