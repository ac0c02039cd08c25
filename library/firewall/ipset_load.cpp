// Loading the address sets without a moment in which they are empty.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "library/firewall/helpers/files.hpp"
#include "library/firewall/ipset_internal.hpp"
#include "platform/apply.hpp"
#include "platform/process.hpp"

namespace library::firewall::ipset::load {

namespace {

constexpr double kTimeout = 120;
// Temporary sets are "vesk-new-<n>": never a name the file makes.
constexpr std::string_view kTemporary = "vesk-new-";

// The sets the address-set file makes: per user, group and tag, and the
// fixed ones.
bool made_by_the_file_kind(const std::string& name) {
    static const std::set<std::string, std::less<>> fixed = {"active",
                                                             "local",
                                                             "guest",
                                                             "bypass",
                                                             "bypassall",
                                                             "noinspection",
                                                             "internal_gateways",
                                                             "connect_gateways",
                                                             "wan_networks",
                                                             "captive_check",
                                                             "vesk_services",
                                                             "logo_ips",
                                                             "cloud_communication_ips",
                                                             "internalnet",
                                                             "vpn_networks",
                                                             "lo_networks",
                                                             "edge_networks",
                                                             "connector_remote_networks"};
    return name.rfind("u_", 0) == 0 || name.rfind("g_", 0) == 0 || name.rfind("t_", 0) == 0 ||
           fixed.count(name) != 0;
}

bool per_owner(const std::string& name) {
    return name.rfind("u_", 0) == 0 || name.rfind("g_", 0) == 0 || name.rfind("t_", 0) == 0;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The sets in the kernel, each with its number of entries.
std::map<std::string, long> sets_in_force() {
    const auto listed = platform::process::run_args({"ipset", "list", "-t"}, kTimeout);
    if (listed.timed_out || listed.status != 0)
        throw std::runtime_error("ipset list -t failed: " + first_line(listed.err));
    std::map<std::string, long> sets;
    std::string name;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Name: ", 0) == 0) {
            name = line.substr(6);
            sets[name] = -1;
        } else if (line.rfind("Number of entries: ", 0) == 0 && !name.empty()) {
            sets[name] = std::atol(line.c_str() + 19);
        }
    }
    return sets;
}

// Writes a working file of the loads (beside the address-set file, in a
// folder only root writes): never through a link, and not synced to disk, as
// nothing depends on it surviving a crash (a lost record only means more
// sets are loaded next time).
void write_working_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            throw std::system_error(saved, std::generic_category(), "cannot write " + path);
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Runs one "ipset restore" of `commands`, kept in `batch`; ipset's
// complaint, or empty.
std::string restore(const std::string& batch, const std::string& commands, bool ignore_existing) {
    write_working_file(batch, commands);
    std::vector<std::string> argv = {"ipset", "restore"};
    if (ignore_existing) argv.push_back("-!");
    argv.insert(argv.end(), {"-f", batch});
    const auto run = platform::process::run_args(argv, kTimeout);
    if (run.timed_out) return "ipset restore timed out";
    if (run.status != 0) return run.err.empty() ? "ipset restore failed" : run.err;
    return {};
}

// The word at `at` of a line and where the next one starts.
std::string_view word(std::string_view line, std::size_t& at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    return line.substr(start, at - start);
}

// One set of a restore file: its lines (one stretch of the file, from its
// "create" line on) and how many of them add a member. A set whose lines
// are not all in one stretch is never taken as unchanged.
struct SetLines {
    std::string_view block;
    long adds = 0;
    bool whole = true;
};

// The sets of a restore file by name, in the order they are made (lines of
// a set the file does not make are left out). `text` must outlive it.
struct RestoreFile {
    std::vector<std::string> order;
    std::unordered_map<std::string, SetLines> sets;
    // Lines of sets the file does not make, as they are (ipset judges them).
    std::string strays;
};

RestoreFile parsed(const std::string& text) {
    RestoreFile file;
    SetLines* current = nullptr;
    std::string current_name;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        const std::size_t line_start = start;
        start = end + 1;
        std::size_t at = 0;
        const std::string_view command = word(line, at);
        if (command.empty() || command.front() == '#') continue;
        const std::string_view name = word(line, at);
        if (current == nullptr || name != current_name) {
            auto found = file.sets.find(std::string(name));
            if (command == "create" && found == file.sets.end()) {
                found = file.sets.emplace(std::string(name), SetLines{}).first;
                file.order.emplace_back(name);
                found->second.block = std::string_view(text.data() + line_start, 0);
            } else if (found != file.sets.end()) {
                found->second.whole = false;  // its lines come back after another set's
            }
            current = found == file.sets.end() ? nullptr : &found->second;
            current_name = name;
            if (current == nullptr) {
                file.strays.append(line);
                file.strays += '\n';
                continue;
            }
        }
        // The stretch reaches to the end of this line.
        current->block = std::string_view(
            current->block.data(), text.data() + std::min(end + 1, text.size()) - current->block.data());
        if (command == "add") ++current->adds;
    }
    return file;
}

}  // namespace

