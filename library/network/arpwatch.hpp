#pragma once
// The node's ARP watcher arpwatch: its service switches and the list of
// interfaces it watches, rendered from a template. Static operations only;
// nothing is kept between calls. Failed service commands are false results
// with one error line in the `worker` log.
//
// The list is read as root shell by the unit that follows it
// (deploy/README.md): only names that pass the interface-name check are
// written (any other is left out with an error line), as one single-quoted
// shell word.

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace library::network::arpwatch {

using json = nlohmann::ordered_json;

// The status report, or false when the status query failed.
using Status = std::variant<std::string, bool>;

class Arpwatch {
public:
    static bool start();
    static bool stop();
    static bool restart();
    static Status info();

    // Writes the list of interfaces to watch, then restarts arpwatch; a
    // failed restart leaves only its error line. Template and file failures
    // are raised, with the file in force unchanged and no restart.
    static void configure(const json& configuration);
};

}  // namespace library::network::arpwatch
