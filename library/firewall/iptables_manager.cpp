// The iptables manager's rule file: template data from the rule records, the
// edge hand-off, the rendered file, and loading it over a static base rule
// set with a rollback to the file that was in force before.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "library/edge/edge.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/iptables.hpp"
#include "library/firewall/iptables_internal.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::firewall::iptables {

namespace fs = std::filesystem;
using library::helper::settings::Paths;

namespace {

constexpr const char* kKafkaSettings = "/etc/vesk/kafka_settings.json";
constexpr const char* kFailedCopy = "/tmp/iptables.fail";
constexpr const char* kTemplate = "iptable.rules.template";

// The source types of the allow and deny maps, in the order the template
// sees them.
constexpr std::array<const char*, 10> kSourceTypes = {
    "ip", "device", "user", "group", "interface", "network", "network.private", "tag", "site", "any"};
// Rules whose both ends are among these reach the edges.
constexpr std::array<std::string_view, 6> kEdgeTypes = {"ip", "device", "group", "user", "tag", "any"};

bool edge_type(const json& type) {
    return library::firewall::helpers::rules::is_one_of(type, kEdgeTypes);
}

std::string load_command(std::string_view program, std::string_view options, std::string_view file) {
    return std::string(program) + " " + std::string(options) + " < " + platform::process::shell_quote(file);
}

// The value a filter is handed: the rendered section names a member of the
// data by its dotted path ("firewall.allow.network.private"). A member name
// may hold a dot itself, so the longest name that matches wins at each level.
const json& looked_up(const json& data, const std::string& section) {
    std::string path = section;
    const auto first = path.find_first_not_of(" \t\r\n");
    const auto last = path.find_last_not_of(" \t\r\n");
    path = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    const json* at = &data;
    std::size_t index = 0;
    while (index < parts.size()) {
        bool found = false;
        for (std::size_t end = parts.size(); end > index; --end) {
            std::string key = parts[index];
            for (std::size_t i = index + 1; i < end; ++i) key += "." + parts[i];
            if (at->is_object() && at->contains(key)) {
                at = &(*at)[key];
                index = end;
                found = true;
                break;
            }
        }
        if (!found) throw platform::templates::TemplateError("the template names no member \"" + path + "\"");
    }
    return *at;
}

std::string checked(const std::string& text, bool ok, std::string_view what) {
    if (!ok) throw platform::templates::TemplateError(std::string(what) + " " + detail::quoted(json(text)));
    return text;
}

bool is_port_number(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const int value = std::stoi(text);
    return value >= 1 && value <= 65535;
}

void run_hand_off(json configuration, json rules_dictionary);

// The edge hand-offs still running. Never destroyed: a hand-off may outlive
// the static objects at the end of the process.
struct HandOffs {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};
HandOffs& hand_offs() {
    static auto* state = new HandOffs;
    return *state;
}

}  // namespace

bool Iptables::wait_for_edge_hand_offs(std::chrono::milliseconds timeout) {
    auto& state = hand_offs();
    std::unique_lock lock(state.mutex);
    return state.ended.wait_for(lock, timeout, [&state] { return state.running == 0; });
}

bool Iptables::backup() {
    library::firewall::helpers::files::backup_copy(std::string(Paths::System::iptables),
                                                   std::string(Paths::System::iptables_backup));
    return true;
}

json Iptables::cloud_communication_info(const json& bootstrap_servers) {
    const std::string servers = bootstrap_servers.get<std::string>();
    const std::string first = servers.substr(0, servers.find(','));
    const auto colon = first.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("bootstrap.servers holds no port: " + servers);
    const std::string port = first.substr(colon + 1);
    if (!is_port_number(port)) throw std::runtime_error("bootstrap.servers holds no valid port: " + servers);
    return json{{"ip", first.substr(0, colon)}, {"port", port}};
}

