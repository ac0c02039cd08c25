// The firewall's requests for single cloud objects: the proxy whitelist and
// the private interfaces that rule ends name.

#include <optional>
#include <string>

#include "library/firewall/firewall.hpp"
#include "library/firewall/helpers/json_member.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace library::firewall::firewall {

using helpers::member;
using helpers::common::ValueError;
using library::helper::settings::Paths;
using platform::json_text::truthy;

namespace {

// An id that goes into a URL path: an integer, or a text holding one in
// decimal (blanks around it allowed). Anything else could change the path.
long long interface_id_of(const json& value) {
    // Only JSON integers pass here. A float such as 7.0, a boolean or null is neither integer nor
    // string and ends in the ValueError below.
    if (value.is_number_integer()) return value.get<long long>();
    // The number is parsed and later printed anew, so " 42 " asks for /interfaces/private/42 and
    // none of the original text reaches the path.
    if (value.is_string()) return helpers::common::int_of_text(value).get<long long>();
    throw ValueError("an interface id must be a whole number: " + platform::json_text::compact(value));
}

// Null means the cloud gave nothing for this id, which callers must test before reading members.
// An answer of another JSON type raises instead, so it is never taken for an unknown interface.
json private_interface(Firewall& firewall, long long id) {
    const json answer = firewall.cloud.request(
        {.service = "config", .endpoint = "/interfaces/private/" + std::to_string(id)});
    if (!truthy(answer)) return nullptr;
    if (!answer.is_object())
        throw ValueError("the private interface " + std::to_string(id) + " is not a JSON object");
    return answer;
}

}  // namespace

std::optional<std::string> whitelist_line(const json& entry) {
    std::string text;
    if (entry.is_string())
        text = entry.get<std::string>();
    else if (entry.is_number())
        text = platform::json_text::compact(entry);
    else
        return std::nullopt;
    // The bytes must be unsigned: where char is signed, the bytes of a UTF-8 letter would be
    // negative, fall below 0x20 and drop the entry.
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    return text + "\n";
}

bool Firewall::request_whitelist() {
    const std::string file(Paths::System::squid_whitelist);
    const json answer = cloud.request({.service = "config", .endpoint = "/firewall/whitelist"});
    if (!truthy(answer)) {
        platform::apply::replace_file(file, "", 0644);
        return false;
    }
    // Decoded and checked before the file is touched: a bad answer keeps the
    // whitelist in force.
    const json entries = answer.is_string() ? json::parse(answer.get_ref<const std::string&>()) : answer;
    if (!entries.is_array()) throw ValueError("the whitelist is not a list");
    std::string content;
    // Rejected entries are skipped without failing the request, so a list holding nothing but such
    // entries writes an empty file and still gives true.
    for (const json& entry : entries)
        if (auto line = whitelist_line(entry)) content += *line;
    platform::apply::replace_file(file, content, 0644);
    return true;
}

json Firewall::get_interface_details(const json& interface_id) {
    const json interface = private_interface(*this, interface_id_of(interface_id));
    if (interface.is_null()) return nullptr;

    const json target_id = member(interface, "target_private_interface_id");
    json details = json::object();
    details["id"] = member(interface, "id");
    details["name"] = member(interface, "name");
    details["ip"] = member(interface, "ip");
    details["network"] = member(interface, "network");
    // Without a target the interface is the controller's own. The master fields are set to null so
    // that both kinds of record carry the same keys.
    if (!truthy(target_id)) {
        details["edge_network"] = member(interface, "edge_network");
        details["master_id"] = nullptr;
        details["master_name"] = nullptr;
        details["master_network"] = nullptr;
        details["type"] = "controller";
        return details;
    }

    // The target id comes from the cloud's answer but also goes into a path, so it passes the same
    // check as the caller's id.
    const json target = private_interface(*this, interface_id_of(target_id));
    if (target.is_null()) return nullptr;
    // For an edge's interface the edge network is read from the target, while id, name, ip and
    // network stay its own: interface 7 with target 3 gives id 7, master_id 3.
    details["edge_network"] = member(target, "edge_network");
    details["master_id"] = member(target, "id");
    details["master_name"] = member(target, "name");
    details["master_network"] = member(target, "network");
    details["type"] = "edge";
    return details;
}

}  // namespace library::firewall::firewall
