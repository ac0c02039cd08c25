// The edge map and its two membership tests.

#include "library/edge/edge.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "library/database/kvlink.hpp"
#include "library/database/sqllink.hpp"

namespace library::edge::edge {
namespace {

namespace addr = platform::ipaddr;

// The tunnel rows that name an edge; a row whose `edge_node_id` is null,
// empty, "None" or "null" names none.
constexpr const char* kTunnelRowsQuery =
    "SELECT `network`, `edge_node_id`, `edge_network`, `data` FROM `network_interfaces` WHERE \n"
    "               (`type`='tunnel'  OR `type`='pf-tunnel') AND `edge_node_id`!='None' AND `edge_node_id` "
    "IS NOT NULL AND `edge_node_id`!='null' AND `edge_node_id`!=''";

// The result is a view into the caller's text, so that text must outlive it. Text made only of
// blanks gives an empty view.
std::string_view trimmed(std::string_view text) {
    // std::isspace is undefined for negative values, so a byte above 127 must pass through
    // unsigned char first.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Ends in one of three states: `network` set, `empty` with an error, or an error alone. Text that
// parse_network refuses with std::invalid_argument does not raise here, so one bad text does not
// stop an EdgeEntry from being built.
EdgeEntry::Reading read_network(const json& text) {
    EdgeEntry::Reading reading;
    if (text.is_null() || (text.is_string() && text.get_ref<const std::string&>().empty())) {
        reading.empty = true;
        reading.error = "no network given";
        return reading;
    }
    if (!text.is_string()) {
        reading.error = "not a network text: " + text.dump();
        return reading;
    }
    try {
        reading.network = addr::parse_network(text.get_ref<const std::string&>(), false);
    } catch (const std::invalid_argument& error) {
        reading.error = error.what();
    }
    return reading;
}

// Turns the stored reading error into an exception at the point of use. The reference points into
// `reading` and lives only as long as it does.
const addr::Network& network_of(const EdgeEntry::Reading& reading) {
    if (!reading.network) throw addr::AddressValueError(reading.error);
    return *reading.network;
}

std::optional<addr::Address> address_of(const json& text) {
    if (!text.is_string()) return std::nullopt;
    try {
        return addr::parse_address(text.get_ref<const std::string&>());
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// The address at the position of `address` in `source` taken in `target`;
// nothing when `target` is too small.
std::optional<std::string> mapped(const addr::Address& address, const addr::Network& source,
                                  const addr::Network& target) {
    const addr::uint128 position = address.value - source.first.value;
    // Compared with the size minus one because the full size of an IPv6 /0, 2^128, does not fit in
    // 128 bits.
    if (position > target.size_minus_one()) return std::nullopt;
    return addr::to_string(addr::Address{target.first.version, target.first.value + position});
}

// A missing or null `data` counts as an empty map. Text that is not JSON raises the parser's own
// error, and JSON other than a map raises std::invalid_argument.
json row_data(const json& row) {
    const json& data = row.contains("data") ? row.at("data") : json(nullptr);
    if (data.is_null()) return json::object();
    json decoded = data.is_string() ? json::parse(data.get_ref<const std::string&>()) : data;
    if (!decoded.is_object()) throw std::invalid_argument("the data of a tunnel row is not a map");
    return decoded;
}

EdgeEntry entry_of(const json& row) {
    const json internal = row.value("network", json(nullptr));
    const json edge_network = row.value("edge_network", json(nullptr));
    json data = row_data(row);
    json edge_networks = data.contains("edge_networks") ? data["edge_networks"] : json::array();
    if (!edge_networks.is_array())
        throw std::invalid_argument("the edge_networks of a tunnel row are no list");
    const bool no_edge_network =
        edge_network.is_null() ||
        (edge_network.is_string() && edge_network.get_ref<const std::string&>().empty());
    // The column's network goes after those listed in `data`. The order matters, because the
    // membership tests map tunnel addresses into the first suitable network of this list.
    if (!no_edge_network) edge_networks.push_back(edge_network);
    return EdgeEntry(internal, std::move(edge_networks));
}

}  // namespace

std::int64_t id_as_integer(const json& id) {
    // Must come before the next test: is_number_integer() is also true for unsigned values, and
    // one above INT64_MAX would turn negative in the conversion.
    if (id.is_number_unsigned() && id.get<std::uint64_t>() > INT64_MAX)
        throw std::invalid_argument("not an integer id: " + id.dump());
    if (id.is_number_integer()) return id.get<std::int64_t>();
    if (!id.is_string()) throw std::invalid_argument("not an integer id: " + id.dump());
    std::string_view text = trimmed(id.get_ref<const std::string&>());
    // std::from_chars reads a leading minus but not a plus, so the plus is dropped by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    // Parsing must also reach the end of the text, so "12a" is refused although 12 was read; a
    // number too large for 64 bits comes back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("not an integer id: " + id.dump());
    return value;
}

EdgeEntry::EdgeEntry(json internal, json edge_networks)
    : internal_(std::move(internal)), edge_networks_(std::move(edge_networks)) {
    if (!edge_networks_.is_array()) edge_networks_ = json::array();
    internal_reading_ = read_network(internal_);
    // Readings are added in list order, so reading i belongs to text i of `edge_networks_`.
    for (const auto& network : edge_networks_) edge_network_readings_.push_back(read_network(network));
}

void EdgeMap::store(std::int64_t id, std::vector<EdgeEntry> entries) {
    if (auto known = index_.find(id); known != index_.end()) {
        edges_[known->second].entries = std::move(entries);
        return;
    }
    // The index keeps positions rather than pointers, so it stays valid when `edges_` grows. The
    // size is taken before the push and is therefore the new element's position.
    index_.emplace(id, edges_.size());
    edges_.push_back(Bound{id, std::move(entries)});
}

// The pointer leads into the map's own storage; a later store() may invalidate it.
const std::vector<EdgeEntry>* EdgeMap::find(std::int64_t id) const {
    const auto known = index_.find(id);
    return known == index_.end() ? nullptr : &edges_[known->second].entries;
}

std::vector<std::int64_t> EdgeMap::ids() const {
    std::vector<std::int64_t> ids;
    ids.reserve(edges_.size());
    for (const auto& bound : edges_) ids.push_back(bound.id);
    return ids;
}

Edge::Edge() {
    json node_id = database::kvlink::RedisClient("config").connection().json_get("credential", "node_id");
    json rows;
    {
        // The connection goes back to the pool before any row is looked at.
        database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(kTunnelRowsQuery);
        rows = block.cursor().json();
    }
    *this = Edge(std::move(node_id), rows);
}

// A row naming "4,7" stores the same entry under both ids. If a later row names 7 again, its entry
// replaces the earlier one for 7, while 4 keeps the first. An exception from a malformed row ends
// the construction.
Edge::Edge(json node_id, const json& tunnel_rows) : node_id_(std::move(node_id)) {
    EdgeMap map;
    if (tunnel_rows.is_array()) {
        for (const auto& row : tunnel_rows) {
            const std::string ids = row.at("edge_node_id").get<std::string>();
            std::size_t start = 0;
            for (;;) {
                const std::size_t comma = ids.find(',', start);
                const std::string_view piece = std::string_view(ids).substr(
                    start, comma == std::string::npos ? ids.npos : comma - start);
                // "4,,7" and "4,": an empty piece names no edge.
                if (!trimmed(piece).empty())
                    map.store(id_as_integer(json(std::string(piece))), {entry_of(row)});
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }
    // An empty map leaves `edges_` unset, which keeps the promise of edges() that a present map
    // has at least one edge.
    if (!map.empty()) edges_ = std::move(map);
}

const std::vector<EdgeEntry>* Edge::entries_of(const json& edge_id) const {
    if (!edges_ || !edge_id.is_number_integer()) return nullptr;
    // Without this check a huge unsigned id would wrap to a negative one and could match a
    // different edge.
    if (edge_id.is_number_unsigned() && edge_id.get<std::uint64_t>() > INT64_MAX) return nullptr;
    return edges_->find(edge_id.get<std::int64_t>());
}

std::optional<std::string> Edge::address_on_edge(const addr::Address& address, const std::string& ip,
                                                 const std::vector<EdgeEntry>& entries) const {
    for (const auto& entry : entries) {
        const auto& internal = entry.internal_reading();
        if (!internal.empty && network_of(internal).contains(address)) {
            // An address of the tunnel network: its place in the first edge
            // network large enough; the edge networks are not tested directly.
            for (const auto& edge_network : entry.edge_network_readings()) {
                if (!edge_network.network) continue;
                if (auto answer = mapped(address, *internal.network, *edge_network.network)) return answer;
            }
            continue;
        }
        for (const auto& edge_network : entry.edge_network_readings())
            if (!edge_network.empty && network_of(edge_network).contains(address)) return ip;
    }
    return std::nullopt;
}

Edge::Member Edge::read_member(const json& value, bool networks) {
    Member member;
    // Only a pointer is kept, so the JSON value must outlive the Member.
    member.value = &value;
    if (!value.is_string()) return member;
    const std::string& text = value.get_ref<const std::string&>();
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        member.address = address_of(value);
        return member;
    }
    if (!networks) return member;
    try {
        member.network = addr::parse_network(text, false);
        member.written = addr::parse_address(std::string_view(text).substr(0, slash));
    } catch (const std::invalid_argument&) {
        // Parsing the address may fail after the network was set. Clearing the network keeps the
        // rule that `network` is never present without `written`, which network_on_edge
        // dereferences unchecked.
        member.network.reset();
    }
    return member;
}

std::optional<std::string> Edge::network_on_edge(const Member& member,
                                                 const std::vector<EdgeEntry>& entries) const {
    const addr::Network& wanted = *member.network;
    const std::string& text = member.value->get_ref<const std::string&>();
    for (const auto& entry : entries) {
        const auto& internal = entry.internal_reading();
        if (!internal.empty && network_of(internal).contains(wanted)) {
            const auto& edge_networks = entry.edge_network_readings();
            // Unlike address_on_edge, only the first edge network is considered; if it is
            // unreadable or too small, the search moves to the next entry.
            if (edge_networks.empty() || !edge_networks.front().network) continue;
            // The address as written (host bits kept) moves to the first
            // edge network; the prefix text stays as given.
            auto answer = mapped(*member.written, *internal.network, *edge_networks.front().network);
            if (!answer) continue;
            const auto slash = text.rfind('/');
            // There is no slash when network_belongs_to_edge passes a plain address, and the
            // answer then carries no prefix either.
            return slash == std::string::npos ? *answer : *answer + "/" + text.substr(slash + 1);
        }
        for (const auto& edge_network : entry.edge_network_readings())
            if (network_of(edge_network).contains(wanted)) return text;
    }
    return std::nullopt;
}

// A null `entries` means the edge is unknown. A member that could be read neither as network nor
// as address also gives nothing.
std::optional<std::string> Edge::member_on_edge(const Member& member,
                                                const std::vector<EdgeEntry>* entries) const {
    if (!entries) return std::nullopt;
    if (member.network) return network_on_edge(member, *entries);
    if (member.address)
        return address_on_edge(*member.address, member.value->get_ref<const std::string&>(), *entries);
    return std::nullopt;
}

std::optional<std::string> Edge::ip_belongs_to_edge(const json& ip, const json& edge_id) const {
    return member_on_edge(read_member(ip, false), entries_of(edge_id));
}

std::optional<std::string> Edge::network_belongs_to_edge(const json& network, const json& edge_id) const {
    const auto* entries = entries_of(edge_id);
    if (!entries) return std::nullopt;
    Member member = read_member(network, true);
    if (member.address) {
        // A network text without a prefix is one address wide; it is
        // answered without one.
        member.network = addr::Network{*member.address, member.address->width()};
        member.written = member.address;
    }
    if (!member.network) return std::nullopt;
    return network_on_edge(member, *entries);
}

}  // namespace library::edge::edge
