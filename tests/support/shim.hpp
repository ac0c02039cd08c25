#pragma once
// Recording shims for host programs, and private mounts for a test.
//
// A Shim is a folder with one launcher per shimmed program. A launcher runs
// tests/support/shim.sh, which records the call (program name and exact
// arguments) and then either runs the real program or answers as a rule
// says. Rules match the arguments joined by blanks against a shell glob,
// first rule first, so a test can make one call fail ("delbr *" exits 1),
// answer with scripted output, or run its own stand-in (an `ip link add ...
// type vlan` that makes a macvlan link instead).
//
// Two ways to put a shim in front of a program:
// - on_path(): the launcher folder goes first on this process's PATH, which
//   the shell of Helper::run_process inherits. Enough for commands the code
//   under test runs itself.
// - bind_over(): the launcher is bound over the program's own file (for
//   example /usr/sbin/brctl) in the test's private mount namespace, for
//   programs that others run with a fixed PATH (ifupdown runs its hooks with
//   its own). The real file stays reachable for the shim through a second
//   bind made before the first.
//
// Private mounts (enter_private_mounts) belong to the calling thread and the
// processes it starts from then on; call it before the test runs commands.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vesk::testing {

// Gives the calling thread a mount namespace of its own (once; later calls
// do nothing), with every mount private, so nothing mounted here reaches the
// sandbox or other tests.
void enter_private_mounts();
// In the private mounts: `source` (file or folder) shown at `target`.
void bind_privately_over(const std::filesystem::path& source, const std::filesystem::path& target);
// In the private mounts: an empty tmpfs at `target` (made when missing), for
// example /run/network, where ifupdown keeps its state. The checkout, the
// build folder, the sandbox folder and the working folder stay visible when
// they lie under `target`.
void private_tmpfs(const std::filesystem::path& target);
// In the private mounts: an empty /tmp of the caller's own (mode 1777) in
// which only the folders of `keep` still show the shared ones, so test
// programs running side by side cannot remove or fill each other's files
// under /tmp (the shared servers' settings folder is one to keep). The
// checkout, the build folder, the sandbox folder and the working folder are
// always kept when they lie under /tmp.
void private_tmp(const std::vector<std::filesystem::path>& keep);
// In the private mounts, once per thread: an empty /etc/vesk and an empty
// /tmp/VESK_CONFIG of the caller's own, so that no other test meets the
// records, maps and settings written there, nor removes them. /tmp/VESK_CONFIG
// comes with a private /tmp (see private_tmp, keeping the shared servers'
// settings): other programs remove and remake that folder, and removing a
// folder drops the mounts made on it in every namespace. Call it before the
// test makes anything under /tmp (a shim's folder made earlier is hidden).
void private_node_folders();
// In the private mounts: a fresh /sys, whose class/net lists the links of
// the network namespace the thread is in (bridge-utils' ifupdown hooks test
// /sys/class/net/<name>).
void private_sysfs();

// One recorded call.
struct ShimCall {
    std::string program;
    std::vector<std::string> args;
    // The program and its arguments joined by single blanks.
    std::string line() const;
};

class Shim {
public:
    // A fresh folder under /tmp.
    Shim();
    // Unbinds what bind_over bound, puts PATH back and removes the folder.
    ~Shim();
    Shim(const Shim&) = delete;
    Shim& operator=(const Shim&) = delete;

    // Shims each program (found on PATH as it was) and puts the launcher
    // folder first on PATH.
    void on_path(const std::vector<std::string>& programs);
    // Binds a launcher over the program file (its real path, symbolic links
    // followed) in the private mounts, which it enters when needed. Every name
    // the file is called by is recorded under that name.
    void bind_over(const std::filesystem::path& program);

    // From now on calls of `program` whose joined arguments match `pattern`
    // print `out` and `err` and exit with `rc`.
    void answer(const std::string& program, const std::string& pattern, int rc, const std::string& out = "",
                const std::string& err = "");
    // From now on such calls run `script` (shell text) instead, with the
    // arguments as "$@" and the real program as $SHIM_REAL.
    void run_instead(const std::string& program, const std::string& pattern, const std::string& script);
    void clear_rules();

    // Every call so far, oldest first; only those of `program` when given.
    std::vector<ShimCall> calls(const std::string& program = "") const;
    // The same as joined lines.
    std::vector<std::string> lines(const std::string& program = "") const;
    void clear_calls();

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path add_rule(const std::string& program, const std::string& pattern);
    std::filesystem::path launcher(const std::filesystem::path& real_program);

    std::filesystem::path folder_;
    int rules_ = 0;
    bool path_changed_ = false;
    std::string old_path_;
    std::vector<std::filesystem::path> covered_;  // bound over, in order
    std::vector<std::filesystem::path> real_binds_;
    std::map<std::string, std::filesystem::path> real_of_;  // covered file -> its real copy
};

}  // namespace vesk::testing
