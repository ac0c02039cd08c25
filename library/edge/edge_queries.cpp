// What of the controller's users, devices, groups, tags and rules concerns
// one edge, and the distribution of it to every edge.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "library/database/kvlink.hpp"
#include "library/edge/edge.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"

namespace library::edge::edge {
namespace {

// Hands back the reference it was given, so the check can stand in the header of a loop. Nothing
// is copied, so the argument must outlive that loop. Null counts as not a map and throws, while an
// empty map passes.
const json& checked_map(const json& object_list, const char* query) {
    if (!object_list.is_object())
        throw std::invalid_argument(std::string(query) + ": the objects are not a map");
    return object_list;
}

const json& checked_list(const json& value, const std::string& key) {
    if (!value.is_array()) throw std::invalid_argument("the members of " + key + " are not a list");
    return value;
}

// A list that takes each entry once, in the order first met.
class UniqueList {
public:
    // The set takes a copy of the text and reports whether it was new, and only then is the text
    // itself moved into the list. Adding a, b, a leaves [a, b].
    void add(std::string value) {
        if (seen_.insert(value).second) list_.push_back(std::move(value));
    }
    bool empty() const { return list_.empty(); }
    // Moves the list out but leaves the set filled, so the object is spent afterwards: a text
    // added before would still be refused although the list no longer holds it.
    json take() { return std::move(list_); }

private:
    std::unordered_set<std::string> seen_;
    json list_ = json::array();
};

// The text form an id is compared in: an integer as its decimal digits, a
// text unchanged; nothing for any other value.
std::optional<std::string> id_text(const json& id) {
    // 7 and "7" both give "7" and so match the map key "7", while "07" stays as it is and does
    // not. A fraction such as 7.0 or a boolean gives nothing, which contains() takes as no match.
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_integer()) return id.dump();
    return std::nullopt;
}

// Adds a member under a key the map does not hold yet (the keys come from
// another map), without the search for it that adding by key makes.
void append_member(json& map, const std::string& key, json value) {
    // The caller answers for the key being new, as a repeated one would be stored twice. The
    // members lie in one growing sequence, so pointers to earlier members may not survive this
    // call.
    map.get_ref<json::object_t&>().emplace_back(key, std::move(value));
}

// A null from owners_on_edge, meaning that nothing lies on the edge, gives an empty list here, so
// no rule end of that kind can match.
std::vector<std::string> keys_of(const json& map) {
    std::vector<std::string> keys;
    if (map.is_object())
        for (const auto& item : map.items()) keys.push_back(item.key());
    return keys;
}

bool contains(const std::vector<std::string>& list, const std::optional<std::string>& id) {
    return id && std::find(list.begin(), list.end(), *id) != list.end();
}

// The result lists of the rule filter, in their order; a rule goes into the
// list of its source type.
constexpr std::array<const char*, 5> kRuleLists = {"ip", "user", "device", "group", "tag"};

// Compares the exact spelling, so "User" is refused. generate_edge_rules relies on this check to
// use a source type as the key of a list it has already made.
bool offered_type(const json& type) {
    if (!type.is_string()) return false;
    const auto& text = type.get_ref<const std::string&>();
    return std::any_of(kRuleLists.begin(), kRuleLists.end(), [&](const char* name) { return text == name; });
}

const json& devices_of(const json& configuration) {
    const json& devices = configuration.at("Devices");
    if (!devices.is_object()) throw std::invalid_argument("the devices configuration holds no Devices map");
    return devices;
}

helper::logger::Log worker_log() {
    return helper::logger::Log(std::string(helper::settings::Paths::Logs::Tags::worker));
}

}  // namespace

// Turns a map of id to member list into owners whose members are already read, so that one reading
// can be tested against many edges. `networks` goes on to read_member; the tag queries set it,
// those for users and groups do not. Null members are dropped, but an owner left without members
// stays in the result.
std::vector<Edge::Owner> Edge::read_owners(const json& object_list, const char* query, bool networks) {
    std::vector<Owner> owners;
    for (const auto& [id, members] : checked_map(object_list, query).items()) {
        // The owner keeps a pointer to the key inside `object_list`, not a copy. The map must
        // therefore stay alive and unchanged for as long as the owners are used.
        Owner owner{&id, {}};
        for (const auto& member : checked_list(members, id))
            if (!member.is_null()) owner.members.push_back(read_member(member, networks));
        owners.push_back(std::move(owner));
    }
    return owners;
}

