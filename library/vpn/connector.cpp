#include "library/vpn/connector.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "library/helper/settings.hpp"

namespace library::vpn::connector {

using library::helper::settings::Paths;

ConnectorHelper::ConnectorHelper() : log(std::string(Paths::Logs::Tags::worker)) {}

json ConnectorHelper::get_all_remote_networks() {
    json networks = json::array();
    std::error_code error;
    if (!std::filesystem::is_directory(connector_config_dir, error)) return networks;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(connector_config_dir)) {
        if (entry.is_regular_file() && entry.path().filename().string().ends_with(".config"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file);
        if (!in) throw std::runtime_error("cannot read " + file.string());
        const json config = json::parse(in);
        if (!config.is_object() || !config.contains("tunnels") || !config["tunnels"].is_array()) continue;
        for (const json& tunnel : config["tunnels"]) {
            if (!tunnel.is_object() || !tunnel.contains("phase2") || !tunnel["phase2"].is_object()) continue;
            const json& phase2 = tunnel["phase2"];
            if (!phase2.contains("remote_networks") || !phase2["remote_networks"].is_array()) continue;
            for (const json& remote : phase2["remote_networks"]) {
                if (!remote.is_object() || !remote.contains("id")) continue;
                const json& id = remote["id"];
                if (std::find(networks.begin(), networks.end(), id) == networks.end()) networks.push_back(id);
            }
        }
    }
    return networks;
}

}  // namespace library::vpn::connector
