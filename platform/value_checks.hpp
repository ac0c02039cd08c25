#pragma once
// The checks of outside values on JSON values: the address, network and name
// checks of platform::ipaddr and the one converter of whole numbers of
// platform::json_text, for a value that must be text (or a number) first.
// Header only: link vesk_ipaddr and vesk_core.

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>

#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"

namespace platform::checks {

using json = nlohmann::ordered_json;

// The text of a value, or nothing for a value of another kind.
inline std::optional<std::string> text(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// An interface name as it is (names are never rewritten).
inline std::optional<std::string> interface_name(const json& value) {
    const auto given = platform::json_text::text_view(value);
    if (!given || !platform::ipaddr::is_interface_name(*given)) return std::nullopt;
    return std::string(*given);
}
inline bool is_interface_name(const json& value) {
    return interface_name(value).has_value();
}

inline bool is_host_name(const json& value) {
    const auto given = platform::json_text::text_view(value);
    return given && platform::ipaddr::is_host_name(*given);
}

// An address (IPv4 for `version` 4, IPv6 for 6, either for 0) in canonical text.
inline std::optional<std::string> address(const json& value, int version = 0) {
    const auto given = platform::json_text::text_view(value);
    if (!given) return std::nullopt;
    return platform::ipaddr::canonical_address(*given, version);
}
inline bool is_address(const json& value, int version = 0) {
    return address(value, version).has_value();
}

// A network (host bits cleared unless `strict` refuses them) in canonical text.
inline std::optional<platform::ipaddr::Network> network_of(const json& value, bool strict = false,
                                                           int version = 0) {
    const auto given = platform::json_text::text_view(value);
    if (!given) return std::nullopt;
    return platform::ipaddr::network_of(*given, strict, version);
}
inline std::optional<std::string> network(const json& value, bool strict = false, int version = 0) {
    const auto parsed = network_of(value, strict, version);
    if (!parsed) return std::nullopt;
    return platform::ipaddr::to_string(*parsed);
}
inline bool is_network(const json& value, bool strict = false, int version = 0) {
    return network_of(value, strict, version).has_value();
}

// A whole number in [min, max] (see platform::json_text::whole_number).
inline std::optional<long long> whole_number(const json& value,
                                             long long min = std::numeric_limits<long long>::min(),
                                             long long max = std::numeric_limits<long long>::max()) {
    return platform::json_text::whole_number(value, min, max);
}
// An integer or its text read loosely (blanks around, a sign, leading zeros),
// for row ids and the numbers of stored names: only ever used as the number.
inline std::optional<long long> loose_integer(const json& value) {
    if (!value.is_string() && !value.is_number_integer()) return std::nullopt;
    return platform::json_text::whole_number(value, std::numeric_limits<long long>::min(),
                                             std::numeric_limits<long long>::max(),
                                             platform::json_text::TextForm::loose);
}

// What keeps a listening server's port, transport protocol and interface
// from one firewall line, or nothing: the port a whole number 1 to 65535 (or
// its text in canonical form), the protocol "tcp" or "udp", the interface an
// interface name. Writers of such a row and the firewall's render judge it
// alike, so a row that is stored can always be rendered.
inline std::optional<std::string> listener_fault(const json& port, const json& protocol,
                                                 const json& interface_name) {
    if (!(port.is_string() || port.is_number_integer()) || !whole_number(port, 1, 65535))
        return "no port: " + platform::json_text::compact(port);
    if (protocol != "tcp" && protocol != "udp")
        return "no protocol: " + platform::json_text::compact(protocol);
    if (!is_interface_name(interface_name))
        return "no interface name: " + platform::json_text::compact(interface_name);
    return std::nullopt;
}

// A value as an error line shows it: text quoted as JSON (a line break stays
// one line), anything else in its JSON form.
inline std::string shown(const json& value) {
    return platform::json_text::compact(value);
}

}  // namespace platform::checks
