/*
 * Turns the stored row of an IPsec site tunnel into strongSwan's connection, secrets and
 * certificate files, and removes the tunnel again. The constructor reads the row by interface id
 * and derives the file paths, so the row has to be stored before the object is built. Callers may
 * then set fields and call configure, which merges them with facts about the host, checks the
 * result, prints it without the secret, fetches certificates, renders two templates and ends in
 * sync. The checks come before any file is written, because a bad value would otherwise land in a
 * configuration file.
 */
#include "library/network/sitetunnel.hpp"

#include <sys/stat.h>

#include <iostream>
#include <string_view>
#include <utility>

#include "library/database/sqllink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::network::sitetunnel {

using library::database::sqllink::SQLClient;
using library::helper::helper::Helper;
using library::helper::settings::Paths;
namespace settings = library::helper::settings;

namespace {

// The connection file and the certificates are readable by everyone; private keys and the secrets
// file only by their owner.
constexpr mode_t public_mode = 0644;
constexpr mode_t secret_mode = 0600;
// Deeper tunnel data than this is no tunnel record.
constexpr int data_nesting_limit = 32;

// The interface id as an integer: a JSON integer, or its canonical decimal
// text. Anything else could name another row or another file.
long long tunnel_id(const json& id_num) {
    if (id_num.is_number_integer()) return id_num.get<long long>();
    if (id_num.is_string()) {
        const auto& text = id_num.get_ref<const std::string&>();
        try {
            // Converting back and comparing keeps one spelling per id: "7" gives 7 and "7" again
            // and is taken, while "007" would come back as "7" and falls through to the error. A
            // conversion that throws ends at the same error.
            const long long value = platform::json_text::decimal(text);
            if (std::to_string(value) == text) return value;
        } catch (const std::exception&) {
        }
    }
    throw TunnelValueError("branch tunnel: the interface id is no integer: " + platform::json_text::compact(id_num));
}

// Takes data that is already decoded as it is, and otherwise measures the nesting on the raw text
// before the parser builds anything from it. Malformed JSON leaves as the parser's own exception,
// not as a TunnelValueError.
json parse_data(const json& data) {
    if (data.is_object()) return data;
    if (!data.is_string()) throw TunnelValueError("branch tunnel: its data is no JSON text");
    const auto& text = data.get_ref<const std::string&>();
    if (!platform::json_text::nesting_within(text, data_nesting_limit))
        throw TunnelValueError("branch tunnel: its data nests too deep");
    json parsed = json::parse(text);
    if (!parsed.is_object()) throw TunnelValueError("branch tunnel: its data is no JSON object");
    return parsed;
}

// The fallback stands in for a missing key only. A key stored as null comes back as null, so a
// stored null auth_type does not become "ikev2".
json value_or(const json& object, const char* key, json fallback) {
    const auto found = object.find(key);
    return found == object.end() ? std::move(fallback) : *found;
}

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up are not seen as negative numbers,
// which would be below 0x20 and refuse every accented letter.
bool has_control_character(std::string_view text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Every text of the map, keys included, on one line.
void refuse_control_characters(const json& value, const std::string& where) {
    // Numbers, booleans and null fall through, as they hold no text. The errors name the place and
    // never the value, since the secret passes through here too.
    if (value.is_string()) {
        if (has_control_character(value.get_ref<const std::string&>()))
            throw TunnelValueError("branch tunnel: " + where + " holds a control character");
    } else if (value.is_object()) {
        for (const auto& item : value.items()) {
            if (has_control_character(item.key()))
                throw TunnelValueError("branch tunnel: a key in " + where + " holds a control character");
            // The place grows with each level, giving for example "the configuration.branch_ip";
            // list elements keep the name of their list.
            refuse_control_characters(item.value(), where + "." + item.key());
        }
    } else if (value.is_array()) {
        for (const auto& element : value) refuse_control_characters(element, where);
    }
}

// Returns a reference into the map, or to one shared null when the key is absent, so callers can
// treat missing and null alike. The map must outlive the reference.
const json& member(const json& configuration, const char* key) {
    static const json none;
    const auto found = configuration.find(key);
    return found == configuration.end() ? none : *found;
}

// Null, or what `parse` accepts; the text never reaches the error when the
// value is a secret (none of these is).
template <class Parse>
void check_text(const json& configuration, const char* key, const char* what, bool empty_allowed, Parse parse) {
    // The order matters: null passes first, then a wrong type is refused, and only then is the
    // text read. An empty text passes just where the caller allows it; elsewhere it goes to the
    // parser like any other.
    const json& value = member(configuration, key);
    if (value.is_null()) return;
    if (!value.is_string())
        throw TunnelValueError(std::string("branch tunnel: ") + key + " is no " + what + ": " +
                               platform::json_text::compact(value));
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() && empty_allowed) return;
    // Whatever standard exception the parser throws becomes one TunnelValueError that names the
    // key and shows the value. That is why the secret must not be checked through this function.
    try {
        parse(text);
    } catch (const std::exception&) {
        throw TunnelValueError(std::string("branch tunnel: ") + key + " is no " + what + ": " +
                               platform::json_text::compact(value));
    }
}

// Only whether the parser throws counts here; the parsed address is dropped.
void parse_address(const std::string& text) {
    platform::ipaddr::parse_address(text);
}

void parse_network(const std::string& text) {
    platform::ipaddr::parse_network(text, false);
}

// Accepts ASCII letters, digits, "_" and "-" by explicit ranges, so the locale has no say: "ikev2"
// passes, "ike v2" and an empty text throw.
void parse_word(const std::string& text) {
    if (text.empty()) throw std::invalid_argument("empty");
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            throw std::invalid_argument("not a word");
}

void check_network_list(const json& configuration, const char* key) {
    const json& list = member(configuration, key);
    // False is how configuration() writes "no networks given" into local_networks, so it has to
    // pass like null.
    if (list.is_null() || list == false) return;
    if (!list.is_array())
        throw TunnelValueError(std::string("branch tunnel: ") + key + " is no list: " +
                               platform::json_text::compact(list));
    // Each element is wrapped in a map of one key so that check_text can be reused and its error
    // names the list the element came from.
    for (const json& network : list)
        check_text(json{{key, network}}, key, "network", false, parse_network);
}

// Packs three bytes into 24 bits and writes them as four characters of six bits, with "=" for what
// the last group lacks. "ab" gives 0x616200, split into 24, 22 and 8, so "YWI=". The casts to
// unsigned char keep a byte above 0x7f from setting the bits of its neighbours.
std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += left > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += left > 2 ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string render(const std::string& template_name, const json& data, const json& configuration) {
    // Only the exact text "secret" selects the pre-shared key. Any other value, the default
    // "branch" and null included, selects certificates, so the next two filters always keep
    // exactly one kind of section.
    const bool psk = member(configuration, "auth_method") == "secret";
    platform::templates::Options options;
    // Values stay on their line; the checks above have already refused
    // control characters, this keeps it so for any later template.
    options.escape = platform::templates::refuse_control_characters;
    // What the template keeps for each way of authenticating the peers.
    options.filters["psk"] = [psk](const std::string& section) { return psk ? section : std::string(); };
    options.filters["certificates"] = [psk](const std::string& section) {
        return psk ? std::string() : section;
    };
    // An address left empty: strongSwan's words for this node's own address
    // towards the default route, and for any peer.
    options.filters["defaultroute"] = [](const std::string& section) {
        return section.empty() ? std::string("%defaultroute") : section;
    };
    options.filters["any"] = [](const std::string& section) {
        return section.empty() ? std::string("%any") : section;
    };
    // The pre-shared key as strongSwan's base64 form ("0s" before it), so no
    // byte of it can end its line or its quotes.
    options.filters["base64"] = base64;
    const auto file = platform::templates::find(std::string(Paths::Assets::network), template_name);
    return platform::templates::render_file(file, data, options);
}

// The path is quoted because the command is given as one line of text. The result is not looked
// at, so a file that was never written does not hold up the removal of the others.
void remove_file(const std::string& path) {
    Helper::run_process("rm " + platform::process::shell_quote(path));
}

}  // namespace

