// The DNS loopback: the row "lo:dns" of type "loopback" and its labelled
// address on `lo`.

#include "library/helper/helper.hpp"
#include "library/network/network_internal.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::network::network {
namespace {

using library::helper::helper::Helper;
using platform::json_text::truthy;

// An address with a prefix length, as `ip addr` takes it (host bits allowed).
bool is_prefixed_address(const json& network) {
    const auto text = platform::json_text::text_view(network);
    return text && text->find('/') != std::string_view::npos && platform::ipaddr::network_of(*text);
}

}  // namespace

// Loads the stored row over the member defaults. Without a row `exists` is false and the defaults
// stay, so the object can still be filled in and passed to save().
Loopback::Loopback() : log(detail::worker_tag()) {
    const json rows =
        detail::query("SELECT * FROM `network_interfaces` WHERE `name` = 'lo:dns' AND `type` = 'loopback'");
    const json row = !rows.empty() && rows[0].is_object() ? rows[0] : json::object();
    exists = !row.empty();
    // Copies a column when the row has the key, so a key present with null does replace the
    // default.
    const auto take = [&row](const char* key, json& attribute) {
        if (row.contains(key)) attribute = row[key];
    };
    take("id", id);
    take("name", name);
    take("version", version);
    take("type", type);
    take("mac", mac);
    // A row without a MAC gets the one the system reports for the interface, or null when it
    // reports none.
    if (!truthy(mac)) {
        const auto found = Helper::get_interface_mac_from_system(detail::text_of(name));
        mac = found ? json(*found) : json(nullptr);
    }
    take("ip", ip);
    take("network", network);
    take("netmask", netmask);
}

// Stores the row first, then renews the address on `lo`. The results of down() and up() do not
// change the return value: a failed `ip` command leaves an error line and the row stays saved.
bool Loopback::save() {
    if (!truthy(name)) {
        const json listing = {{"exists", exists},   {"id", id},           {"name", name},
                              {"version", version}, {"type", type},       {"mac", mac},
                              {"ip", ip},           {"network", network}, {"netmask", netmask}};
        log.error("Save function called on interface instance with no name:: " +
                      library::helper::logger::text_form(listing),
                  "Interface.save");
        return false;
    }
    using Column = detail::RowColumn;
    detail::upsert_interface_row({{"id", id},
                                  {"name", name, Column::OnUpdate::kept},
                                  {"version", version},
                                  {"type", type},
                                  {"mac", mac},
                                  {"ip", ip},
                                  {"network", network},
                                  {"netmask", netmask}});
    down();
    up();
    return true;
}

// Shared by up() and down(). A state that already holds counts as success: adding a present
// address or deleting an absent one makes `ip` fail with a text that is matched here.
bool Loopback::address_command(const char* verb, const char* tolerated, const char* definer_suffix) {
    const std::string label = detail::text_of(name);
    const std::string definer = label + definer_suffix;
    // Only an address with a prefix and an interface name reach `ip`.
    if (!is_prefixed_address(network)) {
        log.error("Invalid loopback network " + library::helper::logger::text_form(network), definer);
        return false;
    }
    const auto label_word = detail::checked_word(log, label, definer);
    if (!label_word) return false;
    const auto run = Helper::run_process(std::string("ip addr ") + verb + " " +
                                         platform::process::shell_quote(network.get<std::string>()) +
                                         " dev lo label " + *label_word);
    if (run.successful) return true;
    const std::string error = run.error.value_or("");
    // For example, a second `ip addr add` of the same address fails with "RTNETLINK answers: File
    // exists", which contains "exists", so up() still returns true.
    if (error.find(tolerated) != std::string::npos) return true;
    // Current iproute2 words both cases differently.
    const bool adding = std::string_view(verb) == "add";
    if (error.find(adding ? "already assigned" : "Address not found") != std::string::npos) return true;
    log.error(error, definer);
    return false;
}

bool Loopback::up() {
    return address_command("add", "exists", ".up");
}

bool Loopback::down() {
    return address_command("del", "Cannot assign", ".down");
}

bool Loopback::restart() {
    return detail::restart_link(*this, detail::text_of(name));
}

bool Loopback::create() {
    // The row has to be stored before the interfaces file is regenerated, since
    // configure_interfaces() reads the loopback back from the table.
    if (!save()) return false;
    configure_interfaces();
    return true;
}

bool Loopback::destroy() {
    // A failed removal of the address does not stop the deletion. The row goes before the
    // interfaces file is regenerated, so the rebuild no longer reads it.
    down();
    detail::execute("DELETE FROM `network_interfaces` WHERE `name` = %s AND `type` = 'loopback'",
                    json::array({name}));
    configure_interfaces();
    return true;
}

}  // namespace library::network::network
