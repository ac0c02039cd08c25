// Edge tasks: built from the four-key map and handed to the edge transport
// of the message handler.

#include <stdexcept>

#include "library/edge/edge.hpp"
#include "library/helper/communication.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"

namespace library::edge::edge {
namespace {

using helper::communication::CommunicationHandler;
using helper::communication::Task;
using platform::json_text::truthy;

constexpr const char* kStaticDefiner = "Edge.add_static_device";

helper::logger::Log worker_log() {
    return helper::logger::Log(std::string(helper::settings::Paths::Logs::Tags::worker));
}

}  // namespace

// The receiver arrives as an integer and the sender is converted to one here, so both ids have the
// same form in the task. `data` goes in as given and may be null, as in update_edge_dns.
json Edge::task_params(std::int64_t receiver, const std::string& method, const json& data) const {
    json params = json::object();
    params["receiver_id"] = receiver;
    params["sender_id"] = id_as_integer(node_id_);
    params["method"] = method;
    params["data"] = data;
    return params;
}

// Shared by adding and removing, so both describe a device in the same shape. `interface` may be
// null and is then sent as null.
json Edge::static_tag_data(const std::string& mac, const std::string& ip, const json& interface) const {
    json data = json::object();
    data["mac"] = mac;
    data["tag"] = "static";
    data["data"] = json::object();
    data["data"]["ip"] = ip;
    data["data"]["interface"] = interface;
    return data;
}

// `async_task` picks the way of sending: a plain hand-over, or a tracked one whose answer becomes
// the result. The edge id may be an integer or its decimal text.
EdgeTaskResult Edge::request_edge_task(const json& edge_id, const std::string& method, const json& data_dict,
                                       bool async_task) const {
    const Task task(task_params(id_as_integer(edge_id), method, data_dict));
    if (async_task) return CommunicationHandler::task_to_message(task);
    return CommunicationHandler::tracked_task_to_message(task);
}

// The task carries no data, and the results of the sends are not looked at: true means that there
// were edges to send to.
bool Edge::update_edge_dns() const {
    if (!edges_ || edges_->empty()) return false;
    for (const std::int64_t id : edges_->ids())
        request_edge_task(id, "system.set_dns_servers", nullptr, true);
    return true;
}

// Looks for the address in three places, each tried only when the one before gave nothing: the
// device data, the database, then a look-up by MAC on this node. The address must also belong to
// the edge, otherwise no task is sent and the result is false.
bool Edge::add_static_device(const std::string& mac, const json& data, const json& site_id,
                             const json& node_id) const {
    // A node id given as decimal text names the same edge as the integer.
    const std::int64_t edge = id_as_integer(node_id);
    worker_log().info(json::array({mac, data}), kStaticDefiner);
    if (!data.is_object()) throw std::invalid_argument("the device data is not a map");
    json assigned = data.value("ip", json(nullptr));
    const json interface = data.value("interface", json(nullptr));
    // An empty text counts as no address, just like a missing key. The site id is converted only
    // here, so it does not matter when the data holds an address.
    if (!truthy(assigned))
        assigned = helper::helper::Helper().get_ip_by_mac_from_db(mac, id_as_integer(site_id), edge);
    if (!truthy(assigned)) {
        const auto neighbour = helper::helper::Helper::get_ip_by_mac(mac);
        assigned = neighbour ? json(*neighbour) : json(nullptr);
    }
    if (!truthy(assigned)) {
        worker_log().error("NO IP FOR DEVICE " + mac + " GIVEN AND NONE FOUND IN SYSTEM", kStaticDefiner);
        return false;
    }
    // The task carries the address as the edge sees it, which may differ from the one found above.
    const auto seen = ip_belongs_to_edge(assigned, edge);
    if (!seen || seen->empty()) return false;
    const Task task(task_params(edge, "device.add_tag", static_tag_data(mac, *seen, interface)));
    return CommunicationHandler::task_to_message(task);
}

// Unlike add_static_device, this searches for no address: without an "ip" in the data it returns
// false. Data that is no map is treated the same way and does not throw.
bool Edge::remove_static_device(const std::string& mac, const json& data, const json& /*site_id*/,
                                const json& node_id) const {
    const std::int64_t edge = id_as_integer(node_id);
    const bool given = data.is_object() && !data.empty();
    const json address = given ? data.value("ip", json(nullptr)) : json(nullptr);
    const json interface = given ? data.value("interface", json(nullptr)) : json(nullptr);
    if (!truthy(address)) return false;
    // The same translation as when the tag was added, so that the edge is given the address in the
    // form it received then.
    const auto seen = ip_belongs_to_edge(address, edge);
    if (!seen || seen->empty()) return false;
    const Task task(task_params(edge, "device.remove_tag", static_tag_data(mac, *seen, interface)));
    return CommunicationHandler::task_to_message(task);
}

// Needs no address, so there is no test of whether the device lies on the edge; the MAC alone
// names it.
bool Edge::remove_device(const std::string& mac, const json& /*site_id*/, const json& node_id) const {
    json data = json::object();
    data["mac"] = mac;
    data["force"] = true;
    const Task task(task_params(id_as_integer(node_id), "device.remove", data));
    return CommunicationHandler::task_to_message(task);
}

}  // namespace library::edge::edge
