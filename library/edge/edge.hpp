#pragma once
// The controller's link to the edge nodes bound to its site tunnels.
//
// An Edge reads, once when it is built, this node's id and the tunnel rows
// that name an edge, and keeps them as the edge map: for each edge, the
// network of the controller's tunnel interface bound to it (`internal`) and
// the networks on the edge's own side (`edge_networks`). An address of the
// tunnel network stands, on the edge, for the address at the same position
// in the edge's first network; an address of an edge network is the same on
// both sides. On top of the map it hands edge tasks to the edge transport of
// the message handler, finds which users, devices, groups and tags lie on an
// edge, filters firewall rules down to one edge, and distributes them.
//
// The object is read-only once built, so several threads may share it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ipaddr.hpp"

namespace library::edge::edge {

using json = nlohmann::ordered_json;

// One edge entry: the tunnel interface's network as stored (text, or null)
// and the list of network texts on the edge's side.
class EdgeEntry {
public:
    EdgeEntry(json internal, json edge_networks);

    const json& internal() const { return internal_; }
    const json& edge_networks() const { return edge_networks_; }

    // The same texts read once, for the membership tests. A text that is no
    // network keeps its reading error, raised when a test needs it.
    struct Reading {
        std::optional<platform::ipaddr::Network> network;
        std::string error;   // why there is no network (empty when there is one)
        bool empty = false;  // null or empty text
    };
    const Reading& internal_reading() const { return internal_reading_; }
    const std::vector<Reading>& edge_network_readings() const { return edge_network_readings_; }

    friend bool operator==(const EdgeEntry& a, const EdgeEntry& b) {
        return a.internal_ == b.internal_ && a.edge_networks_ == b.edge_networks_;
    }

private:
    json internal_;
    json edge_networks_;
    Reading internal_reading_;
    std::vector<Reading> edge_network_readings_;
};

// Integer edge id to its list of entries, in the order in which each id was
// first stored; storing an id again replaces its list but keeps its place.
class EdgeMap {
public:
    struct Bound {
        std::int64_t id;
        std::vector<EdgeEntry> entries;
    };

    void store(std::int64_t id, std::vector<EdgeEntry> entries);
    const std::vector<EdgeEntry>* find(std::int64_t id) const;
    std::vector<std::int64_t> ids() const;
    const std::vector<Bound>& in_order() const { return edges_; }
    bool empty() const { return edges_.empty(); }
    std::size_t size() const { return edges_.size(); }

private:
    std::vector<Bound> edges_;
    std::unordered_map<std::int64_t, std::size_t> index_;
};

// The answer of a hand-off that waits: the TaskStatus of the edge's run and
// its error text.
using TrackedAnswer = std::pair<int, std::optional<std::string>>;
// What request_edge_task gives: true/false for send and go on, the edge's
// answer for send and wait.
using EdgeTaskResult = std::variant<bool, TrackedAnswer>;

// The store key of the distribution counter (pool "config"): each
// distribution takes the next number, and one that finds a newer number
// before a hand-off stops.
inline constexpr const char* kDistributionCounterKey = "edge_rules_distribution";

// An integer id of an integer or of its decimal text (blanks around it
// allowed); anything else raises std::invalid_argument.
std::int64_t id_as_integer(const json& id);

class Edge {
public:
    // Reads `node_id` of the `credential` document (pool "config") and the
    // tunnel rows that name an edge. Store failures and malformed rows raise.
    Edge();
    // The same map from rows already read (`network`, `edge_node_id`,
    // `edge_network`, `data` each); null rows count as none.
    Edge(json node_id, const json& tunnel_rows);

    // This node's id as stored (number or text), or null without credential.
    const json& node_id() const { return node_id_; }
    // The edge map, or nothing when no tunnel names an edge (never empty).
    const std::optional<EdgeMap>& edges() const { return edges_; }

    // --- membership tests (nothing: not on that edge; no store is read)
    // `edge_id` is looked up unchanged: only an integer finds an edge. A
    // value that is no address (network) text answers nothing; a network of
    // the edge map that cannot be read raises.
    std::optional<std::string> ip_belongs_to_edge(const json& ip, const json& edge_id) const;
    std::optional<std::string> network_belongs_to_edge(const json& network, const json& edge_id) const;

