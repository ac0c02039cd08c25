// The full firewall rebuild, the traffic-shaping and routing hand-off and
// the address sets alone.

#include <stdexcept>

#include "library/firewall/firewall.hpp"

namespace library::firewall::firewall {

RebuildPrograms real_programs() { return {}; }

bool Firewall::recreate_rules(json&) { throw std::logic_error("recreate_rules: not built yet"); }

void Firewall::rebuild_qos_and_routes(json&, bool) {
    throw std::logic_error("rebuild_qos_and_routes: not built yet");
}

bool Firewall::recreate_ipset() { throw std::logic_error("recreate_ipset: not built yet"); }

}  // namespace library::firewall::firewall
