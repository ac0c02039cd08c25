#pragma once
// What the antivirus tasks call: the ClamAV control object with its settings
// object, and the operations that combine its steps.
//
// Results are true, false or null (json). Null means a reload that was
// skipped because another process held the service lock for its whole wait
// (`reload_skipped` tells it from a reload that failed with a logged error).

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "library/firewall/antivirus.hpp"

namespace module::antivirus {

using json = nlohmann::ordered_json;

class Antivirus {
public:
    Antivirus();

    // Apply the payload's `signature_dict` (one record) or `signatures` (a
    // list) and then reload; false when any signature or the reload failed.
    // The texts of what failed are in `failures`.
    json add_signatures(json& kwargs);
    json remove_signatures(json& kwargs);
    // The cloud's signature list, of the payload's `category` when it names one.
    json rebuild_signatures(json& kwargs);
    // A new squidclamav configuration, then the reload.
    json rebuild(json& kwargs);
    // The signature mirror update.
    json update_signatures(json& kwargs);

    std::unique_ptr<library::firewall::antivirus::Clamav> antivirus;
    library::firewall::antivirus::Antivirus& settings;

    // Of the last operation: whether its reload was skipped (lock held
    // elsewhere), and what failed.
    bool reload_skipped = false;
    std::vector<std::string> failures;

private:
    json apply_signatures(json& kwargs, bool add);
    json reload();
};

// The payload's `data` of an event record: a map, or the map its JSON text
// holds. A record without it, or data that is no map, raises: a category
// that cannot be read must not turn into "every category".
json payload_data(const json& kwargs);

}  // namespace module::antivirus
