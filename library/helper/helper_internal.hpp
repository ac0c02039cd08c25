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
// Interface name: the public rule of helper.hpp.
using library::helper::helper::is_interface_name;
// Six pairs of hexadecimal digits separated by colons.
bool is_mac(std::string_view mac);
// A well-formed IPv4 or IPv6 address.
bool is_address(std::string_view address);

// Integers from dynamic values: the one conversion of the JSON text layer.
using platform::json_text::decimal;
using platform::json_text::to_integer;
// The text form of a value: a text as it is, anything else as JSON.
std::string text_form(const json& value);

}  // namespace library::helper::helper::detail
