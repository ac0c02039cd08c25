#pragma once
// What the network module's source files share: one-statement SQL, checked
// and quoted command words, and the worker log.

#include <string>
#include <string_view>
#include <vector>

#include "library/network/network.hpp"
#include "platform/ipaddr.hpp"

namespace library::network::network::detail {

// The log tag every operation of the module writes to.
std::string worker_tag();

// One statement on a pooled connection of its own; the rows as field maps.
json query(const std::string& sql, const json& params = json::array());
void execute(const std::string& sql, const json& params = json::array());

// The JSON text value is that text, anything else (null included) is not.
bool is_text(const json& value, std::string_view text);
// A text value as it is; null and non-texts as the empty text.
std::string text_of(const json& value);
// A row's column, null when the row has none.
json column(const json& row, const char* key);
// `text` without blanks and line ends around it.
std::string stripped(const std::string& text);

// `name` as one shell word when it is a valid interface name; otherwise an
// error line (`definer`) and nothing, so no command runs with it.
std::optional<std::string> checked_word(Log& log, const std::string& name, const std::string& definer);

// An error text with each "%s" filled by the next value, in order.
std::string filled(std::string text, const std::vector<std::string>& values);
// A decimal integer text with blanks around it and an optional sign (at most
// 18 digits); nothing for anything else.
std::optional<long long> decimal(const std::string& text);

// A network's dotted netmask (255.255.255.0 for a /24).
std::string dotted_netmask(const platform::ipaddr::Network& network);

// The interfaces file's data from the tables: `wans`, `pppoes`, `bridges`,
// `vlans`, `loopback`, `client_vpns`, `physicals` (records' attribute maps,
// rows as stored). What the template writes of it: interfaces_view.
json interfaces_config();
// The checked stanzas of that data, each interface once; unfit entries are
// left out with an error line.
json interfaces_view(const json& config);

// Reports the regeneration to the observer.
void report_regeneration(const std::string& name, const json& arguments = json::array());

}  // namespace library::network::network::detail
