// PPPoE uplinks: loading, persistence, the PPP peer and secrets files, link
// commands and the routing-table declaration.

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "library/database/kvlink.hpp"
#include "library/database/sqllink.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/interface_config.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/uplink_internal.hpp"
#include "library/network/value_checks.hpp"
#include "library/network/wan.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::network::network {
namespace {

using library::database::kvlink::RedisClient;
using library::helper::errors::ErrorText;
using library::helper::helper::Helper;
using library::helper::settings::Paths;
using platform::json_text::truthy;
using platform::process::shell_quote;
using namespace detail;

// Empty when the id does not pass as a whole number from kMinVlan to kMaxVlan. Callers test the id
// with truthy first, because an unset id means no VLAN and not a bad one.
std::optional<long long> vlan_number(const json& vlan_id) {
    return library::network::checks::whole_number(vlan_id, library::network::checks::kMinVlan,
                                                  library::network::checks::kMaxVlan);
}

// One word of a pppd options or secrets file: in double quotes, with "\"
// and the quote escaped. A control character is refused (a line break would
// start a new option line).
std::string pppd_word(const std::string& value) {
    platform::templates::refuse_control_characters(value);
    // For example, the value a"b\c becomes "a\"b\\c", outer quotes included.
    std::string word = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') word += '\\';
        word += c;
    }
    return word + "\"";
}

// Registers pppd_word as the filter "pppd", the name by which a template asks for a value to be
// quoted for pppd.
platform::templates::Options pppd_options(bool strict) {
    platform::templates::Options options;
    options.strict = strict;
    options.filters["pppd"] = pppd_word;
    return options;
}

// pppd reads a secret that begins with "@" as the name of a file holding
// the secret (quotes do not change that), so such a password would hand pppd
// any file on the host.
bool names_a_file(const json& password) {
    return password.is_string() && !password.get_ref<const std::string&>().empty() &&
           password.get_ref<const std::string&>().front() == '@';
}

// Anything but a text counts as having none, so the caller must check the type itself, as save
// does just before. The bytes are read as unsigned: as signed values, the bytes of a UTF-8 letter
// such as "é" could be negative and would pass for control characters.
bool has_control_character(const json& value) {
    if (!value.is_string()) return false;
    for (const unsigned char c : value.get_ref<const std::string&>())
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The data is written out as JSON text and parsed again before rendering, so a value that cannot
// be encoded throws here and no file is touched.
std::string render_network_template(const char* name, const json& data, bool strict) {
    const auto file = platform::templates::find(Paths::Assets::network, name);
    return platform::templates::render_file(file, json::parse(platform::json_text::compact(data)),
                                            pppd_options(strict));
}

// Creates the parent folders first, so the first uplink on a host does not need them to exist. The
// mode is the caller's choice: 0600 for the secrets files, 0644 for the peer and routing-table
// files.
void write_whole(const std::string& path, const std::string& content, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    platform::apply::replace_file(path, content, mode);
}

// The name becomes part of a path, so it must have passed is_interface_name; configure_pppoe and
// destroy both check it before they call this.
std::string peer_file(const std::string& name) {
    return library::helper::settings::fill(Paths::System::pppoe_configuration, name);
}

}  // namespace

namespace detail {

// The device that the uplink dials on. Carrier eth0 with VLAN id 20 gives eth0.20, and without a
// VLAN id it gives eth0. The result is empty when the carrier, the VLAN id or the joined name is
// unfit, and callers must handle that before they build a command or file from it.
std::optional<std::string> pppoe_device(const json& physical_interface, const json& vlan_id) {
    if (!physical_interface.is_string()) return std::nullopt;
    const std::string carrier = physical_interface.get<std::string>();
    if (!library::helper::helper::is_interface_name(carrier)) return std::nullopt;
    // A carrier with a dot, such as eth0.5, is taken as a finished sub-interface name: no second
    // suffix is added, and the VLAN id is not examined here.
    if (!truthy(vlan_id) || carrier.find('.') != std::string::npos) return carrier;
    const auto number = vlan_number(vlan_id);
    if (!number) return std::nullopt;
    const std::string device = carrier + "." + std::to_string(*number);
    // Checked again because the suffix lengthens the name, so a carrier that passed alone may no
    // longer fit once the number is joined on.
    if (!library::helper::helper::is_interface_name(device)) return std::nullopt;
    return device;
}

}  // namespace detail