// Throws at the first value that does not fit; absent and null fields pass. Control characters are
// refused first, over the whole map, so fields without a check of their own, such as the secret
// and the paths, are covered too.
void check_configuration(const json& configuration) {
    if (!configuration.is_object()) throw TunnelValueError("branch tunnel: the configuration is no map");
    refuse_control_characters(configuration, "the configuration");
    check_text(configuration, "branch_ip", "IP address", false, parse_address);
    // Empty is allowed here alone, since the address probe in configuration() can succeed without
    // giving any output.
    check_text(configuration, "wan_ip", "IP address", true, parse_address);
    check_text(configuration, "local_net", "network", false, parse_network);
    check_text(configuration, "remote_net", "network", false, parse_network);
    check_text(configuration, "auth_type", "word", false, parse_word);
    check_text(configuration, "auth_method", "word", false, parse_word);
    check_network_list(configuration, "edge_networks");
    check_network_list(configuration, "local_networks");
    // A number is accepted as a key as well. The error leaves the value out, unlike those for the
    // other fields.
    const json& secret = member(configuration, "secret");
    if (!secret.is_null() && !secret.is_string() && !secret.is_number())
        throw TunnelValueError("branch tunnel: secret is neither text nor a number");
}

// The id is brought to an integer before the base class sees it, so the query and the file names
// below work from the same number. Throws runtime_error when there is no row and TunnelValueError
// when the row holds unusable values.
EdgeTunnel::EdgeTunnel(const json& id_num) : IPsec(tunnel_id(id_num)) {
    json rows;
    {
        // The rows are copied out so that the client and its cursor are gone before the row is
        // examined.
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(
            "SELECT name, data, edge_node_id FROM network_interfaces WHERE type = %s AND id = %s",
            json::array({"tunnel", id}));
        rows = block.cursor().json();
    }
    if (!rows.is_array() || rows.empty())
        throw std::runtime_error("branch tunnel " + id_text() + ": no tunnel row");
    const json& row = rows.front();

    // An empty name counts as no name. Such a tunnel can still be built and deleted, but has no
    // configuration paths, and configure refuses it. A name that is present must be a valid
    // interface name because it becomes part of two file paths.
    name = value_or(row, "name", nullptr);
    if (name.is_string() && name.get_ref<const std::string&>().empty()) name = nullptr;
    if (!name.is_null() && !(name.is_string() && helper::helper::is_interface_name(name.get<std::string>())))
        throw TunnelValueError("branch tunnel " + id_text() +
                               ": its name is no interface name: " + platform::json_text::compact(name));
    exists = name.is_string();

    const json data = value_or(row, "data", nullptr);
    // Data the storage layer already decoded counts as present as well.
    const bool present = data.is_object() || (data.is_string() && !data.get<std::string>().empty());
    // With null or empty data the fields keep their initial values, and the defaults below are not
    // applied. Note that edge_node_id comes from the row's own column, not from the data, yet is
    // read only in this branch.
    if (present) {
        const json tunnel = parse_data(data);
        branch_ip = value_or(tunnel, "branch_ip", nullptr);
        auth_type = value_or(tunnel, "auth_type", "ikev2");
        auth_method = value_or(tunnel, "auth_method", "branch");
        secret = value_or(tunnel, "secret", nullptr);
        private_interfaces = value_or(tunnel, "private_interfaces", json::array());
        remote_net = value_or(tunnel, "remote_net", nullptr);
        local_net = value_or(tunnel, "local_net", nullptr);
        edge_node_id = value_or(row, "edge_node_id", nullptr);
    } else if (!data.is_null() && !data.is_string()) {
        throw TunnelValueError("branch tunnel " + id_text() + ": its data is no JSON text");
    }

    if (exists) {
        // Fixed here from the stored name: assigning another name to the object later does not
        // move the files.
        config_path = settings::fill(Paths::System::ipsec_config, name.get<std::string>());
        secrets_config_path = settings::fill(Paths::System::ipsec_secret, name.get<std::string>());
    }
    // Certificate files go by the id instead of the name, so their paths exist for a nameless
    // tunnel too. For id 7 the server key is /etc/ipsec.d/private/7-server.pem.
    const std::string number = id_text();
    ca_crt_path = settings::fill("/etc/ipsec.d/cacerts/{}-ca-cert.pem", number);
    server_cert_path = settings::fill("/etc/ipsec.d/certs/{}-server-cert.pem", number);
    client_cert_path = settings::fill("/etc/ipsec.d/certs/{}-branch-cert.pem", number);
    crl_path = settings::fill("/etc/ipsec.d/crls/{}-crl", number);
    server_key_path = settings::fill("/etc/ipsec.d/private/{}-server.pem", number);
    client_key_path = settings::fill("/etc/ipsec.d/private/{}-branch.pem", number);
    ca_key_path = settings::fill("/etc/ipsec.d/private/{}-ca-key.pem", number);
    reqs_path = settings::fill("/etc/ipsec.d/reqs/{}-reqs", number);
}

