#pragma once
// What the policy-rule base shares with the other firewall modules (the
// firewall, routing, traffic-shaping, proxy and antivirus managers): reading
// the cloud's dynamic values with the shape checks that make a bad value an
// error instead of a silent default, an insertion-ordered map that stays fast
// with many keys, the safe handling of files in the runtime configuration
// folder and the devices configuration's lock, and the search for and
// signalling of a helper's running copies. A public interface: what changes
// here changes for every one of those modules.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "library/firewall/helpers/common.hpp"

namespace library::firewall::helpers::common::shared {

// `map`[key], or `fallback` when the key is missing; a `map` that is no map
// is a ValueError naming `what`.
json get(const json& map, const std::string& key, const json& fallback, const char* what);
// The member `key`, which must be there.
const json& required(const json& map, const std::string& key, const char* what);
// `value`, which must be a list. A temporary is handed back by value, so a
// range-for over list_of(get(...)) keeps it alive.
const json& list_of(const json& value, const char* what);
json list_of(json&& value, const char* what);
// A JSON text decoded; any other value as it is.
json decoded(const json& value);
// How a value reads as a key of a JSON object: text as it is, numbers and
// booleans in their JSON form. Maps and lists cannot be keys (ValueError).
std::string key_text(const json& value);
// The integer a value stands for: a whole-number text, an integer, the whole
// part of a finite fraction, a boolean as 0 or 1; anything else ValueError.
long long to_int(const json& value);

// A map that keeps the order in which keys were first set (a later set of a
// key replaces the value in place) and finds keys by hash, so building one
// of many thousand keys stays linear.
class KeyedList {
public:
    json& operator[](const std::string& key);
    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    bool empty() const { return index_.empty(); }
    // The JSON object, in insertion order; the list is left empty.
    json take();

private:
    json object_ = json::object();
    std::unordered_map<std::string, std::size_t> index_;
};

// The runtime configuration folder, created root-owned with mode 0755 unless
// a folder of root's is there: what another user put at the name first
// trades places with the new folder in one step and is removed.
void ensure_config_folder();
// Whether the folder is there (false when missing); ConfigFolderError as above.
bool config_folder_present();
// Whether `path` is a regular file itself (a link to one is not).
bool is_own_regular_file(const std::string& path);

// The devices configuration's path (Paths::Configurations::devices_config).
const std::string& devices_path();
// The whole devices configuration, never read through a link.
std::string read_devices_file();

// The exclusive lock on the devices configuration's lock file (its path and
// ".lock"), held until the object goes. The wait is counted in polls of
// `poll` seconds up to `timeout`, so an injected `sleep` ends after the same
// number of attempts as a real one; LockTimeout when it stays taken.
class DevicesLock {
public:
    DevicesLock(double timeout, double poll, const std::function<void(double)>& sleep);
    ~DevicesLock();
    DevicesLock(const DevicesLock&) = delete;
    DevicesLock& operator=(const DevicesLock&) = delete;

private:
    int fd_ = -1;
};

// The bytes and permission bits of a file (following links, as the rule
// scripts' own paths are the system's).
std::pair<std::string, mode_t> read_with_mode(const std::string& path);
// The whole file; std::system_error when it cannot be opened or read.
std::string read_whole(const std::string& path);
// Copies the bytes of `from` over `to` in one step (mode 0644, folders made)
// when `from` is a regular file; false, with nothing written, otherwise.
bool copy_regular_file(const std::string& from, const std::string& to);

// A process id as a pid file or pgrep writes it (trailing blanks and line
// ends allowed): digits only, above 1, so never a process group, every
// process or init.
std::optional<pid_t> process_id(std::string text);
// The output lines of the search for the running copies of `program`: the
// processes whose command line begins with it, called by its name or by a
// path that ends in it. pgrep runs without a shell, so neither a wrapper
// shell nor a process that merely names the program in its arguments (an
// editor, a script) is found. Nothing when the search cannot start, fails,
// runs out of `timeout` or finds nothing.
std::vector<std::string> running_copies(const std::string& program, double timeout);

// One running copy that signal_running_copies found: the search's line,
// whether the signal went out, and why not.
struct Signalled {
    std::string line;
    bool sent = false;
    std::string reason;
};
// Sends `signal` to every running copy of `program` (running_copies), never
// to this process itself; one entry per other line found.
std::vector<Signalled> signal_running_copies(const std::string& program, int signal, double timeout);

}  // namespace library::firewall::helpers::common::shared