// Loads the uplink with this id from its row. An id without a row does not throw: `exists` is
// false and the fields get their defaults, so callers must look at `exists`. Stored data that is
// malformed JSON, or that is set but not an object, does throw.
PPPOE::PPPOE(const json& iface_id) : log(detail::worker_tag()) {
    const json rows = detail::query("SELECT * FROM `network_interfaces` WHERE `id` = %s AND `type` = 'pppoe'",
                                    json::array({iface_id}));
    const json record = rows.empty() || !rows[0].is_object() ? json::object() : rows[0];
    exists = !record.empty();
    id = iface_id;
    name = field(record, "name", nullptr);
    version = field(record, "version", "v4");
    mac = field(record, "mac", nullptr);
    // A stored MAC address wins. The system is asked only when none is stored, and only for a name
    // that passes the interface check; otherwise the address ends up as an empty text.
    if (!truthy(mac)) {
        const std::string text = text_or_empty(name);
        std::optional<std::string> found;
        if (library::helper::helper::is_interface_name(text))
            found = Helper::get_interface_mac_from_system(text);
        mac = found.value_or("");
    }

    // The data column may come as JSON text or as a value already decoded. Empty text leaves the
    // settings null, which leads to the defaults below.
    const json stored = field(record, "data", nullptr);
    json settings;
    if (stored.is_string()) {
        if (!stored.get_ref<const std::string&>().empty()) settings = json::parse(stored.get<std::string>());
    } else {
        settings = stored;
    }
    if (truthy(settings)) {
        if (!settings.is_object())
            throw std::invalid_argument("the data of PPPoE uplink " + text_or_empty(name) + " is no object");
        // The stored mode, so that set_mptcp_mode reaches the interfaces file.
        mptcp_mode = field(settings, "mptcp_mode", "on");
        // 1492 is the Ethernet payload of 1500 bytes less the 8 bytes that PPPoE and PPP headers
        // take from each frame.
        mtu = field(settings, "mtu", 1492);
        routing_mark = field(settings, "routing_mark", nullptr);
        username = field(settings, "username", nullptr);
        password = field(settings, "password", nullptr);
        vlan_id = field(settings, "vlan_id", nullptr);
        physical_interface = field(settings, "physical_interface", nullptr);
    } else {
        // With no stored settings, the MTU, mark, credentials, VLAN id and carrier keep the values
        // they were declared with.
        mptcp_mode = "on";
        bond_mode = "on";
    }
}

// The uplink as one JSON object. `bond_mode` is left out when it is not set, where other unset
// fields appear as null, so readers must test for the key. The map carries the password in clear
// text.
json PPPOE::attributes() const {
    json map = {{"exists", exists},        {"id", id},           {"name", name},       {"static", static_},
                {"version", version},      {"mac", mac},         {"type", type},       {"ip", ip},
                {"netmask", netmask},      {"network", network}, {"gateway", gateway}, {"group", group},
                {"mptcp_mode", mptcp_mode}};
    if (bond_mode) map["bond_mode"] = *bond_mode;
    map["mtu"] = mtu;
    map["routing_mark"] = routing_mark;
    map["username"] = username;
    map["password"] = password;
    map["vlan_id"] = vlan_id;
    map["physical_interface"] = physical_interface;
    return map;
}

