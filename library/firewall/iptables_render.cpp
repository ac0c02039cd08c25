// The rendered rule file: the template with the renderers as its filters, and
// the values the template writes on its own checked.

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

constexpr const char* kTemplate = "iptable.rules.template";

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

}  // namespace

namespace detail {

bool is_port_number(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const int value = std::stoi(text);
    return value >= 1 && value <= 65535;
}

}  // namespace detail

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
    filters["check_port"] = [](const std::string& s) {
        return checked(s, detail::is_port_number(s), "no port:");
    };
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

}  // namespace library::firewall::iptables
