#pragma once
// The device registry: the node records, updates and removes its client
// devices here, keeps two records from holding one address, checks addresses
// against the networks the node serves, reports devices to the cloud's log
// service, publishes new devices in the key-value pool `active_device`, hands
// removals of an edge node's devices on to that edge, and has the firewall
// rebuilt when a request asks for it.
//
// Requests are maps of named arguments (the keyword arguments of the device
// operations). An operation that rebuilds the firewall derives the rebuild's
// record from the request's `parent` in place, so a caller that sends further
// sub-tasks from the same parent continues the chain of initiator ids.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "library/device/device.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"
#include "library/log/arpmessen.hpp"

namespace module::device {

using json = nlohmann::ordered_json;
using DeviceInstance = library::device::device::Device;
using RaiseError = library::helper::errors::Error;

class Device {
public:
    // The device event sender, the helper and the worker log, in this order.
    Device();

    // How long a device change waits for the firewall rebuild it sends (the
    // rebuild also expires after this long in the queue).
    static constexpr double rebuild_wait_seconds = 60;

    library::log::arpmessen::ArpMessenger arp;
    library::helper::helper::Helper helper;
    library::helper::logger::Log log;

    // --- address checks shared by the operations

    // Deletes the records of every site and node that hold `ip`, except those
    // of `mac` when both are given (a null or empty `mac` spares none). Each
    // record is built from its row's MAC, site and node and deleted without
    // force, so a static device keeps its address; for each deletion that
    // happened it logs the MAC and tells the cloud ("remove"). A failed
    // event is logged at error level and the clean-up goes on.
    void _check_for_repeated_ips(const json& ip, const json& mac = nullptr);

    // The address as the node's branch networks know it: `ip` itself when it
    // lies in an interface's `network` or in one of its `data`.`edge_networks`,
    // the address at the same position in `network` when it lies in the
    // interface's `edge_network` (nothing when that mapping fails; later rows
    // are not looked at), nothing when no row holds it. Rows are read anew at
    // each call, in the table's order. An `ip` that is no address text, or a
    // row reached before a match whose network or `data` cannot be read,
    // raises.
    std::optional<std::string> _check_ip_to_networks(const json& ip) const;

    // The address (without port) from which the WireGuard peer with this
    // public key connects, from the endpoints of every interface (the last
    // one shown counts); nothing without a key, a peer, an endpoint, or when
    // the listing fails.
    std::optional<std::string> _get_remote_device_public_ip(const json& public_key) const;

    // --- device operations

    // Stores the device of `mac` (site `site_id`, node `node_id`) with its
    // address: `ip` when given, else the neighbour table's address for the
    // MAC (on `interface` when given). The address must be an IPv4 or IPv6
    // address; it is stored in its canonical form. An existing record is
    // updated (its `name` only when one is given; `public_key` as given, null
    // included), after which other records that held the address are cleared;
    // a new one is stored and published in `active_device`. With
    // `is_device_request` the cloud is told ("new"). With `rebuild` the
    // firewall rebuild's result is the answer, else true; null when there is
    // no usable address or an existing record could not be stored. Raises
    // for a `mac` that is no text or no MAC, a true `ip` that is no text, ids
    // that are texts of no integer, a new record that could not be stored,
    // and a failed rebuild (or one asked for without `parent`).
    json upsert(json& kwargs);
    json upsert(json&& kwargs) { return upsert(kwargs); }

    // Deletes the device of `mac`, site and node (a static one only with
    // `force`); false when there is none or it is kept. With
    // `is_device_request` the cloud is told ("remove"). When both the node
    // and the site differ from this node's, the removal is handed on to the
    // edge node `node_id`. `rebuild` (true when absent) rebuilds the firewall,
    // whose result is then the answer, else true.
    json remove(json& kwargs);
    json remove(json&& kwargs) { return remove(kwargs); }

private:
    // The firewall rebuild for a device change, as a sub-task of the
    // request's `parent`, awaited for its result.
    static json rebuild_firewall(json& kwargs);
    // Tells the cloud about `record`; a failure is logged at error level.
    void announce(const std::string& event, const DeviceInstance& record, const json& user_id,
                  const json& public_key, const json& site_id, const json& node_id, const char* definer);
};

}  // namespace module::device
