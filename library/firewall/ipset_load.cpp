// Loading the address sets without a moment in which they are empty.

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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
    static const std::set<std::string, std::less<>> fixed = {
        "active",        "local",          "guest",           "bypass",
        "bypassall",     "noinspection",   "internal_gateways", "connect_gateways",
        "wan_networks",  "captive_check",  "vesk_services",   "logo_ips",
        "cloud_communication_ips", "internalnet", "vpn_networks", "lo_networks",
        "edge_networks", "connector_remote_networks"};
    return name.rfind("u_", 0) == 0 || name.rfind("g_", 0) == 0 || name.rfind("t_", 0) == 0 ||
           fixed.count(name) != 0;
}

bool per_owner(const std::string& name) {
    return name.rfind("u_", 0) == 0 || name.rfind("g_", 0) == 0 || name.rfind("t_", 0) == 0;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The names of the sets in the kernel.
std::vector<std::string> sets_in_force() {
    const auto listed = platform::process::run_args({"ipset", "list", "-n"}, kTimeout);
    if (listed.timed_out || listed.status != 0)
        throw std::runtime_error("ipset list -n failed: " + first_line(listed.err));
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

// Runs one "ipset restore" of `commands`, kept in `batch`; ipset's
// complaint, or empty.
std::string restore(const std::string& batch, const std::string& commands, bool ignore_existing) {
    platform::apply::replace_file(batch, commands, 0600);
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

// The sets the file makes, in their order.
std::vector<std::string> sets_made(const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        std::size_t at = 0;
        if (word(line, at) == "create") names.emplace_back(word(line, at));
        start = end + 1;
    }
    return names;
}

}  // namespace

Outcome swap_in(const std::string& file) {
    const std::string text = helpers::files::read_whole(file);
    const std::string batch = file + ".load";
    const std::vector<std::string> in_force = sets_in_force();
    const std::set<std::string> present(in_force.begin(), in_force.end());

    // The file with every set under its temporary name; temporary sets a
    // load that was cut short left behind go first.
    std::unordered_map<std::string, std::string> temporary;
    std::vector<std::string> order;
    std::string commands;
    commands.reserve(text.size() + text.size() / 4);
    for (const auto& name : present)
        if (name.rfind(kTemporary, 0) == 0) commands += "destroy " + name + "\n";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        std::size_t at = 0;
        const std::string_view command = word(line, at);
        if (command.empty() || command.front() == '#') continue;
        const std::string name(word(line, at));
        auto found = temporary.find(name);
        if (command == "create" && found == temporary.end()) {
            found = temporary.emplace(name, std::string(kTemporary) + std::to_string(order.size())).first;
            order.push_back(name);
        }
        if (found == temporary.end()) {
            // A line for a set the file does not make: kept as it is.
            commands.append(line);
            commands += '\n';
            continue;
        }
        commands.append(command);
        commands += ' ';
        commands += found->second;
        commands.append(line.substr(at));
        commands += '\n';
    }
    if (std::string error = restore(batch, commands, true); !error.empty()) {
        // Nothing in force was touched: the temporary sets go.
        std::string cleanup;
        for (const auto& name : sets_in_force())
            if (name.rfind(kTemporary, 0) == 0) cleanup += "destroy " + name + "\n";
        if (!cleanup.empty()) restore(batch, cleanup, false);
        return {false, error};
    }

    // Each set into place at once; the previous members go with the
    // temporary name.
    std::string swaps;
    const std::set<std::string> made(order.begin(), order.end());
    for (const auto& name : order) {
        const std::string& staged = temporary.at(name);
        if (present.count(name) != 0)
            swaps += "swap " + staged + " " + name + "\ndestroy " + staged + "\n";
        else
            swaps += "rename " + staged + " " + name + "\n";
    }
    for (const auto& name : in_force)
        if (made_by_the_file_kind(name) && made.count(name) == 0) swaps += "flush " + name + "\n";
    std::string error = restore(batch, swaps, false);
    std::error_code ignored;
    std::filesystem::remove(batch, ignored);
    if (!error.empty()) return {false, error};
    return {true, {}};
}

int destroy_unmade(const std::string& file) {
    const std::vector<std::string> made = sets_made(helpers::files::read_whole(file));
    const std::set<std::string> kept(made.begin(), made.end());
    int destroyed = 0;
    for (const auto& name : sets_in_force()) {
        if (!per_owner(name) || kept.count(name) != 0) continue;
        // One at a time: the kernel refuses a set a rule names, and that
        // refusal must not keep the next one.
        const auto run = platform::process::run_args({"ipset", "destroy", name}, kTimeout);
        if (!run.timed_out && run.status == 0) ++destroyed;
    }
    return destroyed;
}

}  // namespace library::firewall::ipset::load
