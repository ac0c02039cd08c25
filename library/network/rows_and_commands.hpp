#pragma once
// What every record of the network module shares: one-statement SQL on the
// interface tables and the one upsert of a `network_interfaces` row, readers
// of row values, interface names checked and quoted as command words, the
// ifupdown commands of a record, the regenerations that follow a LAN change,
// and the module's error texts and log tag.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/helper/errors.hpp"
#include "library/network/network.hpp"
#include "library/network/value_checks.hpp"
#include "platform/ipaddr.hpp"

namespace library::network::network::detail {

// The log tag every operation of the module writes to.
std::string worker_tag();

// One statement on a pooled connection of its own; the rows as field maps.
json query(const std::string& sql, const json& params = json::array());
void execute(const std::string& sql, const json& params = json::array());

// One column of a `network_interfaces` row as an upsert writes it: `set`
// takes the value on insert and update; `kept` only on insert (the row's
// name, a GRE bridge's version); `unless_null` on insert, and on update only
// when the value is not null (a PPPoE uplink's addresses).
struct RowColumn {
    enum class OnUpdate { set, kept, unless_null };
    const char* name;
    json value;
    OnUpdate on_update = OnUpdate::set;
};

// Inserts the row, or updates the row of the same id or name in place. The
// columns must name `id`, `name` and `type`. A row of another type holding
// that id or name is never changed: ErrorText m_network045. The number of
// rows the database reports affected.
long long upsert_interface_row(const std::vector<RowColumn>& columns);
// The row of a bridge, VLAN or uplink: the twelve columns they share, in
// this order. `addresses` is how ip, network, gateway, group and netmask are
// updated (PPPoE uplinks keep stored ones the record does not have).
struct LanRow {
    json id, name, version, type, static_text, mac, ip, network, gateway, group, data, netmask;
};
long long upsert_lan_row(const LanRow& row, RowColumn::OnUpdate addresses = RowColumn::OnUpdate::set);
// The check of that upsert alone: ErrorText m_network045 when a row of
// another type than `type` holds the id or the name.
void check_row_kind(const json& id, const json& name, const json& type);

// The JSON text value is that text, anything else (null included) is not.
bool is_text(const json& value, std::string_view text);
// A text value as it is; null and non-texts as the empty text.
std::string text_of(const json& value);
// A row's column, null when the row has none.
json column(const json& row, const char* key);
// The value under `key`, or `fallback` when the map has no such key.
json field(const json& record, const char* key, const json& fallback);

// `name` as one shell word when it is a valid interface name; otherwise an
// error line (`definer`) and nothing, so no command runs with it.
std::optional<std::string> checked_word(Log& log, const std::string& name, const std::string& definer);

// `ifup` ("up") or `ifdown` ("down") on a record's interface. The name is
// checked first (an error line under `check_definer` and no command when it
// is unfit); a failure writes the command's error under "<name>.<verb>",
// unless it holds `quiet_when`.
struct LinkRun {
    bool done = false;
    std::string error;
};
LinkRun ifupdown(Log& log, std::string_view verb, const std::string& name, const std::string& check_definer,
                 std::string_view quiet_when = {}, double timeout = 10);

// Down (then the wait for the link to go), then up: the result of up.
template <typename Record>
bool restart_link(Record& record, const std::string& name) {
    if (record.down()) wait_for_down(name);
    return record.up();
}

// What depends on the LAN interfaces after one came or went: the interfaces
// file, then the DHCP and DNS configurations, then ARP watch. False when the
// DHCP server was not reprogrammed (the other steps still ran); another LAN
// the server left out is logged, and is the rebuild's to answer.
bool regenerate_lan_configuration();

// A member of a cloud description, `fallback` when it is no map or has none.
json description_member(const json& map, const char* key, const json& fallback = nullptr);
// A description as the debug line shows it: `data` decoded when it can be,
// and secret members masked.
json loggable_description(const json& interface_info);

// The id of a delete request (an integer or its text): ErrorText m_network012
// `refusal` for anything else, before any statement runs.
long long delete_request_id(const json& id, const char* refusal);
// ErrorText m_network010 "<id> does not exist".
library::helper::errors::ErrorText no_such_interface(long long id);

// An error text with each "%s" filled by the next value, in order.
std::string filled(std::string text, const std::vector<std::string>& values);

// A network's dotted netmask (255.255.255.0 for a /24).
std::string dotted_netmask(const platform::ipaddr::Network& network);

}  // namespace library::network::network::detail
