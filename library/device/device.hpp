#pragma once
// The record of one client device: a row of the MySQL table `device`, found
// by MAC address, site and node, with the device's tags in `device_tag`.
//
// A record is looked up when it is built. Its data attributes are plain
// values that the caller reads and assigns; upsert() stores them, delete_()
// removes the stored row. Every statement binds its values as parameters.
// All records write to one logger (the worker log).

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace library::device::device {

using json = nlohmann::ordered_json;

// A value that is no MAC address.
class MacAddressError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class Device {
public:
    // The normalised MAC: six pairs of hexadecimal digits joined by ":" or by
    // "-" (one separator throughout), in any case, give the lower-case pairs
    // joined by ":". Anything else, the empty text and non-text included,
    // raises MacAddressError.
    static std::string format_mac(const json& mac);

    // Looks the stored record up: by MAC, site and node (a null id matches a
    // stored null), or, when both ids are null, by MAC alone (the row with the
    // lowest id, whose site and node the record then takes). The ids are
    // integers or null; anything else raises std::invalid_argument. The MAC
    // is taken as given. A failure of the database raises.
    explicit Device(const std::string& device_mac, const json& site_id = nullptr,
                    const json& node_id = nullptr);
    // The stored record of the row with this id; nothing when there is none.
    // A failure of the database raises.
    static std::optional<Device> stored(long long row_id);

    // True when a stored record was found when the record was built, or once
    // upsert() has stored it.
    bool exists = false;

    // The data attributes: as stored when found; otherwise `mac` is the MAC
    // given, `site_id` and `node_id` the ids given, the rest null. upsert()
    // stores them as they are: null clears the stored value, and a value that
    // is neither text nor null is stored as its JSON text.
    json mac;
    json ip;
    json name;
    json public_key;
    json site_id;
    json node_id;

    // Stores the record: updates the row found (or stored) before, else
    // inserts it (a row that another writer stored meanwhile for the same
    // MAC, site and node is updated instead). True when stored; a statement
    // the database refuses is logged at error level and gives false.
    bool upsert();

    // Deletes the stored row and the device's tags. Without `force` a device
    // that carries the tag "static" (for its MAC, site and node) is kept.
    // True when a row was deleted; false when there is none, when it is
    // kept, or when the database refuses (logged at error level).
    bool delete_(bool force = false);

    // Stores the tag with its data (as JSON text) for the device's MAC under
    // the given site and node, replacing that device's row of the same tag.
    // `local_device` (the device belongs to this node) does not change what
    // is stored. True when stored; a refusal is logged and gives false.
    bool add_tag(const std::string& tag, const json& data, const json& site_id, const json& node_id,
                 bool local_device);
    // Removes the tag of the device (its MAC, site and node). True when a row
    // was removed. `local_device` as for add_tag.
    bool remove_tag(const std::string& tag, bool local_device);

    // The device's tags: tag name to tag data (decoded from its JSON text;
    // text that is no JSON stays text). Read from the table at each call.
    json tags() const;

    // The attribute map: the data attributes by name, in the order above.
    // This is the form in which a record leaves the process (task results).
    json attributes() const;

private:
    Device() = default;
    void take_row(const json& row);

    std::optional<long long> row_id_;
};

// A record as a JSON value: its attribute map.
void to_json(json& out, const Device& device);

}  // namespace library::device::device