    // --- membership queries: what of `object_list` lies on the edge, as the
    // edge sees it; null when nothing does. `object_list` must be a map.
    // Users or groups: id -> list of addresses (null entries skipped).
    json get_edge_users_or_groups(const json& edge_id, const json& object_list) const;
    // Devices: MAC -> address; gives the list of addresses.
    json get_edge_ips(const json& edge_id, const json& object_list) const;
    // Tags: id -> members (addresses, or networks with "/"); `edge_id` is
    // converted to an integer first.
    json get_edge_tag_members(const json& edge_id, const json& object_list) const;

    // The rule field maps of `rule_list` that concern the edge, by source
    // type: {ip, user, device, group, tag}. Device ends are rewritten to the
    // address the edge sees, in copies; `rule_list` is never changed.
    json generate_edge_rules(const json& edge_id, const json& users, const json& groups, const json& tags,
                             const json& rule_list) const;

    // Hands every edge that has users, local or guest devices, groups or
    // tags on it one "firewall.update_internal_rules" task. `configuration`
    // is the devices configuration; `rules_dictionary` holds `allow` and
    // `deny`, lists of rule field maps. Both are owned by the call, so it
    // may run on a thread of its own. False without edges, or when a newer
    // distribution has started meanwhile (it then stops before its next
    // hand-off); true once every edge is handled.
    bool update_edge_rules(json configuration, json rules_dictionary) const;

    // The working maps of a distribution: user id -> the addresses `active`
    // holds for the user's device records (null for a MAC that is not
    // active), and group id -> its members' lists joined in member order.
    struct WorkingMaps {
        json users;
        json groups;
    };
    static WorkingMaps working_maps(const json& configuration);

    // Runs update_edge_rules on a thread of its own that owns the object and
    // both inputs; an error that ends the distribution is logged there.
    static std::thread start_update_edge_rules(Edge edge, json configuration, json rules_dictionary);

    // --- edge tasks
    // One "system.set_dns_servers" task to every edge; false without edges.
    bool update_edge_dns() const;
    // The static tag on the edge `node_id` for the device: its address from
    // `data` (`ip`), else the device table, else the neighbour table.
    bool add_static_device(const std::string& mac, const json& data, const json& site_id,
                           const json& node_id) const;
    bool remove_static_device(const std::string& mac, const json& data, const json& site_id,
                              const json& node_id) const;
    // "device.remove" with force to `node_id`, edge or not.
    bool remove_device(const std::string& mac, const json& site_id, const json& node_id) const;
    // One task to `edge_id`: send and go on when `async_task`, else send and
    // wait for the edge's answer.
    EdgeTaskResult request_edge_task(const json& edge_id, const std::string& method,
                                     const json& data_dict = nullptr, bool async_task = false) const;

private:
    // An address or network text of a query's input, read once, so that a
    // distribution reads each text once for all edges.
    struct Member {
        const json* value = nullptr;                       // as given
        std::optional<platform::ipaddr::Address> address;  // when it is an address text
        std::optional<platform::ipaddr::Network> network;  // when it is a network text with "/"
        std::optional<platform::ipaddr::Address> written;  // that network's address, host bits kept
    };
    // A user, group or tag with its members.
    struct Owner {
        const std::string* id = nullptr;
        std::vector<Member> members;
    };
    // `networks`: a text with "/" is read as a network (tags), else as no address.
    static Member read_member(const json& value, bool networks);
    static std::vector<Owner> read_owners(const json& object_list, const char* query, bool networks);
    static std::vector<Member> read_devices(const json& object_list);

    const std::vector<EdgeEntry>* entries_of(const json& edge_id) const;
    std::optional<std::string> address_on_edge(const platform::ipaddr::Address& address,
                                               const std::string& ip,
                                               const std::vector<EdgeEntry>& entries) const;
    std::optional<std::string> network_on_edge(const Member& member,
                                               const std::vector<EdgeEntry>& entries) const;
    std::optional<std::string> member_on_edge(const Member& member,
                                              const std::vector<EdgeEntry>* entries) const;
    json owners_on_edge(const std::vector<EdgeEntry>* entries, const std::vector<Owner>& owners) const;
    json devices_on_edge(const std::vector<EdgeEntry>* entries, const std::vector<Member>& devices) const;
    json task_params(std::int64_t receiver, const std::string& method, const json& data) const;
    json static_tag_data(const std::string& mac, const std::string& ip, const json& interface) const;

    json node_id_;
    std::optional<EdgeMap> edges_;
};

}  // namespace library::edge::edge
