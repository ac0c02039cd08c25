#include "service/hapulse/heartbeat.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/product.hpp"
#include "platform/http.hpp"
#include "platform/value_checks.hpp"

namespace service::hapulse::heartbeat {
namespace {

namespace fs = std::filesystem;
using platform::http_server::Reply;
using platform::http_server::Request;

constexpr const char* kDefiner = "hapulse";

bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned int code = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            extra = 1;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3;
            code = byte & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const unsigned int least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Lines with their line ends, as a text reader splits them ("\n", "\r\n"
// and a lone "\r" end a line).
json split_lines(const std::string& text) {
    json lines = json::array();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The IPv4 address an IPv4-mapped IPv6 address stands for; others unchanged.
std::string plain_address(const std::string& remote) {
    static const std::string mapped = "::ffff:";
    if (remote.size() > mapped.size() && remote.compare(0, mapped.size(), mapped) == 0) {
        const std::string v4 = remote.substr(mapped.size());
        in_addr parsed{};
        if (inet_pton(AF_INET, v4.c_str(), &parsed) == 1) return v4;
    }
    return remote;
}

bool is_loopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Reply answered(const json& answer) {
    return Reply{200, answer.dump(), "application/json"};
}

json sync_dhcp_default() {
    return sync_dhcp_answer();
}

}  // namespace

std::string answer_time(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::string probe_url() {
    return library::helper::product::get_url("setup") + "/api/device";
}

bool probe_setup_site() {
    platform::http::Request request;
    request.url = probe_url();
    request.follow_redirects = true;
    request.connect_timeout = kProbeTimeout;
    request.timeout = kProbeTimeout;
    try {
        return platform::http::send(request).status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

json heartbeat_answer() {
    json failed = json::array();
    if (!probe_setup_site()) failed.push_back("edge");
    const bool status = failed.empty();
    return {{"date", answer_time(std::time(nullptr))}, {"status", status}, {"failed_services", failed}};
}

json sync_dhcp_answer(const fs::path& lease_file) {
    json leases = json::array();
    std::error_code missing;
    if (fs::exists(lease_file, missing)) {
        if (fs::is_directory(lease_file)) throw std::runtime_error(lease_file.string() + " is a folder");
        std::ifstream in(lease_file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + lease_file.string());
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) throw std::runtime_error("cannot read " + lease_file.string());
        const std::string content = text.str();
        if (!valid_utf8(content)) throw std::runtime_error(lease_file.string() + " is no UTF-8 text");
        leases = split_lines(content);
    }
    return {{"date", answer_time(std::time(nullptr))}, {"status", true}, {"leases", leases}};
}

namespace {

// The member `name` of each HA link record that holds one; raises when the
// store cannot be read.
std::vector<json> link_members(const char* name) {
    std::vector<json> members;
    auto store = library::database::kvlink::RedisClient("ha").connection();
    const json links = store.execute_command({"SMEMBERS", "s_links"});
    if (!links.is_array()) return members;
    for (const json& link : links) {
        if (!link.is_string()) continue;
        try {
            members.push_back(store.json_get(link.get<std::string>(), name));
        } catch (const library::database::kvlink::ResponseError&) {
            // no record, or a record without the member
        }
    }
    return members;
}

// The peer addresses the HA links name; raises when the store cannot be read.
std::vector<std::string> peer_addresses() {
    std::vector<std::string> peers;
    for (const json& pair : link_members("pair_ip"))
        if (pair.is_string() && !pair.get<std::string>().empty()) peers.push_back(pair.get<std::string>());
    return peers;
}

}  // namespace

bool caller_allowed(const std::string& remote) {
    const std::string address = plain_address(remote);
    if (is_loopback(address)) return true;
    library::helper::logger::Log log;
    std::vector<std::string> peers;
    try {
        peers = peer_addresses();
    } catch (const std::exception& error) {
        // The lease lines are never handed to a caller nobody vouches for.
        log.warning("Cannot read the HA peers, refused a request from " + address + ": " + error.what(),
                    kDefiner);
        return false;
    }
    if (peers.empty()) {
        log.warning("No HA peer address is known, refused a request from " + address, kDefiner);
        return false;
    }
    if (std::find(peers.begin(), peers.end(), address) != peers.end()) return true;
    log.warning("Refused a request from " + address + ": not an HA peer", kDefiner);
    return false;
}

bool is_peer(const std::string& remote) {
    try {
        const auto peers = peer_addresses();
        return std::find(peers.begin(), peers.end(), plain_address(remote)) != peers.end();
    } catch (const std::exception&) {
        return false;
    }
}

platform::http_server::App& hapulse() {
    static platform::http_server::App& app = []() -> platform::http_server::App& {
        static platform::http_server::App instance;
        instance.enable_cors();
        // The caller is checked before a byte of its request is read, and a
        // caller that sends slowly holds one of the workers for the deadline
        // at most, one address holds a few of them at most, and the peer's
        // poll and the node's own (root's on loopback) have a worker of their
        // own: they are answered all the same, whatever the other local
        // accounts hold.
        platform::http_server::ConnectionLimits limits;
        limits.request_deadline = kRequestDeadline;
        limits.admit = &caller_allowed;
        limits.refused = Reply{403, json{{"error", "Forbidden"}}.dump(), "application/json"};
        limits.queue_limit = kQueueLimit;
        limits.per_address_limit = kPerAddressLimit;
        limits.reserved = &is_peer;
        limits.reserve_root_loopback = true;
        limits.threads = kWorkers;
        instance.limit(std::move(limits));
        instance.get("/heartbeat", [](const Request&) { return answered(heartbeat_answer()); });
        instance.get("/sync_dhcp", [](const Request&) { return answered(sync_dhcp_default()); });
        instance.static_folder(kStaticFolder);
        return instance;
    }();
    return app;
}

std::vector<std::string> listen_addresses() {
    std::vector<std::string> addresses = {kLoopback};
    for (const json& own : link_members("ip")) {
        // Never the address of every interface.
        const auto address = platform::checks::address(own, 4);
        if (address && *address != "0.0.0.0") addresses.push_back(*address);
    }
    return addresses;
}

void start_app() {
    platform::http_server::ListenerSet listeners;
    // A store that cannot be read leaves the listeners as they are (its
    // callers are refused all the same), told once until it is read again;
    // one that cannot be read at the start (Redis not up yet at boot) gives
    // loopback alone until it can.
    listeners.addresses = [unreadable = false, last = std::vector<std::string>{kLoopback}]() mutable {
        try {
            last = listen_addresses();
            unreadable = false;
        } catch (const std::exception& error) {
            if (!unreadable)
                library::helper::logger::Log().warning(
                    std::string("Cannot read the HA links, the listening addresses stay: ") + error.what(),
                    kDefiner);
            unreadable = true;
        }
        return last;
    };
    listeners.recheck = kListenCheck;
    listeners.failed = [](const std::string& address, const std::string& reason) {
        library::helper::logger::Log().warning(
            "Cannot listen on " + address + " port " + std::to_string(kPort) + ", trying again: " + reason,
            kDefiner);
    };
    // No other account may bind the port on an address of ours first and
    // answer the peer's polls in our place.
    listeners.hold_port = true;
    try {
        hapulse().listen(kPort, std::move(listeners));
    } catch (const platform::http_server::ListenError& error) {
        library::helper::logger::Log().warning(std::string("Not serving: ") + error.what(), kDefiner);
        throw;
    }
}

}  // namespace service::hapulse::heartbeat