json Iptables::template_data(json& rules_dictionary) {
    const json& active = configuration.at("Devices").at("active");
    json allow = json::object(), deny = json::object();
    for (const char* type : kSourceTypes) {
        allow[type] = json::array();
        deny[type] = json::array();
    }
    json forward = json::array();
    rules_dictionary = {{"allow", json::array()}, {"deny", json::array()}};

    // A device end names the device by its MAC: the address it has now
    // replaces it when the active-device map gives one.
    const auto device_address = [&](const json& id) -> std::optional<json> {
        if (!id.is_string()) return std::nullopt;
        const json& address = detail::member(active, id.get_ref<const std::string&>());
        if (address.is_string() && !address.get_ref<const std::string&>().empty()) return address;
        return std::nullopt;
    };

    for (auto& record : rules) {
        if (auto* forward_rule = std::get_if<ForwardRule>(&record)) {
            if (forward_rule->action == "forward") forward.push_back(forward_rule->fields());
            continue;
        }
        auto& rule = std::get<FirewallRule>(record);
        if (rule.action == "forward") {
            forward.push_back(rule.fields());
            continue;
        }
        json module = rule.module ? json(*rule.module) : json(nullptr);
        if (module.is_string() && !module.get_ref<const std::string&>().empty())
            module = json::parse(module.get<std::string>());
        if (rule.source_type == "device")
            if (auto address = device_address(rule.source_id)) rule.source_id = *address;
        if (rule.destination_type == "device")
            if (auto address = device_address(rule.destination_id)) rule.destination_id = *address;
        json fields = rule.fields();
        fields["module"] = module;
        const bool to_edges = edge_type(json(rule.source_type)) && edge_type(json(rule.destination_type));
        if (rule.action == "allow" || rule.action == "deny") {
            json& lists = rule.action == "allow" ? allow : deny;
            if (!lists.contains(rule.source_type))
                throw std::runtime_error("rule " + std::to_string(rule.rule_id) + ": unknown source type " +
                                         detail::quoted(json(rule.source_type)));
            if (to_edges) rules_dictionary[rule.action].push_back(fields);
            lists[rule.source_type].push_back(std::move(fields));
        }
    }

    const json& networks = configuration.at("networks");
    const json vpn = networks.at("vpn");
    const json ports = networks.at("ports");
    const json wan_networks =
        configuration.contains("wan_networks") ? configuration["wan_networks"] : json::array();

    json data = json::object();
    // Members are moved in one by one: a brace list would copy every rule.
    json firewall = json::object();
    firewall["allow"] = std::move(allow);
    firewall["deny"] = std::move(deny);
    firewall["forward"] = std::move(forward);
    data["firewall"] = std::move(firewall);
    data["vpn"] = vpn;
    data["ports"] = ports;
    data["mode"] = mode;
    data["proxy"] = proxy_active;
    data["ips"] = ips_active;
    data["wan_networks"] = wan_networks;
    data["ts_enabled"] = nullptr;
    data["cloud_communication_info"] = nullptr;
    return data;
}

void Iptables::generate_configuration() {
    backup();
    if (configuration.is_null() || !configuration.contains("Devices"))
        throw std::runtime_error("the firewall configuration holds no Devices");
    json rules_dictionary;
    json data = template_data(rules_dictionary);
    // Handed to the edges once this generation is in force (apply_config).
    edge_rules_ = std::move(rules_dictionary);

    const json settings = json::parse(library::firewall::helpers::files::read_whole(kKafkaSettings));
    data["cloud_communication_info"] =
        cloud_communication_info(settings.at("consumer").at("config").at("bootstrap.servers"));
    if (!ts_enabled) throw std::runtime_error("ts_enabled is not set");
    data["ts_enabled"] = *ts_enabled;
    log.debug("iptables template data: " + data.dump(), "dev-debug");
    write_configuration(data);
}

void Iptables::write_configuration(const json& data_map) const {
    const fs::path file = platform::templates::find(std::string(Paths::Assets::firewall), kTemplate);
    // The data is already plain JSON (maps, lists, texts, numbers,
    // booleans, null, text keys): what a trip through its JSON text would
    // give back, so the filters read it as it is.
    const json& data = data_map;
    const json& mode = detail::member(data, "mode");

    // Not strict: a node without VPN servers has an empty `vpn` map. A
    // member a filter names must exist all the same, and every value the
    // template writes passes a check that refuses an empty one.
    platform::templates::Options options;
    options.escape = platform::templates::refuse_control_characters;
    auto& filters = options.filters;
    filters["render_rule"] = [this, &data, &mode](const std::string& s) {
        return render_rule(looked_up(data, s), mode);
    };
    filters["render_rules"] = [this, &data, &mode](const std::string& s) {
        return render_rules(looked_up(data, s), mode);
    };
    filters["render_forward_rule"] = [this, &data](const std::string& s) {
        return render_forward_rule(looked_up(data, s));
    };
    filters["render_forward_rules"] = [this, &data](const std::string& s) {
        return render_forward_rules(looked_up(data, s));
    };
    filters["render_forward_marking_rules"] = [this, &data](const std::string& s) {
        return render_forward_marking_rules(looked_up(data, s), detail::member(data, "wan_networks"));
    };
    // The mangle lines go to PREROUTING, which knows no outgoing interface:
    // a rule whose destination is an interface is enforced by the filter
    // table alone.
    filters["render_mangle_rules"] = [this, &data, &mode](const std::string& s) {
        const json& listed = looked_up(data, s);
        if (!listed.is_array()) return render_mangle_rules(listed, mode);
        json rules = json::array();
        for (const json& rule : listed)
            if (detail::member(rule, "destination_type") != "interface") rules.push_back(rule);
        return render_mangle_rules(rules, mode);
    };
    // Values the template writes into a line on its own.
    filters["check_port"] = [](const std::string& s) { return checked(s, is_port_number(s), "no port:"); };
    filters["check_interface"] = [](const std::string& s) {
        return checked(s, library::helper::helper::is_interface_name(s), "no interface name:");
    };
    filters["check_protocol"] = [](const std::string& s) {
        return checked(s, s == "tcp" || s == "udp", "no protocol:");
    };

    // The rule lists reach the template through the filters only, which
    // read them in `data`; the engine gets the same members with `firewall`
    // holding its keys but no rules, so it does not copy thousands of rule
    // maps it never walks.
    json view = json::object();
    for (const auto& [key, value] : data.items()) {
        if (key != "firewall" || !value.is_object()) {
            view[key] = value;
            continue;
        }
        json outline = json::object();
        for (const auto& [member, lists] : value.items())
            outline[member] = lists.is_array() ? json::array() : json::object();
        view[key] = std::move(outline);
    }
    const std::string text = platform::templates::render_file(file, view, options);
    platform::apply::replace_file(std::string(Paths::System::iptables), text, 0644);
}

