/*
 * Sets up and runs one WireGuard instance, and removes devices whose peers have gone silent. A
 * configuration map passes through common_configuration, which fills in defaults and uplinks, then
 * through template_data, which refuses bad values, then through the render methods, which give
 * file contents in memory; write puts those on disk. Commands such as wg-quick and systemctl go
 * through WGServer::run, which turns failures into false, while a bad configuration throws
 * ConfigurationError. Order matters in configure: rendering comes before stopping, and stopping
 * before writing. DeviceCheck works apart from this: it reads the peers' latest handshakes from
 * wg, then finds the devices by public key in the database, reports them and deletes them.
 */
#include "library/vpn/wireguard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <thread>

#include "library/database/sqllink.hpp"
#include "library/device/device.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/localtime.hpp"
#include "platform/module_loader.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::vpn::wireguard {

namespace settings = library::helper::settings;
using settings::Paths;

namespace {

constexpr const char* definer = "wg";
// Bounds each command by itself, not a whole operation: start() runs two commands, restart()
// three.
constexpr double command_timeout = 10;

// Text of blanks alone gives an empty string. For " 24 " first is 1 and last is 2, so two
// characters are kept: "24".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

std::string path_of(std::string_view pattern, const std::string& name) {
    return settings::fill(pattern, name);
}

// The parser reports bad text by throwing, so the exception is the false answer here. A value that
// is not a string is false without being parsed.
bool is_address(const json& value) {
    if (!value.is_string()) return false;
    try {
        platform::ipaddr::parse_address(value.get<std::string>());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool is_network(const std::string& text) {
    try {
        platform::ipaddr::parse_network(text, false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A peer's allowed addresses as one line of the main configuration: from a
// device row's `ip` (the one address), else from `allowed_ips` (a list, or
// a text of networks separated by ","). Nothing when a value is no address.
std::optional<std::string> allowed_ips_of(const json& peer) {
    // A list that is present and not null wins over `ip`, and an unusable one gives nothing
    // instead of falling back to `ip`.
    if (peer.contains("allowed_ips") && !peer["allowed_ips"].is_null()) {
        std::vector<std::string> networks;
        const json& given = peer["allowed_ips"];
        if (given.is_string()) {
            const std::string text = given.get<std::string>();
            std::size_t start = 0;
            while (true) {
                const auto comma = text.find(',', start);
                networks.push_back(
                    trimmed(text.substr(start, comma == std::string::npos ? comma : comma - start)));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (given.is_array()) {
            for (const json& item : given) {
                if (!item.is_string()) return std::nullopt;
                networks.push_back(trimmed(item.get<std::string>()));
            }
        } else {
            return std::nullopt;
        }
        std::string line;
        for (const auto& network : networks) {
            // One bad entry refuses the whole peer. An empty text or a doubled comma gives an
            // empty piece and ends here too.
            if (network.empty() || !is_network(network)) return std::nullopt;
            line += (line.empty() ? "" : ", ") + network;
        }
        // Reached with an empty line when the given list has no entries: a peer without addresses
        // is treated as unusable.
        if (line.empty()) return std::nullopt;
        return line;
    }
    if (peer.contains("ip") && is_address(peer["ip"])) {
        const auto address = platform::ipaddr::parse_address(peer["ip"].get<std::string>());
        return platform::ipaddr::to_string(address) + (address.version == 4 ? "/32" : "/128");
    }
    return std::nullopt;
}

// The message names the field and leaves out its value, so a refused private key does not show up
// in the error text.
std::string refuse(const std::string& field) {
    return "WireGuard configuration: unusable " + field;
}

}  // namespace

// The name becomes part of file paths, command arguments and the systemd unit name, so both
// constructors check it before building any of these.
bool is_instance_name(const std::string& name) {
    return helper::helper::is_interface_name(name) && name.find(':') == std::string::npos;
}

// A key is 32 bytes in base64: 43 characters of 6 bits make 258 bits, 256 for the key and 2 of
// padding, and one "=" fills the text up to 44 characters.
bool is_key(const json& value) {
    if (!value.is_string()) return false;
    const std::string& key = value.get_ref<const std::string&>();
    if (key.size() != 44 || key[43] != '=') return false;
    for (std::size_t i = 0; i < 43; ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        if (!std::isalnum(c) && c != '+' && c != '/') return false;
    }
    // The last character before "=" carries two bits of padding, zero.
    return std::string_view("AEIMQUYcgkosw048").find(key[42]) != std::string_view::npos;
}

// Takes a whole number or its decimal text. Five characters are enough for 65535; "65536" also
// fits but fails the range at the end.
bool is_port(const json& value) {
    long long port = 0;
    if (value.is_number_integer()) {
        port = value.get<long long>();
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() || text.size() > 5) return false;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        // The whole text has to be digits: "51820x" stops the parser early and is refused. A
        // leading "+" is refused as well, since from_chars does not accept one.
        if (error != std::errc() || end != text.data() + text.size()) return false;
    } else {
        return false;
    }
    return port >= 1 && port <= 65535;
}

// Held in a replaceable function object, so the source of the uplinks can be exchanged without
// touching common_configuration.
std::function<std::vector<std::string>()> WGServer::uplink_names = [] {
    using Entry = json (*)();
    // The function is found by its name as text, so Entry has to be kept in step with its real
    // signature by hand.
    const auto get_wans = platform::module_loader::entry<Entry>("library.network.network", "get_wans");
    std::vector<std::string> names;
    // A name that is not a string becomes empty here, and template_data later leaves it out with a
    // log entry.
    for (const json& name : get_wans()) names.push_back(name.is_string() ? name.get<std::string>() : "");
    return names;
};

// The wait is a function object too, so restart() can be run with another pause than a real sleep.
WGServer::WGServer(const std::string& name_)
    : name(name_),
      log(std::string(Paths::Logs::Tags::worker)),
      pause([](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }) {
    if (!is_instance_name(name)) throw ConfigurationError(refuse("instance name"));
    quick_config_path = path_of(Paths::System::wg_quick_conf, name);
    main_config_path = path_of(Paths::System::wg_conf, name);
    postup_path = path_of(Paths::System::wg_postup, name);
    postdown_path = path_of(Paths::System::wg_postdown, name);
    public_key_path = path_of(Paths::System::wg_public_key, name);
    private_key_path = path_of(Paths::System::wg_private_key, name);
}

// A timeout, a nonzero status and a program that cannot be started all give the same false; the
// caller does not learn which it was.
bool WGServer::run(const std::vector<std::string>& argv) {
    try {
        const auto result = platform::process::run_args(argv, command_timeout);
        return !result.timed_out && result.status == 0;
    } catch (const platform::process::SpawnError&) {
        return false;
    }
}

// The interface has to exist before the main configuration can be loaded into it, so wg-quick goes
// first. If the second step fails, the result is false although the interface is already up.
bool WGServer::start() {
    log.debug("wireguard start", definer);
    if (!run({"wg-quick", "up", quick_config_path})) return false;
    return sync();
}

// wg-quick reads the configuration file on the way down as well, so the file has to be in place
// still when this runs.
bool WGServer::stop() {
    log.debug("wireguard stop", definer);
    return run({"wg-quick", "down", quick_config_path});
}

bool WGServer::restart() {
    log.debug("wireguard restart", definer);
    // The result is ignored on purpose of the sequence: an instance that was not running cannot be
    // taken down, but should still be started.
    stop();
    pause(std::chrono::seconds(3));
    return start();
}

// syncconf applies the differences to the running interface without disturbing the sessions of
// unchanged peers. It reads wg's own format, which lacks wg-quick's extra settings such as
// Address; hence the separate main file.
bool WGServer::sync() {
    log.debug("wireguard sync", definer);
    return run({"wg", "syncconf", name, main_config_path});
}

// Returns the map with unusable peers and uplinks still in it. Each render method calls
// template_data again, drops them from its own copy and logs them anew.
json WGServer::common_configuration(const json& configuration) const {
    if (!configuration.is_object()) throw ConfigurationError(refuse("map"));
    // A missing key gives null, which the checks below turn into a ConfigurationError instead of a
    // JSON type error.
    const json network = configuration.value("network", json());
    const json ip = configuration.value("ip", json());
    if (!network.is_string() || network.get<std::string>().find('/') == std::string::npos)
        throw ConfigurationError(refuse("network"));
    if (!ip.is_string()) throw ConfigurationError(refuse("ip"));
    const std::string network_text = network.get<std::string>();
    const auto slash = network_text.find('/');
    const auto second_slash = network_text.find('/', slash + 1);
    const std::string prefix = trimmed(network_text.substr(
        slash + 1, second_slash == std::string::npos ? std::string::npos : second_slash - slash - 1));

    json wans = json::array();
    for (const auto& uplink : uplink_names()) wans.push_back({{"name", uplink}});

    json data = json::object();
    // The name given to the templates comes from the map, or is "wg0"; the file paths and commands
    // use this object's own name.
    data["name"] = configuration.contains("interface_name") && !configuration["interface_name"].is_null()
                       ? configuration["interface_name"]
                       : json("wg0");
    data["ip"] = ip;
    data["network"] = network;
    data["address"] = ip.get<std::string>() + "/" + prefix;
    // An absent port stays null and passes the check below. Absent keys become null too, but are
    // refused there because both are required.
    data["port"] = configuration.value("port", json());
    data["private_key"] = configuration.value("private_key", json());
    data["public_key"] = configuration.value("public_key", json());
    data["peers"] = configuration.contains("peers") ? configuration["peers"] : json::array();
    data["wans"] = wans;
    template_data(data, {"private_key", "public_key"});  // refuses what the files could not carry
    return data;
}

// Checks a map and returns a cleaned copy. Bad settings of the server itself throw, while a bad
// uplink or peer is logged and left out, so one broken peer does not block the rest. `required`
// names the keys that must be present for the file at hand.
json WGServer::template_data(const json& configuration, std::initializer_list<const char*> required) const {
    if (!configuration.is_object()) throw ConfigurationError(refuse("map"));
    // Works on a copy, so the caller's map stays as given. The dump throws on strings that are not
    // valid UTF-8.
    json data = json::parse(configuration.dump());

    // The default covers a missing name only; a name of null is refused as not being a string.
    const json given_name = data.value("name", json("wg0"));
    if (!given_name.is_string() || !is_instance_name(given_name.get<std::string>()))
        throw ConfigurationError(refuse("name"));
    data["name"] = given_name;

    if (data.contains("address") && !data["address"].is_null()) {
        const json& address = data["address"];
        if (!address.is_string()) throw ConfigurationError(refuse("address"));
        const std::string text = address.get<std::string>();
        const auto slash = text.find('/');
        // Both halves are checked: the part before the slash as an address, and the whole as a
        // network, which covers the prefix length.
        if (slash == std::string::npos || !is_address(json(text.substr(0, slash))) || !is_network(text))
            throw ConfigurationError(refuse("address"));
    }
    if (data.contains("ip") && !data["ip"].is_null() && !is_address(data["ip"]))
        throw ConfigurationError(refuse("ip"));
    if (data.contains("network") && !data["network"].is_null()) {
        // Blanks around the prefix length are the caller's, and harmless.
        const std::string text = data["network"].is_string() ? data["network"].get<std::string>() : "";
        const auto slash = text.find('/');
        if (slash == std::string::npos ||
            !is_network(text.substr(0, slash) + "/" + trimmed(text.substr(slash + 1))))
            throw ConfigurationError(refuse("network"));
    }
    if (data.contains("port") && !data["port"].is_null() && !is_port(data["port"]))
        throw ConfigurationError(refuse("port"));
    if (data.contains("mtu") && !data["mtu"].is_null()) {
        const json& mtu = data["mtu"];
        if (!mtu.is_number_integer() || mtu.get<long long>() < 576 || mtu.get<long long>() > 65535)
            throw ConfigurationError(refuse("mtu"));
    }
    for (const char* key : {"private_key", "public_key"}) {
        const bool present = data.contains(key) && !data[key].is_null();
        const bool needed =
            std::find(required.begin(), required.end(), std::string_view(key)) != required.end();
        // A key that is present has to be well formed even where it is not required: the scripts
        // need no keys, yet a malformed one still stops them.
        if ((needed || present) && !is_key(data.value(key, json()))) throw ConfigurationError(refuse(key));
    }

    if (data.contains("wans") && !data["wans"].is_null()) {
        if (!data["wans"].is_array()) throw ConfigurationError(refuse("uplinks"));
        json kept = json::array();
        for (const json& wan : data["wans"]) {
            // An entry that is not an object, or has no name, becomes null and fails the string
            // test below.
            const json uplink = wan.is_object() ? wan.value("name", json()) : json();
            if (uplink.is_string() && helper::helper::is_interface_name(uplink.get<std::string>()))
                kept.push_back({{"name", uplink}});
            else
                log.error("uplink left out of the WireGuard post-up script: unusable name", definer);
        }
        data["wans"] = kept;
    }

    if (data.contains("peers") && data["peers"].is_array()) {
        json kept = json::array();
        for (json peer : data["peers"]) {
            const auto allowed = peer.is_object() ? allowed_ips_of(peer) : std::nullopt;
            if (!peer.is_object() || !is_key(peer.value("public_key", json())) || !allowed) {
                log.error("WireGuard peer left out: unusable public key or addresses", definer);
                continue;
            }
            peer["allowed_ips"] = *allowed;
            kept.push_back(peer);
        }
        data["peers"] = kept;
    } else if (data.contains("peers") && !data["peers"].is_null() && data["peers"] != json(false)) {
        // Null and false count as having no peers; other values that are not a list, such as a
        // text or an object, are refused.
        throw ConfigurationError(refuse("peers"));
    }
    return data;
}

// Like the other render methods, returns path, content and mode without writing anything, so a
// failure here changes nothing on disk.
std::vector<WGServer::Rendered> WGServer::render_quick(const json& configuration) const {
    // Has to come first: it guarantees that both keys exist and are strings, which the direct
    // reads from the map below rely on.
    const json data = template_data(configuration, {"private_key", "public_key"});
    const auto folder = std::filesystem::path(std::string(Paths::Assets::vpn));
    const std::string quick =
        platform::templates::render_file(platform::templates::find(folder, "wg-quick-conf.template"), data,
                                         {.escape = platform::templates::refuse_control_characters});
    return {{quick_config_path, quick, 0600},
            {private_key_path, configuration["private_key"].get<std::string>(), 0600},
            {public_key_path, configuration["public_key"].get<std::string>(), 0600}};
}

std::vector<WGServer::Rendered> WGServer::render_main(const json& configuration) const {
    // The public key may be missing here, but the private key may not.
    const json data = template_data(configuration, {"private_key"});
    const auto folder = std::filesystem::path(std::string(Paths::Assets::vpn));
    const std::string main =
        platform::templates::render_file(platform::templates::find(folder, "wg-main.conf.template"), data,
                                         {.escape = platform::templates::refuse_control_characters});
    return {{main_config_path, main, 0600}};
}

std::vector<WGServer::Rendered> WGServer::render_scripts(const json& configuration) const {
    const json data = template_data(configuration, {});
    const auto folder = std::filesystem::path(std::string(Paths::Assets::vpn));
    const platform::templates::Options options{.escape = platform::templates::refuse_control_characters};
    const std::string postup = platform::templates::render_file(
        platform::templates::find(folder, "wg-postup.sh.template"), data, options);
    const std::string postdown = platform::templates::render_file(
        platform::templates::find(folder, "wg-postdown.sh.template"), data, options);
    // The order is relied on: generate_postupdown_script takes the first entry as the post-up
    // script and the second as the post-down script.
    return {{postup_path, postup, 0700}, {postdown_path, postdown, 0700}};
}

// Files are replaced one after another. If one fails, the exception leaves those before it already
// replaced.
void WGServer::write(const std::vector<Rendered>& files) {
    for (const auto& file : files) {
        std::filesystem::create_directories(std::filesystem::path(file.path).parent_path());
        platform::apply::replace_file(file.path, file.content, file.mode);
    }
}

void WGServer::generate_quick_configuration(const json& configuration) {
    write(render_quick(configuration));
}

void WGServer::generate_main_configuration(const json& configuration) {
    write(render_main(configuration));
}

void WGServer::generate_postupdown_script(const json& configuration) {
    log.debug("Generating postup/down scripts", definer);
    const auto scripts = render_scripts(configuration);
    // Both are written executable by their owner only (0700).
    write({scripts[0]});
    log.debug(scripts[1].content, definer);
    write({scripts[1]});
}

// Goes through the same rendering as configure and throws the away results: a bad map shows as an
// exception, and no file is written and no WireGuard command run.
void WGServer::check(const json& configuration) const {
    const json data = common_configuration(configuration);
    render_quick(data);
    render_main(data);
    render_scripts(data);
}

bool WGServer::configure(const json& configuration) {
    log.info("Configuring wireguard", definer);
    const json data = common_configuration(configuration);
    // Every file is rendered before the instance is touched: a map that
    // cannot be written leaves it as it was.
    const auto quick = render_quick(data);
    const auto main = render_main(data);
    // The result is dropped. Rendering the scripts here makes a failure surface before the
    // instance is stopped; they are rendered again when written.
    render_scripts(data);
    // Runs while the old files are still in place, so the instance is taken down by the
    // configuration it was started with.
    stop();
    write(quick);
    write(main);
    generate_postupdown_script(data);
    // A failure to enable the boot unit does not change the result, which depends on start()
    // alone.
    run({"systemctl", "enable", "wg-quick@" + name});
    return start();
}

bool WGServer::self_destruct() {
    // Comes before the removal because wg-quick needs its configuration file to take the interface
    // down.
    stop();
    for (const auto& path :
         {main_config_path, public_key_path, private_key_path, quick_config_path, postup_path, postdown_path})
        run({"rm", path});
    // A boot unit left enabled without its files would fail at every boot.
    run({"systemctl", "disable", "wg-quick@" + name});
    // True whatever the commands returned.
    return true;
}

DeviceCheck::DeviceCheck(const std::string& name) : clock([] { return std::time(nullptr); }) {
    if (!is_instance_name(name)) throw ConfigurationError(refuse("instance name"));
    check_command = {"wg", "show", name, "latest-handshakes"};
}

// Expects lines of public key, tab and time of the latest handshake in seconds since the epoch. If
// wg cannot be run, times out or fails, no device is touched.
void DeviceCheck::get_devices() {
    platform::process::Result result;
    try {
        result = platform::process::run_args(check_command, command_timeout);
    } catch (const platform::process::SpawnError&) {
        return;
    }
    if (result.timed_out || result.status != 0) return;
    const std::string output = trimmed(result.out);
    std::size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const std::string line =
            output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Going one past the end stops the loop after the last line. Empty output still gives one
        // pass, whose empty line has no tab and is skipped.
        start = end == std::string::npos ? output.size() + 1 : end + 1;
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const auto second_tab = line.find('\t', tab + 1);
        const std::string key = trimmed(line.substr(0, tab));
        const std::string time_text = trimmed(
            line.substr(tab + 1, second_tab == std::string::npos ? std::string::npos : second_tab - tab - 1));
        long long handshake = 0;
        const char* first = time_text.data();
        const char* last = first + time_text.size();
        // from_chars takes no leading "+", so it is stepped over.
        if (first != last && *first == '+') ++first;
        const auto [stop, error] = std::from_chars(first, last, handshake);
        // Stops the whole pass, not just this line; peers on earlier lines have been dealt with by
        // then.
        if (time_text.empty() || error != std::errc() || stop != last)
            throw std::invalid_argument("latest handshake is not a whole number: '" + time_text + "'");
        // A silence of exactly max_time already counts. With a max_time of 300, a clock of
        // 1700000000 and a handshake at 1699999700 differ by 300, so the device is removed.
        if (static_cast<long long>(clock()) - handshake >= max_time) remove_device(key);
    }
}

json DeviceCheck::removal_event(const json& ip, const json& mac, const json& name, std::time_t when) {
    const std::tm local = platform::localtime::local_time(when);
    char text[64];
    // tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 0 are written as
    // "2024-01". The text is local time and carries no offset.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return {{"ip", ip},     {"mac", mac},         {"time", text},
            {"name", name}, {"user_id", nullptr}, {"event", "remove"}};
}

void DeviceCheck::remove_device(const std::string& public_key) {
    json rows;
    {
        // The inner block ends the use of this client before the device objects are created below.
        database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("SELECT `mac`, `site_id`, `node_id` FROM `device` WHERE `public_key` = %s",
                               json::array({public_key}));
        rows = block.cursor().json();
    }
    if (!rows.is_array()) return;
    std::vector<device::device::Device> devices;
    for (const json& row : rows) {
        const json mac = row.value("mac", json());
        // The mac identifies the device record, so a row without a text there cannot be acted on.
        if (!mac.is_string()) continue;
        devices.emplace_back(mac.get<std::string>(), row.value("site_id", json()),
                             row.value("node_id", json()));
    }
    for (auto& record : devices) {
        if (!record.exists) continue;
        // A reserved address stays with its device, however long it is silent.
        if (record.tags().contains("static")) continue;
        // Built before the deletion, while the record still holds the address, mac and name to
        // report.
        const json payload = json::parse(removal_event(record.ip, record.mac, record.name, clock()).dump());
        // The answer is not looked at, so the record is deleted whatever it says; an exception,
        // though, leaves the record in place.
        cloud.request({.service = "log", .endpoint = "/event", .payload = payload, .post = true});
        record.delete_();
    }
}

}  // namespace library::vpn::wireguard
