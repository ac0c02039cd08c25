/*
 * Prepares the surroundings a site tunnel test runs in and records what the tunnel code does to
 * them. private_folders has to run before the rest, since the worker log, the WireGuard files and
 * the IPsec files all live in the folders it sets up. Tunnel rows go straight into the database
 * through insert_tunnel, while OpenVPN calls reach the recording classes through the module loader
 * and end up in one shared OpenVpnRecord. RecordedPauses, Kea and LanLeftOut work by scope: the
 * constructor puts something in place and the destructor takes it away again.
 */
#pragma once
// What the site tunnel tests (and their benchmark) share: private folders
// for WireGuard, strongSwan and the logs, the project's templates, tunnel
// rows, WireGuard keys made by `wg`, recording OpenVPN servers put in place
// of library.vpn.openvpn, and the recorded pauses of the tunnel record.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library/helper/settings.hpp"
#include "library/network/network.hpp"
#include "library/vpn/edge_openvpn.hpp"
#include "platform/http.hpp"
#include "platform/json_text.hpp"
#include "platform/module_loader.hpp"
#include "tests/library/helper/log_node.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"
#include "tests/support/wireguard_keys.hpp"

namespace vesk::testing::site_tunnel {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace net = library::network::network;
using library::helper::settings::Paths;

inline const fs::path kIpsecDir = "/etc/ipsec.d";

// Private /run/wireguard (wireguard-go's sockets), /etc/wireguard,
// /etc/ipsec.d and log folder for the calling thread, and the project's
// network and VPN templates where the agent looks for them.
inline void private_folders() {
    private_tmpfs("/var/log/VESK");
    private_tmpfs("/run/wireguard");
    private_tmpfs("/etc/wireguard");
    private_tmpfs(kIpsecDir);
    // The subfolders are made after the private folder is in place, because a file system mounted
    // later would hide them.
    for (const char* sub : {"cacerts", "certs", "crls", "reqs", "private"}) fs::create_directories(kIpsecDir / sub);
    install_templates("templates/network", std::string(Paths::Assets::network));
    install_templates("templates/vpn", std::string(Paths::Assets::vpn));
}

// Error and warning lines of the worker log from the moment the mark was
// made ("LEVEL | definer: message").
class LogMark {
public:
    // Remembers only how many lines the log has now. With 3 lines at the mark and 5 later, lines()
    // returns the last two.
    LogMark() : seen_(all().size()) {}
    // Reads the log anew at each call, so one mark can be asked repeatedly and shows more as lines
    // are added.
    std::vector<std::string> lines() const {
        auto every = all();
        // If the log has become shorter than it was at the mark, the smaller count keeps the start
        // within the vector and the result is empty.
        return {every.begin() + static_cast<long>(std::min(seen_, every.size())), every.end()};
    }

private:
    static std::vector<std::string> all() {
        const fs::path path = "/var/log/VESK/worker/error.log";
        // A log that does not exist yet counts as empty, so a mark can be made before anything has
        // been logged.
        if (!fs::exists(path)) return {};
        return without_times(read_file(path));
    }
    std::size_t seen_;
};

using vesk::testing::key_pair;
using vesk::testing::KeyPair;

// Makes an SQL literal of a JSON value. Null becomes NULL without quotes; anything that is not a
// string is written as JSON text first, so 21 becomes '21'.
inline std::string sql_value(const json& value) {
    if (value.is_null()) return "NULL";
    std::string text = value.is_string() ? value.get<std::string>() : platform::json_text::compact(value);
    std::string quoted = "'";
    for (const char c : text) {
        // Quotes and backslashes get a backslash in front, which MariaDB reads as an escape in its
        // default mode. JSON text depends on this: the backslash of an escaped quote inside data
        // would otherwise be lost on the way into the table.
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// A tunnel row; `data` is stored as its JSON text (null: NULL).
struct TunnelRow {
    // The tests fill these fields by position, so a new field belongs at the end; one put in the
    // middle would shift the values of every longer row.
    int id;
    json name;
    std::string type = "tunnel";
    json ip = "10.8.0.1";
    json network = "10.8.0.0/30";
    json data = nullptr;
    json edge_node_id = nullptr;
    json public_key = nullptr;
    json private_key = nullptr;
    json mac = "02:00:00:00:00:01";
};

inline void insert_tunnel(const TunnelRow& row) {
    mysql("INSERT INTO network_interfaces (id, name, version, `group`, type, ip, network, netmask, mac, data, "
          "edge_node_id, public_key, private_key) VALUES (" +
          std::to_string(row.id) + ", " + sql_value(row.name) + ", 'v4', 'local', " + sql_value(row.type) + ", " +
          sql_value(row.ip) + ", " + sql_value(row.network) + ", '255.255.255.252', " + sql_value(row.mac) +
          ", " + (row.data.is_null() ? "NULL" : sql_value(platform::json_text::compact(row.data))) + ", " +
          sql_value(row.edge_node_id) + ", " + sql_value(row.public_key) + ", " + sql_value(row.private_key) +
          ")");
}

// Recording stand-ins for the OpenVPN tunnel server and its certificate
// set, registered under library.vpn.openvpn's entry names.
struct OpenVpnRecord {
    // Both recording classes append here, so the order of the list shows that certificates are
    // asked for before the server is configured.
    std::vector<json> calls;
    // The answer given to each certificate update. A test replaces it with an empty object or
    // false to stand for a tunnel without certificates.
    json certificates_answer = json::object({{"ok", true}});
    bool configure_result = true;
};

// The servers are created behind the module loader, where a test never holds them, so the record
// must be reachable from anywhere. The static of an inline function is one object for the whole
// program, even when several source files include this header.
inline OpenVpnRecord& openvpn_record() {
    static OpenVpnRecord record;
    return record;
}

namespace ports = library::vpn::edge_openvpn;

class RecordingTunnelServer : public ports::EdgeServerTunnelPort {
public:
    explicit RecordingTunnelServer(std::string name) : name_(std::move(name)) {}
    bool configure(const json& configuration) override {
        // Recorded before the result is given, so a configuration that is refused can still be
        // examined.
        openvpn_record().calls.push_back({{"configure", name_}, {"map", configuration}});
        return openvpn_record().configure_result;
    }
    bool self_destruct() override {
        openvpn_record().calls.push_back({{"self_destruct", name_}});
        return true;
    }

private:
    std::string name_;
};

class RecordingCertificates : public ports::EdgeTunnelCertificatePort {
public:
    RecordingCertificates(json id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
    json update_certificates() override {
        openvpn_record().calls.push_back({{"update_certificates", name_}, {"id", id_}});
        return openvpn_record().certificates_answer;
    }
    // This and the two client methods exist only because the interface demands them. They answer
    // false and leave no trace in the record.
    json renew_ca(const json&, const json&, const json&, const json&, const json&, const json&, const json&,
                  const json&, const json&) override {
        return false;
    }
    json add_client(const json&, const json&, const json&) override { return false; }
    json remove_client(const json&, const json&) override { return false; }

private:
    json id_;
    std::string name_;
};

inline std::unique_ptr<ports::EdgeServerTunnelPort> make_tunnel_server(const std::string& name) {
    return std::make_unique<RecordingTunnelServer>(name);
}
inline std::unique_ptr<ports::EdgeTunnelCertificatePort> make_certificates(const json& id, const std::string& name) {
    return std::make_unique<RecordingCertificates>(id, name);
}

inline void use_recording_openvpn() {
    // The initializer of a function's static runs once, so the entries are registered a single
    // time however often tests call this.
    static const bool registered = [] {
        // The cast to void* drops the function's type, so the compiler no longer checks it. The
        // signatures of both factories must stay exactly those the loader's users cast back to.
        platform::module_loader::register_entry(ports::module_name, ports::tunnel_entry,
                                                reinterpret_cast<void*>(&make_tunnel_server));
        platform::module_loader::register_entry(ports::module_name, ports::certificate_entry,
                                                reinterpret_cast<void*>(&make_certificates));
        return true;
    }();
    (void)registered;
    // Done on every call, unlike the registration: empties the calls and sets both answers back to
    // success.
    openvpn_record() = OpenVpnRecord{};
}

// The tunnel record's pauses recorded instead of slept while it lives.
class RecordedPauses {
public:
    RecordedPauses() : previous_(net::Tunnel::pause) {
        // The hook holds this object's address, which is why copying is deleted: the object must
        // stay where it is until the destructor has put the old hook back.
        net::Tunnel::pause = [this](std::chrono::seconds wait) { seconds_.push_back(wait.count()); };
    }
    // Restores the hook found at construction, not a fixed default, so nested recorders work as
    // long as the inner one ends first.
    ~RecordedPauses() { net::Tunnel::pause = previous_; }
    RecordedPauses(const RecordedPauses&) = delete;
    RecordedPauses& operator=(const RecordedPauses&) = delete;

    const std::vector<long long>& seconds() const { return seconds_; }
    void clear() { seconds_.clear(); }

private:
    std::function<void(std::chrono::seconds)> previous_;
    std::vector<long long> seconds_;
};

// A kea DHCPv4 server and its control agent on 127.0.0.1:8000 while it
// lives (no leases kept), so the DHCP server's programming succeeds; the
// `service` stub answers for the unit (running).
class Kea {
public:
    Kea() {
        script_stub_call("service", "* status", {0, "active (running)\n", ""});
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal.
        char name[] = "/tmp/site-tunnel-kea-XXXXXX";
        folder_ = mkdtemp(name);
        // The one value both configurations share: the server listens on this socket and the agent
        // forwards commands for dhcp4 to it.
        const std::string socket = folder_ + "/kea4-ctrl-socket";
        // With an empty interface list the server opens no DHCP sockets and only takes commands,
        // so it serves nobody on the host's networks.
        const json dhcp4 = {{"Dhcp4",
                             {{"interfaces-config", {{"interfaces", json::array()}}},
                              {"control-socket", {{"socket-type", "unix"}, {"socket-name", socket}}},
                              {"lease-database", {{"type", "memfile"}, {"persist", false}}}}}};
        const json agent = {
            {"Control-agent",
             {{"http-host", "127.0.0.1"},
              {"http-port", 8000},
              {"control-sockets", {{"dhcp4", {{"socket-type", "unix"}, {"socket-name", socket}}}}}}}};
        write_file(folder_ + "/dhcp4.conf", dhcp4.dump(2));
        write_file(folder_ + "/agent.conf", agent.dump(2));
        server_ = spawn({"kea-dhcp4", "-c", folder_ + "/dhcp4.conf"});
        agent_ = spawn({"kea-ctrl-agent", "-c", folder_ + "/agent.conf"});
        // Up to 200 rounds with 50 ms between them, that is 10 seconds of waiting plus the time
        // the requests themselves take.
        for (int i = 0; i < 200; ++i) {
            if (answers()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("kea did not come up");
    }
    ~Kea() {
        for (const pid_t pid : {agent_, server_}) {
            // kill with 0 signals the caller's whole process group and with -1 every process it
            // may reach, so a fork that failed must be skipped.
            if (pid <= 0) continue;
            kill(pid, SIGTERM);
            // Waiting collects the ended process and makes sure it is gone before the folder with
            // its socket and configuration is removed.
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(folder_);
    }
    Kea(const Kea&) = delete;
    Kea& operator=(const Kea&) = delete;

    // kea's own check of the configuration file the agent wrote.
    ShellResult check(const std::string& file = "/etc/kea/kea-dhcp4.conf") const {
        // -t only tests the file, so this can run while the server itself is up.
        return sh("KEA_LOCKFILE_DIR=none KEA_PIDFILE_DIR=" + folder_ + " kea-dhcp4 -t " + file);
    }

private:
    pid_t spawn(const std::vector<std::string>& argv) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Set after the fork, so the variables exist in the child alone and the test process
            // keeps its environment.
            setenv("KEA_PIDFILE_DIR", folder_.c_str(), 1);
            setenv("KEA_LOCKFILE_DIR", folder_.c_str(), 1);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            // execvp finds the end of the arguments by this null pointer.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only if execvp fails. _exit skips the exit handlers and buffered output
            // copied from the test process; 127 is the shell's code for a command that was not
            // found.
            _exit(127);
        }
        return pid;
    }
    // The request goes to the agent but asks for the dhcp4 service, so a result of 0 means that
    // both processes are up and connected.
    static bool answers() {
        try {
            platform::http::Request request;
            request.method = "POST";
            request.url = "http://127.0.0.1:8000/";
            request.headers = {{"Content-type", "application/json"}};
            request.body = R"({"command": "status-get", "service": ["dhcp4"]})";
            request.timeout = std::chrono::seconds(2);
            // at() throws when a part is missing, so a refused connection, a timeout and an
            // unexpected answer all end in the catch and count as not up yet.
            return json::parse(platform::http::send(request).body).at(0).at("result") == 0;
        } catch (const std::exception&) {
            return false;
        }
    }
    std::string folder_;
    pid_t server_ = -1;
    pid_t agent_ = -1;
};

// A bridge on the host whose custom option kea refuses: the DHCP server
// leaves that option out, and every pass answers false naming it.
struct LanLeftOut {
    // The bridge is made on the host as well as in the table, with matching name and address. A
    // failed command is reported without ending the test.
    LanLeftOut() {
        const auto made =
            sh("ip link add nfbad0 type bridge && ip addr add 192.168.42.1/24 dev nfbad0 && "
               "ip link set nfbad0 up");
        EXPECT_EQ(made.status, 0) << made.output;
        mysql(
            "INSERT INTO network_interfaces (id, name, version, type, `static`, mac, ip, network, netmask, "
            "`group`, data) VALUES (42, 'nfbad0', 'v4', 'bridge', 'true', '02:00:00:00:00:42', "
            "'192.168.42.1', '192.168.42.0/24', '255.255.255.0', 'local', '{\"dhcp\": {\"mode\": "
            "\"server\", \"server\": {\"domain_name_servers\": {\"DNS1\": \"\", \"DNS2\": \"\"}, "
            "\"gateway\": \"192.168.42.1\", \"netmask\": \"255.255.255.0\", \"pools\": [{\"pool\": "
            "\"192.168.42.100-192.168.42.200\"}], \"option_data\": [{\"code\": 3, \"data\": "
            "\"10.0.0.1; evil\"}], \"lease_time\": 3600}}}')");
    }
    // The row and the bridge are found by their fixed id and name, so only one such object may
    // live at a time.
    ~LanLeftOut() {
        mysql("DELETE FROM network_interfaces WHERE id = 42");
        sh("ip link del nfbad0");
    }
    static constexpr const char* kNamed = "DHCP was not fully applied: custom options of 192.168.42.0/24: ";
};

}  // namespace vesk::testing::site_tunnel
