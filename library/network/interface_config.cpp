// The interface configuration files: the one reader and writer of
// "/etc/vesk/<id>.config".

#include "library/network/interface_config.hpp"

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "library/helper/settings.hpp"
#include "library/network/rows_and_commands.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace library::network::network {
namespace {

using library::helper::settings::Paths;

// The columns of a PPPoE row its file carries, in the file's (sorted) terms.
constexpr const char* kPppoeColumns[] = {"id", "name",    "version", "type",    "static", "mac",
                                         "ip", "network", "netmask", "gateway", "group"};

// The mode a rewritten file keeps: its own, else 0644.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // The mask drops the file type bits and keeps the permission bits: a regular file whose
    // st_mode is 0100600 gives 0600. A missing path, or one that is not a regular file, falls
    // through to 0644.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0644;
}

}  // namespace

std::optional<long long> interface_config_id(const json& interface_id) {
    return platform::json_text::whole_number(interface_id, 0, std::numeric_limits<long long>::max());
}

std::filesystem::path interface_config_path(const json& interface_id) {
    const auto id = interface_config_id(interface_id);
    if (!id)
        throw InvalidInterfaceId("no interface file for the interface id " +
                                 platform::json_text::compact(interface_id));
    // The name is built from the parsed number, not from the caller's text, so the integer 12 and
    // the text "12" reach the same file.
    return std::string(Paths::config_dir) + std::to_string(*id) + ".config";
}

void write_interface_config(const json& interface_id, const json& config, std::optional<mode_t> mode) {
    if (!config.is_object())
        throw std::invalid_argument("an interface configuration is a map, not " +
                                    platform::json_text::compact(config));
    // An id that names no file throws here, before any directory is created.
    const auto path = interface_config_path(interface_id);
    std::filesystem::create_directories(path.parent_path());
    // mode_of runs only when no mode was given, and it reads the old file's mode before the
    // replacement takes its place.
    platform::apply::replace_file(path, platform::json_text::indented(config, 4, true),
                                  mode ? *mode : mode_of(path));
}

std::optional<json> read_interface_config(const json& interface_id) {
    const auto path = interface_config_path(interface_id);
    std::ifstream in(path);
    if (!in) {
        // A failed open means "no file" only if the path is really absent. A file that exists but
        // cannot be opened throws, so callers do not take it for a missing one.
        if (!std::filesystem::exists(path)) return std::nullopt;
        throw std::runtime_error("cannot read " + path.string());
    }
    std::stringstream text;
    text << in.rdbuf();
    if (!platform::json_text::nesting_within(text.str(), 32))
        throw std::runtime_error(path.string() + " nests too deep");
    // An empty file fails in the parser and throws; it does not count as an empty object.
    json config = json::parse(text.str());
    if (!config.is_object()) throw std::runtime_error(path.string() + " holds no JSON object");
    return config;
}

std::optional<json> update_interface_config(const json& interface_id, const json& members) {
    auto config = read_interface_config(interface_id);
    if (!config) return std::nullopt;
    // A null value is skipped, so it cannot clear a member: {"ip": null, "mac": "x"} changes "mac"
    // and leaves the stored "ip" as it was.
    for (const auto& [key, value] : members.items())
        if (platform::json_text::truthy(value)) (*config)[key] = value;
    if (!config->empty()) write_interface_config(interface_id, *config);
    return config;
}

bool set_iface_config(const json& interface_id) {
    const auto id = interface_config_id(interface_id);
    if (!id)
        throw InvalidInterfaceId("no interface file for the interface id " +
                                 platform::json_text::compact(interface_id));
    const json rows = detail::query("SELECT * FROM `network_interfaces` WHERE `id` = %s AND `type` = 'pppoe'",
                                    json::array({*id}));
    if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return false;
    json config = json::object();
    // A column the row lacks is written as null, so each listed key is present in the file.
    for (const char* column : kPppoeColumns) {
        const auto value = rows[0].find(column);
        config[column] = value == rows[0].end() ? json(nullptr) : *value;
    }
    // Overwrites the copied column with the parsed number, whatever type the row held.
    config["id"] = *id;
    // This replaces the whole object, so members that update_interface_config added outside the
    // listed columns are gone afterwards.
    write_interface_config(*id, config);
    return true;
}

}  // namespace library::network::network
