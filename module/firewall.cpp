/*
 * Forwards rebuilds to the firewall manager created at construction, so successive calls share
 * that instance.
 */
#include "module/firewall.hpp"

namespace module::firewall {

Firewall::Firewall() : firewall(std::make_unique<library::firewall::firewall::Firewall>()) {}

bool Firewall::rebuild(json& kwargs) {
    return firewall->recreate_rules(kwargs);
}

}  // namespace module::firewall
