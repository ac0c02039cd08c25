#pragma once
// WireGuard servers of the node and the removal of idle remote-access
// devices.
//
// A WGServer is one instance named by its interface: a quick configuration
// that "wg-quick up/down" reads, a main configuration that "wg syncconf"
// puts in force, the key files and the post-up and post-down scripts, and
// the boot unit wg-quick@NAME. Every value that reaches a file is checked
// first and every file is rendered in memory before the first is written,
// so a refused configuration leaves a running instance and its files as
// they were. Commands run without a shell, each value one argument.
//
// A DeviceCheck asks one interface for its peers' latest handshakes and
// removes the device records of peers silent for 180 s or more, reporting
// each removal to the cloud's log service.

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"

namespace library::vpn::wireguard {

using json = nlohmann::ordered_json;

// A configuration value that must not reach a WireGuard file or command.
// Its text names the field, never the value (which may be a key).
class ConfigurationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The checks of what reaches a WireGuard file or command.
// A name wg-quick takes: is_interface_name without ":".
bool is_instance_name(const std::string& name);
// A WireGuard key: base64 of 32 bytes.
bool is_key(const json& value);
// A listening port, 1 to 65535, as a number or a text of digits.
bool is_port(const json& value);

class WGServer {
public:
    // Refuses (ConfigurationError) a name that is no instance name; runs
    // nothing and writes nothing.
    explicit WGServer(const std::string& name);

    bool start();
    bool stop();
    bool restart();
    bool sync();
    // Stops the instance, writes its files, enables wg-quick@NAME and starts
    // it; the result of start. A refused map (ConfigurationError) or an
    // unreachable uplink list is raised before the instance is stopped.
    bool configure(const json& configuration);

    // The template data that configure hands to the four files, checked.
    json common_configuration(const json& configuration) const;
    // Renders what configure would write, in memory: raises what configure
    // would refuse, touches nothing.
    void check(const json& configuration) const;

    // Each renders its files from `configuration` (checked as above), then
    // writes them; a refusal writes nothing.
    void generate_quick_configuration(const json& configuration);
    void generate_main_configuration(const json& configuration);
    void generate_postupdown_script(const json& configuration);

    // Stops the instance, removes its six files and disables its boot unit.
    bool self_destruct();

    std::string name;
    std::string quick_config_path;
    std::string main_config_path;
    std::string postup_path;
    std::string postdown_path;
    std::string public_key_path;
    std::string private_key_path;
    // Written to by the checks of const operations too.
    mutable helper::logger::Log log;

    // The pause of restart; tests shorten it.
    std::function<void(std::chrono::seconds)> pause;

    // The uplink names configure hands to the post-up script. By default
    // get_wans of library.network.network, reached through the module
    // loader (that module loads this one).
    static std::function<std::vector<std::string>()> uplink_names;

private:
    struct Rendered {
        std::string path;
        std::string content;
        mode_t mode;
    };
    // The checked copy of a map for the templates (a JSON round trip, peers
    // that cannot be written left out with an error line).
    json template_data(const json& configuration, std::initializer_list<const char*> required) const;
    std::vector<Rendered> render_quick(const json& configuration) const;
    std::vector<Rendered> render_main(const json& configuration) const;
    std::vector<Rendered> render_scripts(const json& configuration) const;
    void write(const std::vector<Rendered>& files);
    bool run(const std::vector<std::string>& argv);
};

class DeviceCheck {
public:
    // Refuses (ConfigurationError) a name that is no instance name.
    explicit DeviceCheck(const std::string& name);

    // One check: removes the devices of every peer silent for max_time or
    // more. An unsuccessful command ends the check quietly; a handshake time
    // that is not a whole number raises after the lines before it were
    // handled.
    void get_devices();

    // Removes every device record that carries the key, except static ones:
    // each is reported to the cloud first and deleted once the cloud took
    // the report, so a report that fails leaves the record for the next
    // check.
    void remove_device(const std::string& public_key);

    std::vector<std::string> check_command;
    long long max_time = 180;
    helper::api::Cloud cloud;
    // Seconds since the epoch; tests set their own clock.
    std::function<std::time_t()> clock;

    // The removal event of one device at `when` (local time).
    static json removal_event(const json& ip, const json& mac, const json& name, std::time_t when);
};

}  // namespace library::vpn::wireguard