// Reads the values of the map and ignores its keys. Null values, devices without an address, are
// skipped.
std::vector<Edge::Member> Edge::read_devices(const json& object_list) {
    std::vector<Member> devices;
    for (const auto& item : checked_map(object_list, "get_edge_ips").items())
        if (!item.value().is_null()) devices.push_back(read_member(item.value(), false));
    return devices;
}

// Gives a map of owner id to the addresses its members have on the edge, or null when the edge has
// no entries or no owner has a member there. With owners 7 and 8, of which only 7 has members
// there, the result holds just the key 7.
json Edge::owners_on_edge(const std::vector<EdgeEntry>* entries, const std::vector<Owner>& owners) const {
    if (!entries) return nullptr;
    json on_edge = json::object();
    for (const auto& owner : owners) {
        UniqueList seen_members;
        for (const auto& member : owner.members)
            if (auto seen = member_on_edge(member, entries); seen && !seen->empty())
                seen_members.add(std::move(*seen));
        // Owners with nothing on the edge are left out altogether, because generate_edge_rules
        // takes the presence of a key as proof that the owner lies on the edge.
        if (!seen_members.empty()) append_member(on_edge, *owner.id, seen_members.take());
    }
    return on_edge.empty() ? json(nullptr) : on_edge;
}

// The same test as in owners_on_edge for a flat list of devices: one list of distinct addresses,
// or null instead of an empty list.
json Edge::devices_on_edge(const std::vector<EdgeEntry>* entries, const std::vector<Member>& devices) const {
    if (!entries) return nullptr;
    UniqueList addresses;
    for (const auto& device : devices)
        if (auto seen = member_on_edge(device, entries); seen && !seen->empty())
            addresses.add(std::move(*seen));
    return addresses.empty() ? json(nullptr) : addresses.take();
}

// Both arguments are worked out before the call, so a malformed map throws even when the edge has
// no entries.
json Edge::get_edge_users_or_groups(const json& edge_id, const json& object_list) const {
    return owners_on_edge(entries_of(edge_id), read_owners(object_list, "get_edge_users_or_groups", false));
}

json Edge::get_edge_ips(const json& edge_id, const json& object_list) const {
    return devices_on_edge(entries_of(edge_id), read_devices(object_list));
}

json Edge::get_edge_tag_members(const json& edge_id, const json& object_list) const {
    const auto tags = read_owners(object_list, "get_edge_tag_members", true);
    // The tag query takes the edge id as an integer, also from its text.
    const bool any_member =
        std::any_of(tags.begin(), tags.end(), [](const Owner& tag) { return !tag.members.empty(); });
    // With no member to look for, the answer is null before the edge id is converted or its
    // entries are looked up.
    if (!any_member) return nullptr;
    return owners_on_edge(entries_of(id_as_integer(edge_id)), tags);
}

// Picks from `rule_list` the rules whose two ends both lie on the edge and sorts them by source
// type. `users`, `groups` and `tags` are the results of owners_on_edge for this edge, of which
// just the keys count. A rule from user 7 to group 3 is kept when `users` has the key "7" and
// `groups` the key "3".
json Edge::generate_edge_rules(const json& edge_id, const json& users, const json& groups, const json& tags,
                               const json& rule_list) const {
    json edge_rules = json::object();
    // All five lists are made first, so the result has the same keys in the same order even when
    // no rule matches.
    for (const char* name : kRuleLists) edge_rules[name] = json::array();
    const auto user_id_list = keys_of(users);
    const auto group_id_list = keys_of(groups);
    const auto tag_id_list = keys_of(tags);

    // Whether one end of a rule lies on the edge; `rewrite` receives the
    // address the edge sees for a device end. An "ip" end is never tested.
    const auto end_holds = [&](const std::string& type, const json& id, std::optional<std::string>& rewrite) {
        if (type == "ip") return true;
        if (type == "user") return contains(user_id_list, id_text(id));
        if (type == "group") return contains(group_id_list, id_text(id));
        if (type == "tag") return contains(tag_id_list, id_text(id));
        // Only "device" is left here, since offered_type has let no other type through. A type
        // added to kRuleLists needs a branch of its own above, or its id would be tested as a
        // device address.
        rewrite = ip_belongs_to_edge(id, edge_id);
        return rewrite.has_value() && !rewrite->empty();
    };

    for (const auto& rule : checked_list(rule_list, "the rule list")) {
        const json& source_type = rule.at("source_type");
        const json& destination_type = rule.at("destination_type");
        // A rule with an unlisted type at either end is passed over without an error, whereas a
        // rule lacking one of the type keys throws.
        if (!offered_type(source_type) || !offered_type(destination_type)) continue;
        std::optional<std::string> source_address, destination_address;
        if (!end_holds(source_type.get<std::string>(), rule.at("source_id"), source_address)) continue;
        if (!end_holds(destination_type.get<std::string>(), rule.at("destination_id"), destination_address))
            continue;
        json& list = edge_rules[source_type.get<std::string>()];
        // An address is set here only for a device end that passed the test, so a rule without
        // device ends goes out unchanged.
        if (!source_address && !destination_address) {
            list.push_back(rule);
            continue;
        }
        // Device ends go out as the edge sees them, in a copy: the caller's
        // rules stay as they are for the next edge.
        json copy = rule;
        if (source_address) copy["source_id"] = *source_address;
        if (destination_address) copy["destination_id"] = *destination_address;
        list.push_back(std::move(copy));
    }
    return edge_rules;
}