// Checks every field first, then writes the row, and only then the files built from it. A failed
// check or an unwritten row logs and returns false with no file changed. After that point
// configure_pppoe and create_routing_table may throw ErrorText while the row is already stored.
bool PPPOE::save() {
    const std::string interface = text_or_empty(name);
    const std::string definer = interface + ".save";
    // What reaches a path, a command line or a pppd file is checked before
    // the row is written.
    if (!library::helper::helper::is_interface_name(interface)) {
        log.error("Invalid interface name " + platform::json_text::compact(name), definer);
        return false;
    }
    // The type is tested before the text is taken, because get<std::string> throws on a value that
    // is not a string.
    if (!physical_interface.is_string() ||
        !library::helper::helper::is_interface_name(physical_interface.get<std::string>())) {
        log.error("Invalid physical interface " + platform::json_text::compact(physical_interface), definer);
        return false;
    }
    // Stored and rendered as the numbers they are: pppd reads an MTU "0150"
    // as octal, a shell a mark "010".
    if (!convert_uplink_numbers(log, definer, vlan_id, mtu, routing_mark, false)) return false;
    // A null credential is allowed and means that none is set. The type test comes first because
    // has_control_character lets anything but a text through.
    for (const auto* credential : {&username, &password}) {
        if (!credential->is_null() && !credential->is_string()) {
            log.error("PPPoE credentials must be texts", definer);
            return false;
        }
        if (has_control_character(*credential)) {
            log.error("PPPoE credentials must not hold control characters", definer);
            return false;
        }
    }
    // Only the password is tested; a user name that begins with "@" is accepted.
    if (names_a_file(password)) {
        log.error("A PPPoE password must not begin with \"@\"", definer);
        return false;
    }

    // An unset mode passes without a check; one that is set must be a plain word.
    if (truthy(mptcp_mode) && !detail::plain_word(mptcp_mode)) {
        log.error("Invalid MPTCP mode " + platform::json_text::compact(mptcp_mode), definer);
        return false;
    }

    // These are the keys the constructor reads back. A key renamed on one side only would make the
    // value fall back to its default at the next load.
    const json data = {{"mptcp_mode", mptcp_mode},
                       {"routing_mark", routing_mark},
                       {"username", username},
                       {"password", password},
                       {"mtu", mtu},
                       {"vlan_id", vlan_id},
                       {"physical_interface", physical_interface}};
    const json static_text = platform::json_text::compact(static_);
    const json data_text = platform::json_text::compact(data);
    // Addresses and group are written by the address updates of the
    // interface; a record without them leaves the stored ones.
    const long long affected = detail::upsert_lan_row(
        {id, name, version, type, static_text, mac, ip, network, gateway, group, data_text, netmask},
        detail::RowColumn::OnUpdate::unless_null);
    // The files are built from the stored row, so without a written row none of the steps below
    // may run.
    if (affected < 1) {
        log.warn("FAILED TO SAVE CHANGES TO " + interface + " BOND", definer);
        return false;
    }
    // Has to follow the row's write, because the rebuild reads the credentials from the table and
    // not from this object. A failure is kept for the return value and does not stop the remaining
    // steps.
    const bool secrets = recreate_secret_files();
    configure_pppoe();
    configure_interfaces();
    // The uplink's entry in the "wan" store, under the text form of its id; destroy deletes the
    // same key.
    if (truthy(id))
        RedisClient("wan").connection().json_set(text_form_of_id(id), ".",
                                                 json{{"mark", routing_mark}, {"name", name}});
    // An uplink without a mark gets no table of its own. The test is needed because
    // create_routing_table throws on a mark it cannot use.
    if (truthy(routing_mark)) create_routing_table();
    calculate_tunnel_mtu();

    // The interface's own configuration file takes the addresses; only a
    // whole-number id names a file there.
    if (interface_config_id(id)) {
        const auto config = update_interface_config(
            id, json{{"ip", ip}, {"network", network}, {"netmask", netmask}, {"gateway", gateway}});
        if (config && !config->empty())
            log.info(platform::json_text::compact(*config) + " setted to " +
                         interface_config_path(id).string() + " file.",
                     "Network.upsert_local_private_network");
    }
    // Without its secret in the files the uplink cannot dial: not in force.
    return secrets;
}