std::string EdgeTunnel::id_text() const {
    return connection_name();
}

// Unset optional fields are left out, while null ones stay in as null; the checks treat both the
// same. The map holds the secret in clear, so whoever prints it has to take that out first.
json EdgeTunnel::attributes() const {
    json map = json::object();
    map["id"] = id;
    map["name"] = name;
    map["exists"] = exists;
    map["branch_ip"] = branch_ip;
    map["auth_type"] = auth_type;
    map["auth_method"] = auth_method;
    map["secret"] = secret;
    if (private_interfaces) map["private_interfaces"] = *private_interfaces;
    map["remote_net"] = remote_net;
    map["local_net"] = local_net;
    map["edge_node_id"] = edge_node_id;
    if (config_path) map["config_path"] = *config_path;
    if (secrets_config_path) map["secrets_config_path"] = *secrets_config_path;
    map["ca_crt_path"] = ca_crt_path;
    map["server_cert_path"] = server_cert_path;
    map["client_cert_path"] = client_cert_path;
    map["crl_path"] = crl_path;
    map["server_key_path"] = server_key_path;
    map["client_key_path"] = client_key_path;
    map["ca_key_path"] = ca_key_path;
    map["reqs_path"] = reqs_path;
    if (edge_networks) map["edge_networks"] = *edge_networks;
    return map;
}

