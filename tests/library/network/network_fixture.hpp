#pragma once
// What the network module's tests (and its benchmark) share: recording the
// regenerations, a host view of the test's own (private /sys, ifupdown state
// and interfaces file), tap links, and the host's bridge membership.
//
// Tests of member ports and bridges may write a stand-in over the file that
// configure_interfaces rendered (interfaces_from_tables): one stanza per
// bridge row with its members from network_slave_interfaces as
// bridge_ports, and a manual stanza per free port the test names (the real
// file leaves those to /etc/network/interfaces.d).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace vesk::testing::network {

using json = nlohmann::ordered_json;
namespace net = library::network::network;

// For tests whose changes end in the DHCP, DNS and ARP-watch regenerations:
// the node's credential (the DHCP server's reservations need its site and
// node id), a kea service that does not start (so the server's save fails at
// once instead of waiting for a control agent). netifyd is not installed, so
// its folder is the agent's to make.
inline void lan_services_stand_in() {
    library::database::kvlink::RedisClient("config").connection().json_set(
        "credential", ".", {{"site_id", 7}, {"node_id", "3"}});
    script_stub_call("service", "isc-kea-dhcp4-server start", {1, "", "no DHCP server here"});
}

// Records the name of every regeneration while it lives; `after` runs after
// each one is recorded.
class RegenerationRecorder {
public:
    explicit RegenerationRecorder(std::function<void(const std::string&)> after = {}) {
        previous_ = net::set_regeneration_observer([this, after](const std::string& name, const json&) {
            names_.push_back(name);
            if (after) after(name);
        });
    }
    ~RegenerationRecorder() { net::set_regeneration_observer(previous_); }
    RegenerationRecorder(const RegenerationRecorder&) = delete;
    RegenerationRecorder& operator=(const RegenerationRecorder&) = delete;

    const std::vector<std::string>& names() const { return names_; }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& recorded : names_) n += recorded == name;
        return n;
    }
    void clear() { names_.clear(); }

private:
    net::RegenerationObserver previous_;
    std::vector<std::string> names_;
};

// The stand-in interfaces file for the bridge rows and the given ports.
inline std::string interfaces_from_tables(const std::vector<std::string>& ports) {
    std::ostringstream file;
    for (const auto& row : net::get_interfaces_info("bridge")) {
        const std::string name = row["name"].get<std::string>();
        std::string members;
        for (const auto& slave :
             mysql("SELECT slave FROM network_slave_interfaces WHERE master = '" + name + "' ORDER BY slave"))
            members += " " + slave["slave"].get<std::string>();
        file << "iface " << name << " inet manual\n"
             << "    bridge_ports" << (members.empty() ? " none" : members) << "\n"
             << "    bridge_stp off\n    bridge_fd 0\n    bridge_maxwait 0\n";
    }
    for (const auto& port : ports) file << "iface " << port << " inet manual\n";
    return file.str();
}

// The test's own view of the host's network set-up: /sys for this network
// namespace, ifupdown's state and an ifupdown folder of the test's own (a
// copy of /etc/network with its hooks, so the interfaces file in it can be
// replaced in one step as the module does). Made once per thread.
class PrivateHost {
public:
    PrivateHost() {
        static thread_local bool done = false;
        if (done) return;
        enter_private_mounts();
        private_sysfs();
        private_tmpfs("/run/network");
        const std::filesystem::path interfaces(library::helper::settings::Paths::System::interfaces);
        std::filesystem::remove_all(folder());
        std::filesystem::copy(interfaces.parent_path(), folder(), std::filesystem::copy_options::recursive);
        write_file(fixture(), "");
        bind_privately_over(folder(), interfaces.parent_path());
        done = true;
    }
    static std::filesystem::path folder() { return "/tmp/vesk-network-test-ifupdown"; }
    static std::filesystem::path fixture() { return folder() / "interfaces"; }
    // Rewrites the interfaces file (the bind shows the same folder).
    static void write(const std::string& text) { write_file(fixture(), text); }
};

inline void make_tap(const std::string& name) {
    const auto made = sh("ip tuntap add dev " + name + " mode tap");
    if (made.status != 0) throw std::runtime_error("cannot make tap " + name + ": " + made.output);
}

inline void delete_link(const std::string& name) {
    sh("ip link delete " + name);
}

inline bool link_exists(const std::string& name) {
    return sh("ip link show dev " + name).status == 0;
}

// Port -> bridge, as `bridge link` shows them.
inline std::map<std::string, std::string> host_membership() {
    std::map<std::string, std::string> membership;
    std::istringstream lines(sh("bridge link show").output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> parts;
        for (std::string word; words >> word;) parts.push_back(word);
        if (parts.size() < 2) continue;
        std::string port = parts[1];
        if (!port.empty() && port.back() == ':') port.pop_back();
        port = port.substr(0, port.find('@'));
        for (std::size_t i = 2; i + 1 < parts.size(); ++i)
            if (parts[i] == "master") membership[port] = parts[i + 1];
    }
    return membership;
}

// Slave -> master, as network_slave_interfaces records them.
inline std::map<std::string, std::string> stored_membership() {
    std::map<std::string, std::string> membership;
    for (const auto& row : mysql("SELECT master, slave FROM network_slave_interfaces"))
        membership[row["slave"].get<std::string>()] = row["master"].get<std::string>();
    return membership;
}

}  // namespace vesk::testing::network
