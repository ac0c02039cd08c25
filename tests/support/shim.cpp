/*
 * Puts launchers in the place of system programs, and gives the calling thread private mounts in
 * which tests can cover system folders. A Shim owns a temporary folder with the shim script, the
 * launchers, the rules and the call log. on_path reaches programs looked up by name and bind_over
 * those called by full path; calls() parses what was logged. The functions that mount go through
 * enter_private_mounts first, which keeps their mounts out of the system's own view. The
 * destructor takes the covers off, restores PATH and removes the folder.
 */
#include "tests/support/shim.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "tests/support/sandbox.hpp"

namespace vesk::testing {
namespace detail {
extern const char* const kShimScript;
}

namespace fs = std::filesystem;
using platform::process::shell_quote;

namespace {

// Per thread because unshare moves just the calling thread into a new mount namespace. A thread
// started later begins in its creator's namespace with the flag false, and would unshare again.
thread_local bool in_private_mounts = false;

// `what` opens the message: "cannot bind over /etc/vesk: Operation not permitted".
void must_mount(const char* source, const char* target, const char* type, unsigned long flags,
                const char* what) {
    if (mount(source, target, type, flags, nullptr) != 0)
        throw std::runtime_error(std::string(what) + " " + target + ": " + std::strerror(errno));
}

// The program as found on `path_list` (a PATH value), skipping `skip`.
fs::path find_on_path(const std::string& program, const std::string& path_list, const fs::path& skip) {
    std::stringstream folders(path_list);
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty entry, which a shell takes as the working folder, is passed over. Skipping
        // `skip` keeps a launcher from being found as its own real program and calling itself.
        if (folder.empty() || fs::path(folder) == skip) continue;
        const fs::path candidate = fs::path(folder) / program;
        // Folders can pass the X_OK test too, hence the second check.
        if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
    }
    throw std::runtime_error("no program " + program + " on PATH");
}

// Reads records "<name>( <length>:<bytes>)*\n".
std::vector<ShimCall> parse_calls(const std::string& text) {
    // The lengths keep blanks and line breaks inside arguments intact: `ls 2:-l 3:a b` is ls with
    // the arguments `-l` and `a b`.
    std::vector<ShimCall> calls;
    std::size_t at = 0;
    while (at < text.size()) {
        ShimCall call;
        const auto end_of_name = text.find_first_of(" \n", at);
        // A last name with no blank or line end after it is dropped without an error; a record cut
        // off later throws.
        if (end_of_name == std::string::npos) break;
        call.program = text.substr(at, end_of_name - at);
        at = end_of_name;
        while (at < text.size() && text[at] == ' ') {
            const auto colon = text.find(':', at + 1);
            if (colon == std::string::npos) throw std::runtime_error("bad shim record");
            const auto length = std::stoul(text.substr(at + 1, colon - at - 1));
            call.args.push_back(text.substr(colon + 1, length));
            // In `ls 2:-l` the colon is at 4, so `at` becomes 7, just past the argument. When the
            // text is cut short it moves past the end, which the check after the loop catches.
            at = colon + 1 + length;
        }
        if (at >= text.size() || text[at] != '\n') throw std::runtime_error("bad shim record end");
        ++at;
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace

void enter_private_mounts() {
    if (in_private_mounts) return;
    if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
    // The new namespace starts as a copy whose mounts may still be shared with the old one;
    // without this step later mounts could spread back. The flag is set after both steps, so a
    // failed call is not taken for done.
    must_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "cannot make private");
    in_private_mounts = true;
}

void bind_privately_over(const fs::path& source, const fs::path& target) {
    enter_private_mounts();
    // Source and target must exist and be both folders or both files. Nothing here takes the bind
    // off again.
    must_mount(source.c_str(), target.c_str(), nullptr, MS_BIND, "cannot bind over");
}

namespace {

// The folders a test's own programs must still find after a fresh tmpfs is
// mounted over one of their parents: the checkout, the build folder, the
// sandbox's folder and the working folder (ctest's, in the build folder).
std::vector<fs::path> folders_to_keep_visible() {
    std::vector<fs::path> folders;
    auto add = [&folders](const fs::path& folder) {
        std::error_code error;
        // Links are resolved so that lies_under can compare real paths; a folder that cannot be
        // resolved is left out.
        const auto real = fs::weakly_canonical(folder, error);
        if (!error && !real.empty()) folders.push_back(real);
    };
    add(source_dir());
    add(build_dir());
    // Read directly because sandbox_dir() would throw when the variable is unset.
    if (const char* sandbox = std::getenv("VESK_SANDBOX"); sandbox != nullptr && *sandbox != '\0') add(sandbox);
    std::error_code error;
    if (const auto here = fs::current_path(error); !error) add(here);
    return folders;
}

// Compares whole path parts: for the parent /tmp, /tmp/a gives `a` and lies under it, while /tmpx
// gives `../tmpx` and does not. The parent itself gives `.` and counts as under. Links are not
// followed, so pass resolved paths.
bool lies_under(const fs::path& folder, const fs::path& parent) {
    const auto relative = folder.lexically_relative(parent);
    return !relative.empty() && *relative.begin() != "..";
}

// An empty tmpfs (mode `mode`) at `target`, in which `keep` and every folder
// of folders_to_keep_visible() that lies under `target` still show what they
// showed before. The tmpfs is filled in a staging folder and then moved onto
// `target`, so the kept folders never vanish on the way.
void fresh_tmpfs_keeping(const fs::path& target, std::vector<fs::path> keep, mode_t mode) {
    enter_private_mounts();
    fs::create_directories(target);
    const auto real_target = fs::weakly_canonical(target);
    for (auto& folder : folders_to_keep_visible()) keep.push_back(std::move(folder));
    std::vector<fs::path> inside_target;
    for (const auto& folder : keep) {
        const auto real = fs::weakly_canonical(folder);
        if (lies_under(real, real_target) && fs::is_directory(real)) inside_target.push_back(real);
    }
    // Parents before the folders inside them, each once.
    std::sort(inside_target.begin(), inside_target.end());
    inside_target.erase(std::unique(inside_target.begin(), inside_target.end()), inside_target.end());

    // A writable array, since mkdtemp puts the final name in place of the X's.
    char staging[] = "/run/vesk-test-tmp-XXXXXX";
    if (::mkdtemp(staging) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    // Mounted before the chmod, so the mode lands on the tmpfs's own root and moves along with it.
    must_mount("vesk-test", staging, "tmpfs", 0, "cannot mount a tmpfs on");
    ::chmod(staging, mode);
    for (const auto& folder : inside_target) {
        // For the target /tmp, /tmp/vesk-servers is bound at <staging>/vesk-servers, and the move
        // brings it back to its old path.
        const fs::path inside = fs::path(staging) / folder.lexically_relative(real_target);
        fs::create_directories(inside);
        // MS_REC brings along mounts inside the folder; a plain bind would show the bare mount
        // points instead.
        must_mount(folder.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, "cannot bind over");
    }
    // Moves the tmpfs together with the binds in it and frees the staging folder for rmdir. The
    // kernel refuses this under a shared parent mount, one more reason for enter_private_mounts.
    must_mount(staging, real_target.c_str(), nullptr, MS_MOVE, "cannot move a tmpfs onto");
    ::rmdir(staging);
}

}  // namespace

// 01777 is the usual mode of /tmp: all users may create entries, but the sticky bit stops them
// from removing one another's.
void private_tmpfs(const fs::path& target) { fresh_tmpfs_keeping(target, {}, 01777); }

void private_tmp(const std::vector<fs::path>& keep) { fresh_tmpfs_keeping("/tmp", keep, 01777); }

void private_node_folders() {
    thread_local bool done = false;
    if (done) return;
    // Comes first, so that the folder bound over /etc/vesk below is new and empty.
    // /tmp/vesk-servers is kept because restore_mysql_ini copies from it.
    private_tmp({"/tmp/vesk-servers"});
    const fs::path own = "/tmp/vesk-test-etc";
    fs::create_directories(own);
    fs::create_directories("/etc/vesk");
    bind_privately_over(own, "/etc/vesk");
    fs::create_directories("/tmp/VESK_CONFIG");
    ::chmod("/tmp/VESK_CONFIG", 0755);
    done = true;
}

void private_sysfs() {
    enter_private_mounts();
    // A new sysfs shows the network devices of the mounting thread's network namespace, which an
    // older mount would not after a change of namespace.
    must_mount("sysfs", "/sys", "sysfs", 0, "cannot mount sysfs on");
}

// Blanks inside arguments are not marked, so one argument `a b` looks like two; compare args where
// that matters.
std::string ShimCall::line() const {
    std::string text = program;
    for (const auto& arg : args) text += " " + arg;
    return text;
}

Shim::Shim() {
    char pattern[] = "/tmp/vesk-shim.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a shim folder");
    folder_ = pattern;
    fs::create_directories(folder_ / "bin");
    fs::create_directories(folder_ / "real");
    fs::create_directories(folder_ / "rules");
    write_file(folder_ / "shim.sh", detail::kShimScript);
    // Made at once because read_file, and so calls(), throws on a missing file.
    write_file(folder_ / "calls.log", "");
}

Shim::~Shim() {
    // Has to run in the mount namespace bind_over used. The binds come off before remove_all,
    // which cannot delete a mount point; MNT_DETACH works even while a program still runs from
    // one.
    for (auto it = covered_.rbegin(); it != covered_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    for (const auto& real : real_binds_) umount2(real.c_str(), MNT_DETACH);
    if (path_changed_) setenv("PATH", old_path_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

fs::path Shim::launcher(const fs::path& real_program) {
    // The number is the size of real_of_, so callers must enter the program there before asking
    // for the next launcher.
    const fs::path file = folder_ / "bin" / ("launcher." + std::to_string(real_of_.size()));
    write_file(file, "#!/bin/sh\nexec /bin/bash " + shell_quote((folder_ / "shim.sh").string()) + " " +
                         shell_quote(folder_.string()) + " \"${0##*/}\" " +
                         shell_quote(real_program.string()) + " \"$@\"\n");
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return file;
}

void Shim::on_path(const std::vector<std::string>& programs) {
    const char* current = getenv("PATH");
    const std::string path_list = current ? current : "/usr/sbin:/usr/bin:/sbin:/bin";
    const fs::path bin = folder_ / "bin";
    for (const auto& program : programs) {
        const fs::path real = find_on_path(program, path_list, bin);
        const fs::path file = launcher(real);
        real_of_[(bin / program).string()] = real;
        fs::rename(file, bin / program);
    }
    // Later calls find bin on PATH already, and old_path_ must keep the value from before the
    // first.
    if (!path_changed_) {
        old_path_ = path_list;
        path_changed_ = true;
        setenv("PATH", (bin.string() + ":" + path_list).c_str(), 1);
    }
}

void Shim::bind_over(const fs::path& program) {
    enter_private_mounts();
    // Links to one program resolve to the same file, so a second call through another link returns
    // below instead of covering it twice.
    const fs::path target = fs::canonical(program);
    if (real_of_.count(target.string())) return;
    const fs::path real = folder_ / "real" / std::to_string(real_binds_.size());
    // A file can be bound only onto an existing file, hence the empty one.
    write_file(real, "");
    // Must precede the bind over target, after which that path leads to the launcher and no longer
    // to the real program.
    must_mount(target.c_str(), real.c_str(), nullptr, MS_BIND, "cannot keep the real program at");
    real_binds_.push_back(real);
    const fs::path file = launcher(real);
    real_of_[target.string()] = real;
    must_mount(file.c_str(), target.c_str(), nullptr, MS_BIND, "cannot bind the shim over");
    covered_.push_back(target);
}

fs::path Shim::add_rule(const std::string& program, const std::string& pattern) {
    char name[16];
    // Padding makes name order the order of adding: 000009 sorts before 000010. clear_rules does
    // not reset rules_, so numbers are not used again.
    std::snprintf(name, sizeof name, "%06d", rules_++);
    const fs::path rule = folder_ / "rules" / program / name;
    fs::create_directories(rule);
    write_file(rule / "pattern", pattern);
    return rule;
}

void Shim::answer(const std::string& program, const std::string& pattern, int rc, const std::string& out,
                  const std::string& err) {
    const fs::path rule = add_rule(program, pattern);
    write_file(rule / "rc", std::to_string(rc));
    // The rule's folder is new, so an empty text needs no old file removed.
    if (!out.empty()) write_file(rule / "out", out);
    if (!err.empty()) write_file(rule / "err", err);
}

void Shim::run_instead(const std::string& program, const std::string& pattern, const std::string& script) {
    write_file(add_rule(program, pattern) / "run", script);
}

void Shim::clear_rules() {
    // Launchers and the call log stay, so the programs remain covered.
    fs::remove_all(folder_ / "rules");
    fs::create_directories(folder_ / "rules");
}

std::vector<ShimCall> Shim::calls(const std::string& program) const {
    auto all = parse_calls(read_file(folder_ / "calls.log"));
    // Each call reads the whole log again; an empty name selects all programs.
    if (program.empty()) return all;
    std::vector<ShimCall> picked;
    for (auto& call : all)
        if (call.program == program) picked.push_back(std::move(call));
    return picked;
}

std::vector<std::string> Shim::lines(const std::string& program) const {
    std::vector<std::string> joined;
    for (const auto& call : calls(program)) joined.push_back(call.line());
    return joined;
}

void Shim::clear_calls() {
    // Emptied rather than removed, because calls() needs the file.
    write_file(folder_ / "calls.log", "");
}

}  // namespace vesk::testing