json EdgeTunnel::configuration(const json& edge_networks_given) const {
    json configuration = attributes();

    // The probe on the host is asked first and the public address lookup only if it fails. With
    // neither, wan_ip is null, which the checks accept.
    const auto probe = Helper::run_process(wan_address_probe);
    if (probe.successful)
        configuration["wan_ip"] = probe.output.value_or("");
    else if (const auto public_ip = Helper::get_public_ip())
        configuration["wan_ip"] = *public_ip;
    else
        configuration["wan_ip"] = nullptr;

    // Anything but a filled list, an empty list included, becomes false.
    const bool networks = edge_networks_given.is_array() && !edge_networks_given.empty();
    configuration["local_networks"] = networks ? edge_networks_given : json(false);
    const auto sdn_id = Helper().get_sdn_id();
    configuration["sdn_id"] = sdn_id ? json(*sdn_id) : json(nullptr);
    return configuration;
}

bool EdgeTunnel::configure(const json& edge_networks_given) {
    // Both paths are set together in the constructor, and only for a tunnel with a name.
    if (!config_path || !secrets_config_path)
        throw TunnelValueError("branch tunnel " + id_text() + ": it has no interface name");
    const json configuration = this->configuration(edge_networks_given);
    check_configuration(configuration);
    // The secret is erased from a copy, as the original is still needed for rendering. A new
    // sensitive field in attributes() has to be erased here as well.
    json trace = configuration;
    trace.erase("secret");
    std::cout << platform::json_text::compact(trace) << std::endl;

    generate_configuration(configuration);
    return sync();
}

