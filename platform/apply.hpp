#pragma once
// Puts a new version of a configuration file in force and applies it, with
// the way back built in:
//
//   1. the candidate text goes to a temporary file beside the target,
//      created with the requested mode (so a secret is never readable by
//      others, not even for an instant) and flushed to disk;
//   2. the program's own checker, when one is given, judges that file;
//   3. the file in force is read, byte for byte, as the backup;
//   4. the temporary file is renamed over the target: one step, so a crash
//      leaves either the old file or the new one, never a mix;
//   5. the apply command runs (restart, reload, a script).
//
// When the check or the apply command fails (a time-out is a failure), the
// failed candidate is kept where the caller says, and after a failed apply
// the backup is put back and the apply command runs once more for it. The
// result says what happened; it never reports success after a failure. A
// command that timed out has ended, with everything it started, before the
// backup goes back (process::run_shell), so a slow apply cannot put the
// rejected file in force after the rollback.
//
// A target that is a symbolic link (resolv.conf pointing elsewhere, say)
// stays a link: the file at the end of its links is the one backed up and
// replaced, through a temporary file in that file's own folder, and a
// rollback puts back both that file and the target's link. Only links no
// one but root and us could have made are followed: the link and its folder
// belong to one of us and no one else may write to that folder (in a sticky
// folder, like /tmp, the link must belong to us or to the folder's owner, as
// the kernel's own rule for such links says). Any other link is replaced,
// not written through.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/process.hpp"

namespace platform::apply {

struct Request {
    std::filesystem::path target;
    std::string content;
    // The mode of the new file; an existing target keeps its owner and group.
    mode_t mode = 0644;
    // A command line that checks a candidate file; the candidate's path is
    // appended, shell-quoted, as its last word ("dnsmasq --test -C"). A
    // checker that reads standard input takes it through a shell:
    // "sh -c 'iptables-restore --test < \"$0\"'".
    std::string check_command;
    double check_timeout = 30;
    // Run once the new file is in force; empty for none. Values from outside
    // in it must have gone through process::shell_quote.
    std::string apply_command;
    double apply_timeout = 60;
    // Where a candidate that failed its check or its apply is kept.
    std::optional<std::filesystem::path> failed_copy;
    // Where a copy of the file in force is kept before it is replaced.
    std::optional<std::filesystem::path> backup_copy;
};

enum class Stage { none, write, check, backup, replace, apply };

struct Result {
    bool applied = false;  // the new file is in force and its apply command succeeded
    Stage failed_at = Stage::none;
    std::string error;       // why, with the checker's or command's own words
    bool restored = false;   // the file that was in force is back
    bool reapplied = false;  // and its apply command succeeded again
    std::optional<process::Result> check;
    std::optional<process::Result> apply;
    std::optional<process::Result> reapply;

    explicit operator bool() const { return applied; }
};

Result apply(const Request& request);

// Replaces `target` in one step with `content` (a temporary file beside it
// with exactly `mode`, flushed, renamed, the folder flushed). Keeps an
// existing target's owner and group; a target that is a link is written
// through, as `apply` does. Throws std::system_error.
void replace_file(const std::filesystem::path& target, const std::string& content, mode_t mode);

// Like replace_file, but the name is never resolved: the new file is made
// in the target's folder (a new name, O_EXCL and O_NOFOLLOW, readable by us
// only until `mode` is set) and renamed over whatever lies at the target, so
// a link planted there at any moment is replaced, never written through.
// For files in folders that others may write to (the failed copies kept in
// /tmp, a folder of a service account). A regular file of ours keeps its
// group; anything else is replaced by a file of ours. A folder at the target
// trades places with the new file in one step and is then removed where it
// can be (what is too deep or refilled meanwhile stays under the hidden name
// it was moved to), so no folder planted there stops the write.
void replace_unfollowed(const std::filesystem::path& target, const std::string& content, mode_t mode);

// Makes a new empty regular file of ours at `target` with exactly `mode`,
// locked exclusively (flock) before it takes the name, and returns its
// descriptor (write-only, close-on-exec). The name is never resolved:
// whatever else lies there (a link, another's file, a folder however deep or
// refilled) trades places with the new file in one step and is then removed
// where it can be. A regular file of ours at the name is left alone and -1
// returned: the caller judges whether to take that one over. Throws
// std::system_error.
int claim_unfollowed(const std::filesystem::path& target, mode_t mode);

// The content of the regular file at `path`, opened without following a
// link and without waiting on a pipe; nothing when the name is missing.
// Throws std::system_error for a link (ELOOP), anything but a regular file
// (EINVAL), a file larger than `most` bytes (EFBIG), or a failed read.
std::optional<std::string> read_unfollowed(const std::filesystem::path& path,
                                           std::size_t most = std::numeric_limits<std::size_t>::max());

// Removes what lies at `path`: a file, a link (never what it leads to), or a
// folder with everything in it, whose entries are reached without following
// any link. Nothing there is no failure. Throws std::system_error.
void remove_unfollowed(const std::filesystem::path& path);

const char* stage_name(Stage stage);

// A folder that others could make first (in /tmp, say) is trusted only while
// it is a folder of root's itself, not a link to one: another user's folder
// there could hold any file. Thrown when it is there and is not.
class ForeignFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `folder` is there (false when missing); ForeignFolderError when it
// is there but no folder owned by root. Throws std::system_error otherwise.
bool root_folder_present(const std::string& folder);
// Makes `folder` (its parents too) with exactly `mode` unless a folder of
// root's is there. Whatever else lies at the name (another user's folder, a
// link, a file) trades places with the new folder in one step and is then
// removed where it can be. Throws std::system_error.
void ensure_root_folder(const std::string& folder, mode_t mode);

// Holds the exclusive lock of `<target>.lock` (a file beside `target`, made
// when missing, folder too) while it lives, so that the regenerations of one
// file, in any process, run one at a time and the last one started is the one
// in force. Waits for a holder to finish. Throws std::system_error.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& target);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int descriptor_ = -1;
};

}  // namespace platform::apply
