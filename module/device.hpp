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
#include <vector>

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

    // --- login and logout
    // Both take the task's event record; its `payload`.`data` holds `mac`
    // and `ip` (texts) and `rebuild`. They start the flush of the tracked
    // connections of `ip` in the background and answer whether that start
    // succeeded; an `ip` that is no IPv4 or IPv6 address is not flushed
    // (false). When `rebuild` is true the firewall is rebuilt afterwards, as
    // a sub-task of the event record (rewritten in place), and awaited.
    // Missing payload data, a `mac` or `ip` that is no text, and a failed
    // rebuild raise. They differ only in their start line.
    json login(json& kwargs);
    json login(json&& kwargs) { return login(kwargs); }
    json logout(json& kwargs);
    json logout(json&& kwargs) { return logout(kwargs); }

    // --- tags
    // How long a tag change waits for the firewall rebuild it sends.
    static constexpr double tag_rebuild_wait_seconds = 30;

    // Tags the device (`payload`.`data`: `mac`, `tag`, `data` with `ip` and
    // `subnet`, `site_id`, `node_id`) "static" or "bypass". The address must
    // lie in a branch network; it is stored in the form the check gives. A
    // device without record is recorded first (with a rebuild). A static
    // address held by a static tag of the same site and node is refused;
    // a static tag of another node's device is handed to that edge node. A
    // static tag without `subnet` takes the subnet of this node's bridge or
    // VLAN that holds the address; one without either id is this node's.
    // True once stored and rebuilt; false when the record refuses the tag.
    // Every other failure raises.
    json add_tag(json& kwargs);
    json add_tag(json&& kwargs) { return add_tag(kwargs); }
    // Removes the tag `tag` of the device (withdrawing a static tag from the
    // edge node of another node's device) and rebuilds the firewall: true.
    json remove_tag(json& kwargs);
    json remove_tag(json&& kwargs) { return remove_tag(kwargs); }
    // The records of the devices carrying `payload`.`data`.`tag`, one per
    // tag row of any site and node, built from the MAC as stored; nothing
    // when no device carries it.
    std::optional<std::vector<DeviceInstance>> get_devices_by_tag(const json& kwargs) const;

    // --- queries
    // One record per row of the device table, built from the MAC as stored.
    std::vector<DeviceInstance> get_all_device_objects() const;
    // The `ip` of the data of every static tag of the site and node (null
    // for data without one), in row order, repeats kept. Data that is no
    // JSON object raises.
    json get_list_of_static_ips(const json& site_id, const json& node_id) const;
    // The attribute map of the device of `payload`.`data` (`mac`, `site_id`,
    // `node_id`), or null when it is not recorded. Never raises: a failure
    // is logged at error level and answered with null.
    json get_device(const json& kwargs);

private:
    // The firewall rebuild for a device change, as a sub-task of the
    // request's `parent`, awaited for its result.
    static json rebuild_firewall(json& kwargs);
    // The same as a sub-task of `parent` itself, expiring and awaited after
    // `seconds`.
    static json rebuild_firewall_from(json& parent, double seconds);
    // The tag's part of add_tag, after the record exists: true when the tag
    // was stored (and handed to the edge where it belongs).
    bool store_tag(DeviceInstance& record, const json& tag, const std::string& validated_ip,
                   const json& subnet, const json& site_id, const json& node_id, bool local_device);
    json flush_connections(json& kwargs, const std::string& message, const char* definer);
    // Tells the cloud about `record`; a failure is logged at error level.
    void announce(const std::string& event, const DeviceInstance& record, const json& user_id,
                  const json& public_key, const json& site_id, const json& node_id, const char* definer);
};

}  // namespace module::device
