/*
 * Keeps device records and their tags in the tables device and device_tag. A Device is loaded by
 * MAC, site and node or by row id; upsert and delete_ then write it back, keeping row_id_ and
 * exists in step with the table. Tags are tied to a device by the same three values, not by row
 * id, so changing any of them on the object changes which tags it finds. Each operation opens its
 * own client and block, so the connection returns to the pool when the method ends.
 */
#include "library/device/device.hpp"

#include <cctype>

#include "library/database/sqllink.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"

namespace library::device::device {
namespace {

using database::sqllink::DatabaseError;
using database::sqllink::SQLClient;

constexpr const char* kColumns = "id, mac, ip, name, public_key, site_id, node_id";
// The rows of one device: its MAC, site and node, a null id matching null.
constexpr const char* kSameDevice = "mac = %s AND site_id <=> %s AND node_id <=> %s";

// The logger every record writes to, made once (building a logger touches
// the log folder).
helper::logger::Log& record_log() {
    static helper::logger::Log log{std::string(helper::settings::Paths::Logs::Tags::worker)};
    return log;
}

json id_value(const json& id, const char* what) {
    // Booleans and fractional numbers are refused, even 1.0. The exception is invalid_argument,
    // which the DatabaseError handlers below do not catch.
    if (id.is_null() || id.is_number_integer() || id.is_number_unsigned()) return id;
    throw std::invalid_argument(std::string("the ") + what +
                                " id of a device must be an integer or null, not " +
                                platform::json_text::compact(id));
}

// A stored text column from an attribute: text and null as they are, any
// other value as its JSON text.
json column_text(const json& value) {
    if (value.is_null() || value.is_string()) return value;
    return platform::json_text::compact(value);
}

}  // namespace

std::string Device::format_mac(const json& mac) {
    // Always throws; the string return type only lets the checks below write "return refuse()".
    const auto refuse = [&]() -> std::string {
        throw MacAddressError("not a MAC address: " + platform::json_text::compact(mac));
    };
    if (!mac.is_string()) return refuse();
    const std::string& text = mac.get_ref<const std::string&>();
    // Six pairs of digits and five separators make 17 characters.
    if (text.size() != 17) return refuse();
    // The third character fixes the separator for the whole text: "AA-BB-CC-DD-EE-FF" becomes
    // "aa:bb:cc:dd:ee:ff", while a mix of ":" and "-" is refused.
    const char separator = text[2];
    if (separator != ':' && separator != '-') return refuse();
    // Prefilled with colons, so the loop writes only the digits and leaves the separator places
    // alone.
    std::string normalised(17, ':');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The character functions need a non-negative value, which a plain char above 127 may not
        // be.
        const auto c = static_cast<unsigned char>(text[i]);
        // True at positions 2, 5, 8, 11 and 14, where the separators stand.
        if (i % 3 == 2) {
            if (c != static_cast<unsigned char>(separator)) return refuse();
        } else if (std::isxdigit(c)) {
            normalised[i] = static_cast<char>(std::tolower(c));
        } else {
            return refuse();
        }
    }
    return normalised;
}

// The MAC is searched as given, without going through format_mac. When no row matches, the object
// keeps the values passed in and has no row id.
Device::Device(const std::string& device_mac, const json& site_id, const json& node_id)
    : mac(device_mac), site_id(id_value(site_id, "site")), node_id(id_value(node_id, "node")) {
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    auto& cursor = block.cursor();
    // With both ids null the MAC alone decides and the lowest row id wins, whatever its site and
    // node; take_row then fills those in. With site 3 and a null node, only a row with site 3 and
    // a NULL node matches.
    if (this->site_id.is_null() && this->node_id.is_null())
        cursor.execute(std::string("SELECT ") + kColumns + " FROM device WHERE mac = %s ORDER BY id LIMIT 1",
                       json::array({device_mac}));
    else
        cursor.execute(std::string("SELECT ") + kColumns + " FROM device WHERE " + kSameDevice + " LIMIT 1",
                       json::array({device_mac, this->site_id, this->node_id}));
    const json rows = cursor.json();
    if (!rows.empty()) take_row(rows.front());
}

// Loads by row id alone; an empty result means there is no such row.
std::optional<Device> Device::stored(long long row_id) {
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    auto& cursor = block.cursor();
    cursor.execute(std::string("SELECT ") + kColumns + " FROM device WHERE id = %s", json::array({row_id}));
    const json rows = cursor.json();
    if (rows.empty()) return std::nullopt;
    Device record;
    record.take_row(rows.front());
    return record;
}

void Device::take_row(const json& row) {
    // at() throws for a missing column, so each field read in this method must also be listed in
    // kColumns.
    row_id_ = row.at("id").get<long long>();
    mac = row.at("mac");
    ip = row.at("ip");
    name = row.at("name");
    public_key = row.at("public_key");
    site_id = row.at("site_id");
    node_id = row.at("node_id");
    exists = true;
}