// Rebuilds both files from all the PPPoE rows, not from this object alone, so the change must be
// in the table before the call. Errors are logged and returned as false instead of thrown: save
// passes the result on, while destroy carries on regardless.
bool PPPOE::recreate_secret_files() {
    try {
        // One rebuild of the two files at a time: another save's rebuild
        // would otherwise write between them.
        const platform::apply::FileLock lock{std::string(Paths::System::pppoe_pap_configuration)};
        json secrets = json::array();
        for (const json& row :
             detail::query("SELECT `name`, `data` from `network_interfaces` WHERE `type`='pppoe'")) {
            json data = field(row, "data", json::object());
            // Malformed JSON in one row throws to the handler below, and both files then keep
            // their former content for all uplinks.
            if (data.is_string()) data = json::parse(data.get<std::string>());
            // A row stored before such passwords were refused is left out
            // alone: the other uplinks' secrets are still written.
            if (data.is_object() && names_a_file(data.value("password", json()))) {
                log.error("PPPoE uplink " + platform::json_text::compact(field(row, "name", nullptr)) +
                              " left out of the secrets files: its stored password begins with \"@\"",
                          "PPPOE.recreate_secret_files");
                continue;
            }
            secrets.push_back(data);
        }
        const json data = {{"secrets", secrets}};
        // Both are rendered before either is written, so the two files never
        // disagree after a failure.
        const std::string pap = render_network_template("pppoe_pap-secrets.template", data, false);
        const std::string chap = render_network_template("pppoe_chap-secrets.template", data, false);
        // Mode 0600, because these files hold the passwords: only the owner may read them.
        write_whole(std::string(Paths::System::pppoe_pap_configuration), pap, 0600);
        write_whole(std::string(Paths::System::pppoe_chap_configuration), chap, 0600);
        return true;
    } catch (const std::exception& error) {
        log.exception(error, "PPPOE SECRET FAILURE");
        return false;
    }
}

// Writes the peer file under the uplink's name. It tests the fields anew instead of relying on
// save, and throws ErrorText where save logs and returns false.
void PPPOE::configure_pppoe() {
    const std::string interface = text_or_empty(name);
    if (!library::helper::helper::is_interface_name(interface))
        throw ErrorText("m_network040", "Invalid interface name " + platform::json_text::compact(name));
    if (!physical_interface.is_string() ||
        !library::helper::helper::is_interface_name(physical_interface.get<std::string>()))
        throw ErrorText("m_network043",
                        "Invalid physical interface " + platform::json_text::compact(physical_interface));
    // An unset VLAN id or MTU is fine; one that is set must be a number within its range. This
    // also makes it sound to dereference both numbers further down.
    if ((truthy(vlan_id) && !vlan_number(vlan_id)) || (truthy(mtu) && !mtu_number(mtu)))
        throw ErrorText("m_network044", "Invalid VLAN id or MTU of PPPoE uplink " + interface);
    // Can still be empty although the carrier passed above, when the name joined with the VLAN id
    // is unfit.
    const auto device = pppoe_device(physical_interface, vlan_id);
    if (!device)
        throw ErrorText("m_network043",
                        "Invalid physical interface " + platform::json_text::compact(physical_interface));
    // The carrier goes in as the resolved device, for example eth0.20. An unset VLAN id or MTU
    // goes in as false, so the template can tell it from a number.
    const json data = {{"name", interface},
                       {"physical_interface", *device},
                       {"vlan_id", truthy(vlan_id) ? json(*vlan_number(vlan_id)) : json(false)},
                       {"user_name", username},
                       {"mtu", truthy(mtu) ? json(*mtu_number(mtu)) : json(false)}};
    const std::string text = render_network_template("pppoe.config.template", data, false);
    // Readable by everyone, since the data given to this template holds the user name but not the
    // password.
    write_whole(peer_file(interface), text, 0644);
}

// Meant for an uplink with a VLAN id, and destroy calls it only then. Without one, pppoe_device
// returns the carrier itself, and that is the link the command would name.
bool PPPOE::remove_vlan() {
    const auto device = pppoe_device(physical_interface, vlan_id);
    const auto word = detail::checked_word(log, device.value_or(""), text_or_empty(name) + ".remove_vlan");
    if (!word) return false;
    return Helper::run_process("ip link delete " + *word).successful;
}

// Creates the VLAN sub-interface if one is configured, then runs ifup, which needs the files that
// save wrote. `up_error` is cleared first so that no message from an earlier attempt remains. It
// is filled only when ifup itself fails; refusals before that are in the log.
bool PPPOE::up() {
    const std::string interface = text_or_empty(name);
    up_error.clear();
    if (truthy(vlan_id)) {
        // Without its VLAN sub-interface the uplink would dial untagged on
        // the carrier.
        const auto device = pppoe_device(physical_interface, vlan_id);
        const auto number = vlan_number(vlan_id);
        if (!device || !number) {
            log.error("Invalid carrier " + platform::json_text::compact(physical_interface) + " or VLAN id " +
                          platform::json_text::compact(vlan_id),
                      interface + ".up");
            return false;
        }
        // For device eth0.20 this links to eth0, the part before the dot, under the name eth0.20
        // with id 20. The result is not tested: the command also fails when the sub-interface is
        // already there, as on a second call, and ifup can still go ahead.
        Helper::run_process("ip link add link " + shell_quote(device->substr(0, device->find('.'))) +
                            " name " + shell_quote(*device) + " type vlan id " + std::to_string(*number));
    }
    const auto word = detail::checked_word(log, interface, interface + ".up");
    if (!word) return false;
    const auto run = Helper::run_process("ifup " + *word);
    if (!run.successful) up_error = run.error.value_or("");
    return run.successful;
}

