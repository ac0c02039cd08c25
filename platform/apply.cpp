#include "platform/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::apply {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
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

std::optional<Owner> owner_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_errno("stat " + file.string());
    }
    return Owner{st.st_uid, st.st_gid};
}

void write_all(int fd, const std::string& content, const fs::path& path) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
}

// Makes the rename itself durable. Best effort: the new file is in force
// whether or not this succeeds, so a failure here is no failure of the step.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A hidden file beside the target (hidden, so programs that read every file
// of a configuration folder skip it). It is removed unless it was renamed.
class Candidate {
public:
    Candidate(const fs::path& target, const std::string& content, mode_t mode, std::optional<Owner> owner) {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        std::string name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        // mkostemp creates the file 0600: no one else can read it before the
        // requested mode is set.
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) throw_errno("create a temporary file beside " + target.string());
        path_ = name;
        try {
            fill(fd, content, mode, owner);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) throw_errno("close " + path_.string());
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
        sync_folder(target.has_parent_path() ? target.parent_path() : fs::path("."));
    }

private:
    void fill(int fd, const std::string& content, mode_t mode, std::optional<Owner> owner) {
        if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) throw_errno("chown " + path_.string());
        if (::fchmod(fd, mode) != 0) throw_errno("chmod " + path_.string());
        write_all(fd, content, path_);
        if (::fsync(fd) != 0) throw_errno("fsync " + path_.string());
    }

    fs::path path_;
};

void replace_with(const fs::path& target, const std::string& content, mode_t mode,
                  std::optional<Owner> owner) {
    Candidate file(target, content, mode, owner);
    file.rename_over(target);
}

std::optional<Backup> read_backup(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_errno("stat " + target.string());
    }
    std::ifstream in(target, std::ios::binary);
    if (!in) throw std::system_error(EIO, std::generic_category(), "read " + target.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read " + target.string());
    return Backup{bytes.str(), static_cast<mode_t>(st.st_mode & 07777), Owner{st.st_uid, st.st_gid}};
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

// Puts the file that was in force back and applies it again. With no file
// before, the target is removed and nothing is applied.
void roll_back(const Request& request, const std::optional<Backup>& backup, Result& result) {
    try {
        if (!backup) {
            fs::remove(request.target);
            result.restored = true;
            return;
        }
        replace_with(request.target, backup->content, backup->mode, backup->owner);
        result.restored = true;
    } catch (const std::exception& error) {
        result.error += "; the earlier file could not be put back: " + std::string(error.what());
        return;
    }
    const std::string error =
        run_step("re-apply", request.apply_command, request.apply_timeout, result.reapply);
    result.reapplied = error.empty();
    if (!error.empty()) result.error += "; " + error;
}

}  // namespace

void replace_file(const fs::path& target, const std::string& content, mode_t mode) {
    replace_with(target, content, mode, owner_of(target));
}

Result apply(const Request& request) {
    Result result;
    std::optional<Candidate> candidate;
    try {
        candidate.emplace(request.target, request.content, request.mode, owner_of(request.target));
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
        backup = read_backup(request.target);
        if (backup && request.backup_copy)
            replace_with(*request.backup_copy, backup->content, backup->mode, std::nullopt);
    } catch (const std::system_error& error) {
        return failure(std::move(result), Stage::backup, error.what());
    }

    try {
        candidate->rename_over(request.target);
    } catch (const std::system_error& error) {
        return failure(std::move(result), Stage::replace, error.what());
    }

    if (!request.apply_command.empty()) {
        std::string error = run_step("apply", request.apply_command, request.apply_timeout, result.apply);
        if (!error.empty()) {
            result = failure(std::move(result), Stage::apply, std::move(error));
            keep_failed(request, result);
            roll_back(request, backup, result);
            return result;
        }
    }
    result.applied = true;
    return result;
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

}  // namespace platform::apply
