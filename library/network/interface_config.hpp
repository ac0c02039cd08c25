#pragma once
// The interface configuration files: one JSON object per node interface at
// "/etc/vesk/<id>.config", read by the firewall, the IPsec connectors and the
// routing, and written only through the functions below (indent 4, sorted
// keys, replaced in one step so no reader meets half a file).
//
// Only a whole, non-negative interface id in canonical decimal form (a JSON
// integer, or text such as "12") names a file; anything else ("../7", "07",
// "7\n") is refused before a path is formed.

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace library::network::network {

using json = nlohmann::ordered_json;

// An interface id that names no interface file.
class InvalidInterfaceId : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The id as the number it is, or nothing when it names no file.
std::optional<long long> interface_config_id(const json& interface_id);
// "/etc/vesk/<id>.config"; InvalidInterfaceId for an id that names no file.
std::filesystem::path interface_config_path(const json& interface_id);

// Writes `config` (a map) as the interface's file, with the file's own mode
// (0644 for a new file), or with `mode` from the file's creation on when one
// is given (a record that holds secrets).
void write_interface_config(const json& interface_id, const json& config,
                            std::optional<mode_t> mode = std::nullopt);

// The file's object, or nothing when there is no file. A file that is not a
// JSON object raises (std::runtime_error or the parser's error).
std::optional<json> read_interface_config(const json& interface_id);

// Sets in the interface's existing file each member of `members` whose value
// is not empty (in the order given) and keeps every other member. Returns the
// object as written, nothing when there is no file; an object that is still
// empty is not written back (and is returned as it is).
std::optional<json> update_interface_config(const json& interface_id, const json& members);

// Writes the file of a PPPoE uplink from its row of `network_interfaces`:
// its id (as a number), name, version, type, static flag, MAC, addresses and
// group. The row's settings (`data`, which holds the link's credentials) stay
// in the table. False when there is no PPPoE row with that id.
bool set_iface_config(const json& interface_id);

}  // namespace library::network::network
