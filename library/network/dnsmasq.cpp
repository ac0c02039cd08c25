/*
 * Runs the dnsmasq service and turns the DNS configuration record into its two files. The service
 * switches share one helper that runs the command and logs a failure. For the files, configure
 * first completes the hosts map, then passes both maps through checks that drop or blank out unfit
 * values in a copy, renders both texts, and only then replaces the files. The bindings need a path
 * of their own: their checked pairs become plain lines, which a template filter inserts. The
 * caller restarts dnsmasq afterwards, since the new files are not applied here.
 */
#include "library/network/dnsmasq.hpp"

#include "library/helper/helper.hpp"
#include "library/helper/product.hpp"
#include "library/helper/settings.hpp"
#include "library/network/lan_service.hpp"
#include "platform/apply.hpp"

namespace library::network::dnsmasq {
namespace {

namespace ls = library::network::lan_service;
using library::helper::logger::Log;
using library::helper::settings::Paths;

Log worker_log() {
    return Log(std::string(Paths::Logs::Tags::worker));
}

// The verb goes into the command line as it is and also names the log entry: "restart" runs
// "service dnsmasq restart" and logs under "dnsmasq.restart".
bool switch_service(const std::string& verb) {
    Log log = worker_log();
    return ls::run_switch("service dnsmasq " + verb, log, "dnsmasq." + verb);
}

constexpr const char* kDefiner = "dnsmasq.configure";

// Keeps the items of `list` that pass `check`; each other one is left out
// with an error line naming `what`.
template <typename Check>
json kept(const json& list, Check check, const std::string& what, Log& log) {
    json out = json::array();
    // Anything but a list counts as an empty one, so the caller gets an array in every case.
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        if (check(item))
            out.push_back(item);
        else
            log.error(what + " left out: " + ls::shown(item), kDefiner);
    }
    return out;
}

// The interface entries whose `name` may reach the file. Only the name of
// one left out is shown: tunnel entries carry keys and secrets.
json kept_interfaces(const json& entries, Log& log) {
    json out = json::array();
    if (!entries.is_array()) return out;
    for (const auto& entry : entries) {
        // An entry that is no map, or has no `name`, is judged as a null name, so the log line
        // never needs the entry itself.
        const json name = entry.is_object() ? entry.value("name", json()) : json();
        if (ls::is_interface_name(name))
            out.push_back(entry);
        else
            log.error("Interface left out: " + ls::shown(name), kDefiner);
    }
    return out;
}

// The configuration's data: the record's map with every value the template
// writes checked.
json checked_configuration(const json& configuration, Log& log) {
    json data = ls::normalised(configuration);
    if (!data.is_object()) return data;
    // Keys are tested before they are indexed, because [] would add a missing list to the data as
    // null.
    for (const char* list : {"vlans", "bridges", "gre_bridges", "tunnels"})
        if (data.contains(list)) data[list] = kept_interfaces(data[list], log);
    if (data.contains("vpn_clients"))
        data["vpn_clients"] = kept(data["vpn_clients"], ls::is_ip_address, "VPN client address", log);
    if (data.contains("dns_servers"))
        data["dns_servers"] = kept(data["dns_servers"], ls::is_ip_address, "DNS server", log);
    // The key is kept with false as its value instead of being removed, so the data keeps its
    // shape for the template.
    if (data.contains("loopback_dns") && !ls::is_ip_address(data["loopback_dns"])) {
        log.error("DNS loopback address left out: " + ls::shown(data["loopback_dns"]), kDefiner);
        data["loopback_dns"] = false;
    }
    // False is how the record says that there is no domain, so it passes without an error line.
    if (data.contains("domain") && data["domain"] != false && !ls::is_host_name(data["domain"])) {
        log.error("Domain left out: " + ls::shown(data["domain"]), kDefiner);
        data["domain"] = false;
    }
    return data;
}

// The hosts file's data: the record's map with every value the template
// writes checked; a binding with a bad address or name is left out.
json checked_hosts(const json& hosts_configuration, Log& log) {
    json data = ls::normalised(hosts_configuration);
    if (!data.is_object()) return data;
    // Empty addresses are ordinary here, since the record lists each bridge's and VLAN's address
    // whether it has one or not. They are dropped silently, while other unfit values are logged.
    if (data.contains("gateway_list")) {
        json addresses = json::array();
        for (const auto& item : data["gateway_list"])
            if (ls::is_ip_address(item))
                addresses.push_back(item);
            else if (!(item.is_null() || item == ""))  // an interface without an address
                log.error("Gateway address left out: " + ls::shown(item), kDefiner);
        data["gateway_list"] = addresses;
    }
    for (const char* name : {"hostname", "setup_domain"})
        if (data.contains(name) && !ls::is_host_name(data[name])) {
            log.error(std::string(name) + " left out: " + ls::shown(data[name]), kDefiner);
            // These two keys are removed outright, unlike the primary address below, which stays
            // as false.
            data.erase(name);
        }
    if (data.contains("primary_ip") && !ls::is_ip_address(data["primary_ip"])) {
        log.error("Primary address left out: " + ls::shown(data["primary_ip"]), kDefiner);
        data["primary_ip"] = false;
    }
    // When the record has no bindings the value is false, not a list, and is left alone.
    if (data.contains("hosts") && data["hosts"].is_array()) {
        json bindings = json::array();
        for (const auto& binding : data["hosts"]) {
            if (!binding.is_object()) {
                log.error("Host binding left out: " + ls::shown(binding), kDefiner);
                continue;
            }
            json checked = json::object();
            for (const auto& [address, name] : binding.items())
                if (ls::is_ip_address(address) && ls::is_host_name(name))
                    checked[address] = name;
                else
                    log.error("Host binding left out: " + ls::shown(address) + " " + ls::shown(name),
                              kDefiner);
            if (!checked.empty()) bindings.push_back(checked);
        }
        data["hosts"] = bindings.empty() ? json(false) : bindings;
    }
    return data;
}

// One line "address name" per host binding, in the document's order: the
// bindings are maps keyed by address, which the template cannot name.
std::string binding_lines(const json& hosts) {
    std::string lines;
    if (!hosts.is_array()) return lines;
    for (const auto& binding : hosts)
        for (const auto& [address, name] : binding.items())
            lines += address + " " + name.get<std::string>() + "\n";
    return lines;
}

}  // namespace