Edge::WorkingMaps Edge::working_maps(const json& configuration) {
    const json& devices = devices_of(configuration);
    const json no_active;
    const json& active = devices.contains("active") ? devices.at("active") : no_active;

    // Look-ups by key go through indexes: a map of the configuration keeps
    // its members in order and finds a key by walking them.
    std::unordered_map<std::string_view, const json*> active_index;
    if (active.is_object())
        for (const auto& [mac, address] : active.items()) active_index.try_emplace(mac, &address);

    WorkingMaps maps{json::object(), json::object()};
    for (const auto& [user_id, records] : checked_map(configuration.at("Users"), "Users").items()) {
        json addresses = json::array();
        for (const auto& record : checked_list(records, user_id)) {
            // Tested inside the loop, so a missing active map is an error only once a user has a
            // device record to resolve.
            if (!active.is_object())
                throw std::invalid_argument("the devices configuration holds no active map");
            const json mac = record.value("mac", json(nullptr));
            const auto address =
                mac.is_string() ? active_index.find(mac.get_ref<const std::string&>()) : active_index.end();
            addresses.push_back(address == active_index.end() ? json(nullptr) : *address->second);
        }
        append_member(maps.users, user_id, std::move(addresses));
    }
    // Built after the loop above has ended, because adding users could move the members these
    // pointers refer to. The user lists must not change from here on.
    std::unordered_map<std::string_view, const json*> users_index;
    for (const auto& [user_id, addresses] : maps.users.items()) users_index.try_emplace(user_id, &addresses);

    for (const auto& [group_id, members] : checked_map(configuration.at("Groups"), "Groups").items()) {
        json addresses = json::array();
        for (const auto& member : checked_list(members, group_id)) {
            const json user_id = member.value("user_id", json(nullptr));
            // A missing, null, 0 or empty user id is skipped, and so is an id that is not among
            // the users. Number 7 is looked up as "7", the form of the map keys.
            if (!platform::json_text::truthy(user_id)) continue;
            const auto found =
                users_index.find(user_id.is_string() ? user_id.get<std::string>() : user_id.dump());
            if (found == users_index.end()) continue;
            for (const auto& address : *found->second) addresses.push_back(address);
        }
        append_member(maps.groups, group_id, std::move(addresses));
    }
    return maps;
}

