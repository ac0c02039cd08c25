// The proxy's configuration file: the template context from the network
// inventory and the object's attributes, the check of every outside value in
// it, and the rendering.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <regex>
#include <set>

#include "library/firewall/squid.hpp"
#include "library/helper/product.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/template.hpp"

namespace library::firewall::squid {

namespace fs = std::filesystem;
using helper::settings::Paths;
using platform::json_text::truthy;

namespace {

// --- the context

bool listed(const json& list, const json& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// `value` when it is set, else an empty list.
json list_or_empty(const json& value) {
    return truthy(value) ? value : json::array();
}

json internal_and_exempt_networks(const json& networks, json& non_ssl_inspection_networks) {
    json internal_net = json::array();
    const json internal_networks = networks.value("internal_networks", json(false));
    if (!truthy(internal_networks)) return internal_net;
    for (const auto& entry : internal_networks) {
        const json network = entry.value("network", json(nullptr));
        if (!truthy(network)) continue;
        internal_net.push_back(network);
        const json exempt = entry.value("no_inspection_networks", json(nullptr));
        if (truthy(exempt)) {
            for (const auto& listed_network : exempt)
                if (!listed(non_ssl_inspection_networks, listed_network))
                    non_ssl_inspection_networks.push_back(listed_network);
        } else if (entry.contains("ssl_inspection") && !truthy(entry["ssl_inspection"]) &&
                   !listed(non_ssl_inspection_networks, network)) {
            non_ssl_inspection_networks.push_back(network);
        }
    }
    return internal_net;
}

// The device records of `id` in `owners` (a map of id to record list), or
// nothing when the map has no such text id.
const json* records_of(const json& owners, const json& id) {
    if (!owners.is_object() || !id.is_string()) return nullptr;
    const auto found = owners.find(id.get<std::string>());
    return found == owners.end() ? nullptr : &*found;
}

json ip_of(const json& record) {
    if (!record.is_object()) throw ConfigurationError("a device record is not a map");
    return record.value("ip", json(nullptr));
}

constexpr const char* kRenderDefiner = "library.firewall.squid.generate_configuration";

// Every address on the node's interfaces now, IPv6 included, in its plain
// form, but loopback ones (squid's to_localhost has them): also those no
// record holds, as an uplink's DHCP lease, the LAN gateway ucarp adds, or a
// router-advertised IPv6 address. Raises when the system cannot say, so that
// no file is written without them.
std::vector<std::string> interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::runtime_error("cannot read the node's interface addresses");
    std::vector<std::string> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = "";
        const void* raw = nullptr;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        else if (family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        if (raw == nullptr || ::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
        const auto address = platform::ipaddr::address_of(text);
        if (!address || platform::ipaddr::is_loopback(*address)) continue;
        const std::string plain = platform::ipaddr::to_string(*address);
        if (std::find(addresses.begin(), addresses.end(), plain) == addresses.end())
            addresses.push_back(plain);
    }
    ::freeifaddrs(list);
    return addresses;
}

// --- checks of outside values

[[noreturn]] void refuse(const std::string& what) {
    throw ConfigurationError("refused for squid.conf: " + what);
}

const std::string& text_of(const json& value, const std::string& what) {
    if (!value.is_string()) refuse(what + " is not a text");
    return value.get_ref<const std::string&>();
}

std::string checked_address(const json& value, const std::string& what) {
    const auto address = platform::ipaddr::canonical_address(text_of(value, what));
    if (!address) refuse(what + " is not an address");
    return *address;
}

std::string checked_network(const json& value, const std::string& what) {
    const auto network = platform::ipaddr::canonical_network(text_of(value, what));
    if (!network) refuse(what + " is not a network");
    return *network;
}

// false stays false; a list has each element checked and written back.
template <typename Check>
json checked_list(const json& value, const std::string& what, Check check) {
    if (value.is_boolean() && !value.get<bool>()) return value;
    if (!value.is_array()) refuse(what + " is not a list");
    json out = json::array();
    for (const auto& element : value) out.push_back(check(element, what));
    return out;
}

std::string checked_domain(const json& value, const std::string& what) {
    const std::string& text = text_of(value, what);
    if (!platform::ipaddr::is_host_name(text)) refuse(what + " is not a domain name");
    return text;
}

// A blocked site: a domain, with a leading dot for its subdomains too.
std::string checked_site(const json& value, const std::string& what) {
    const std::string& text = text_of(value, what);
    const std::string domain = !text.empty() && text.front() == '.' ? text.substr(1) : text;
    if (!platform::ipaddr::is_host_name(domain)) refuse(what + " is not a domain name");
    return text;
}

std::string checked_url(const json& value, const std::string& what) {
    static const std::regex pattern(
        R"(^https?://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?(/[A-Za-z0-9._~%/-]*)?$)");
    const std::string& text = text_of(value, what);
    if (!std::regex_match(text, pattern)) refuse(what + " is not a URL");
    return text;
}

bool is_integer(const json& value) {
    return value.is_number_integer();
}

json checked_size(const json& value, const std::string& what) {
    if (!is_integer(value) || value.get<long long>() < 0 || value.get<long long>() > (1LL << 40))
        refuse(what + " is not a size");
    return value;
}

template <std::size_t N>
json checked_choice(const json& value, const std::string& what,
                    const std::array<std::string_view, N>& choices) {
    const std::string& text = text_of(value, what);
    if (std::find(choices.begin(), choices.end(), text) == choices.end())
        refuse(what + " is not a known value");
    return value;
}

json checked_objcache(const json& cache) {
    if (!cache.is_object()) refuse("the web-cache settings are not a map");
    json out = cache;
    out["cache_mode"] =
        checked_choice(cache.value("cache_mode", json()), "cache_mode", objcache::cache_modes);
    for (const char* policy : {"memory_replacement", "cache_replacement"})
        out[policy] = checked_choice(cache.value(policy, json()), policy, objcache::replacement_policies);
    for (const char* size :
         {"cache_memory", "max_object_size_in_memory", "min_object_size", "max_object_size"})
        out[size] = checked_size(cache.value(size, json()), size);
    return out;
}

json checked_services(const json& services) {
    if (services.is_boolean() && !services.get<bool>()) return services;
    if (!services.is_array() || services.empty()) refuse("the service list is not a list");
    json out = json::array();
    for (std::size_t i = 0; i + 1 < services.size(); ++i)
        out.push_back(checked_url(services[i], "a service URL"));
    out.push_back(checked_domain(services.back(), "the product domain"));
    return out;
}

// A route record's source, as its kind gives it: one address (a user's),
// addresses joined by blanks (a group's), an address or a network.
std::string checked_source(const json& value, const std::string& kind) {
    const std::string what = "the source of a " + kind + " route";
    if (kind == "ip") return checked_network(value, what);
    if (kind == "user") return checked_address(value, what);
    std::string joined;
    std::istringstream words(text_of(value, what));
    for (std::string word; std::getline(words, word, ' ');)
        joined += (joined.empty() ? "" : " ") + checked_address(json(word), what);
    if (joined.empty()) refuse(what + " names no address");
    return joined;
}

constexpr const char* kRouteKinds[] = {"user", "group", "ip", "no_source"};

// One route record of `kind` with its values checked and its source written
// back in its plain form.
json checked_route(const json& given, const std::string& kind) {
    if (!given.is_object()) refuse("a route rule is not a map");
    json record = given;
    const json mark = record.value("mark", json(nullptr));
    record["mark"] = mark;
    if (mark.is_null()) return record;  // writes no mark, so nothing of it reaches the file
    if (!is_integer(mark) || mark.get<long long>() < 0 || mark.get<long long>() > 0xffffffffLL)
        refuse("a route mark is not a 32-bit mark");
    if (kind == "no_source") return record;
    const json id = record.value("rule_id", json(nullptr));
    if (!is_integer(id) || id.get<long long>() < 0) refuse("a route rule id is not a whole number");
    record["source_id"] = checked_source(record.value("source_id", json(nullptr)), kind);
    return record;
}

// The lists the template writes are always there (empty when the rules or
// the list are missing).
json checked_route_rules(const json& rules) {
    if (!rules.is_object() && !(rules.is_array() && rules.empty())) refuse("the route rules are not a map");
    json out = rules.is_object() ? rules : json::object();
    for (const char* kind : kRouteKinds) {
        if (!out.contains(kind)) out[kind] = json::array();
        if (!out[kind].is_array()) refuse(std::string("the ") + kind + " route rules are not a list");
        for (auto& record : out[kind]) record = checked_route(record, kind);
    }
    return out;
}

// The context with every value that reaches the file checked, and networks
// and addresses written back in their plain form.
json checked_context(const json& context) {
    if (!context.is_object()) refuse("the context is not a map");
    json out = context;
    const json& network = context.at("network");
    json& checked = out["network"];
    checked["internal_networks"] =
        checked_list(network.at("internal_networks"), "an internal network", checked_network);
    checked["vpn_networks"] = checked_list(network.at("vpn_networks"), "a VPN network", checked_network);
    checked["connect_gateways"] =
        checked_list(network.at("connect_gateways"), "a connect gateway", checked_address);
    checked["gateways"] = checked_list(network.at("gateways"), "a gateway", checked_address);
    checked["interface_addresses"] = checked_list(network.value("interface_addresses", json::array()),
                                                  "an interface address", checked_address);
    checked["edge_networks"] = checked_list(network.at("edge_networks"), "an edge network", checked_network);
    checked["non_ssl_inspection_networks"] = checked_list(network.at("non_ssl_inspection_networks"),
                                                          "a network without inspection", checked_network);
    out["blacklist"] = checked_list(context.at("blacklist"), "a blocked site", checked_site);
    out["objcache"] = checked_objcache(context.at("objcache"));
    if (!context.at("antivirus").is_boolean()) refuse("the antivirus switch is not a flag");
    const json& gate = context.at("gate");
    if (!(gate.is_boolean() && !gate.get<bool>())) out["gate"] = checked_url(gate, "the gate URL");
    out["services"] = checked_services(context.at("services"));
    out["active_route_rules"] = checked_route_rules(context.at("active_route_rules"));
    return out;
}

std::string hex_filter(const std::string& rendered) {
    long long value = 0;
    const auto [end, error] = std::from_chars(rendered.data(), rendered.data() + rendered.size(), value);
    if (rendered.empty() || error != std::errc() || end != rendered.data() + rendered.size())
        throw platform::templates::TemplateError("int_to_hex: not an integer");
    return Squid::int_to_hex(json(value));
}

}  // namespace

void Squid::rewrite_user_routes() {
    if (!active_route_rules.is_object() || !active_route_rules.contains("user")) return;
    const json users = configuration.value("Users", json::object());
    json kept = json::array();
    for (auto& record : active_route_rules["user"]) {
        // Left for the check, which leaves it out with its line.
        if (!record.is_object()) {
            kept.push_back(record);
            continue;
        }
        // A user without devices (or no longer listed) has no address to
        // route: the record goes, as for one whose device has no address.
        const json* devices = records_of(users, record.value("source_id", json(nullptr)));
        if (devices == nullptr || !devices->is_array() || devices->empty()) continue;
        const json user_ip = ip_of(devices->front());
        if (!truthy(user_ip)) continue;
        record["source_id"] = user_ip;
        kept.push_back(record);
    }
    active_route_rules["user"] = kept;
}

void Squid::rewrite_group_routes() {
    if (!active_route_rules.is_object() || !active_route_rules.contains("group")) return;
    const json groups = configuration.value("Groups", json::object());
    json kept = json::array();
    for (auto& record : active_route_rules["group"]) {
        if (!record.is_object()) {
            kept.push_back(record);
            continue;
        }
        const json* members = records_of(groups, record.value("source_id", json(nullptr)));
        if (members == nullptr || !members->is_array()) continue;
        json group_ips = json::array();
        for (const auto& member : *members) {
            const json ip = ip_of(member);
            if (truthy(ip) && !listed(group_ips, ip)) group_ips.push_back(ip);
        }
        if (group_ips.empty()) continue;
        // With an address that is no text the list itself is kept: the check
        // refuses it and leaves the record out.
        std::string joined;
        bool texts = true;
        for (const auto& ip : group_ips) {
            texts = texts && ip.is_string();
            if (texts) joined += (joined.empty() ? "" : " ") + ip.get<std::string>();
        }
        record["source_id"] = texts ? json(joined) : group_ips;
        kept.push_back(record);
    }
    active_route_rules["group"] = kept;
}

void Squid::leave_out_refused_routes() {
    if (!active_route_rules.is_object()) return;
    for (const char* kind : kRouteKinds) {
        const auto found = active_route_rules.find(kind);
        if (found == active_route_rules.end() || !found->is_array()) continue;
        json kept = json::array();
        for (auto& record : *found) {
            try {
                checked_route(record, kind);
                kept.push_back(std::move(record));
            } catch (const ConfigurationError& refused) {
                const json id = record.is_object() ? record.value("rule_id", json(nullptr)) : json(nullptr);
                log.error("route rule " + platform::json_text::compact(id) +
                              " left out of the proxy configuration: " + refused.what(),
                          kRenderDefiner);
            }
        }
        *found = std::move(kept);
    }
}

void Squid::generate_configuration(const json& data) {
    backup();
    const json return_dictionary = template_context(data);
    const std::string whitelist(Paths::System::squid_whitelist);
    if (!fs::is_regular_file(whitelist)) {
        fs::create_directories(fs::path(whitelist).parent_path());
        platform::apply::replace_file(whitelist, "\n", 0644);
    }
    write_configuration(return_dictionary);
}

json Squid::template_context(const json& data) {
    const json& networks = data.at("networks");
    json non_ssl_inspection_networks = json::array();
    const json internal_net = internal_and_exempt_networks(networks, non_ssl_inspection_networks);
    const json connect_gateways = networks.value("connect_gateways", json(false));
    const json vpn_networks = networks.value("vpn_networks", json(false));
    const json internal_gateways = networks.value("internal_gateways", json(false));
    const json edge_networks = networks.value("edge_networks", json(false));

    json gateways = list_or_empty(internal_gateways);
    for (const auto& gateway : list_or_empty(connect_gateways)) gateways.push_back(gateway);
    // Every other address of the node (its uplinks, VPN servers, HA links):
    // a client reaches none of its services through the proxy either, but
    // the pages it serves to clients.
    for (const auto& address : list_or_empty(data.value("local_addresses", json(false))))
        if (!listed(gateways, address)) gateways.push_back(address);
    // The HA partners' too: their heartbeat and lease list answer this
    // node's link address, which is where the proxy's requests come from.
    for (const auto& link : list_or_empty(data.value("ha_links", json(false)))) {
        const json pair = link.is_object() ? link.value("pair_ip", json(nullptr)) : json(nullptr);
        if (truthy(pair) && !listed(gateways, pair)) gateways.push_back(pair);
    }
    // The addresses only the system knows, apart: no record names them.
    json on_interfaces = json::array();
    for (const auto& address : interface_addresses())
        if (!listed(gateways, address)) on_interfaces.push_back(address);
    if (gateways.empty()) gateways = false;

    const json vpn_info = data.value("vpn", json(false));
    json cache_info = objcache.to_json();
    cache_info.erase("cloud");

    json distinct = json::array();
    for (const auto& entry : blacklist)
        if (!listed(distinct, entry)) distinct.push_back(entry);
    blacklist = distinct;

    json gate = service_urls.is_object() ? service_urls.value("gate", json(false)) : json(false);
    if (!truthy(gate)) gate = false;
    json service_endpoints = false;
    if (truthy(gate)) {
        service_endpoints = json::array();
        for (const auto& [name, url] : service_urls.items()) service_endpoints.push_back(url);
        service_endpoints.push_back(helper::product::PRODUCT_DOMAIN);
    }

    rewrite_user_routes();
    rewrite_group_routes();
    // A route the file cannot take is left out on its own, as the routing
    // script leaves it out: one stored rule never stops every later render.
    leave_out_refused_routes();

    return {
        {"network",
         {{"internal_networks", internal_net},
          {"vpn_networks", vpn_networks},
          {"connect_gateways", connect_gateways},
          {"gateways", gateways},
          {"interface_addresses", on_interfaces},
          {"edge_networks", edge_networks},
          {"non_ssl_inspection_networks", non_ssl_inspection_networks}}},
        {"blacklist", blacklist},
        {"vpn", vpn_info},
        {"objcache", cache_info},
        {"antivirus", antivirus_state},
        {"gate", gate},
        {"services", service_endpoints},
        {"active_route_rules", active_route_rules},
    };
}

void Squid::write_configuration(const json& configuration) {
    const std::string config_path(Paths::System::squid);
    // A value without a JSON form fails here, before anything is written.
    const json normalised = json::parse(platform::json_text::compact(configuration));
    const json context = checked_context(normalised);
    platform::templates::Options options;
    options.strict = true;
    options.escape = platform::templates::refuse_control_characters;
    options.filters["int_to_hex"] = hex_filter;
    const auto file = platform::templates::find(std::string(Paths::Assets::firewall), template_name);
    const std::string output = platform::templates::render_file(file, context, options);
    fs::create_directories(fs::path(config_path).parent_path());
    platform::apply::replace_file(config_path, output, 0644);
}

std::string Squid::int_to_hex(const json& val) {
    if (!val.is_number_integer()) throw std::invalid_argument("int_to_hex: not an integer");
    const bool negative = val.is_number_unsigned() ? false : val.get<long long>() < 0;
    unsigned long long magnitude = 0;
    if (val.is_number_unsigned())
        magnitude = val.get<unsigned long long>();
    else
        magnitude = negative ? 0ULL - static_cast<unsigned long long>(val.get<long long>())
                             : static_cast<unsigned long long>(val.get<long long>());
    char digits[32];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, magnitude, 16);
    return std::string(negative ? "-0x" : "0x") + std::string(digits, end);
}

std::optional<std::string> Squid::purify_url(const std::optional<std::string>& url) {
    if (!url || url->empty()) return url;
    static const std::pair<std::string_view, std::size_t> prefixes[] = {
        {"www.", 4},          {"http://www.", 11},   {"https://www.", 12},
        {".http://www.", 12}, {".https://www.", 13}, {"http://", 7},
        {"https://", 8},      {".http://", 8},       {".https://", 9},
    };
    for (const auto& [prefix, length] : prefixes)
        if (url->starts_with(prefix)) return "." + url->substr(length);
    if (url->front() == '.') return url;
    return "." + *url;
}

}  // namespace library::firewall::squid
