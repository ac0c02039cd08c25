/*
 * Syncs share one lazily built services object, while each renewal asks the factory for a record.
 */
#include "module/vpn.hpp"

namespace module::vpn {

VPN::VPN() : new_openvpn_record([] { return std::make_unique<ClientVPN>("openvpn"); }) {}

json VPN::sync_client_vpn() {
    // If the constructor throws, the flag stays unset and the next sync tries again.
    std::call_once(services_made_, [this] { services_ = std::make_unique<service::services::Services>(); });
    return services_->sync_client_vpn();
}

json VPN::renew_ca(json&) {
    return new_openvpn_record()->update_certificates();
}

}  // namespace module::vpn