// Sends each edge its own cut of the rules and members. The configuration is resolved and its
// addresses read once, then every edge is tested against that reading, its rules are filtered and
// the result is sent as a task. False means that there are no edges or that a newer run took over;
// malformed input throws.
bool Edge::update_edge_rules(json configuration, json rules_dictionary) const {
    if (!edges_ || edges_->empty()) return false;

    // A newer distribution, in this process or another, supersedes this one.
    auto counter = database::kvlink::RedisClient("config").connection();
    // INCR gives each run a number of its own. If this run gets 12 and another then gets 13, the
    // stored value no longer equals 12 and this run stops at its next check.
    const std::string generation =
        std::to_string(counter.execute_command({"INCR", kDistributionCounterKey}).get<long long>());
    // A counter that is gone or holds no text also counts as superseded, so in doubt the run stops
    // sending.
    const auto superseded = [&] {
        const json current = counter.execute_command({"GET", kDistributionCounterKey});
        return !(current.is_string() && current.get_ref<const std::string&>() == generation);
    };

    const json& devices = devices_of(configuration);
    const json no_devices = json::object();
    const json& local = devices.contains("local") ? devices.at("local") : no_devices;
    const json& guest = devices.contains("guest") ? devices.at("guest") : no_devices;
    const auto [users, groups] = working_maps(configuration);

    const json& tags = configuration.contains("Tags") ? configuration.at("Tags") : no_devices;
    const std::vector<std::int64_t> edge_ids = edges_->ids();
    // A missing list becomes null, not an empty list. generate_edge_rules throws on null, so the
    // caller has to supply both lists.
    const json allow =
        rules_dictionary.contains("allow") ? std::move(rules_dictionary["allow"]) : json(nullptr);
    const json deny = rules_dictionary.contains("deny") ? std::move(rules_dictionary["deny"]) : json(nullptr);

    // Every address and network is read once for all edges.
    const auto users_read = read_owners(users, "get_edge_users_or_groups", false);
    const auto local_read = read_devices(local);
    const auto guest_read = read_devices(guest);
    // These owners point at keys inside `users`, `groups` and `tags`, which therefore have to
    // outlive the loop below.
    const auto groups_read = read_owners(groups, "get_edge_users_or_groups", false);
    const auto tags_read = read_owners(tags, "get_edge_tag_members", true);

    for (const std::int64_t id : edge_ids) {
        const json edge_id = id;
        const auto* entries = edges_->find(id);
        json edge_users = owners_on_edge(entries, users_read);
        json edge_local = devices_on_edge(entries, local_read);
        json edge_guest = devices_on_edge(entries, guest_read);
        json edge_groups = owners_on_edge(entries, groups_read);
        json edge_tags = owners_on_edge(entries, tags_read);
        const bool nothing_on_edge =
            !platform::json_text::truthy(edge_users) && !platform::json_text::truthy(edge_local) &&
            !platform::json_text::truthy(edge_guest) && !platform::json_text::truthy(edge_groups) &&
            !platform::json_text::truthy(edge_tags);
        // An edge with no user, device, group or tag member is sent nothing, not even rules whose
        // ends are both of type "ip".
        if (nothing_on_edge) continue;

        json allow_rules = generate_edge_rules(edge_id, edge_users, edge_groups, edge_tags, allow);
        json deny_rules = generate_edge_rules(edge_id, edge_users, edge_groups, edge_tags, deny);
        json edge_configuration = json::object();
        edge_configuration["allow_rules"] = std::move(allow_rules);
        edge_configuration["deny_rules"] = std::move(deny_rules);
        // A kind with nothing on this edge is sent as null under its key, so the message always
        // carries the same seven keys.
        edge_configuration["users"] = std::move(edge_users);
        edge_configuration["guest"] = std::move(edge_guest);
        edge_configuration["local"] = std::move(edge_local);
        edge_configuration["groups"] = std::move(edge_groups);
        edge_configuration["tag"] = std::move(edge_tags);

        // Asked right before each send, after the filtering, to keep the time short in which a
        // newer run could start unnoticed. Edges already served keep what they got until the newer
        // run reaches them.
        if (superseded()) return false;
        json data = json::object();
        data["rules_list"] = std::move(edge_configuration);
        request_edge_task(edge_id, "firewall.update_internal_rules", data, true);
    }
    // True means that the loop reached its end; the results of the single sends are not looked at.
    return true;
}

// The thread owns the edge object and both maps, so the caller may let go of its own at once. The
// caller must join or detach the returned thread, since destroying a joinable one ends the
// process.
std::thread Edge::start_update_edge_rules(Edge edge, json configuration, json rules_dictionary) {
    return std::thread([edge = std::move(edge), configuration = std::move(configuration),
                        rules_dictionary = std::move(rules_dictionary)]() mutable {
        // An exception that leaves a thread's function would end the whole process, so failures of
        // the run are caught here.
        try {
            edge.update_edge_rules(std::move(configuration), std::move(rules_dictionary));
        } catch (const std::exception& error) {
            // Nobody waits for this thread: the log is the only place the
            // failure can be seen.
            worker_log().error(std::string("The rule distribution to the edges ended: ") + error.what(),
                               "Edge.update_edge_rules");
        }
    });
}

}  // namespace library::edge::edge