bool Dnsmasq::start() {
    return switch_service("start");
}
bool Dnsmasq::stop() {
    return switch_service("stop");
}
bool Dnsmasq::restart() {
    return switch_service("restart");
}
bool Dnsmasq::reload() {
    return switch_service("reload");
}

Status Dnsmasq::info() {
    Log log = worker_log();
    auto status = ls::run_status("service dnsmasq status", log, "dnsmasq.status");
    if (status) return *status;
    return false;
}

void Dnsmasq::configure(const json& configuration, json& hosts_configuration) {
    // Both templates must be there before anything else happens.
    const auto folder = std::string(Paths::Assets::network);
    // The paths found are not used; the calls are made for the exception that a missing template
    // raises.
    platform::templates::find(folder, "dnsmasq.conf.template");
    platform::templates::find(folder, "dnsmasq.hosts.template");
    const std::string conf_path(Paths::System::dnsmasq);
    const std::string hosts_path(Paths::System::dnsmasq_hosts);

    const auto hostname = library::helper::helper::Helper::run_process("hostname");
    // When the command fails or prints nothing, `hostname` is not set here, and a value already in
    // the caller's map stays.
    if (hostname.successful && !hostname.output.value_or("").empty())
        hosts_configuration["hostname"] = *hostname.output;
    hosts_configuration["setup_domain"] = library::helper::product::get_domain("setup");

    Log log = worker_log();
    // The checks work on copies, so the caller's hosts map gains the two keys added above but does
    // not show what was left out.
    const json conf_data = checked_configuration(configuration, log);
    const json hosts_data = checked_hosts(hosts_configuration, log);
    const std::string conf_text = ls::render("dnsmasq.conf.template", conf_data);
    const std::string bindings =
        binding_lines(hosts_data.is_object() ? hosts_data.value("hosts", json()) : json());
    // The filter ignores the text it is given and returns the finished lines. It holds its own
    // copy of them.
    const std::string hosts_text =
        ls::render("dnsmasq.hosts.template", hosts_data,
                   {{"host_bindings", [bindings](const std::string&) { return bindings; }}});

    // Both texts exist by now, so a rendering error cannot leave one new file beside an old one.
    platform::apply::replace_file(conf_path, conf_text, 0644);
    platform::apply::replace_file(hosts_path, hosts_text, 0644);
}

}  // namespace library::network::dnsmasq
