#pragma once
// What the network module's regenerations share beyond the records' helpers:
// the interfaces file's data and checked view, and the regeneration observer.

#include <filesystem>
#include <string>
#include <string_view>

#include "library/network/network.hpp"
#include "library/network/rows_and_commands.hpp"

namespace library::network::network::detail {

// The interfaces file's data from the tables: `wans`, `pppoes`, `bridges`,
// `vlans`, `loopback`, `client_vpns`, `physicals` (records' attribute maps,
// rows as stored). What the template writes of it: interfaces_view.
json interfaces_config();
// The checked stanzas of that data, each interface once; unfit entries are
// left out with an error line.
json interfaces_view(const json& config);

// A template of the network template folder.
std::filesystem::path network_template(std::string_view name);
// Plain JSON values only: what cannot be encoded fails here.
json round_trip(const json& data);

// Reports the regeneration to the observer.
void report_regeneration(const std::string& name, const json& arguments = json::array());

}  // namespace library::network::network::detail