void Iptables::update_edge_rules(const json& rules_dictionary) const {
    json own_configuration = configuration;
    json own_rules = rules_dictionary;
    {
        std::lock_guard lock(hand_offs().mutex);
        ++hand_offs().running;
    }
    std::thread([configuration = std::move(own_configuration),
                 rules_dictionary = std::move(own_rules)]() mutable {
        run_hand_off(std::move(configuration), std::move(rules_dictionary));
        auto& state = hand_offs();
        std::lock_guard lock(state.mutex);
        --state.running;
        state.ended.notify_all();
    }).detach();
}

namespace {

void run_hand_off(json configuration, json rules_dictionary) {
    try {
        const library::edge::edge::Edge edge;
        edge.update_edge_rules(std::move(configuration), std::move(rules_dictionary));
    } catch (const std::exception& error) {
        try {
            library::helper::logger::Log(std::string(Paths::Logs::Tags::worker))
                .error(std::string(error.what()), "iptables.update_edge_rules");
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace

bool Iptables::set_static_ruleset() {
    std::string_view file;
    if (ips_active && proxy_active)
        file = Paths::Scripts::all_static_firewall_rules;
    else if (!ips_active && !proxy_active)
        file = Paths::Scripts::basic_static_firewall_rules;
    else if (proxy_active)
        file = Paths::Scripts::noips_static_firewall_rules;
    else
        file = Paths::Scripts::no_proxy_static_firewall_rules;
    const auto result =
        library::helper::helper::Helper::run_process(load_command("iptables-restore", "-w", file));
    if (result.successful) return true;
    log.error(result.error.value_or(""), "STATIC RULESET ERROR");
    return false;
}

bool Iptables::apply_config() {
    const std::string file(Paths::System::iptables);
    std::error_code missing;
    if (!fs::exists(file, missing)) return false;
    const auto result = library::helper::helper::Helper::run_process(
        load_command("/usr/sbin/iptables-restore", "-n -w", file));
    if (result.successful) {
        // The edges follow the generation now in force, never one that is
        // rolled back.
        if (edge_rules_) {
            update_edge_rules(*edge_rules_);
            edge_rules_.reset();
        }
        return true;
    }
    const std::string error = result.error.value_or("");
    log.error(error, "iptables.apply");
    // The rejected rule file is kept as /tmp/iptables.fail, never written
    // through a link put in its place: the folder is writable by everyone.
    const auto copy_error = library::firewall::helpers::files::keep_failed_and_restore(
        {{file, kFailedCopy}}, [this] { restore(); }, 0600);
    if (copy_error) {
        try {
            std::rethrow_exception(copy_error);
        } catch (const std::exception& failure) {
            log.error(std::string("the rejected file was not kept: ") + failure.what(), "iptables.apply");
        }
    }
    throw library::helper::errors::ErrorText("l_iptable001", error);
}

bool Iptables::restore() {
    const std::string backup_file(Paths::System::iptables_backup);
    const std::string file(Paths::System::iptables);
    std::error_code missing;
    if (!fs::exists(backup_file, missing)) return false;
    library::firewall::helpers::files::backup_copy(backup_file, file);
    // The rule file still goes over what the base layer left when that
    // failed, but the answer says the rules in force are not whole.
    const bool base_loaded = set_static_ruleset();
    const auto result = library::helper::helper::Helper::run_process(
        load_command("/usr/sbin/iptables-restore", "-n -w", file));
    if (result.successful) return base_loaded;
    log.error(result.error.value_or(""), "iptables.restore");
    return false;
}

}  // namespace library::firewall::iptables