bool Device::upsert() {
    // The order must match the placeholders of both statements below; the UPDATE adds the row id
    // as a seventh value.
    const json values = json::array(
        {column_text(mac), column_text(ip), column_text(name), column_text(public_key), site_id, node_id});
    try {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        auto& cursor = block.cursor();
        // A record with a known row is updated by id, so a changed MAC, site or node moves that
        // same row instead of adding another.
        if (row_id_) {
            json params = values;
            params.push_back(*row_id_);
            cursor.execute(
                "UPDATE device SET mac = %s, ip = %s, name = %s, public_key = %s, site_id = %s, node_id = %s "
                "WHERE id = %s",
                params);
            if (cursor.rowcount() > 0) return exists = true;
            // Nothing changed, or the row is gone: a row deleted meanwhile is
            // written again below.
            cursor.execute("SELECT id FROM device WHERE id = %s", json::array({*row_id_}));
            // The row is still there, so the zero count only meant that its values were already
            // equal.
            if (!cursor.json().empty()) return exists = true;
        }
        // LAST_INSERT_ID(id) makes the row's id the insert id also when an
        // existing row of the same device is updated.
        cursor.execute(
            "INSERT INTO device (mac, ip, name, public_key, site_id, node_id) VALUES (%s, %s, %s, %s, %s, "
            "%s) "
            "ON DUPLICATE KEY UPDATE ip = VALUES(ip), name = VALUES(name), public_key = VALUES(public_key), "
            "id = LAST_INSERT_ID(id)",
            values);
        // Holds for a new row and for an existing one alike, so later calls take the UPDATE path.
        row_id_ = cursor.lastrowid();
        return exists = true;
    } catch (const DatabaseError& error) {
        record_log().error(
            "Device " + helper::logger::text_form(mac) + " could not be stored: " + error.what(),
            "library.device.device.Device.upsert");
        return false;
    }
}

bool Device::delete_(bool force) {
    // A record that was never loaded or stored has nothing to delete.
    if (!row_id_) return false;
    try {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        auto& cursor = block.cursor();
        const json device = json::array({mac, site_id, node_id});
        // The pool's connections commit after every statement by default, so the tag check and
        // both deletes need an explicit transaction to count as one.
        cursor.execute("START TRANSACTION");
        // Unless forced, a device tagged "static" is kept and the caller gets false.
        if (!force) {
            json params = device;
            params.push_back("static");
            cursor.execute(
                std::string("SELECT 1 FROM device_tag WHERE ") + kSameDevice + " AND tag = %s LIMIT 1",
                params);
            if (!cursor.json().empty()) {
                // Ends the transaction before the connection goes back to the pool, where the next
                // user would otherwise inherit it.
                cursor.execute("ROLLBACK");
                return false;
            }
        }
        cursor.execute("DELETE FROM device WHERE id = %s", json::array({*row_id_}));
        // Read at once, because the next execute overwrites the count. When the row was already
        // gone, the tags are left as they are.
        const bool deleted = cursor.rowcount() > 0;
        if (deleted) cursor.execute(std::string("DELETE FROM device_tag WHERE ") + kSameDevice, device);
        cursor.execute("COMMIT");
        // The object changes only after COMMIT has succeeded; after an error it still counts as
        // stored and the delete can be tried again.
        if (deleted) {
            row_id_.reset();
            exists = false;
        }
        return deleted;
    } catch (const DatabaseError& error) {
        record_log().error(
            "Device " + helper::logger::text_form(mac) + " could not be deleted: " + error.what(),
            "library.device.device.Device.delete");
        return false;
    }
}

bool Device::add_tag(const std::string& tag, const json& data, const json& site_id, const json& node_id,
                     bool /*local_device*/) {
    try {
        // The tag is filed under the ids passed in, which hide the members of the same name and
        // may differ from them. The data is stored as JSON text whatever its type, so the string x
        // is kept with its quotes and tags() can parse it back. Adding the same tag again replaces
        // its data.
        const json params = json::array({id_value(site_id, "site"), id_value(node_id, "node"),
                                         column_text(mac), tag, platform::json_text::compact(data)});
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(
            "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES (%s, %s, %s, %s, %s) "
            "ON DUPLICATE KEY UPDATE data = VALUES(data)",
            params);
        return true;
    } catch (const DatabaseError& error) {
        record_log().error("Tag " + tag + " of device " + helper::logger::text_form(mac) +
                               " could not be stored: " + error.what(),
                           "library.device.device.Device.add_tag");
        return false;
    }
}

// Looks under the object's own site and node, so a tag added under other ids is not found and
// gives false. Unlike add_tag, database errors reach the caller.
bool Device::remove_tag(const std::string& tag, bool /*local_device*/) {
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    auto& cursor = block.cursor();
    cursor.execute(std::string("DELETE FROM device_tag WHERE ") + kSameDevice + " AND tag = %s",
                   json::array({column_text(mac), site_id, node_id, tag}));
    return cursor.rowcount() > 0;
}

json Device::tags() const {
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    auto& cursor = block.cursor();
    cursor.execute(std::string("SELECT tag, data FROM device_tag WHERE ") + kSameDevice,
                   json::array({column_text(mac), site_id, node_id}));
    json tags = json::object();
    for (const auto& row : cursor.json()) {
        // Tag names become object keys below, so a row without a text name is skipped.
        if (!row["tag"].is_string()) continue;
        const json& data = row["data"];
        json value = data;
        if (data.is_string()) {
            // Text that parses comes back as its value, so {"a":1} is an object again; text that
            // is not JSON is returned as it stands.
            value = json::parse(data.get_ref<const std::string&>(), nullptr, false);
            if (value.is_discarded()) value = data;
        }
        tags[row["tag"].get<std::string>()] = std::move(value);
    }
    return tags;
}

json Device::attributes() const {
    // The row id and the exists flag are left out, as they describe the stored row rather than the
    // device.
    return json{{"mac", mac},         {"ip", ip},          {"name", name}, {"public_key", public_key},
                {"site_id", site_id}, {"node_id", node_id}};
}

// The JSON library finds this function by argument type, which lets a Device be assigned straight
// to a json value.
void to_json(json& out, const Device& device) {
    out = device.attributes();
}

}  // namespace library::device::device
