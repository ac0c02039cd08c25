#pragma once
// The connector tunnels: IPsec links from a private interface of the node to
// an outside peer. Each private interface has one record, the cloud's
// connector configuration as received ("/etc/vesk/connector/<id>.config"),
// from which the tunnel's strongSwan connection and secrets files
// ("/etc/ipsec.d/<id>.ipsec.conf", ".ipsec.secrets") and its rules in the
// five connector chains are made.
//
// Selectors name addresses indirectly (a user, group, device, tag or
// interface id) or outright (an IPv4 address or network). The tunnel address
// map turns the ids into addresses; ConnectorHelper builds it afresh, reads
// the one stored at the last refresh and resolves ids against a map.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "library/helper/logger.hpp"
#include "library/vpn/ipsec.hpp"

namespace library::vpn::connector {

using json = nlohmann::ordered_json;

// A record value that may not reach a path, a command line or a strongSwan
// file (an interface id that is no whole number, a name or an algorithm with
// other characters, an address that does not parse).
class ConnectorValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Rules, or the bring-up of connectors, that did not all go in: the
// operation fails after the rest was done.
class ConnectorRulesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `network` is an IPv4 network in strict form: a dotted quad,
// optionally "/" and a prefix length (0 to 32) or a dotted netmask or host
// mask, with no host bit set; a bare address is a network of one address. A
// whole number 0..4294967295 given as a number is an address. Anything else,
// null included, is not.
bool is_valid_network(const json& network);

// strongSwan's status listing ("ipsec status") as it is now; empty when the
// daemon gives none. Raises only when the program cannot be started.
std::string ipsec_status_listing();
// The connection a line of the status listing is about: the line's text
// before its first "[", "{" or ":", without the blanks around it.
std::string status_connection(const std::string& line);
// Whether `connection` is a child connection of the connector `name`:
// "<name>_<tunnel>_<local>_<remote>", three decimal numbers. "hq_1_1_1" is
// hq's, never xhq's; "hq_1_1_1_1" belongs to hq_1 and not to hq.
bool connection_of(const std::string& connection, const std::string& name);
// The lines of `listing` about connections of the connector `name`.
std::vector<std::string> connector_lines(const std::string& listing, const std::string& name);

// The tunnel address map: selector id or interface name -> one address text
// or a list of them, in the order each key was first set.
class ConnectorHelper {
public:
    // Reads nothing.
    ConnectorHelper();

    // The map built afresh from the devices configuration (users, groups,
    // devices, tags) and the interface configuration files below
    // `persistent_configs` (network by id, address by name).
    json new_tunnel_ips();
    // The map stored at `tunnel_ips_path`; an empty map when that is no
    // regular file. A file that does not parse raises.
    json current_tunnel_ips();
    // Stores `tunnel_ips` at `tunnel_ips_path` in one step: indented by 4,
    // keys in the map's order, no final newline.
    void write_tunnel_ips(const json& tunnel_ips);
    // The id itself when it is a network in strict form, else the map's entry:
    // a list joined by "," (no blank), a text as it is, null when absent.
    static json id2network(const json& tunnel_ips, const json& ipsec_network_id);
    static bool _is_valid_network(const json& network) { return is_valid_network(network); }

    // The `id` of every entry of `tunnels[*].phase2.remote_networks` of every
    // regular "*.config" file in the folder (files in name order), each value
    // once, in the order first met; empty when the folder is missing. A file
    // that cannot be read or parsed raises.
    json get_all_remote_networks();

    // Brings the connector tunnels in step with the address map. `kwargs` is
    // the task's event record; its payload data may hold `force_update` (the
    // stored map then counts as empty). Every record of the folder ("*.config",
    // name order) gets its rules anew; a record whose local peer name or a
    // selector id maps differently in the stored and the fresh map is also
    // rendered again, synced and brought up (the bring-ups derive one copy of
    // `kwargs` in turn as their parent, so the record itself is left as it
    // is). The fresh map is stored at the end when it differs from the
    // stored one.
    // A failure ends the run there and passes on; the map is then not stored.
    void update_tunnels_ips(const json& kwargs);

    // How long each bring-up waits for its status report.
    double status_wait = 300;

    helper::logger::Log log;
    std::string connector_config_dir = "/etc/vesk/connector";
    std::string tunnel_ips_path = "/tmp/VESK_CONFIG/connector_tunnel_ips";
    // Where the devices configuration and the interface files are read;
    // the installation's places unless a test points elsewhere.
    std::string devices_config;
    std::string persistent_configs;
};

// One local and one remote selector of an enabled tunnel, both resolved.
struct SelectorPair {
    std::size_t tunnel = 0;  // positions from 1, over all entries of each list
    std::size_t local = 0;
    std::size_t remote = 0;
    json phase2;       // the tunnel's phase2 object
    json local_entry;  // the local selector entry (NAT settings)
    std::string local_network;   // id2network of the local entry
    std::string remote_network;  // id2network of the remote entry
};

// One strongSwan child connection of a connector.
struct Child {
    // "<name>_<tunnel>_<local>_<remote>": unique within the connector.
    std::string name;
    SelectorPair pair;
    // What the tunnel carries on this side: the NAT network of a translated
    // local selector, else the local network.
    std::string local_ts;
};

// A template environment: the folder templates are read from and the
// functions registered as filters, by name.
struct TemplateEnvironment {
    using Filter = std::function<std::string(const std::string&)>;
    std::filesystem::path folder;
    std::vector<std::pair<std::string, Filter>> filters;

