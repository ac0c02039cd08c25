#pragma once
// The network facade the network tasks and the uplink address updates call:
// the cloud's private interface records turned into interfaces, uplinks and
// site address sets, the regeneration of everything made from the tables,
// and the remote-access VPN record.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "library/vpn/vpn.hpp"

namespace module::network {

using json = nlohmann::ordered_json;
using library::vpn::vpn::ClientVPN;

// A step of a private-network operation reported failure (it has logged
// why); the text names the step. Nothing after it was done.
class StepFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Network {
public:
    Network() = default;
    virtual ~Network() = default;

    // Keeps the configuration the cloud holds for a private interface as the
    // interface's configuration file: `results` (a map) with its `id` set to
    // the interface id as a number. Raises for an id that names no file and
    // for `results` that is no map; true once the file is written.
    virtual bool set_private_interface_configuration(const json& interface_id, const json& results);

    // The operations below take an event record whose payload `data` (a map,
    // or its JSON text) is the cloud's private interface record: `id` (a
    // whole number naming the interface) and `type`. A record that is no map,
    // or whose id names no interface, raises std::invalid_argument before
    // anything is written or called; a step that reports failure raises
    // StepFailed.

    // Stores the record as the interface's configuration file, then by
    // `type`: "bridge" (a GRE bridge when the name holds "gre"), "vlan",
    // "haport", "wan" and "pppoe" (the uplink with the record's fields,
    // saved; a new one brought up), "branch" (the branch site's address
    // set), "tunnel" and "pf-tunnel" (the site tunnel with the record's
    // columns and its `data`, saved and restarted); then the node's own site
    // set. Another type raises std::invalid_argument before the file is
    // written. True.
    virtual json upsert_private_network(json& kwargs);
    // Removes the bridge (GRE bridge), VLAN, uplink or site tunnel (its
    // destroy; an id of no tunnel raises std::invalid_argument) of the
    // record's id and its configuration file, then refreshes the node's site
    // set. A tunnel whose destroy reported failure is gone all the same: its
    // file and the site set follow before StepFailed names it. Another type
    // raises std::invalid_argument before anything is removed. True.
    virtual json delete_private_network(json& kwargs);
    // Regenerates the interfaces file, netplug, each marked uplink's routing
    // table, the node's site set, DHCP, DNS and ARP watch. True.
    virtual json rebuild(json& kwargs);
};

// The private interface record of an event record, its id made a number.
// Raises std::invalid_argument as described above.
json private_interface_record(const json& kwargs);

}  // namespace module::network
