#pragma once
// The node's flow analyser netifyd: its service switches and its two files,
// the list of internal interfaces and networks and its configuration,
// rendered from templates. Static operations only; nothing is kept between
// calls. Failed service commands are false results with one error line;
// configure raises template and file failures.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

namespace library::network::netifyd {

using json = nlohmann::ordered_json;

// The status report, or false when the status query failed.
using Status = std::variant<std::string, bool>;

class Netifyd {
public:
    static bool start();
    static bool stop();  // waits up to 40 s for the stop command
    // stop (its result not looked at), a pause of 2 s, start.
    static bool restart();
    static Status info();

    // Renders and writes the interface file from `configuration` (as built
    // by configure_network_analyzer: {"internal_networks": [...]}), then the
    // configuration file (update_interval 300), then restarts netifyd.
    // The result of the restart.
    static bool configure(const json& configuration);
};

// How restart pauses between stop and start; tests put in their own.
// Returns the previous one; an empty function restores the real sleep.
using Pause = std::function<void(std::chrono::seconds)>;
Pause set_pause(Pause pause);

}  // namespace library::network::netifyd
