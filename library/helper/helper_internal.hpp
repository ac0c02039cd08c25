#pragma once
// Checks and conversions shared by the helper's source files.

#include <optional>
#include <string>
#include <string_view>

#include "library/helper/helper.hpp"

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

// Decimal integer text: blanks around it and one sign allowed.
// Fails with std::invalid_argument.
long long decimal(std::string_view text);
// An integer from a JSON value: integers as they are, fractions cut, texts
// read as decimal; anything else fails with std::invalid_argument.
long long to_integer(const json& value);
// The text form of a value: a text as it is, anything else as JSON.
std::string text_form(const json& value);

}  // namespace library::helper::helper::detail
