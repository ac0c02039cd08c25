// The cloud's DNS host bindings, kept in the DHCP settings file for the DNS
// server's hosts.

#include <string>

#include "library/helper/api.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/value_checks.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace library::network::network {

using detail::is_text;
using library::helper::settings::Paths;
using platform::json_text::truthy;

json fetch_dhcp_settings() {
    json hosts = json::array();
    const json answer =
        library::helper::api::Cloud().request({.service = "config", .endpoint = "/dns-hosts"});
    if (answer.is_array()) {
        for (const auto& entry : answer) {
            if (!entry.is_object()) continue;
            const json domain = entry.value("domain", json());
            if (!truthy(domain)) continue;
            const json destination = entry.value("destination", json::object());
            if (!destination.is_object() || !is_text(destination.value("type", json()), "ip")) continue;
            const json address = destination.value("id", json());
            if (!truthy(address)) continue;
            // The binding becomes a line of the DNS server's hosts: only an
            // address and a host name may reach it.
            if (!checks::is_address(address) || !checks::is_host_name(domain)) continue;
            hosts.push_back(json{{address.get<std::string>(), domain}});
        }
    }
    platform::apply::replace_file(std::string(Paths::Configurations::dhcp_settings),
                                  platform::json_text::indented(hosts, 4, true), 0644);
    return hosts;
}

}  // namespace library::network::network
