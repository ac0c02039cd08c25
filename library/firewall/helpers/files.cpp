/*
 * Reads files whole and copies them with their permission bits, on behalf of the rule managers.
 * Backups and in-force records share one copy routine, which replaces the target with bytes
 * already read in full. Copies of rejected configurations take a separate path that hands its
 * error back, so that the caller's restore still runs.
 */
#include "library/firewall/helpers/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/apply.hpp"

namespace library::firewall::helpers::files {

namespace fs = std::filesystem;

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "stat " + path);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100755 becomes 0755.
    return static_cast<mode_t>(st.st_mode & 07777);
}

}  // namespace

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    // Only the input stream is checked: inserting an empty file sets the fail bit on the output
    // stream, yet an empty string is the right result.
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "read " + path);
    return text.str();
}

bool backup_copy(const std::string& from, const std::string& to, std::optional<mode_t> mode) {
    std::error_code error;
    // With the error code overload, a missing file gives false here instead of an exception.
    if (!fs::is_regular_file(from, error)) return false;
    const mode_t kept = mode ? *mode : mode_of(from);
    const std::string bytes = read_whole(from);
    fs::create_directories(fs::path(to).parent_path());
    platform::apply::replace_file(to, bytes, kept);
    return true;
}

std::exception_ptr keep_failed_copies(const std::vector<std::pair<std::string, std::string>>& copies,
                                      std::optional<mode_t> mode) {
    // The first failure ends the loop, so later files are not copied, but nothing is thrown:
    // keep_failed_and_restore must still reach its restore step.
    try {
        for (const auto& [file, copy] : copies) {
            std::error_code error;
            if (!fs::is_regular_file(file, error)) continue;
            platform::apply::replace_unfollowed(copy, read_whole(file), mode ? *mode : mode_of(file));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::string in_force_record(const std::string& script) {
    return script + ".in_force";
}

void note_in_force(const std::string& script) {
    backup_copy(script, in_force_record(script));
}

void note_flushed(const std::string& script) {
    // A record that does not exist is no error, so a flush may be noted repeatedly.
    std::error_code ignored;
    fs::remove(in_force_record(script), ignored);
}

}  // namespace library::firewall::helpers::files
