// Edge tasks of the site tunnels: what a controller asks an edge bound to it
// to mirror. Both wait for the edge's answer and hand it back unchanged.

#include <stdexcept>
#include <variant>

#include "library/edge/edge.hpp"
#include "library/network/network.hpp"

namespace library::network::network {
EdgeAnswer send_edge_private_interface_upsert(const json& edge_id, const json& private_interface_id,
                                              const json& edge_private_interface_id) {
    const library::edge::edge::Edge edge;
    const json payload{{"controller_private_interface_id", private_interface_id},
                       {"edge_private_interface_id", edge_private_interface_id}};
    return std::get<library::edge::edge::TrackedAnswer>(
        edge.request_edge_task(edge_id, "network.upsert_private_interface", payload));
}

EdgeAnswer upsert_edge_vpn(const json& edge_id, const json& data) {
    if (!data.is_object()) throw std::invalid_argument("the edge VPN parameters are no map");
    // The relay is built first: its reads fail before the payload is made.
    const library::edge::edge::Edge edge;
    const json payload{{"host", data.value("host", json())},
                       {"localip", data.value("internal", json())},
                       {"remoteip", data.value("remote", json())},
                       {"key", data.value("key", json())},
                       {"port", data.value("port", json())},
                       {"public_key", data.value("public_key", json())},
                       {"private_key", data.value("private_key", json())},
                       {"title", data.value("description", json("-"))},
                       {"vpn_type", data.value("vpn_type", json("wireguard"))},
                       {"cloud_id", data.value("cloud_id", json())}};
    return std::get<library::edge::edge::TrackedAnswer>(
        edge.request_edge_task(edge_id, "vpn.configure_vpn", payload));
}

}  // namespace library::network::network
