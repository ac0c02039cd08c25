#include "library/firewall/ipset.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::ipset {

using library::helper::settings::Paths;
using platform::json_text::truthy;
namespace fs = std::filesystem;
namespace ip = platform::ipaddr;

namespace {

constexpr const char* failed_copy = "/tmp/ipset.fail";

// How many locks this thread holds (the object's, or a static call's), so a
// static call made under the object's lock does not wait on itself.
thread_local int held_locks = 0;

std::string load_command() {
    return "ipset restore -! -f " + platform::process::shell_quote(Paths::System::ipset);
}

// The member `key` of a map, or false; a reference, so a large member is not
// copied on the way.
const json& member(const json& map, const char* key) {
    static const json absent = false;
    if (!map.is_object()) return absent;
    const auto found = map.find(key);
    return found == map.end() ? absent : *found;
}

// The values of a MAC -> address map, or false for an empty one.
json values_or_false(const json& map) {
    if (!truthy(map)) return false;
    json values = json::array();
    if (map.is_object()) {
        for (const auto& [mac, address] : map.items()) values.push_back(address);
    } else {
        for (const auto& address : map) values.push_back(address);
    }
    return values;
}

json read_list(const std::string& path, bool logo, helper::logger::Log* log) {
    std::error_code missing;
    if (!fs::exists(path, missing)) return json::array();
    std::ifstream in(path);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    try {
        json value = json::parse(in);
        if (logo) return value.at("logo_ips");
        return value;
    } catch (const std::exception& error) {
        if (log != nullptr)
            log->error(
                "Error while load cloud communication ips from json file. Err: " + std::string(error.what()),
                "ipset.get_cloud_communication_ips");
        return json::array();
    }
}

void copy_over(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Keeps the failed file as /tmp/ipset.fail, never written through a link put
// in its place.
void keep_failed_copy() {
    std::ifstream in(std::string(Paths::System::ipset), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    platform::apply::replace_unfollowed(failed_copy, text.str(), 0600);
}

bool all_of(const std::string& text, std::size_t min, std::size_t max, bool (*ok)(char)) {
    if (text.size() < min || text.size() > max) return false;
    for (const char c : text)
        if (!ok(c)) return false;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_tag_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-' || c == '.';
}

// An IPv4 address (or, when `networks`, also a network) in canonical form.
std::optional<std::string> checked_member(const json& value, bool networks) {
    if (!value.is_string()) return std::nullopt;
    if (value.get_ref<const std::string&>().find('/') == std::string::npos)
        return platform::checks::address(value, 4);
    if (!networks) return std::nullopt;
    return platform::checks::network(value, false, 4);
}

class Checker {
public:
    explicit Checker(helper::logger::Log& log) : log_(log) {}

    // The valid members of a list (false, null and an absent list are empty).
    json members(const json& list, const std::string& set, bool networks) {
        json out = json::array();
        if (!list.is_array()) return out;
        for (const json& value : list) {
            if (value.is_null()) continue;
            if (const auto text = checked_member(value, networks)) {
                out.push_back(*text);
            } else {
                log_.error("left out of the address set " + set + ": " + value.dump(),
                           "ipset.write_configuration");
            }
        }
        return out;
    }

    // The `field` of every entry map of a list (entries may be texts too).
    json fields(const json& list, const char* field, const std::string& set, bool networks) {
        json texts = json::array();
        if (list.is_array()) {
            for (const json& entry : list) {
                if (entry.is_object()) {
                    const json value = member(entry, field);
                    if (!value.is_null() && value != json(false)) texts.push_back(value);
                } else {
                    texts.push_back(entry);
                }
            }
        }
        return members(texts, set, networks);
    }

    // id -> members for a map of sets named prefix + id.
    json keyed(const json& map, const std::string& prefix, bool tags) {
        json out = json::object();
        if (!map.is_object()) return out;
        for (const auto& [id, list] : map.items()) {
            const bool ok = tags ? all_of(id, 1, 29, is_tag_char) : all_of(id, 1, 29, is_digit);
            if (!ok) {
                log_.error("left out an address set with the id " + json(id).dump(),
                           "ipset.write_configuration");
                continue;
            }
            out[id] = members(list, prefix + id, tags);
        }
        return out;
    }

private:
    helper::logger::Log& log_;
};

bool is_host_name(const std::string& name) {
    return ip::is_host_name(name);
}

}  // namespace

struct Ipset::Lock {
    int fd = -1;

    Lock() {
        const std::string path = std::string(Paths::System::ipset) + ".lock";
        fs::create_directories(fs::path(path).parent_path());
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            throw std::system_error(saved, std::generic_category(), "cannot lock " + path);
        }
        ++held_locks;
    }
    ~Lock() {
        --held_locks;
        ::close(fd);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

Ipset::Ipset() : configuration(nullptr), log(std::string(Paths::Logs::Tags::worker)) {}

Ipset::~Ipset() = default;

json Ipset::checked_data(const json& data, helper::logger::Log& log) {
    Checker check(log);
    const json& devices = data.at("devices");
    const json& networks = data.at("networks");

    json active = json::object();
    if (devices.at("active").is_object()) {
        // The MACs are the keys of a map, so each comes once: appended
        // without the map's look-up of an existing key, linear per insert.
        auto& entries = active.get_ref<json::object_t&>();
        for (const auto& [mac, address] : devices.at("active").get_ref<const json::object_t&>()) {
            if (address.is_null()) continue;
            if (const auto text = checked_member(address, false)) {
                entries.json::object_t::Container::emplace_back(mac, *text);
            } else {
                log.error("left out of the address set active: " + address.dump(),
                          "ipset.write_configuration");
            }
        }
    }
    json vpn_entries = json::array();
    if (networks.at("vpn_networks").is_object())
        vpn_entries = member(networks.at("vpn_networks"), "client_vpns");

    // The connectors' remote networks may be selector keys rather than
    // networks; those are not addresses and are left out without a word.
    json connector = json::array();
    if (networks.at("connector_remote_networks").is_array())
        for (const json& value : networks.at("connector_remote_networks"))
            if (checked_member(value, true)) connector.push_back(value);

    return json{
        {"devices",
         {{"active", std::move(active)},
          {"local", check.members(devices.at("local"), "local", false)},
          {"guest", check.members(devices.at("guest"), "guest", false)},
          {"bypass", check.members(devices.at("bypass"), "bypass", false)},
          {"bypassall", check.members(devices.at("bypassall"), "bypassall", false)},
          {"noinspection", check.members(devices.at("noinspection"), "noinspection", false)}}},
        {"users", check.keyed(data.at("users"), "u_", false)},
        {"groups", check.keyed(data.at("groups"), "g_", false)},
        {"networks",
         {{"internalnet", check.fields(networks.at("internalnet"), "network", "internalnet", true)},
          {"internal_gateways", check.members(networks.at("internal_gateways"), "internal_gateways", false)},
          {"connect_gateways", check.members(networks.at("connect_gateways"), "connect_gateways", false)},
          {"vpn_networks", check.fields(vpn_entries, "network", "vpn_networks", true)},
          {"lo_networks", check.members(networks.at("lo_networks"), "lo_networks", true)},
          {"edge_networks", check.members(networks.at("edge_networks"), "edge_networks", true)},
          {"wan_networks", check.fields(networks.at("wan_networks"), "ip", "wan_networks", false)},
          {"connector_remote_networks", check.members(connector, "connector_remote_networks", true)}}},
        {"captive_check", check.members(data.at("captive_check"), "captive_check", false)},
        {"vesk_services", check.members(data.at("vesk_services"), "vesk_services", false)},
        {"tags", check.keyed(data.at("tags"), "t_", true)},
        {"logo_ips", check.members(data.at("logo_ips"), "logo_ips", false)},
        {"cloud_communication_ips",
         check.members(data.at("cloud_communication_ips"), "cloud_communication_ips", false)},
    };
}

void Ipset::write_configuration(const json& configuration) {
    const fs::path target{std::string(Paths::System::ipset)};
    const fs::path file = platform::templates::find(std::string(Paths::Assets::firewall), "ipset.template");
    helper::logger::Log log(std::string(Paths::Logs::Tags::worker));
    const json data = checked_data(configuration, log);
    platform::templates::Options options;
    options.strict = true;
    options.walk_maps = {"users", "groups", "tags", "devices.active"};
    const std::string text = platform::templates::render_file(file, data, options);
    platform::apply::replace_file(target, text, 0644);
}

json Ipset::translate_domains(const json& domain_list) {
    if (domain_list.is_null() || domain_list.empty()) return json::array();
    std::string names;
    for (const json& name : domain_list) {
        if (!name.is_string()) throw std::invalid_argument("a host name is not a text: " + name.dump());
        const std::string text = name.get<std::string>();
        if (!is_host_name(text)) continue;
        names += " " + platform::process::shell_quote(text);
    }
    if (names.empty()) return json::array();
    helper::helper::ShellProcess result;
    try {
        result = helper::helper::Helper::run_process("dig +short" + names + " | grep '^[0-9.]*$'", 120);
    } catch (const std::exception&) {
        throw std::runtime_error("dig command failed");
    }
    json addresses = json::array();
    if (!result.successful || !result.output) return addresses;
    std::set<std::string> seen;
    std::istringstream lines(*result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || !seen.insert(line).second) continue;
        addresses.push_back(line);
    }
    return addresses;
}

json Ipset::get_captive_domain_ips() {
    return read_list(std::string(Paths::Configurations::captive_domain_translation), false, nullptr);
}

json Ipset::get_service_domain_ips() {
    return read_list(std::string(Paths::Configurations::service_domain_translation), false, nullptr);
}

json Ipset::get_logo_ips() {
    return read_list(std::string(Paths::Configurations::logo_ips_file), true, nullptr);
}

json Ipset::get_cloud_communication_ips() {
    return read_list(cloud_communication_ips_file, false, &log);
}

json Ipset::template_data() {
    const json& devices = member(configuration, "Devices");
    json active = false, local = false, guest = false, bypass = false, full_bypass = false,
         no_inspection = false;
    if (truthy(devices)) {
        active = member(devices, "active");
        local = values_or_false(member(devices, "local"));
        guest = values_or_false(member(devices, "guest"));
        bypass = values_or_false(member(devices, "bypass"));
        full_bypass = values_or_false(member(devices, "full_bypass"));
        no_inspection = values_or_false(member(devices, "no_inspection"));
    }
    const json& tags = member(configuration, "Tags");
    if (!configuration.is_object() || !configuration.contains("networks"))
        throw std::out_of_range("the configuration has no networks");
    const json& networks = configuration["networks"];
    const json& vpn = member(networks, "vpn");
    json internal = false, edge = false, gateways = false, connect = false, lo = false;
    if (truthy(networks)) {
        internal = member(networks, "internal_networks");
        edge = member(networks, "edge_networks");
        gateways = member(networks, "internal_gateways");
        connect = member(networks, "connect_gateways");
        lo = member(networks, "lo_networks");
    }

    // The active devices by MAC: the map's own look-up is a linear search.
    std::unordered_map<std::string_view, const json*> by_mac;
    if (active.is_object())
        for (const auto& [mac, address] : active.get_ref<const json::object_t&>())
            by_mac.emplace(mac, &address);
    json users = json::object();
    for (const auto& [id, records] : configuration.at("Users").items()) {
        json addresses = json::array();
        for (const json& record : records) {
            if (!active.is_object())
                throw std::runtime_error("no active devices to look up user " + id + " in");
            const json* address = nullptr;
            if (record.is_object()) {
                const auto mac = record.find("mac");
                if (mac != record.end() && mac->is_string()) {
                    const auto found = by_mac.find(mac->get_ref<const std::string&>());
                    if (found != by_mac.end()) address = found->second;
                }
            }
            addresses.push_back(address ? *address : json(nullptr));
        }
        users[id] = std::move(addresses);
    }
    json groups = json::object();
    for (const auto& [id, records] : configuration.at("Groups").items()) {
        json addresses = json::array();
        for (const json& record : records) {
            const json address = record.is_object() ? record.value("ip", json(nullptr)) : json(nullptr);
            if (truthy(address)) addresses.push_back(address);
        }
        groups[id] = std::move(addresses);
    }

    json captive = get_captive_domain_ips();
    json services = get_service_domain_ips();
    json logo = get_logo_ips();
    json cloud = get_cloud_communication_ips();
    json connector = connector_helper.get_all_remote_networks();
    const auto wan = configuration.find("wan_networks");

    return json{
        {"devices",
         {{"active", std::move(active)},
          {"local", local},
          {"guest", guest},
          {"bypass", bypass},
          {"bypassall", full_bypass},
          {"noinspection", no_inspection}}},
        {"users", std::move(users)},
        {"groups", std::move(groups)},
        {"networks",
         {{"internalnet", internal},
          {"internal_gateways", gateways},
          {"connect_gateways", connect},
          {"vpn_networks", vpn},
          {"lo_networks", lo},
          {"edge_networks", edge},
          {"wan_networks", wan == configuration.end() ? json::array() : *wan},
          {"connector_remote_networks", std::move(connector)}}},
        {"captive_check", std::move(captive)},
        {"vesk_services", std::move(services)},
        {"tags", tags},
        {"logo_ips", std::move(logo)},
        {"cloud_communication_ips", std::move(cloud)},
    };
}

void Ipset::generate_configuration() {
    if (!lock_) lock_ = std::make_unique<Lock>();
    backup();
    write_configuration(template_data());
}

bool Ipset::apply_config() {
    std::unique_ptr<Lock> for_call;
    if (held_locks == 0) for_call = std::make_unique<Lock>();
    helper::helper::Helper::run_process("/bin/sh " +
                                        platform::process::shell_quote(Paths::Scripts::ipset_flush));
    const auto load = helper::helper::Helper::run_process(load_command());
    if (load.successful) return true;
    const std::string error = load.error.value_or("");
    log.error(error, "ipset.applyconfig");
    keep_failed_copy();
    restore();
    throw helper::errors::ErrorText("l_ipset001", error);
}

bool Ipset::restore() {
    std::unique_ptr<Lock> for_call;
    if (held_locks == 0) for_call = std::make_unique<Lock>();
    std::error_code missing;
    if (!fs::exists(std::string(Paths::System::ipset_backup), missing)) return false;
    copy_over(std::string(Paths::System::ipset_backup), std::string(Paths::System::ipset));
    // Emptied first, as for a load: the backup's members replace those of the
    // generation that is rolled back instead of joining them.
    helper::helper::Helper::run_process("/bin/sh " +
                                        platform::process::shell_quote(Paths::Scripts::ipset_flush));
    return helper::helper::Helper::run_process(load_command()).successful;
}

bool Ipset::backup() {
    std::unique_ptr<Lock> for_call;
    if (held_locks == 0) for_call = std::make_unique<Lock>();
    std::error_code missing;
    if (!fs::exists(std::string(Paths::System::ipset), missing)) return false;
    copy_over(std::string(Paths::System::ipset), std::string(Paths::System::ipset_backup));
    return true;
}

}  // namespace library::firewall::ipset
