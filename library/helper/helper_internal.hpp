#pragma once
// Checks and conversions shared by the helper's source files.

#include <optional>
#include <string>
#include <string_view>

#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"

namespace library::helper::helper::detail {

// Blanks, tabs and line ends at both ends removed.
std::string strip(std::string_view text);

// Values checked before they go into a command line.
// Interface name: 1 to 15 of letters, digits, ".", "-", "_", ":"; not
// starting with "-", which the host tools would take for an option.
bool is_interface_name(std::string_view name);
// Six pairs of hexadecimal digits separated by colons.
bool is_mac(std::string_view mac);
// A well-formed IPv4 or IPv6 address.
bool is_address(std::string_view address);

// Integers from dynamic values: the one conversion of the JSON text layer.
using platform::json_text::decimal;
using platform::json_text::to_integer;
// Not null, false, 0, an empty text, list or map.
bool present(const json& value);
// The text form of a value: a text as it is, anything else as JSON.
std::string text_form(const json& value);

}  // namespace library::helper::helper::detail