// Acts on the uplink's own interface name; the VLAN sub-interface that `up` created is the
// business of remove_vlan.
bool PPPOE::down() {
    const std::string interface = text_or_empty(name);
    return detail::ifupdown(log, "down", interface, interface + ".down").done;
}

// The answer is whether the command succeeded. A name that fails the check counts as not up.
bool PPPOE::is_up() {
    const std::string interface = text_or_empty(name);
    const auto word = detail::checked_word(log, interface, interface + ".is_up");
    if (!word) return false;
    return Helper::run_process("ip a show " + *word + " up").successful;
}

bool PPPOE::refresh() {
    return detail::restart_link(*this, text_or_empty(name));
}

// The order matters: `up` dials with the row's peer and secrets files, which exist only once save
// has written them.
bool PPPOE::create() {
    save();
    up();
    return true;
}

// Undoes what save and `up` set up. The link is dealt with first, while its configuration is still
// in place; then the row goes, then what is derived from the rows, and last the uplink's own
// files. With a VLAN id, `remove_vlan_link` decides whether the sub-interface is deleted too.
bool PPPOE::destroy(bool remove_vlan_link) {
    if (truthy(vlan_id)) {
        if (remove_vlan_link) remove_vlan();
    } else {
        down();
    }
    // Deletes by name, not by id. It must come before the two rebuilds below, which read the table
    // and would otherwise write this uplink back into the files.
    detail::execute("DELETE FROM `network_interfaces` WHERE `name` = %s", json::array({name}));
    // The secrets files hold the credentials of the rows there are: a
    // removed uplink's password does not stay behind in them.
    recreate_secret_files();
    configure_interfaces();
    RedisClient("wan").connection().del({text_form_of_id(id)});
    const std::string interface = text_or_empty(name);
    // The row and the store entry are already gone here. Only the commands and paths below need a
    // fit name, so a bad one skips them and the removal still counts as done.
    if (!library::helper::helper::is_interface_name(interface)) {
        log.error("Invalid interface name " + platform::json_text::compact(name), "PPPOE.destroy");
        return true;
    }
    const std::string word = shell_quote(interface);
    // The results of these four commands are ignored: the device may have gone with its VLAN link
    // or have no such qdisc, and a file may never have been written, for example the routing table
    // of an uplink without a mark.
    Helper::run_process("tc qdisc del dev " + word + " root");
    Helper::run_process("tc qdisc del dev " + word + " ingress");
    Helper::run_process("rm " + shell_quote(routing_table_file(interface)));
    Helper::run_process("rm " + shell_quote(peer_file(interface)));
    return true;
}

// Goes through the whole of save, so the secrets, peer and interfaces files are written again too,
// not just the mode.
bool PPPOE::set_mptcp_mode(const json& mode) {
    mptcp_mode = mode;
    save();
    return true;
}

// Declares the uplink's routing table in a file of its own, which destroy removes. Throws
// ErrorText on an unfit name or mark, so save calls it only when a mark is set.
bool PPPOE::create_routing_table() {
    const std::string interface = text_or_empty(name);
    if (!library::helper::helper::is_interface_name(interface))
        throw ErrorText("m_network040", "Invalid interface name " + platform::json_text::compact(name));
    // This check has to stay ahead of the write, which dereferences the parsed mark without
    // testing it.
    if (const auto problem = mark_problem(routing_mark)) throw ErrorText("m_network041", *problem);
    // The table's number is the mark plus 100, followed by its name: mark 10 on ppp0 gives "110
    // ppp0table".
    write_whole(routing_table_file(interface),
                std::to_string(100 + *routing_mark_number(routing_mark)) + " " + interface + "table", 0644);
    return true;
}

}  // namespace library::network::network
