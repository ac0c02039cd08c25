#pragma once
// What the renderers share: reading rule maps, checking values by their kind
// before they are written into a line, and the interface files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library/firewall/helpers/json_member.hpp"
#include "library/firewall/iptables.hpp"

namespace library::firewall::iptables::detail {

// The member `key` of `map`, null when missing or when `map` is no map.
using library::firewall::helpers::member;

// How a value enters a line: a text unchanged, a whole number in decimal.
std::string text_of(const json& value);

// How a value is quoted in an error text: compact JSON, so line breaks and
// blanks stay visible and never split the message.
std::string quoted(const json& value);

// Ends the rendering: "rule <id>: <field> <reason>".
[[noreturn]] void fail(const json& rule_id, std::string_view field, std::string_view reason);

// An IPv4 address in canonical form, or nothing.
std::optional<std::string> ipv4_address(const json& value);
// An IPv4 address or network ("a.b.c.d/len", host bits cleared), canonical,
// or nothing.
std::optional<std::string> ipv4_address_or_network(const json& value);
// A port 1 to 65535 or a range "a:b" of two such ports, as text, or nothing.
std::optional<std::string> port_or_range(const json& value);
// A protocol name as iptables' "-p" takes it: letters and digits.
bool is_protocol_word(const json& value);
// A port number 1 to 65535 in decimal (the cloud link's broker, the
// template's own port values).
bool is_port_number(const std::string& text);

// The interface file of an interface id, or nothing when the id names none
// (its text contains "/").
std::optional<std::filesystem::path> interface_file(const json& id);
// The JSON object in an interface file; a RenderError when it cannot be
// read or holds no JSON object.
json read_interface_file(const std::filesystem::path& file);

}  // namespace library::firewall::iptables::detail