void EdgeTunnel::generate_configuration(const json& configuration) {
    if (!config_path || !secrets_config_path)
        throw TunnelValueError("branch tunnel " + id_text() + ": it has no interface name");
    // Checked again because this method can be called without configure, and its values go
    // straight into files.
    check_configuration(configuration);
    // Runs before the configuration files are replaced. An empty answer leaves the certificates on
    // disk as they are and rendering goes on; an answer of the wrong shape throws, and neither
    // configuration file is touched.
    update_certificates();

    // Plain JSON values only, as a JSON text read back would hold.
    const json data = json::parse(platform::json_text::compact(configuration));
    const std::string connection = render("branch-ipsec.conf.template", data, configuration);
    platform::apply::replace_file(*config_path, connection, public_mode);
    const std::string secrets = render("branch-ipsec.secrets.template", data, configuration);
    platform::apply::replace_file(*secrets_config_path, secrets, secret_mode);
}

bool EdgeTunnel::delete_() {
    // The connection is stopped while its files and row still exist; sync runs last, when they are
    // gone. The result is true once all steps have run through, and does not tell how the stop,
    // the rm calls or the sync went.
    stop();
    {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("DELETE FROM network_interfaces WHERE id = %s", json::array({id}));
    }
    if (config_path) remove_file(*config_path);
    if (secrets_config_path) remove_file(*secrets_config_path);
    for (const auto* path : {&ca_crt_path, &server_cert_path, &client_cert_path, &server_key_path,
                             &client_key_path, &ca_key_path})
        remove_file(*path);
    sync();
    return true;
}

// Returns false, with nothing written, when the cloud gives an empty answer, and true once an
// answer was processed, even if it held no field to write.
bool EdgeTunnel::update_certificates() {
    library::helper::api::Cloud cloud;
    const json answer =
        cloud.request({.service = "config", .endpoint = "/interfaces/private/" + id_text() + "/certificates"});
    if (!platform::json_text::truthy(answer)) return false;
    if (!answer.is_object())
        throw TunnelValueError("branch tunnel " + id_text() + ": the certificates answer is no map");

    // Ties a field of the answer to its file and mode. The path is a reference to the tunnel's own
    // member, so a Target must not outlive the tunnel.
    struct Target {
        const char* field;
        const std::string& path;
        mode_t mode;
    };
    const Target targets[] = {
        {"ipsec_ca", ca_crt_path, public_mode},
        {"ipsec_key", ca_key_path, secret_mode},
        {"ipsec_server_cert", server_cert_path, public_mode},
        {"ipsec_server_key", server_key_path, secret_mode},
        {"ipsec_client_cert", client_cert_path, public_mode},
        {"ipsec_client_key", client_key_path, secret_mode},
    };
    // Every field is looked at before the first file is written.
    for (const auto& target : targets) {
        // A wrong type in the last field thus stops the update before the first file changes, and
        // no new certificate ends up beside an old key for that reason.
        const json& value = member(answer, target.field);
        if (!value.is_null() && !value.is_string())
            throw TunnelValueError(std::string("branch tunnel ") + id_text() + ": " + target.field +
                                   " of the certificates answer is no text");
    }
    for (const auto& target : targets) {
        const json& value = member(answer, target.field);
        // A missing, null or empty field keeps the file already there: an answer with only
        // ipsec_ca replaces the CA certificate and leaves the other five alone.
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
        platform::apply::replace_file(target.path, value.get<std::string>(), target.mode);
    }
    return true;
}

}  // namespace library::network::sitetunnel