Outcome swap_in(const std::string& file) {
    const std::string text = helpers::files::read_whole(file);
    const std::string batch = file + ".load";
    const std::string record = file + ".loaded";
    const std::map<std::string, long> in_force = sets_in_force();
    const RestoreFile wanted = parsed(text);
    // What the last load that went through put in force: a set whose lines
    // are the same, and that the kernel holds with as many entries, is left
    // as it is.
    std::string last_text;
    std::error_code missing;
    if (std::filesystem::is_regular_file(record, missing)) {
        try {
            last_text = helpers::files::read_whole(record);
        } catch (const std::exception&) {
            last_text.clear();
        }
    }
    const RestoreFile last = parsed(last_text);

    // The sets that change, each under its temporary name; temporary sets a
    // load that was cut short left behind go first.
    std::string commands;
    commands.reserve(text.size() + text.size() / 4);
    for (const auto& [name, entries] : in_force)
        if (name.rfind(kTemporary, 0) == 0) commands += "destroy " + name + "\n";
    std::vector<std::pair<std::string, std::string>> staged;  // name, temporary name
    for (const auto& name : wanted.order) {
        const SetLines& lines = wanted.sets.at(name);
        const auto kernel = in_force.find(name);
        const auto before = last.sets.find(name);
        if (lines.whole && kernel != in_force.end() && before != last.sets.end() && before->second.whole &&
            before->second.block == lines.block && kernel->second == lines.adds)
            continue;
        const std::string temporary = std::string(kTemporary) + std::to_string(staged.size());
        staged.emplace_back(name, temporary);
        // The set's own lines of its stretch (a whole set's are all its own).
        const std::string_view block = lines.block;
        std::size_t start = 0;
        while (start < block.size()) {
            std::size_t end = block.find('\n', start);
            if (end == std::string_view::npos) end = block.size();
            const std::string_view line = block.substr(start, end - start);
            start = end + 1;
            std::size_t at = 0;
            const std::string_view command = word(line, at);
            if (command.empty() || command.front() == '#') continue;
            if (word(line, at) != name) continue;  // another set's line within the stretch
            commands.append(command);
            commands += ' ';
            commands += temporary;
            commands.append(line.substr(at));
            commands += '\n';
        }
    }
    commands += wanted.strays;
    // Then each into place at once, the previous members going with the
    // temporary name. One run: should a line before the swaps fail, no swap
    // has happened and nothing in force was touched.
    for (const auto& [name, temporary] : staged) {
        if (in_force.count(name) != 0)
            commands += "swap " + temporary + " " + name + "\ndestroy " + temporary + "\n";
        else
            commands += "rename " + temporary + " " + name + "\n";
    }
    for (const auto& [name, entries] : in_force)
        if (entries != 0 && made_by_the_file_kind(name) && wanted.sets.count(name) == 0)
            commands += "flush " + name + "\n";
    std::string error = commands.empty() ? std::string() : restore(batch, commands, true);
    if (!error.empty()) {
        // The temporary sets still there go; what is in force is not known
        // line by line any more.
        std::string cleanup;
        for (const auto& [name, entries] : sets_in_force())
            if (name.rfind(kTemporary, 0) == 0) cleanup += "destroy " + name + "\n";
        if (!cleanup.empty()) restore(batch, cleanup, false);
        std::filesystem::remove(record, missing);
    } else {
        write_working_file(record, text);
    }
    std::filesystem::remove(batch, missing);
    if (!error.empty()) return {false, error};
    return {true, {}};
}

int destroy_unmade(const std::string& file) {
    const std::string text = helpers::files::read_whole(file);
    const RestoreFile made = parsed(text);
    int destroyed = 0;
    for (const auto& [name, entries] : sets_in_force()) {
        if (!per_owner(name) || made.sets.count(name) != 0) continue;
        // One at a time: the kernel refuses a set a rule names, and that
        // refusal must not keep the next one.
        const auto run = platform::process::run_args({"ipset", "destroy", name}, kTimeout);
        if (!run.timed_out && run.status == 0) ++destroyed;
    }
    return destroyed;
}

}  // namespace library::firewall::ipset::load
