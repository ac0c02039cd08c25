// vesk-vpnauth: the OpenVPN servers' hook program, one command per hook.
//
//   vesk-vpnauth auth-user-pass-verify FILE   (via-file: user name, password)
//   vesk-vpnauth learn-address OPERATION ADDRESS [COMMON_NAME]
//   vesk-vpnauth client-disconnect            (address and user from the environment)
//   vesk-vpnauth server-up [openvpn's arguments...]  (the server's networks from the environment)
//   vesk-vpnauth edge-up TUNNEL_ID [openvpn's arguments...]
//   vesk-vpnauth edge-down TUNNEL_ID [openvpn's arguments...]
//
// Exit status: 0 for a true result, 1 for a false one or a refused value,
// 2 when the operation failed. The password is read from the file OpenVPN
// names and nowhere else, and never printed.

#include <cctype>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "library/vpn/vpnauth.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"

namespace {

using library::vpn::vpnauth::VPNAuth;
using json = nlohmann::ordered_json;

constexpr int kTrue = 0;
constexpr int kFalse = 1;
constexpr int kFailed = 2;
constexpr std::size_t kMaxNameLength = 254;
constexpr std::size_t kMaxUuidLength = 64;

int usage() {
    std::cerr << "usage: vesk-vpnauth auth-user-pass-verify FILE | learn-address OPERATION ADDRESS [NAME] |\n"
                 "       client-disconnect | server-up | edge-up TUNNEL_ID | edge-down TUNNEL_ID\n";
    return kFailed;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool clean_text(const std::string& text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// The user string: the user name, an empty MAC field and the client's uuid
// from its peer information, or the user name alone when the client sent no
// uuid. Nothing for a name or uuid the string cannot carry.
std::optional<std::string> user_string(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name.find('|') != std::string::npos ||
        !clean_text(name))
        return std::nullopt;
    const std::string uuid = environment("UV_UUID");
    if (uuid.empty()) return name;
    if (uuid.size() > kMaxUuidLength) return std::nullopt;
    for (const char c : uuid)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    return name + "||" + uuid;
}

// The networks of the server whose hook runs, as OpenVPN passes them to
// every hook.
std::vector<platform::ipaddr::Network> server_networks() {
    std::vector<platform::ipaddr::Network> networks;
    const auto add = [&networks](const char* address, const char* suffix, int version) {
        const std::string local = environment(address);
        const std::string width = environment(suffix);
        if (local.empty() || width.empty()) return;
        if (const auto network = platform::ipaddr::network_of(local + "/" + width, false, version))
            networks.push_back(*network);
    };
    add("ifconfig_local", "ifconfig_netmask", 4);
    add("ifconfig_ipv6_local", "ifconfig_ipv6_netbits", 6);
    return networks;
}

// The session a hook runs for: the client's real address and port. At the
// password check the server has not trusted them yet.
std::string session(bool trusted) {
    const std::string prefix = trusted ? "trusted_" : "untrusted_";
    std::string address = environment((prefix + "ip").c_str());
    if (address.empty()) address = environment((prefix + "ip6").c_str());
    const std::string port = environment((prefix + "port").c_str());
    if (address.empty() || port.empty() || !clean_text(address) || !clean_text(port)) return "";
    return address + " " + port;
}

int verdict(bool result) {
    return result ? kTrue : kFalse;
}

int verify_password(const std::string& file_name) {
    std::ifstream file(file_name);
    std::string name;
    std::string password;
    if (!file || !std::getline(file, name) || !std::getline(file, password)) {
        std::cerr << "vesk-vpnauth: cannot read the credentials file\n";
        return kFailed;
    }
    const auto user = user_string(name);
    if (!user) return kFalse;
    VPNAuth worker;
    worker.session = session(false);
    return verdict(worker.authenticate(*user, password) == json(true));
}

// A TAP server learns its clients' MAC addresses ("MAC@VLAN"). The
// client's device is recorded under its address from the pool, as a TUN
// server's is.
bool is_layer2_address(const std::string& address) {
    const std::string mac = address.substr(0, address.find('@'));
    if (mac.size() != 17) return false;
    for (std::size_t i = 0; i < mac.size(); ++i)
        if (i % 3 == 2 ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i]))) return false;
    const std::string vlan = address.size() > 17 ? address.substr(18) : "";
    return address.size() == 17 ||
           (!vlan.empty() && vlan.size() <= 4 && vlan.find_first_not_of("0123456789") == std::string::npos);
}

int learn_address(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage();
    const std::string& operation = args[0];
    std::string address = args[1];
    if (is_layer2_address(address)) {
        address = environment("ifconfig_pool_remote_ip");
        if (address.empty()) address = environment("ifconfig_pool_remote_ip6");
        if (address.empty()) {
            // The layer-2 address itself is fine; only no device can be
            // recorded for a client without an address from the pool.
            VPNAuth::writelog(operation + " " + args[1] + ": no pool address, no device recorded");
            return kTrue;
        }
    }
    std::string name = environment("username");
    if (name.empty() && args.size() > 2) name = args[2];
    if (name.empty()) name = environment("common_name");
    const auto user = user_string(name);
    if (!user) return kFalse;
    VPNAuth worker;
    worker.server_networks = server_networks();
    worker.session = session(true);
    const bool result = worker.learn_address(operation, *user, address);
    VPNAuth::writelog(operation + " " + address + " " + *user + ": " + (result ? "true" : "false"));
    return verdict(result);
}

int client_disconnect() {
    std::string name = environment("username");
    if (name.empty()) name = environment("common_name");
    const auto user = user_string(name);
    if (!user) return kFalse;
    VPNAuth worker;
    worker.server_networks = server_networks();
    worker.session = session(true);
    const std::string started = environment("time_unix");
    if (!started.empty() && started.size() <= 18 &&
        started.find_first_not_of("0123456789") == std::string::npos)
        worker.session_started = std::stoll(started);
    std::string address = environment("ifconfig_pool_remote_ip");
    if (address.empty()) address = environment("ifconfig_pool_remote_ip6");
    return verdict(worker.disconnect(address, *user));
}

int edge(const std::vector<std::string>& args, bool up) {
    if (args.empty()) return usage();
    const auto id = platform::json_text::canonical_decimal(args[0], 1);
    if (!id) return kFalse;
    VPNAuth worker;
    return verdict(up ? worker.edge_connect(*id) : worker.edge_disconnect(*id));
}

// The server has started: no client is connected yet, so the device
// records in its networks are left from clients whose end never ran.
int server_up() {
    VPNAuth worker;
    worker.server_networks = server_networks();
    const int cleared = worker.clear_pool();
    if (cleared > 0)
        VPNAuth::writelog("server up: " + std::to_string(cleared) + " records of clients gone removed");
    return kTrue;
}

int run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "auth-user-pass-verify") return args.empty() ? usage() : verify_password(args[0]);
    if (command == "learn-address") return learn_address(args);
    if (command == "client-disconnect") return client_disconnect();
    if (command == "server-up") return server_up();
    if (command == "edge-up") return edge(args, true);
    if (command == "edge-down") return edge(args, false);
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        return run(argv[1], args);
    } catch (const std::exception& error) {
        std::cerr << "vesk-vpnauth " << argv[1] << ": " << error.what() << "\n";
        return kFailed;
    }
}