    // The template `name` of the folder rendered with `data` in strict mode
    // (a missing name fails); values stay on their line.
    std::string render(const std::string& name, const json& data) const;
};

class ConnectorTunnel : public ipsec::IPsec {
public:
    // `private_interface_id`: a whole number, or its digits as text; anything
    // else is refused before it forms a path. The record is `config` when
    // given non-empty, else the stored one (none when there is no file); the
    // map is `tunnel_ips` when given non-empty, else the stored map.
    explicit ConnectorTunnel(const json& private_interface_id, const json& config = nullptr,
                             const json& tunnel_ips = nullptr);
    // For the removal of a connector: a stored record that is not valid is
    // logged and left out (`config` null), and a stored map that cannot be
    // read is left out too, instead of raising.
    static ConnectorTunnel for_removal(const json& private_interface_id, const json& tunnel_ips = nullptr);

    // Replaces what the node holds for the connector with the record
    // `kwargs` (the cloud's configuration with `parent`, the event record of
    // the request): both strongSwan files are rendered and checked first, so
    // a record that is refused, or lacks `parent`, changes nothing. Then: old
    // files removed, record stored, files written, rules, sync, tear-down,
    // bring-up with `parent` (derived in place as the status report's record).
    void upsert(json& kwargs);
    // Removes the record, both files, the rules and their flows, syncs
    // strongSwan and takes the connector's connections down (skipped, and
    // logged, when no record names the connector).
    void delete_();

    // Starts every child connection ("ipsec stroke up-nb <name>"), then sends
    // `system.send_connector_status` with `kwargs` as parent (a non-empty map
    // is derived in place: new id, the old one as `initiator_event_id`) and
    // waits up to `status_wait` seconds for it; no answer raises.
    void ipsec_up(json& kwargs);
    // Takes down every connection of the connector that the status listing
    // shows ("ipsec stroke down-nb" with the listing's word for it: "name[n]"
    // for an IKE line, "name" for a child line, each once in a row).
    void _ipsec_down();
    // The same for the connections of the connector named `name`.
    void _ipsec_down(const std::string& name);

    // The stored record, or null when there is no file. A file that is not
    // non-empty JSON is logged ("ipsec file is not valid !") and raises DNE.
    json _read_config();
    // Stores `config` (owner only, sorted keys, indented by 4, no final
    // newline) in one step and keeps it as `config`.
    void _write_config(const json& config);

    // The connection and secrets files, rendered from the record and
    // replaced in one step; a value that fails its check, or a template
    // name the record lacks, refuses the render and the file in force stays.
    void generate_ipsec_config();
    void _generate_ipsec_secrets();
    // Both files, each rendered before either is replaced: a failing render
    // leaves both in force.
    void generate_ipsec_files();
    // The texts of the two files, rendered and checked; nothing is written.
    std::string render_ipsec_config() const;
    std::string render_ipsec_secrets() const;
    static TemplateEnvironment _get_env(const std::string& path,
                                        const std::vector<std::pair<std::string, TemplateEnvironment::Filter>>&
                                            filters = {});

    // The connector's rules, rebuilt from the record in the five chains.
    // A rule group that fails is logged, the rest still go in, and then
    // ConnectorRulesError.
    void generate_fw_rules();
    // Every look-up and check of generate_fw_rules (the local peer's
    // interface and mark, the addresses, a one-way NAT value being one
    // address), nothing run.
    void check_fw_rules() const;
    // Removes every rule tagged with this connector's id, and with
    // `delete_flows` the tracked flows between the addresses they named.
    void _delete_fw_rules(bool delete_flows = false);
    // Removes the tracked flows from `src` to `dst`; a list ("a,b") is
    // cleared address pair by address pair.
    void _delete_fw_active_flows(const std::string& src, const std::string& dst);

    // Template look-ups.
    std::string generate_esp(const json& phase2) const;
    std::string proto(const json& phase2) const;
    json if2ip(const json& iface_name) const;
    json id2ifIp(const json& interface_id) const;
    json id2ifName(const json& interface_id) const;
    json id2network(const json& ipsec_network_id) const;
    std::string id2network_address(const json& ipsec_network_id) const;
    static bool _is_valid_network(const json& network) { return is_valid_network(network); }
    void _log_charon(const json& msg) const;

    // The resolved selector pairs of the enabled tunnels, in order: tunnels,
    // then local entries, then remote entries; entries that do not resolve
    // are left out but keep their positions. An enabled phase2 without a
    // network list has an empty one.
    std::vector<SelectorPair> selector_pairs() const;
    // The child connections: one per selector pair, named after the record's
    // `name` (which must be a word of [A-Za-z0-9_.-]).
    std::vector<Child> children() const;
    // The record's name, checked.
    std::string connector_name() const;
    // The interface id as text: the rule tag and the file names.
    std::string id_text() const;

    // The record's members whose values the secrets file carries (masked
    // wherever the record is shown).
    static const std::vector<std::string>& secret_fields();

    helper::logger::Log log;
    std::string config_path;
    json config;
    std::string ipsec_config_path;
    std::string secrets_config_path;
    json tunnel_ips;
    // Where the templates are read; the installation's folder unless a test
    // points elsewhere.
    std::string templates_dir;
    // How long ipsec_up waits for the status report.
    double status_wait = 300;

private:
    struct Tolerant {};
    ConnectorTunnel(const json& private_interface_id, const json& tunnel_ips, Tolerant);
    void remove_files() const;
};

}  // namespace library::vpn::connector
